// SPDX-License-Identifier: MIT
// "monitor [--directory] [--count N] [NAME...]": the calls served by hosts, live. The directory is
// handed a sink of this process; it tells the hosts, and their reports come to the sink on a
// serving thread, which only queues them for the main thread to print.
#include "zyvel/protocol/monitor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "zyvel/protocol/directory.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Reports waiting here to be printed, at most; beyond, they are counted as lost.
constexpr size_t kMaxPending = 8192;
// More reports in one batch than a host sends: a batch that says more is refused.
constexpr int32_t kMaxBatch = 4096;

// The one type, with volatile, that a signal handler may portably write and the interrupted code
// read.
volatile sig_atomic_t gStop = 0;
// A handler gets no argument of ours, so the descriptor it writes to has to be global. It is -1
// while no StopSignals lives.
int gWakeFd = -1;

// The flag is set before the write, so whoever the write wakes finds it set. Only write is called,
// as it is among the few functions allowed in a signal handler; locking a mutex or printing here
// could deadlock.
void onStopSignal(int) {
  gStop = 1;
  const uint64_t one = 1;
  ssize_t ignored = ::write(gWakeFd, &one, sizeof one);
  (void)ignored;
}

// SIGINT and SIGTERM end the monitor, through `fd`, while this lives.
class StopSignals {
 public:
  explicit StopSignals(int fd) {
    // Set before the handlers go in, so that a signal arriving at once already has a descriptor to
    // write to. The destructor goes the other way: handlers back first, then -1. The globals allow
    // one such object at a time.
    gWakeFd = fd;
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, &savedInt_);
    sigaction(SIGTERM, &stop, &savedTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    gWakeFd = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction savedInt_ = {};
  struct sigaction savedTerm_ = {};
};

// What the sink and the main thread share. It outlives the run when a host still calls.
struct Shared {
  // An eventfd adds up what is written to it and one read clears it, so a burst of reports costs
  // the main thread one wake-up. Being non-blocking, it holds up neither the serving thread nor
  // the signal handler.
  Shared() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Runs when the last owner lets go, be it runMonitor or the sink, so a late report still writes
  // to an open descriptor and not to a reused number.
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
  void wakeUp() const {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  }

  const int wake;
  std::mutex mutex;
  std::deque<CallReport> pending;
  // Sums the calls the hosts say they dropped and those dropped here for want of room; the main
  // loop takes the sum and sets it back to 0.
  uint64_t lost = 0;
  bool ready = false;
  int32_t attached = 0;
  int32_t refused = 0;
};

class Sink final : public LocalVorrel {
 public:
  explicit Sink(std::shared_ptr<Shared> shared)
      : LocalVorrel(callSinkToken()), shared_(std::move(shared)) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    if (code == kSinkReady) {
      int32_t attached = 0;
      int32_t refused = 0;
      if (data.readInt32(&attached) != OK || data.readInt32(&refused) != OK) return BAD_PARCEL;
      std::lock_guard lock(shared_->mutex);
      shared_->ready = true;
      shared_->attached = attached;
      shared_->refused = refused;
      shared_->wakeUp();
      return OK;
    }
    if (code != kSinkCalls) return UNKNOWN_CODE;
    int32_t lost = 0;
    int32_t count = 0;
    if (data.readInt32(&lost) != OK || data.readInt32(&count) != OK || lost < 0 || count < 0 ||
        count > kMaxBatch) {
      return BAD_PARCEL;
    }
    std::vector<CallReport> reports(static_cast<size_t>(count));
    for (CallReport& report : reports) {
      if (readReport(data, &report) != OK) return BAD_PARCEL;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->lost += static_cast<uint64_t>(lost);
    for (CallReport& report : reports) {
      if (shared_->pending.size() >= kMaxPending) {
        ++shared_->lost;
      } else {
        shared_->pending.push_back(std::move(report));
      }
    }
    shared_->wakeUp();
    return OK;
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

// The unit is chosen before rounding: 1500 gives "1.5us", 2500000 "2.50ms" and 3000000000
// "3.000s", while 999999 still reads "1000.0us".
std::string durationText(int64_t ns) {
  char text[32];
  if (ns < 1000000) {
    snprintf(text, sizeof text, "%.1fus", static_cast<double>(ns) / 1e3);
  } else if (ns < 1000000000) {
    snprintf(text, sizeof text, "%.2fms", static_cast<double>(ns) / 1e6);
  } else {
    snprintf(text, sizeof text, "%.3fs", static_cast<double>(ns) / 1e9);
  }
  return text;
}

// The calls a service describes, asked once per service and kept; none for objects that are
// not services.
class CallNames {
 public:
  // Keeps the last part of the socket path, "dir.sock" of "/run/x/dir.sock", as the form in which
  // isDirectory compares endpoints.
  explicit CallNames(sp<ServiceDirectory> directory) : directory_(std::move(directory)) {
    const std::string_view path = directorySocketPath();
    const size_t slash = path.rfind('/');
    directoryEndpoint_ =
        std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }

  bool isDirectory(const CallReport& report) const {
    return report.name.empty() && report.object == 0 &&
           toUtf8(report.endpoint).view() == directoryEndpoint_;
  }

  // The name of the call, or empty.
  String16 nameOf(const CallReport& report) {
    if (report.code == DESCRIPTOR_QUERY_CODE) return String16("descriptor");
    if (report.code == CALL_TABLE_QUERY_CODE) return String16("calls");
    const bool directory = isDirectory(report);
    if (report.name.empty() && !directory) return String16();
    const String16 key = directory ? String16() : report.name;
    auto it = tables_.find(key);
    if (it == tables_.end()) it = tables_.emplace(key, ask(key, directory)).first;
    auto call = it->second.find(report.code);
    return call == it->second.end() ? String16() : call->second;
  }

 private:
  std::map<uint32_t, String16> ask(const String16& name, bool directory) {
    std::map<uint32_t, String16> names;
    sp<IVorrel> service;
    if (directory) {
      service = directoryHandle();
    } else if (directory_->findService(name, &service) != OK) {
      return names;
    }
    std::vector<CallEntry> calls;
    if (askCallTable(service, &calls) != OK) return names;
    for (const CallEntry& call : calls) names.emplace(call.code, call.name);
    return names;
  }

  const sp<ServiceDirectory> directory_;
  std::string directoryEndpoint_;
  std::map<String16, std::map<uint32_t, String16>> tables_;
};

std::string parcelText(const std::string& kept, uint32_t size) {
  std::string text = printedParcel(reinterpret_cast<const uint8_t*>(kept.data()), kept.size());
  // kept may be only the start of a parcel of size bytes: 64 kept of 100 adds " +36 bytes". The
  // test also keeps the unsigned subtraction from wrapping.
  if (size > kept.size()) text += " +" + std::to_string(size - kept.size()) + " bytes";
  return text;
}

std::string objectText(const CallReport& report) {
  return displayText(report.endpoint) + "/" + std::to_string(report.object);
}

void printReport(const CallReport& r, CallNames& names, bool json) {
  const String16 call = names.nameOf(r);
  const bool directory = names.isDirectory(r);
  if (json) {
    Json j;
    j.beginObject().key("type").value("call").key("time").value(isoTime(r.startUs));
    j.key("pid").value(int64_t{r.pid}).key("uid").value(int64_t{r.uid}).key("service");
    if (r.name.empty()) {
      j.null();
    } else {
      j.value(r.name);
    }
    j.key("directory").value(directory).key("endpoint").value(r.endpoint);
    j.key("object").value(std::to_string(r.object)).key("code").value(int64_t{r.code});
    j.key("name");
    if (call.empty()) {
      j.null();
    } else {
      j.value(call);
    }
    j.key("flags").value(int64_t{r.flags}).key("status").value(statusWord(r.status));
    j.key("statusCode").value(int64_t{r.status}).key("durationNs").value(r.durationNs);
    j.key("request");
    appendParcelJson(j, reinterpret_cast<const uint8_t*>(r.request.data()), r.request.size());
    j.key("requestBytes").value(int64_t{r.requestBytes}).key("reply");
    appendParcelJson(j, reinterpret_cast<const uint8_t*>(r.reply.data()), r.reply.size());
    j.key("replyBytes").value(int64_t{r.replyBytes}).endObject();
    textOut << j.text() << endl;
    return;
  }
  std::string line = localTimeOfDay(r.startUs);
  line += " pid=" + std::to_string(r.pid) + " uid=" + std::to_string(r.uid) + " ";
  line += directory ? std::string("(directory)")
                    : (r.name.empty() ? objectText(r) : displayText(r.name));
  line += " code=" + std::to_string(r.code);
  if (!call.empty()) line.append("(").append(displayText(call)).append(")");
  line.append(" status=").append(statusWord(r.status)).append(" ");
  line.append(durationText(r.durationNs)).append(" ");
  line.append(parcelText(r.request, r.requestBytes)).append(" -> ");
  line.append(parcelText(r.reply, r.replyBytes));
  textOut << line << endl;
}

void printLost(uint64_t lost, bool json) {
  if (json) {
    Json j;
    j.beginObject().key("type").value("lost").key("count").value(static_cast<int64_t>(lost));
    textOut << j.endObject().text() << endl;
  } else {
    textOut << "-- lost " << static_cast<unsigned long long>(lost)
            << (lost == 1 ? " call" : " calls") << " (the monitor did not keep up)" << endl;
  }
}

// JSON always carries the refused count, so scripts find the same keys each time; the text
// mentions it only when it is not 0.
void printReady(int32_t attached, int32_t refused, bool json) {
  if (json) {
    Json j;
    j.beginObject().key("type").value("ready").key("attached").value(int64_t{attached});
    textOut << j.key("refused").value(int64_t{refused}).endObject().text() << endl;
  } else {
    textOut << "-- monitoring " << attached << (attached == 1 ? " service" : " services");
    if (refused != 0) textOut << ", " << refused << " refused";
    textOut << endl;
  }
}

// Waits for the sink or a signal, at most `ms` (-1: without end). False when standard output's
// reader has gone away (a pipe without reader, a socket or terminal hung up): nothing more that
// the monitor prints could be read.
bool waitForWork(int fd, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  if (::poll(p, 2, ms) > 0) {
    if ((p[1].revents & (POLLERR | POLLHUP)) != 0) return false;
    if ((p[0].revents & POLLIN) != 0) {
      uint64_t count;
      ssize_t ignored = ::read(fd, &count, sizeof count);
      (void)ignored;
    }
  }
  return true;
}

// After standard output failed to take a line: whether its reader has gone away, which ends the
// monitor as a signal does; any other loss stays a failure.
bool readerGone() {
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

int refusedMonitor(status_t status) {
  switch (status) {
    case PERMISSION_DENIED:
      error() << "not allowed: only root and a host's own user may watch its calls, and only "
                 "root and the directory's user the directory's"
              << endl;
      return kRefused;
    case OUT_OF_RESOURCES:
      error() << "the directory takes no more monitors of this user now" << endl;
      error() << "try: again once another monitor of this user has ended" << endl;
      return kFailure;
    default:
      return directoryFailed(status);
  }
}

}  // namespace

int runMonitor(Context& context, const Words& words) {
  // One object a line, each whole as it comes; a failure, a wrong word too, is a line of its own.
  context.stream = true;
  bool ownCalls = false;
  long count = -1;
  Vector<String16> names;
  for (size_t i = 0; i < words.size();) {
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    const char* word = words[i++];
    if (strcmp(word, "--directory") == 0) {
      ownCalls = true;
    } else if (strcmp(word, "--count") == 0) {
      int32_t n = 0;
      if (i >= words.size() || !parseInt32Strict(words[i], &n) || n < 1) {
        return usageError("--count needs a number of calls, 1 or more");
      }
      count = n;
      ++i;
    } else if (word[0] == '-' && word[1] != '\0') {
      return usageError(std::string("unknown option '") + word + "' of monitor");
    } else {
      names.add(String16(word));
    }
  }
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;

  auto shared = std::make_shared<Shared>();
  if (shared->wake < 0) {
    error() << "cannot make an event descriptor: " << strerror(errno) << endl;
    return kFailure;
  }
  StopSignals signals(shared->wake);

  sp<IVorrel> sink = make<Sink>(shared);
  int32_t monitor = 0;
  if (status_t status = startMonitor(sink, ownCalls ? kMonitorDirectory : 0, names, &monitor);
      status != OK) {
    return refusedMonitor(status);
  }
  for (const String16& name : names) {
    sp<IVorrel> service;
    if (directory->findService(name, &service) == NOT_FOUND) {
      error() << displayText(name) << " is not registered; its calls show once it is" << endl;
    }
  }

  // The directory says when it has told the hosts; calls before that are not missed, only
  // perhaps not yet reported.
  const std::chrono::milliseconds readyWithin = context.callTimeout();
  const auto deadline = std::chrono::steady_clock::now() + readyWithin;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->ready) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (gStop || (readyWithin.count() > 0 && left.count() <= 0)) break;
    if (!waitForWork(shared->wake,
                     readyWithin.count() > 0 ? static_cast<int>(left.count()) + 1 : -1)) {
      context.readerLeft = true;
      return kOk;
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    if (shared->ready) {
      printReady(shared->attached, shared->refused, context.json);
    } else if (!gStop) {
      error() << "the directory did not say in time that the hosts were told" << endl;
      error() << "try: a longer --timeout (calls until it says so may be missed)" << endl;
    }
  }
  // A closed standard output ends the monitor quietly, as SIGINT does: the scope releases the
  // sink and the signal handlers on the way out.
  auto outputLost = [&context] {
    if (!readerGone()) return kFailure;
    context.readerLeft = true;
    return kOk;
  };
  if (!textOut.flush()) return outputLost();

  CallNames callNames(directory);
  long printed = 0;
  while (!gStop) {
    std::deque<CallReport> reports;
    uint64_t lost = 0;
    {
      std::lock_guard lock(shared->mutex);
      reports.swap(shared->pending);
      lost = std::exchange(shared->lost, 0);
    }
    if (lost != 0) printLost(lost, context.json);
    for (const CallReport& report : reports) {
      printReport(report, callNames, context.json);
      if (count > 0 && ++printed >= count) return textOut.flush() ? kOk : outputLost();
    }
    if (!textOut.flush()) return outputLost();
    if (!waitForWork(shared->wake, -1)) {
      context.readerLeft = true;
      return kOk;
    }
  }
  return kOk;
}

}  // namespace zyvel::ctl
