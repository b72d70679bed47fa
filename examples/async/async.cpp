// SPDX-License-Identifier: MIT
// async: a service and its client, each on one thread with a loop of its own, written with the
// asynchronous calls and the event-loop handle.
//   async serve NAME    registers NAME and serves code 1 (i32 N -> i32 N*N) from its loop until
//                       SIGTERM or SIGINT
//   async call NAME N   starts N calls at once (1..N), takes their replies as they come in its
//                       loop, prints the sum of the squares, then waits in the same loop until
//                       the service is gone when told to (--until-gone)
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zyvel/ipc.h"

using namespace zyvel;

namespace {

constexpr uint32_t kSquare = 1;

constexpr CallDescription kCalls[] = {
    {kSquare, "square", "i32", "i32", "replies N*N"},
};

class Squares : public LocalVorrel {
 public:
  Squares() : LocalVorrel("zyvel.example.ISquares", kCalls) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != kSquare) return UNKNOWN_CODE;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    int32_t n = 0;
    if (status_t status = data.readInt32(&n); status != OK) return status;
    return reply->writeInt32(n * n);
  }
};

void onSignal(int) { stopServing(); }

// Polls the loop's descriptor and runs what is ready until `done` says so or a stop comes.
template <typename Done>
bool loopUntil(int fd, Done done) {
  while (!done()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;  // a signal: dispatchReady tells of a stop
    if (!dispatchReady()) return false;
  }
  return true;
}

int serve(const char* name) {
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Asked for first: from now on nothing of this process is served on a thread of its own.
  const int fd = eventLoopFd();
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (fd < 0 || !directory) {
    textErr << "async: no event loop or no service directory" << endl;
    return 1;
  }
  if (status_t status = directory->registerService(name, make<Squares>()); status != OK) {
    textErr << "async: cannot register " << name << ": " << statusText(status) << endl;
    return 1;
  }
  textOut << "async: serving " << name << endl;
  textOut.flush();
  loopUntil(fd, [] { return false; });
  return 0;
}

int call(const char* name, int count, bool untilGone) {
  const int fd = eventLoopFd();
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (fd < 0 || !directory) {
    textErr << "async: no event loop or no service directory" << endl;
    return 1;
  }
  sp<IVorrel> service;
  if (status_t status = directory->findService(name, &service); status != OK) {
    textErr << "async: " << name << ": " << statusText(status) << endl;
    return 3;
  }
  int64_t sum = 0;
  int left = count;
  status_t failed = OK;
  std::vector<sp<PendingCall>> calls;
  for (int n = 1; n <= count; ++n) {
    Parcel request;
    if (request.writeInterfaceToken("zyvel.example.ISquares") != OK ||
        request.writeInt32(n) != OK) {
      return 1;
    }
    // Each reply is taken in the loop below, in whatever order the replies come.
    calls.push_back(startCall(service, kSquare, request, [&](PendingCall& done) {
      --left;
      if (done.status() != OK) failed = done.status();
      sum += done.reply().readInt32();
    }));
  }
  if (!loopUntil(fd, [&] { return left == 0; })) return 1;
  if (failed != OK) {
    textErr << "async: a call failed: " << statusText(failed) << endl;
    return 4;
  }
  textOut << "async: " << count << " calls, sum of squares " << sum << endl;
  textOut.flush();
  if (!untilGone) return 0;
  bool gone = false;
  sp<DeathNotice> notice;
  if (watchGone(
          service, [&] { gone = true; }, &notice) != OK)
    gone = true;
  loopUntil(fd, [&] { return gone; });
  textOut << "async: " << name << " is gone" << endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "call") == 0) {
    const bool untilGone = argc >= 5 && std::strcmp(argv[4], "--until-gone") == 0;
    return call(argv[2], std::atoi(argv[3]), untilGone);
  }
  textErr << "usage: async serve NAME | async call NAME N [--until-gone]" << endl;
  return 2;
}
