// SPDX-License-Identifier: MIT
// The relay's stream, from the far end's side: what a near end may and may not make it do.
#include "Relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zyvel::program {
namespace {

std::string header(uint32_t id, uint8_t type, uint32_t length) {
  std::string out;
  for (uint32_t v : {id}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  out.push_back(static_cast<char>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  return out;
}

std::string frame(uint32_t id, uint8_t type, std::string_view payload) {
  return header(id, type, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

// A far relay fed `stream` (then its end) by a near end that reads nothing back but what the
// socket buffers hold; the names it was asked to open, and whether it ended cleanly.
struct Outcome {
  bool clean = false;
  std::string why;
  std::vector<std::string> opened;
};

Outcome feed(const std::string& stream) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Outcome outcome;
  // The far ends of the sockets the relay opened, kept open so that no channel closes on its own
  // while the stream is read.
  std::vector<int> peers;
  std::thread writer([&] {
    size_t at = 0;
    while (at < stream.size()) {
      const ssize_t n = send(pair[1], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
  });
  {
    Relay relay(Relay::Side::kFar, pair[0], pair[0],
                {[&outcome, &peers](std::string_view name) {
                   outcome.opened.emplace_back(name);
                   int ends[2];
                   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
                   peers.push_back(ends[1]);
                   // Full already: what the relay holds for it stays held, so a window is
                   // overrun by what the stream says, not by how fast the socket drains.
                   const int small = 4096;
                   setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                   const char filler[4096] = {};
                   while (send(ends[0], filler, sizeof filler, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                   }
                   return ends[0];
                 },
                 nullptr});
    outcome.clean = relay.run();
    outcome.why = relay.why();
  }
  writer.join();
  for (int fd : peers) close(fd);
  close(pair[0]);
  close(pair[1]);
  return outcome;
}

TEST(Relay, OpensOnlyNamesOfTheDirectorysOwnPlaces) {
  const struct {
    const char* name;
    bool opened;
  } cases[] = {
      {"", true},  // the directory itself
      {"host-12-ab", true}, {"@host-12", true}, {"..", false}, {"../etc", false},
      {"a/b", false},       {"/run/x", false},  {"@", false},  {"sp ace", false},
  };
  for (const auto& c : cases) {
    const Outcome outcome = feed(frame(2, Relay::kOpen, c.name));
    EXPECT_EQ(outcome.opened.size(), c.opened ? 1u : 0u) << c.name;
    EXPECT_EQ(outcome.clean, c.opened) << c.name << ": " << outcome.why;
  }
  EXPECT_TRUE(feed(frame(2, Relay::kOpen, std::string(64, 'a'))).clean);
  EXPECT_FALSE(feed(frame(2, Relay::kOpen, std::string(65, 'a'))).clean);
}

TEST(Relay, AFrameThatBreaksARuleEndsTheStream) {
  const std::string open = frame(2, Relay::kOpen, "x");
  const std::string credit = std::string("\x01\x00\x00\x00", 4);
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"an unknown type", frame(2, 99, "")},
      {"an accept sent to the far end", frame(1, Relay::kAccept, "")},
      {"an odd number opened by the near end", frame(3, Relay::kOpen, "x")},
      {"a number opened twice", open + open},
      {"a length beyond the limit", header(2, Relay::kData, Relay::kMaxPayload + 1)},
      {"data beyond the window",
       open +
           [] {
             std::string s;
             for (size_t sent = 0; sent <= Relay::kWindow; sent += Relay::kMaxPayload) {
               s += frame(2, Relay::kData, std::string(Relay::kMaxPayload, 'x'));
             }
             return s;
           }()},
      {"credit never spent", open + frame(2, Relay::kCredit, credit)},
      {"a credit of the wrong size", open + frame(2, Relay::kCredit, "ab")},
  };
  for (const auto& c : cases) {
    const Outcome outcome = feed(c.stream);
    EXPECT_FALSE(outcome.clean) << c.what;
    EXPECT_FALSE(outcome.why.empty()) << c.what;
  }
}

TEST(Relay, BytesForAChannelAlreadyClosedAreDropped) {
  // The near end closed the channel, and more of its bytes may follow the close; bytes of
  // channels the relay does not know are another such late arrival.
  const Outcome outcome = feed(
      frame(2, Relay::kOpen, "x") + frame(2, Relay::kClose, "") + frame(2, Relay::kData, "late") +
      frame(7, Relay::kData, "never opened") + frame(9, Relay::kCredit, std::string(4, '\0')));
  EXPECT_TRUE(outcome.clean) << outcome.why;
}

TEST(Relay, APeerThatSendsAndNeverReadsIsCutOff) {
  // Every open of an endpoint that cannot be reached is answered with a close: a peer that
  // never reads them would have them pile up here for good.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string stream;
  for (uint32_t id = 2; stream.size() < 24 * 1024 * 1024; id += 2)
    stream += frame(id, Relay::kOpen, "x");
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size();) {
      const ssize_t n = send(pair[1], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
  });
  Relay relay(Relay::Side::kFar, pair[0], pair[0], {[](std::string_view) { return -1; }, nullptr});
  EXPECT_FALSE(relay.run());
  EXPECT_EQ(relay.why(), "the other end reads nothing");
  shutdown(pair[0], SHUT_RDWR);
  writer.join();
  close(pair[0]);
  close(pair[1]);
}

TEST(Relay, TheNearEndRefusesAHelloOfAnotherKind) {
  const struct {
    const char* what;
    std::string bytes;
    bool taken;
  } cases[] = {
      {"a good hello", frame(0, Relay::kHello, std::string("ZYRB\x01\x00host-1-a", 14)), true},
      {"another version", frame(0, Relay::kHello, std::string("ZYRB\x02\x00host-1-a", 14)), false},
      {"another magic", frame(0, Relay::kHello, std::string("ZYRX\x01\x00host-1-a", 14)), false},
      {"a bad name", frame(0, Relay::kHello, std::string("ZYRB\x01\x00../x", 10)), false},
      {"a login banner", "Welcome to the machine\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(pair[1]);
    std::string endpoint;
    std::string why;
    EXPECT_EQ(Relay::readHello(pair[0], 10000, &endpoint, &why), c.taken) << c.what << ": " << why;
    if (c.taken) {
      EXPECT_EQ(endpoint, "host-1-a");
    }
    close(pair[0]);
  }
}

}  // namespace
}  // namespace zyvel::program
