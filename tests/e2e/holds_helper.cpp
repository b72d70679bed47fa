// SPDX-License-Identifier: MIT
// The processes of the holds tests: requests that carry references to a tarpit, and a host that
// counts the calls it starts for callers that are gone.
//
//   holds_helper tarpit DIRECTORY TARPIT USERS FIRST REST
//       As root: USERS children, each as a user of its own (uids 65534, 65533, ...), one after
//       the other; the first sends FIRST requests to the directory's object 0 and FIRST to
//       sample.echo, each of the others REST and REST, each on a connection of its own, each
//       carrying a reference to a fresh object of the endpoint TARPIT. (The first user's calls
//       take the threads anyone may take, the others' first calls those kept for users with no
//       call in progress.) Prints "ready sent=TOTAL" once all are sent, then "answered=COUNT"
//       once every child has read its replies (or given up after a minute), and waits to be
//       killed.
//   holds_helper gate SOCKET
//       A host at SOCKET (mode 0600) with two serving threads whose object 0 has two calls: 1
//       waits until SIGUSR1 has come, 2 answers i32 the calls 1 started for a caller whose
//       process had ended, then i32 all calls 1 started. Prints "ready", then "started" as each
//       call 1 starts.
//   holds_helper queue SOCKET N
//       N connections to SOCKET, each with one call 1 of the gate; prints "ready" once the host
//       has read all of them (or "unread" when it has not within a minute), and waits to be
//       killed.
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Eventually.h"
#include "RawClient.h"
#include "Wire.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/directory.h"

namespace zyvel::test {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr int kReplyBoundMs = 60000;

[[noreturn]] void holdForever() {
  for (;;) ::pause();
}

// Where sample.echo lives: its host's socket beside the directory's, and its id there.
bool findEcho(const std::string& directory, std::string* socket, uint64_t* id) {
  RawClient client;
  int32_t status = -1;
  std::string parcel;
  std::string endpoint;
  if (!client.connect(directory) ||
      !client.send(directoryRequest(kDirectoryFind, pString16(u"sample.echo"))) ||
      !client.readReply(&status, &parcel) || status != 0 || !readObject(parcel, &endpoint, id)) {
    return false;
  }
  *socket = directory.substr(0, directory.rfind('/') + 1) + endpoint;
  return true;
}

uint64_t freshId() {
  uint64_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof(id), 0) != sizeof(id)) id = 0;
  }
  return id;
}

// One user's part: N requests to each target at once, then their replies; the replies read.
int oneUser(uid_t uid, const std::string& directory, const std::string& echoSocket, uint64_t echo,
            const std::string& tarpit, long n, int ready) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return -1;
  std::vector<RawClient> clients(static_cast<size_t>(2 * n));
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string reference = pObject(tarpit, freshId());
    const bool toDirectory = i % 2 == 0;
    const std::string request =
        toDirectory ? directoryRequest(kDirectoryFind, pString16(u"sample.echo") + reference)
                    : requestFrame(1, echo, pToken(u"zyvel.sample.IEcho") + reference);
    if (!clients[i].connect(toDirectory ? directory : echoSocket) || !clients[i].send(request)) {
      return -1;
    }
  }
  const char sent = 1;
  if (::write(ready, &sent, 1) != 1) return -1;
  int answered = 0;
  const long long deadline = monotonicMs() + kReplyBoundMs;
  for (RawClient& client : clients) {
    int32_t status = 0;
    std::string parcel;
    const long long left = deadline - monotonicMs();
    if (left > 0 && client.readReply(&status, &parcel, static_cast<int>(left))) ++answered;
  }
  return answered;
}

int tarpit(const std::string& directory, const std::string& tarpit, long users, long first,
           long rest) {
  std::string echoSocket;
  uint64_t echo = 0;
  // Each child's count of answers is its exit status.
  if (users < 1 || first < 1 || first > 100 || rest < 0 || rest > 100 ||
      !findEcho(directory, &echoSocket, &echo)) {
    return kFailure;
  }
  std::vector<pid_t> children;
  long sent = 0;
  for (long u = 0; u < users; ++u) {
    int ready[2];
    if (::pipe(ready) != 0) return kFailure;
    const long n = u == 0 ? first : rest;
    const pid_t pid = ::fork();
    if (pid < 0) return kFailure;
    if (pid == 0) {
      ::close(ready[0]);
      const int answered =
          oneUser(static_cast<uid_t>(65534 - u), directory, echoSocket, echo, tarpit, n, ready[1]);
      ::_exit(answered < 0 ? 255 : answered);  // 255: it could not do its part
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) == 1) sent += 2 * n;
    ::close(ready[0]);
    children.push_back(pid);
  }
  std::printf("ready sent=%ld\n", sent);
  std::fflush(stdout);
  long answered = 0;
  for (pid_t pid : children) {
    int ws = 0;
    if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) != 255) {
      answered += WEXITSTATUS(ws);
    }
  }
  std::printf("answered=%ld\n", answered);
  std::fflush(stdout);
  holdForever();
}

// The gate: opened by SIGUSR1, for good. Its handler only writes a byte to a pipe that is never
// read, so that every wait on the pipe sees it.
int gatePipe[2] = {-1, -1};

void openGate(int) {
  const char byte = 1;
  ssize_t ignored = ::write(gatePipe[1], &byte, 1);
  (void)ignored;
}

class Gate final : public LocalVorrel {
 public:
  Gate() : LocalVorrel(String16("zyvel.test.IGate")) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    if (code == 2) {
      if (status_t status = reply->writeInt32(late_.load()); status != OK) return status;
      return reply->writeInt32(started_.load());
    }
    if (code != 1) return UNKNOWN_CODE;
    started_.fetch_add(1);
    // A caller whose process has ended (and been reaped) before its call started.
    if (::kill(currentCaller().pid, 0) != 0 && errno == ESRCH) late_.fetch_add(1);
    std::printf("started\n");
    std::fflush(stdout);
    pollfd gate{gatePipe[0], POLLIN, 0};
    while (::poll(&gate, 1, -1) < 0 && errno == EINTR) {
    }
    return OK;
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> late_{0};
};

int gate(const std::string& socket) {
  if (::pipe(gatePipe) != 0) return kFailure;
  struct sigaction action {};
  action.sa_handler = openGate;
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return kFailure;
  ServeOptions options;
  options.maxThreads = 2;
  options.reservedThreads = 0;
  setServeOptions(options);
  if (listenAt(socket.c_str(), make<Gate>()) != OK) return kFailure;
  std::printf("ready\n");
  std::fflush(stdout);
  return serveForever() == OK ? 0 : kFailure;
}

int queue(const std::string& socket, long n) {
  std::vector<RawClient> clients(static_cast<size_t>(n));
  for (RawClient& client : clients) {
    if (!client.connect(socket) || !client.send(requestFrame(1, 0, ""))) return kFailure;
  }
  // What the host has not read yet stays counted in this side's send queue.
  const bool read = eventually(
      [&] {
        for (RawClient& client : clients) {
          int unread = 0;
          if (::ioctl(client.fd(), SIOCOUTQ, &unread) != 0 || unread != 0) return false;
        }
        return true;
      },
      kReplyBoundMs);
  std::printf(read ? "ready\n" : "unread\n");
  std::fflush(stdout);
  holdForever();
}

int run(int argc, char** argv) {
  if (argc < 3) return kUsageError;
  const std::string mode = argv[1];
  if (mode == "tarpit" && argc == 7) {
    return tarpit(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
  }
  if (mode == "gate" && argc == 3) return gate(argv[2]);
  if (mode == "queue" && argc == 4) return queue(argv[2], std::atol(argv[3]));
  return kUsageError;
}

}  // namespace
}  // namespace zyvel::test

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return zyvel::test::run(argc, argv);
}
