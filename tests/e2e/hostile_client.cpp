// SPDX-License-Identifier: MIT
// A local user out to hurt a directory or a host, for the tests of fair shares. It speaks the
// wire format by hand, so that it can do what no well-behaved client does:
//
//   hostile_client idle SOCKET N            N connections that say hello and nothing more
//   hostile_client partial SOCKET N         N connections, each a largest request but its last byte
//   hostile_client unread SOCKET NAME N     N largest echo requests to NAME, whose replies it never
//                                           reads
//   hostile_client pipeline SOCKET NAME N K MS
//                                           N connections, each K slow calls of MS at once to NAME
//
// SOCKET is the directory's (NAME is found through it) or, for idle and partial, any server's.
// Once all it can send is sent (or nothing more has gone for a second) it prints one line,
// "ready open=N closed=N sent=BYTES", where open counts the connections the server still keeps,
// then holds them until it is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RawClient.h"
#include "Wire.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection with bytes to push; `bytes` is shared by all of them.
struct Pushed {
  RawClient client;
  const std::string* bytes = nullptr;
  size_t limit = 0;  // how much of `bytes` it is to send
  size_t sent = 0;
  bool closed = false;
};

// Pushes every connection's bytes without blocking, in turn, until all are sent or closed or
// nothing has gone for a second (the server stopped reading them). Returns the bytes sent.
unsigned long long pushAll(std::vector<Pushed>& all) {
  for (Pushed& p : all) ::fcntl(p.client.fd(), F_SETFL, O_NONBLOCK);
  unsigned long long total = 0;
  long long lastProgress = nowMs();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Pushed*> owners;
    for (Pushed& p : all) {
      if (p.closed || p.sent == p.limit) continue;
      fds.push_back({p.client.fd(), POLLOUT, 0});
      owners.push_back(&p);
    }
    if (fds.empty() || nowMs() - lastProgress > 1000) return total;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Pushed& p = *owners[i];
      ssize_t n = ::send(fds[i].fd, p.bytes->data() + p.sent, p.limit - p.sent, MSG_NOSIGNAL);
      if (n > 0) {
        p.sent += static_cast<size_t>(n);
        total += static_cast<unsigned long long>(n);
        lastProgress = nowMs();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        p.closed = true;
      }
    }
  }
}

// Whether the server still keeps the connection: a closed one reads as the end of the stream
// or a reset. Only looked at: what the server sent stays unread.
bool kept(const RawClient& client) {
  char byte;
  ssize_t n = ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

int report(size_t open, size_t closed, unsigned long long sent) {
  std::printf("ready open=%zu closed=%zu sent=%llu\n", open, closed, sent);
  std::fflush(stdout);
  for (;;) ::pause();
}

// N connections, each waits for the server's hello or the end of the stream.
int idle(const std::string& socket, long n) {
  std::vector<RawClient> clients;
  size_t open = 0;
  for (long i = 0; i < n; ++i) {
    RawClient client;
    if (!client.connect(socket)) return kFailure;
    std::string hello;
    if (client.readFrame(&hello) && static_cast<uint8_t>(hello[0]) == kHelloType) ++open;
    clients.push_back(std::move(client));
  }
  return report(open, clients.size() - open, 0);
}

// The largest request there may be: `object`'s call with a token and a string filling the
// rest of the parcel.
std::string largestRequest(uint32_t code, uint64_t object, const std::u16string& token) {
  const std::string head = pToken(token);
  const std::string empty = pString16(u"");
  const size_t units = (kMaxParcelBytes - head.size() - empty.size()) / 2 - 8;
  return requestFrame(code, object, head + pString16(std::u16string(units, u'x')));
}

int pushing(const std::string& socket, long n, const std::string& bytes, size_t limit) {
  std::vector<Pushed> all(static_cast<size_t>(n));
  for (Pushed& p : all) {
    if (!p.client.connect(socket)) return kFailure;
    p.bytes = &bytes;
    p.limit = limit;
  }
  const unsigned long long sent = pushAll(all);
  size_t open = 0;
  for (Pushed& p : all) open += !p.closed && kept(p.client) ? 1 : 0;
  return report(open, all.size() - open, sent);
}

// Where NAME's object lives: its server's socket beside the directory's, and its id there.
bool find(const std::string& directory, const std::string& name, std::string* socket,
          uint64_t* id) {
  RawClient client;
  int32_t status = -1;
  std::string parcel;
  std::string endpoint;
  if (!client.connect(directory) ||
      !client.send(
          directoryRequest(kDirectoryFind, pString16(std::u16string(name.begin(), name.end())))) ||
      !client.readReply(&status, &parcel) || status != 0 || !readObject(parcel, &endpoint, id)) {
    return false;
  }
  *socket = directory.substr(0, directory.rfind('/') + 1) + endpoint;
  return true;
}

int run(int argc, char** argv) {
  if (argc < 4) return kUsageError;
  const std::string mode = argv[1];
  const std::string socket = argv[2];
  if (mode == "idle" && argc == 4) return idle(socket, std::atol(argv[3]));
  if (mode == "partial" && argc == 4) {
    const std::string request = largestRequest(1, 0, u"zyvel.test.IPartial");
    return pushing(socket, std::atol(argv[3]), request, request.size() - 1);
  }
  std::string host;
  uint64_t id = 0;
  if (mode == "unread" && argc == 5) {
    if (!find(socket, argv[3], &host, &id)) return kFailure;
    const std::string request = largestRequest(1, id, u"zyvel.sample.IEcho");
    return pushing(host, std::atol(argv[4]), request, request.size());
  }
  if (mode == "pipeline" && argc == 7) {
    if (!find(socket, argv[3], &host, &id)) return kFailure;
    const long calls = std::atol(argv[5]);
    std::string burst;
    for (long k = 0; k < calls; ++k) {
      burst += requestFrame(1, id, pToken(u"zyvel.sample.ISlow") + pInt32(std::atoi(argv[6])), 0,
                            static_cast<uint32_t>(k + 1));
    }
    return pushing(host, std::atol(argv[4]), burst, burst.size());
  }
  return kUsageError;
}

}  // namespace
}  // namespace zyvel::test

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return zyvel::test::run(argc, argv);
}
