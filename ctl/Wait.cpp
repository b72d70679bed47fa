// SPDX-License-Identifier: MIT
// "wait NAME...": returns as soon as every name is registered, as the directory tells it.
//
// The directory tells it by calling an object of this process, so the wait has an endpoint,
// "host-<pid>" in the directory's folder. A normal exit removes it; SIGINT, SIGTERM and SIGHUP,
// which end the wait while it blocks in the platform, remove it here before the signal takes
// its usual course (the shell still sees the process ended by it).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>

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

}  // namespace

int runWait(Context& context, const Words& words) {
  Words names;
  for (size_t i = 0; i < words.size();) {
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    if (words[i][0] == '-' && words[i][1] != '\0') {
      return usageError(std::string("unknown option '") + words[i] + "' of wait");
    }
    names.push_back(words[i++]);
  }
  if (names.empty()) return usageError("wait needs the names to wait for");
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;

  Vector<String16> wanted;
  for (const char* name : names) wanted.add(String16(name));
  const std::chrono::milliseconds timeout = context.callTimeout();
  status_t status = OK;
  {
    EndpointRemoval removal;
    status = directory->waitForServices(wanted, timeout);
  }
  if (status == OUT_OF_RESOURCES) {
    error() << "the directory takes no more waits of this user now" << endl;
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
    textOut << json.text() << endl;
  }
  if (missing.empty()) return kOk;
  std::string list;
  for (const char* name : missing) list.append(" ").append(displayText(name));
  error() << "not registered within " << secondsText(timeout) << ":" << list << endl;
  return kTimedOut;
}

}  // namespace zyvel::ctl
