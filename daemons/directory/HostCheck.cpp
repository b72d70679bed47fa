// SPDX-License-Identifier: MIT
#include "HostCheck.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zyvel {
namespace {

// Names asked about per turn of a thread: a host with many names is asked by several at once.
constexpr size_t kBatch = 256;
constexpr size_t kMaxEndpointBytes = 255;

// What the threads learnt of endpoints so far: a host that is gone is gone for all its names, and
// one that let a few calls time out is not asked again; its names are left to the grace.
constexpr int kSlowAfter = 3;
enum class Verdict { kUnknown, kGone, kSlow };
struct Shared {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> timeouts;  // kSlowAfter and more: slow
  std::set<std::string, std::less<>> gone;
  Verdict of(const String8& endpoint) {
    std::lock_guard lock(mutex);
    if (gone.count(endpoint.view()) != 0) return Verdict::kGone;
    auto it = timeouts.find(endpoint.view());
    return it != timeouts.end() && it->second >= kSlowAfter ? Verdict::kSlow : Verdict::kUnknown;
  }
  void markGone(const String8& endpoint) {
    std::lock_guard lock(mutex);
    gone.insert(std::string(endpoint.view()));
  }
  void timedOut(const String8& endpoint) {
    std::lock_guard lock(mutex);
    ++timeouts[std::string(endpoint.view())];
  }
};

// The answer of a host that is not there, or not the one the name says.
bool hostGone(status_t status) {
  return status == UNREACHABLE || status == PEER_MISMATCH || status == BAD_PROTOCOL;
}

}  // namespace

sp<IVorrel> referenceAt(const String8& endpoint, uint64_t object) {
  if (endpoint.empty() || endpoint.size() > kMaxEndpointBytes) return nullptr;
  // Kind, endpoint length and bytes, id: how a parcel carries a reference.
  std::vector<uint8_t> bytes;
  bytes.reserve(2 + endpoint.size() + 8);
  bytes.push_back(static_cast<uint8_t>(Parcel::Kind::kVorrel));
  bytes.push_back(static_cast<uint8_t>(endpoint.size()));
  bytes.insert(bytes.end(), endpoint.c_str(), endpoint.c_str() + endpoint.size());
  for (int shift = 0; shift < 64; shift += 8)
    bytes.push_back(static_cast<uint8_t>(object >> shift));
  Parcel parcel;
  if (parcel.setBytes(bytes.data(), bytes.size()) != OK) return nullptr;
  sp<IVorrel> reference;
  return parcel.readStrongVorrel(&reference) == OK ? reference : nullptr;
}

status_t askHost(const StateRecord& record, std::chrono::milliseconds timeout,
                 sp<IVorrel>* service) {
  *service = referenceAt(record.endpoint, record.object);
  if (!*service) return BAD_VALUE;
  CallTimeout bound(timeout);
  Parcel query, reply;
  return (*service)->invoke(DESCRIPTOR_QUERY_CODE, query, &reply);
}

HostCheck::HostCheck(Directory& directory, HostQuery query)
    : directory_(directory), query_(std::move(query)) {
  thread_ = std::thread([this] { run(); });
}

HostCheck::~HostCheck() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool HostCheck::stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void HostCheck::run() {
  std::vector<StateRecord> records = directory_.heldRecords();
  // By endpoint, so that a batch mostly asks one host.
  std::stable_sort(records.begin(), records.end(), [](const StateRecord& a, const StateRecord& b) {
    return a.endpoint.view() < b.endpoint.view();
  });
  const std::chrono::steady_clock::time_point graceEnd = directory_.graceEnd();
  // How long the next call may take: no longer than what is left of the grace, as its answer
  // is worth nothing after it; zero once the grace is over or the check stops.
  auto callTime = [&] {
    if (stopping()) return std::chrono::milliseconds::zero();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        graceEnd - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds::zero(), std::min(left, kCallTimeout));
  };
  Shared shared;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t first = next.fetch_add(kBatch);
      if (first >= records.size() || callTime().count() == 0) return;
      const size_t end = std::min(records.size(), first + kBatch);
      for (size_t i = first; i < end; ++i) {
        const std::chrono::milliseconds timeout = callTime();
        if (timeout.count() == 0) return;
        const StateRecord& record = records[i];
        // Taken back by its owner meanwhile: nothing to ask.
        if (!directory_.held(record.name)) continue;
        const Verdict verdict = shared.of(record.endpoint);
        if (verdict == Verdict::kSlow) continue;
        if (verdict == Verdict::kGone) {
          directory_.dropHeld(record);
          continue;
        }
        sp<IVorrel> service;
        const status_t status = query_(record, timeout, &service);
        if (!service) {
          directory_.dropHeld(record);  // no endpoint a reference may name
        } else if (status == NOT_FOUND) {
          directory_.dropHeld(record);  // the host lives, the object does not
        } else if (hostGone(status)) {
          shared.markGone(record.endpoint);
          directory_.dropHeld(record);
        } else if (status == TIMED_OUT || status == OUT_OF_RESOURCES) {
          shared.timedOut(record.endpoint);
        } else {
          // The object answered, whatever it said (one that keeps no descriptor says so too).
          directory_.confirmHeld(record, service);
        }
      }
    }
  };
  const size_t wanted = (records.size() + kBatch - 1) / kBatch;
  const unsigned count = static_cast<unsigned>(std::min<size_t>(kThreads, wanted));
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(work);

  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, graceEnd, [&] { return stop_; });
  const bool stopped = stop_;
  lock.unlock();
  // On time, whatever the threads are doing: a host that hangs must not keep its names from
  // others past the grace. A thread still in a call learns its answer too late to change
  // anything, as nothing is held any more, and asks no other.
  if (!stopped) directory_.endGrace();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace zyvel
