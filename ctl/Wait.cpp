// SPDX-License-Identifier: MIT
// "wait NAME...": returns as soon as every name is registered, as the directory tells it.
// "wait --gone NAME": returns as soon as the process serving NAME is gone, told by the end of
// this process's connection to its endpoint (a death notice), not by asking again and again.
//
// The directory tells it by calling an object of this process, so the wait has an endpoint,
// "host-<pid>-<random>" in the directory's folder. A normal exit removes it; SIGINT, SIGTERM and
// SIGHUP, which end the wait while it blocks in the platform, remove it here before the signal
// takes its usual course (the shell still sees the process ended by it).
//
// A directory that restarts forgets the watch. The wait sees its socket made anew in the folder
// (inotify: told, not asked again and again) and watches again at the new directory, whose
// answer names those registered already. Where the folder cannot be watched it waits as before.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "zyvel/protocol/directory.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The endpoint's path, for the handler: written before gPathReady is set, read-only after.
char gEndpointPath[PATH_MAX + 1] = {};
// Lock-free atomics, which a handler may use. A signal that comes before the path is known (the
// endpoint may already stand) is kept in gPending for the setup to act on once it is.
std::atomic<int> gPathReady{0};
std::atomic<int> gPending{0};

[[noreturn]] void removeAndEnd(int signal) {
  if (gEndpointPath[0] != '\0') ::unlink(gEndpointPath);
  // The signal's own course now: its default action, and unblocked, as it is in its handler.
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void onEndSignal(int signal) {
  gPending.store(signal);
  if (gPathReady.load() != 0) removeAndEnd(signal);
}

// An object of this process, only to have its endpoint made before the wait blocks.
class Anchor final : public LocalVorrel {
 public:
  Anchor() : LocalVorrel(String16("zyvel.ctl.IWaitAnchor")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }
};

// While it lives, the end signals remove this process's endpoint file first. Signals ignored
// when the run began (a shell's background job and SIGINT) stay ignored. Without an endpoint
// file (none could be made, or an abstract one, which has no file), they end the run as before.
class EndpointRemoval {
 public:
  EndpointRemoval() {
    // The handlers come first, so that no signal finds the endpoint made and nobody to remove it.
    struct sigaction end = {};
    end.sa_handler = onEndSignal;
    sigemptyset(&end.sa_mask);
    for (int signal : kEndSignals) sigaddset(&end.sa_mask, signal);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      struct sigaction before = {};
      if (sigaction(kEndSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) {
        continue;
      }
      set_[i] = sigaction(kEndSignals[i], &end, &saved_[i]) == 0;
    }
    sp<IVorrel> anchor = make<Anchor>();
    if (objectIdOf(anchor) != 0) {
      const String8 name = endpointOf(anchor);
      const std::string_view directory = directorySocketPath();
      const size_t slash = directory.rfind('/');
      std::string path;
      if (slash != std::string_view::npos) path = directory.substr(0, slash == 0 ? 1 : slash);
      if (!path.empty() && path != "/") path += '/';
      path += name.view();
      if (!name.view().empty() && name.view().front() != '@' && path.size() <= PATH_MAX) {
        memcpy(gEndpointPath, path.c_str(), path.size() + 1);
      }
    }
    gPathReady.store(1);
    if (const int signal = gPending.load(); signal != 0) removeAndEnd(signal);
  }
  ~EndpointRemoval() {
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      if (set_[i]) sigaction(kEndSignals[i], &saved_[i], nullptr);
    }
  }
  EndpointRemoval(const EndpointRemoval&) = delete;
  EndpointRemoval& operator=(const EndpointRemoval&) = delete;

 private:
  struct sigaction saved_[std::size(kEndSignals)] = {};
  bool set_[std::size(kEndSignals)] = {};
};

// Re-watching a new directory that has made its socket but is not listening yet: tries this
// often at first, backing off to kRetryMaxMs, and gives up after kRetries until the next sign.
constexpr int kRetryFirstMs = 20;
constexpr int kRetryMaxMs = 1000;
constexpr int kRetries = 30;

// Told by the directory of each name as it registers; wakes the waiting thread through an
// eventfd once none is pending.
class Watcher final : public LocalVorrel {
 public:
  Watcher(const Vector<String16>& names, int wake) : LocalVorrel(watcherToken()), wake_(wake) {
    for (const String16& name : names) pending_.insert(name);
  }

  void registered(const String16& name) {
    std::lock_guard lock(mutex_);
    if (pending_.erase(name) != 0 && pending_.empty()) {
      const uint64_t one = 1;
      ssize_t ignored = ::write(wake_, &one, sizeof one);
      (void)ignored;
    }
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return pending_.empty();
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (code != kWatcherRegistered) return UNKNOWN_CODE;
    String16 name;
    if (status_t status = readWatcherRegistered(data, &name); status != OK) return status;
    registered(name);
    return OK;
  }

 private:
  const int wake_;
  std::mutex mutex_;
  std::set<String16> pending_;
};

// Asks the directory now answering to tell `watcher` of `names`; *watch is the watch's id.
status_t watchAt(const sp<Watcher>& watcher, const Vector<String16>& names, int32_t* watch) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeStrongVorrel(watcher);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  if (status == OK) status = directoryHandle()->invoke(kDirectoryWatch, data, &reply);
  if (status != OK) return status;
  int32_t count = 0;
  if (reply.readInt32(watch) != OK || reply.readInt32(&count) != OK || count < 0) {
    return BAD_PROTOCOL;
  }
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    if (reply.readString16(&name) != OK) return BAD_PROTOCOL;
    watcher->registered(name);
  }
  return OK;
}

// Signs that the directory's socket was made anew: an inotify descriptor on its folder.
class SocketRenewal {
 public:
  SocketRenewal() {
    const std::string_view path = directorySocketPath();
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.front() == '@') return;
    name_ = std::string(path.substr(slash + 1));
    const std::string folder(path.substr(0, slash == 0 ? 1 : slash));
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  ~SocketRenewal() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketRenewal(const SocketRenewal&) = delete;
  SocketRenewal& operator=(const SocketRenewal&) = delete;

  int fd() const { return fd_; }
  // Reads what is there; whether any of it is about the socket.
  bool renewed() {
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const size_t size = sizeof(inotify_event) + event->len;
        if (at + static_cast<ssize_t>(size) > n) break;
        if (event->len > 0 && name_ == event->name) seen = true;
        at += static_cast<ssize_t>(size);
      }
    }
    return seen;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Returns OK once every one of `names` is registered, TIMED_OUT when `timeout` (zero: none)
// passes first, or the status of the first watch when the directory refuses it. Watches again
// each time the directory's socket is made anew.
status_t waitAcrossRestarts(const sp<ServiceDirectory>& directory, const Vector<String16>& names,
                            std::chrono::milliseconds timeout) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a descriptor to wake on, the platform's wait, which does not see a restart.
  if (wake < 0) return directory->waitForServices(names, timeout);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeWake{wake};
  SocketRenewal renewal;
  sp<Watcher> watcher = make<Watcher>(names, wake);
  int32_t watch = 0;
  int retries = 0;  // re-watches left to try before the next sign of a new directory
  int retryMs = kRetryFirstMs;
  // A directory that answered a moment ago and is gone now is restarting, or will be waited for.
  if (status_t status = watchAt(watcher, names, &watch); status == UNREACHABLE) {
    retries = kRetries;
  } else if (status != OK) {
    return status;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (!watcher->done()) {
    int waitMs = -1;
    if (timeout.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (retries > 0) waitMs = waitMs < 0 ? retryMs : std::min(waitMs, retryMs);
    pollfd p[2] = {{wake, POLLIN, 0}, {renewal.fd(), POLLIN, 0}};
    const int ready = ::poll(p, renewal.fd() >= 0 ? 2 : 1, waitMs);
    if (ready < 0 && errno != EINTR) return OUT_OF_RESOURCES;  // poll's only failure here: ENOMEM
    if (ready > 0 && (p[1].revents & POLLIN) != 0 && renewal.renewed()) {
      retries = kRetries;
      retryMs = kRetryFirstMs;
    }
    if (retries > 0 && !watcher->done()) {
      // The old watch died with the old directory; a failure here is one not listening yet.
      if (watchAt(watcher, names, &watch) == OK) {
        retries = 0;
      } else {
        --retries;
        retryMs = std::min(retryMs * 2, kRetryMaxMs);
      }
    }
  }
  if (watcher->done()) return OK;
  // The directory need not keep calling a watcher that nobody waits on any more.
  Parcel cancel;
  Parcel ignored;
  if (cancel.writeInterfaceToken(directoryToken()) == OK && cancel.writeInt32(watch) == OK) {
    (void)directoryHandle()->invoke(kDirectoryUnwatch, cancel, &ignored);
  }
  return TIMED_OUT;
}

// Waits for the process serving `name` to be gone.
int waitGone(Context& context, const char* name) {
  sp<IVorrel> service;
  if (int found = findNamed(context, name, &service); found != kOk) return found;
  sp<DeathNotice> notice;
  const status_t watched = watchGone(service, {}, &notice);
  if (watched == UNREACHABLE) return kOk;  // gone already
  if (watched != OK) {
    error() << "cannot watch " << displayText(name) << " (" << statusText(watched) << ")" << endl;
    return kFailure;
  }
  const std::chrono::milliseconds timeout = context.callTimeout();
  if (notice->wait(timeout) == OK) return kOk;
  error() << displayText(name) << " still served after " << secondsText(timeout) << endl;
  return kTimedOut;
}

}  // namespace

int runWait(Context& context, const Words& words) {
  Words names;
  bool gone = false;
  for (size_t i = 0; i < words.size();) {
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    if (strcmp(words[i], "--gone") == 0) {
      gone = true;
      ++i;
      continue;
    }
    if (words[i][0] == '-' && words[i][1] != '\0') {
      return usageError(std::string("unknown option '") + words[i] + "' of wait");
    }
    names.push_back(words[i++]);
  }
  if (names.empty()) return usageError("wait needs the names to wait for");
  if (gone) {
    if (names.size() != 1) return usageError("wait --gone takes one name");
    return waitGone(context, names.front());
  }
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;

  Vector<String16> wanted;
  for (const char* name : names) wanted.add(String16(name));
  const std::chrono::milliseconds timeout = context.callTimeout();
  status_t status = OK;
  {
    EndpointRemoval removal;
    status = waitAcrossRestarts(directory, wanted, timeout);
  }
  if (status == OUT_OF_RESOURCES) {
    error() << "the directory takes no more waits of this user now" << endl;
    error() << "try: again once another wait of this user has ended" << endl;
    return kFailure;
  }
  if (status != OK && status != TIMED_OUT) return directoryFailed(status);

  // Which are there now, for the answer: a name may have come as the time ran out.
  std::vector<const char*> registered;
  std::vector<const char*> missing;
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IVorrel> service;
    const status_t found = status == OK ? OK : directory->findService(wanted[i], &service);
    (found == OK ? registered : missing).push_back(names[i]);
  }
  if (context.json) {
    Json json;
    json.beginObject().key("registered").beginArray();
    for (const char* name : registered) json.value(name);
    json.endArray().key("missing").beginArray();
    for (const char* name : missing) json.value(name);
    json.endArray().endObject();
    context.result(std::move(json));
  }
  if (missing.empty()) return kOk;
  std::string list;
  for (const char* name : missing) list.append(" ").append(displayText(name));
  error() << "not registered within " << secondsText(timeout) << ":" << list << endl;
  return kTimedOut;
}

}  // namespace zyvel::ctl
