// SPDX-License-Identifier: MIT
// A host and a client of the benchmarks' echo object as programs of their own, so that the
// driver can count the system calls of each side apart:
//
//   bench_peer serve SOCKET --ready-fd FD   serves the echo object as object 0 at SOCKET;
//                                           writes a byte to FD once it listens; until SIGTERM
//   bench_peer calls SOCKET N [BYTES]       N invoke round trips to object 0 there: a token and
//                                           an int32, or a string of BYTES
//   bench_peer raw-calls SOCKET N           N raw round trips of the same bytes to a raw echo
//                                           server
//   bench_peer stall NAME...                watches NAME... as often as the directory of
//                                           $ZYVEL_SERVICE_MANAGER takes, with a watcher that
//                                           never answers; prints "ready watches=W", holds them
//   bench_peer told N                       watches told.0 to told.N-1 there, registers them one
//                                           by one and prints "told median_ns=M max_ns=X": how
//                                           long each notice took from before its registration
//
// SOCKET's folder is taken as the directory's, where endpoints are found; no directory needs to
// run there.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BenchObjects.h"
#include "BenchSupport.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/directory.h"

namespace zyvel::bench {
namespace {

bool parseCount(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < 0) return false;
  *out = v;
  return true;
}

int calls(const std::string& socket, long n, long bytes) {
  size_t slash = socket.rfind('/');
  if (slash == std::string::npos) return 2;
  std::string manager = socket.substr(0, slash) + "/service-manager";
  setenv(kServiceManagerEnv, manager.c_str(), 1);
  sp<IVorrel> echo = endpointRoot(socket.substr(slash + 1));
  Parcel data = echoRequest(static_cast<size_t>(bytes) / 2);
  if (!echo || data.byteCount() == 0) return 1;
  for (long i = 0; i < n; ++i) {
    Parcel reply;
    if (echo->invoke(kEchoValues, data, &reply) != OK) return 1;
  }
  return 0;
}

int rawCalls(const std::string& socket, long n) {
  RawCaller raw(socket);
  std::string request = test::requestFrame(kEchoValues, 0, echoParcel(7, 0));
  for (long i = 0; raw.ok() && i < n; ++i) {
    if (!raw.roundTrip(request)) return 1;
  }
  return raw.ok() ? 0 : 1;
}

// token, watcher, count, names: the watch request of the directory protocol.
status_t watch(const sp<IVorrel>& watcher, const std::vector<String16>& names) {
  Parcel data, reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeStrongVorrel(watcher);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  return status == OK ? directoryHandle()->invoke(kDirectoryWatch, data, &reply) : status;
}

// A watcher that takes every notice and never answers it.
class StuckWatcher final : public LocalVorrel {
 public:
  StuckWatcher() : LocalVorrel(String16(kWatcherDescriptor)) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    for (;;) pause();
  }
};

int stall(int argc, char** argv) {
  std::vector<String16> names;
  for (int i = 0; i < argc; ++i) names.emplace_back(argv[i]);
  if (names.empty()) return 2;
  sp<IVorrel> watcher = make<StuckWatcher>();
  int watches = 0;
  for (int i = 0; i < 64 && watch(watcher, names) == OK; ++i) ++watches;
  printf("ready watches=%d\n", watches);
  fflush(stdout);
  for (;;) pause();
}

// Counts the notices it is told, for a waiter.
class CountingWatcher final : public LocalVorrel {
 public:
  CountingWatcher() : LocalVorrel(String16(kWatcherDescriptor)) {}
  // Whether `count` notices came within `timeout`; when each came, in *atNs.
  bool waitFor(size_t count, std::chrono::seconds timeout, std::vector<int64_t>* atNs) {
    std::unique_lock lock(mutex_);
    const bool came = told_.wait_for(lock, timeout, [&] { return atNs_.size() >= count; });
    *atNs = atNs_;
    return came;
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    if (code != kWatcherRegistered) return UNKNOWN_CODE;
    std::lock_guard lock(mutex_);
    atNs_.push_back(nowNs());
    told_.notify_all();
    return OK;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<int64_t> atNs_;
};

int told(long n) {
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory || n < 1) return 1;
  std::vector<String16> names;
  for (long i = 0; i < n; ++i) names.emplace_back(("told." + std::to_string(i)).c_str());
  sp<CountingWatcher> watcher = make<CountingWatcher>();
  if (status_t status = watch(watcher, names); status != OK) {
    fprintf(stderr, "bench_peer: watch: %s\n", statusText(status));
    return 1;
  }
  sp<IVorrel> object = make<StuckWatcher>();
  std::vector<int64_t> latencies;
  for (long i = 0; i < n; ++i) {
    const int64_t before = nowNs();
    if (status_t status = directory->registerService(names[i], object); status != OK) {
      fprintf(stderr, "bench_peer: register: %s\n", statusText(status));
      return 1;
    }
    std::vector<int64_t> atNs;
    // Far beyond the goal: a notice held up behind another user's watchers shows as its time.
    if (!watcher->waitFor(static_cast<size_t>(i + 1), std::chrono::seconds(60), &atNs)) {
      fprintf(stderr, "bench_peer: no notice of %s within 60 s\n", toUtf8(names[i]).c_str());
      return 1;
    }
    latencies.push_back(atNs[static_cast<size_t>(i)] - before);
  }
  std::sort(latencies.begin(), latencies.end());
  printf("told median_ns=%lld max_ns=%lld\n",
         static_cast<long long>(latencies[latencies.size() / 2]),
         static_cast<long long>(latencies.back()));
  return 0;
}

void onStop(int) { stopServing(); }

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  long n = 0;
  if (argc == 5 && mode == "serve" && std::string(argv[3]) == "--ready-fd" &&
      parseCount(argv[4], &n)) {
    std::string socket = argv[2];
    size_t slash = socket.rfind('/');
    if (slash != std::string::npos) {
      std::string manager = socket.substr(0, slash) + "/service-manager";
      setenv(kServiceManagerEnv, manager.c_str(), 1);
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    return serveBenchEcho(socket, static_cast<int>(n));
  }
  long bytes = 0;
  if ((argc == 4 || (argc == 5 && parseCount(argv[4], &bytes))) && mode == "calls" &&
      parseCount(argv[3], &n)) {
    return calls(argv[2], n, bytes);
  }
  if (argc == 4 && mode == "raw-calls" && parseCount(argv[3], &n)) return rawCalls(argv[2], n);
  if (argc >= 3 && mode == "stall") return stall(argc - 2, argv + 2);
  if (argc == 3 && mode == "told" && parseCount(argv[2], &n)) return told(n);
  fprintf(
      stderr,
      "usage: bench_peer serve SOCKET --ready-fd FD | calls SOCKET N [BYTES] | raw-calls SOCKET "
      "N | stall NAME... | told N\n");
  return 2;
}

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) { return zyvel::bench::run(argc, argv); }
