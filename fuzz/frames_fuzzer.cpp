// SPDX-License-Identifier: MIT
// The serving side of a connection, as the server loop drives it: the byte stream of up to two
// client connections, delivered in pieces whose sizes the input chooses, cut into frames and
// served by a fresh directory object. Every frame sent back must be well-formed, a broken stream
// must stay broken, and once every connection has closed the directory must hold no name. Each
// request is answered by one reply with its call id, but a one-way one (flag bit 0) by none, and
// one with a bit set that the server does not know by BAD_VALUE.
//
// Input: u8 options | u8 count | count x u8 piece sizes | the stream.
//   options bit 0-1: the caller's uid (0 = root, 1 = the directory's own, 2-3 = another user)
//   options bit 2:   alternate the pieces between two connections
//   options bit 3:   pieces bring descriptors: as many as a piece size's bits 5-6 say
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "Directory.h"
#include "FuzzSupport.h"
#include "ipc/objects/ReferenceTables.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace {

using zyvel::OK;
using zyvel::status_t;
using zyvel::ipc::FrameType;

constexpr uid_t kOwnerUid = 4242;
int gNull = -1;  // copied for every descriptor an input hands in

class NullOutput final : public zyvel::TextOutput {
 public:
  void put(const char*, size_t) override {}
};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "frames fuzz: %s\n", what);
    abort();
  }
}

// A reply sent back: the call it answers, and its status.
struct Answer {
  uint32_t call;
  status_t status;
};

// Every frame in `bytes`, from `from` on, is whole and well-formed, and the first of all is the
// server's hello. The replies among them, in *answers when given.
void checkOutput(const std::vector<uint8_t>& bytes, size_t from,
                 std::vector<Answer>* answers = nullptr) {
  size_t at = from;
  while (at < bytes.size()) {
    check(bytes.size() - at >= 4, "a cut frame length");
    uint32_t length;
    memcpy(&length, bytes.data() + at, 4);
    at += 4;
    check(length >= 1 && bytes.size() - at >= length, "a cut frame body");
    const auto type = static_cast<FrameType>(bytes[at]);
    if (at == 4) check(type == FrameType::kHello, "output that does not begin with a hello");
    switch (type) {
      case FrameType::kHello:
        check(at == 4 && length == zyvel::ipc::kHelloHeaderBytes, "a hello out of place");
        break;
      case FrameType::kReply: {
        check(length >= zyvel::ipc::kReplyHeaderBytes && length <= zyvel::ipc::kMaxReplyBody,
              "a reply length out of bounds");
        // Its parcel is data like any other: it must take and render without harm.
        zyvel::Parcel parcel;
        check(parcel.setBytes(bytes.data() + at + zyvel::ipc::kReplyHeaderBytes,
                              length - zyvel::ipc::kReplyHeaderBytes) == OK,
              "an oversized reply parcel");
        if (answers != nullptr) {
          Answer answer;
          memcpy(&answer.call, bytes.data() + at + 1, 4);
          memcpy(&answer.status, bytes.data() + at + 5, 4);
          answers->push_back(answer);
        }
        break;
      }
      case FrameType::kDrop:
        check(length == zyvel::ipc::kDropBytes, "a drop of the wrong size");
        break;
      default:
        check(false, "a frame a server does not send");
    }
    at += length;
  }
}

// What a served connection counts references on; its drops go out with its other frames.
class FuzzLink final : public zyvel::ipc::Link {
 public:
  void sendDrop(uint64_t id, uint32_t count) override {
    uint8_t frame[zyvel::ipc::kDropFrameBytes];
    zyvel::ipc::encodeDrop(frame, id, count);
    if (connection) connection->queue(frame, sizeof(frame));
  }
  zyvel::String8 peerEndpoint() const override {
    return connection ? connection->peerEndpoint() : zyvel::String8();
  }
  zyvel::ipc::ServedConnection* connection = nullptr;
};

struct Client {
  zyvel::sp<FuzzLink> link;
  std::unique_ptr<zyvel::ipc::ServedConnection> served;
  bool broken = false;
  std::vector<uint8_t> out;
};

void drain(Client& c) {
  c.served->flush([&](iovec* iov, size_t count, std::span<const int>) {
    ssize_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      c.out.insert(c.out.end(), p, p + iov[i].iov_len);
      total += static_cast<ssize_t>(iov[i].iov_len);
    }
    return total;
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Endpoint names in references resolve in this folder; nothing is ever created there.
  setenv(zyvel::kServiceManagerEnv, "/nonexistent-zyvel-fuzz/service-manager", 1);
  setenv(zyvel::kCallTimeoutEnv, "0.05", 1);
  gNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return gNull >= 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  zyvel::fuzz::Bytes in(data, size);
  uint8_t options = in.u8();
  size_t count = in.u8() % 16;
  std::vector<size_t> pieces;
  std::vector<size_t> piecesFds;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t raw = in.u8();
    pieces.push_back(raw % 17);
    piecesFds.push_back((options & 8) != 0 ? (raw >> 5) & 3 : 0);
  }
  // Every descriptor handed in, to see that each is closed once the connections are gone.
  std::vector<int> handed;

  static const uid_t kUids[] = {0, kOwnerUid, 1000, 65534};
  uid_t uid = kUids[options & 3];
  bool two = options & 4;

  NullOutput log;
  zyvel::sp<zyvel::Directory> directory = zyvel::make<zyvel::Directory>(kOwnerUid, log);
  std::vector<Client> clients(two ? 2 : 1);
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    c.link = zyvel::make<FuzzLink>();
    zyvel::Caller caller{static_cast<pid_t>(100 + i), i == 0 ? uid : kOwnerUid, c.link->linkId()};
    c.served = std::make_unique<zyvel::ipc::ServedConnection>(*c.link, caller);
    c.link->connection = c.served.get();
    drain(c);
    checkOutput(c.out, 0);
  }

  size_t piece = 0;
  while (in.left() > 0) {
    // A piece size of 0 (or none given) delivers the rest at once.
    size_t n = pieces.empty() || pieces[piece % pieces.size()] == 0 ? in.left()
                                                                    : pieces[piece % pieces.size()];
    Client& c = clients[two ? piece % 2 : 0];
    const uint8_t* bytes = in.here();
    size_t take = n < in.left() ? n : in.left();
    in.skip(take);
    ++piece;
    const size_t before = c.out.size();
    if (c.broken) continue;  // the server closed it: nothing it sends is read
    while (take > 0) {
      size_t room = 0;
      uint8_t* space = c.served->reader().space(&room);
      if (space == nullptr) break;
      const size_t now = room < take ? room : take;
      memcpy(space, bytes, now);
      int fds[3];
      size_t fdCount = pieces.empty() ? 0 : piecesFds[(piece - 1) % pieces.size()];
      for (size_t i = 0; i < fdCount; ++i) {
        fds[i] = ::fcntl(gNull, F_DUPFD_CLOEXEC, 0);
        check(fds[i] >= 0, "no descriptor to hand in");
        handed.push_back(fds[i]);
      }
      c.served->reader().commit(now, std::span<const int>(fds, fdCount));
      bytes += now;
      take -= now;
      for (;;) {
        zyvel::ipc::Frame request;
        auto step = c.served->next(&request);
        if (step == zyvel::ipc::ServedConnection::Step::kRequest) {
          const uint32_t call = request.call;
          const uint32_t flags = request.flags;
          const size_t served = c.out.size();
          c.served->serve(request, directory);
          drain(c);
          std::vector<Answer> answers;
          checkOutput(c.out, served, &answers);
          if ((flags & ~zyvel::kKnownCallFlags) != 0) {
            check(answers.size() == 1 && answers[0].call == call &&
                      answers[0].status == zyvel::BAD_VALUE,
                  "a request with an unknown flag not refused with BAD_VALUE");
          } else if ((flags & zyvel::FLAG_ONEWAY) != 0) {
            check(answers.empty(), "a reply to a one-way request");
          } else {
            check(answers.size() == 1 && answers[0].call == call,
                  "a request not answered once, by its call id");
          }
          continue;
        }
        if (step == zyvel::ipc::ServedConnection::Step::kBroken) {
          const status_t error = c.served->error();
          check(error == zyvel::TOO_LARGE || error == zyvel::BAD_PROTOCOL,
                "a protocol error of an unexpected status");
          c.broken = true;
          take = 0;
        }
        break;
      }
    }
    drain(c);
    checkOutput(c.out, before);
  }

  for (Client& c : clients) directory->connectionClosed(c.link->linkId());
  check(directory->size() == 0, "names outlived every connection");
  // The directory calls watchers, hosts and monitors from a thread of its own, which lets go of
  // the handles it used there: it is stopped while the connections those count on still stand.
  directory = nullptr;
  for (Client& c : clients) {
    zyvel::ipc::linkClosed(*c.link);
    c.link->connection = nullptr;
  }
  clients.clear();
  for (int fd : handed) check(::fcntl(fd, F_GETFD) < 0, "a descriptor handed in was left open");
  return 0;
}
