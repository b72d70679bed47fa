// SPDX-License-Identifier: MIT
#include "Relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "zyvel/protocol/endpoints.h"

namespace zyvel::program {
namespace {

// Beyond this much waiting for the stream, no socket is read: what is read must go somewhere.
constexpr size_t kOutHigh = 4 * 1024 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr char kMagic[4] = {'Z', 'Y', 'R', 'B'};

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// An endpoint a near connection may name: empty for the directory itself, else a valid endpoint
// name, so that nothing named can reach outside its places.
bool validName(std::string_view name) { return name.empty() || validEndpointName(name); }

// Reads exactly `size` bytes within the deadline (none for a zero point); false at the end of
// the stream, a failure or the deadline.
bool readExactly(int fd, char* out, size_t size, std::chrono::steady_clock::time_point deadline,
                 bool limited) {
  size_t got = 0;
  while (got < size) {
    int wait = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && wouldBlock(errno)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Relay::Relay(Side side, int in, int out, Hooks hooks)
    : side_(side),
      in_(in),
      out_(out),
      hooks_(std::move(hooks)),
      next_(side == Side::kNear ? 2 : 1) {
  setNonBlocking(in_);
  setNonBlocking(out_);
}

Relay::~Relay() {
  for (auto& [id, channel] : channels_) ::close(channel.fd);
}

void Relay::listen(int fd) {
  setNonBlocking(fd);
  listener_ = fd;
}

void Relay::stopOn(int fd) { stop_ = fd; }

void Relay::hello(std::string_view endpoint) {
  std::string payload(kMagic, sizeof kMagic);
  payload.push_back(static_cast<char>(kVersion & 0xff));
  payload.push_back(static_cast<char>(kVersion >> 8));
  payload.append(endpoint);
  frame(0, kHello, payload);
}

bool Relay::readHello(int in, int timeoutMs, std::string* endpoint, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char header[kHeaderBytes];
  if (!readExactly(in, header, sizeof header, deadline, timeoutMs >= 0)) {
    *why = "the far end ended or said nothing";
    return false;
  }
  const uint32_t length = getU32(header + 5);
  if (getU32(header) != 0 || static_cast<uint8_t>(header[4]) != kHello || length < 6 ||
      length > 6 + kMaxName) {
    *why = "the far end does not speak the relay's protocol";
    return false;
  }
  char payload[6 + kMaxName];
  if (!readExactly(in, payload, length, deadline, timeoutMs >= 0)) {
    *why = "the far end ended during its hello";
    return false;
  }
  const uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(payload[4]) |
                                                 static_cast<uint8_t>(payload[5]) << 8);
  std::string_view name(payload + 6, length - 6);
  if (std::memcmp(payload, kMagic, sizeof kMagic) != 0 || version != kVersion || name.empty() ||
      !validName(name)) {
    *why = "the far end speaks another version of the relay's protocol";
    return false;
  }
  *endpoint = std::string(name);
  return true;
}

void Relay::frame(uint32_t id, Type type, std::string_view payload) {
  putU32(outBuffer_, id);
  outBuffer_.push_back(static_cast<char>(type));
  putU32(outBuffer_, static_cast<uint32_t>(payload.size()));
  outBuffer_.append(payload);
}

uint32_t Relay::newChannel() {
  const uint32_t id = next_;
  next_ += 2;
  return id;
}

bool Relay::fail(std::string why) {
  why_ = std::move(why);
  return false;
}

void Relay::closeChannel(uint32_t id, bool tellPeer) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  // A connection that never named its endpoint is unknown to the other side.
  if (tellPeer && !it->second.naming) frame(id, kClose, {});
  ::close(it->second.fd);
  channels_.erase(it);
  acceptPaused_ = false;
}

void Relay::readName(uint32_t id, Channel& channel) {
  char buffer[1 + kMaxName];
  const size_t want =
      channel.name.empty() ? 1 : 1 + static_cast<uint8_t>(channel.name[0]) - channel.name.size();
  const ssize_t n = ::recv(channel.fd, buffer, want, 0);
  if (n < 0 && wouldBlock(errno)) return;
  if (n <= 0) return closeChannel(id, false);
  channel.name.append(buffer, static_cast<size_t>(n));
  const size_t length = static_cast<uint8_t>(channel.name[0]);
  if (length > kMaxName) return closeChannel(id, false);
  if (channel.name.size() < 1 + length) return;
  const std::string_view name = std::string_view(channel.name).substr(1);
  if (!validName(name)) return closeChannel(id, false);
  channel.naming = false;
  frame(id, kOpen, name);
}

void Relay::readChannel(uint32_t id, Channel& channel) {
  if (channel.naming) return readName(id, channel);
  char buffer[kMaxPayload];
  const size_t want = std::min(channel.sendWindow, kMaxPayload);
  if (want == 0) return;
  const ssize_t n = ::recv(channel.fd, buffer, want, 0);
  if (n < 0 && wouldBlock(errno)) return;
  if (n <= 0) return closeChannel(id, true);
  channel.sendWindow -= static_cast<size_t>(n);
  frame(id, kData, std::string_view(buffer, static_cast<size_t>(n)));
}

void Relay::writeChannel(uint32_t id, Channel& channel) {
  const ssize_t n =
      ::send(channel.fd, channel.toSocket.data(), channel.toSocket.size(), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) return;
  if (n < 0) return closeChannel(id, true);
  channel.toSocket.erase(0, static_cast<size_t>(n));
  channel.creditToSend += static_cast<size_t>(n);
  if (channel.creditToSend >= kWindow / 4 || channel.toSocket.empty()) {
    std::string credit;
    putU32(credit, static_cast<uint32_t>(channel.creditToSend));
    frame(id, kCredit, credit);
    channel.creditToSend = 0;
  }
  if (channel.peerClosed && channel.toSocket.empty()) closeChannel(id, false);
}

bool Relay::takeFrame(uint32_t id, uint8_t type, std::string_view payload) {
  auto it = channels_.find(id);
  switch (type) {
    case kData: {
      // Bytes of a channel this side closed meanwhile.
      if (it == channels_.end()) return true;
      Channel& channel = it->second;
      if (channel.peerClosed) return fail("data after a channel's close");
      // What this side holds of the channel's data and has not credited yet: written or not.
      if (channel.toSocket.size() + channel.creditToSend + payload.size() > kWindow) {
        return fail("data beyond a channel's window");
      }
      channel.toSocket.append(payload);
      return true;
    }
    case kClose:
      if (it == channels_.end()) return true;
      if (!payload.empty()) return fail("a close with a payload");
      it->second.peerClosed = true;
      if (it->second.toSocket.empty()) closeChannel(id, false);
      return true;
    case kCredit: {
      if (payload.size() != 4) return fail("a credit of the wrong size");
      if (it == channels_.end()) return true;
      const size_t credit = getU32(payload.data());
      if (credit > kWindow - it->second.sendWindow) return fail("credit beyond the window");
      it->second.sendWindow += credit;
      return true;
    }
    case kOpen:
    case kAccept: {
      const bool opens = type == kOpen;
      if (opens != (side_ == Side::kFar)) return fail("a channel opened from the wrong end");
      // The other end's numbers: even from the near end, odd from the far end.
      if ((id % 2 == 0) != opens || it != channels_.end() || id == 0) {
        return fail("a channel number out of place");
      }
      if (opens ? !validName(payload) : !payload.empty()) return fail("a bad endpoint name");
      if (channels_.size() >= kMaxChannels) {
        frame(id, kClose, {});
        return true;
      }
      const int fd = opens ? hooks_.open(payload) : hooks_.deliver();
      if (fd < 0) {
        frame(id, kClose, {});
        return true;
      }
      setNonBlocking(fd);
      channels_[id].fd = fd;
      return true;
    }
    default:
      return fail("a frame of an unknown type");
  }
}

bool Relay::takeStream() {
  char buffer[kReadChunk];
  const ssize_t n = ::read(in_, buffer, sizeof buffer);
  if (n < 0 && wouldBlock(errno)) return true;
  if (n <= 0) {
    inEnded_ = true;
    return n == 0 || fail(std::string("cannot read the stream: ") + std::strerror(errno));
  }
  inBuffer_.append(buffer, static_cast<size_t>(n));
  size_t at = 0;
  while (inBuffer_.size() - at >= kHeaderBytes) {
    const char* header = inBuffer_.data() + at;
    const uint32_t length = getU32(header + 5);
    if (length > kMaxPayload) return fail("a frame beyond the limit");
    if (inBuffer_.size() - at < kHeaderBytes + length) break;
    if (!takeFrame(getU32(header), static_cast<uint8_t>(header[4]),
                   std::string_view(header + kHeaderBytes, length))) {
      return false;
    }
    at += kHeaderBytes + length;
  }
  inBuffer_.erase(0, at);
  return true;
}

bool Relay::run() {
  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  // Once the stream's input ends or the stop comes, what was already handed over still goes
  // where it was going (a one-way call's request, the end of a channel), for a moment at most.
  std::chrono::steady_clock::time_point lingerUntil;
  bool lingering = false;
  for (;;) {
    if (!lingering && (inEnded_ || stopped_)) {
      if (!why_.empty()) return false;
      lingering = true;
      lingerUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (lingering) {
      bool held = false;
      for (const auto& [id, channel] : channels_) held = held || !channel.toSocket.empty();
      // At the stop, the channels end as their sockets do and their ends go out on the stream;
      // at the end of the input, only what the sockets are still owed is left to write.
      const bool done = stopped_ ? channels_.empty() && outBuffer_.empty() : !held;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          lingerUntil - std::chrono::steady_clock::now());
      if (done || left.count() <= 0 || outBroken_) return why_.empty();
    }
    // A peer that sends and never reads would have this side queue answers for it forever.
    if (outBuffer_.size() > 2 * kOutHigh) return fail("the other end reads nothing");
    fds.clear();
    ids.clear();
    const bool room = outBuffer_.size() < kOutHigh;
    fds.push_back({inEnded_ || stopped_ ? -1 : in_, POLLIN, 0});
    fds.push_back({outBuffer_.empty() || outBroken_ ? -1 : out_, POLLOUT, 0});
    fds.push_back({lingering ? -1 : stop_, POLLIN, 0});
    const bool accepting = !lingering && !acceptPaused_ && room && channels_.size() < kMaxChannels;
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    for (auto& [id, channel] : channels_) {
      short events = 0;
      const bool reading = !inEnded_ && !channel.peerClosed;
      if (reading && room && (channel.naming || channel.sendWindow > 0)) events |= POLLIN;
      // Writing to a socket makes credit to send: not while the stream's reader lags.
      if (room && !channel.toSocket.empty()) events |= POLLOUT;
      // A hung-up socket would be ready at once, again and again, while there is no credit to
      // read it with.
      const bool idle =
          channel.hungUp && (channel.sendWindow == 0 || !reading) && channel.toSocket.empty();
      fds.push_back({idle ? -1 : channel.fd, events, 0});
      ids.push_back(id);
    }
    int wait = -1;
    if (lingering) {
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  lingerUntil - std::chrono::steady_clock::now())
                                  .count()) +
             1;
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot wait: ") + std::strerror(errno));
    }
    if (fds[2].revents != 0) {
      stopped_ = true;
      continue;
    }
    // The reader of the stream is gone: the other end has ended, as the end of its input says.
    if (fds[1].revents & (POLLERR | POLLHUP)) {
      outBroken_ = true;
      inEnded_ = true;
      continue;
    }
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = ::write(out_, outBuffer_.data(), outBuffer_.size());
      if (n < 0 && !wouldBlock(errno)) {
        return fail(std::string("cannot write the stream: ") + std::strerror(errno));
      }
      if (n > 0) outBuffer_.erase(0, static_cast<size_t>(n));
    }
    if (fds[0].revents != 0 && !takeStream()) return false;
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        const uint32_t id = newChannel();
        Channel& channel = channels_[id];
        channel.fd = fd;
        if (side_ == Side::kNear) {
          channel.naming = true;
        } else {
          frame(id, kAccept, {});
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the queue, and the listener stays ready: not asked again
        // until a channel gives a descriptor back.
        acceptPaused_ = true;
      }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[4 + i].revents;
      if (revents == 0) continue;
      auto it = channels_.find(ids[i]);
      // Closed by a frame taken above.
      if (it == channels_.end() || it->second.fd != fds[4 + i].fd) continue;
      if (revents & POLLOUT) writeChannel(ids[i], it->second);
      it = channels_.find(ids[i]);
      if (it == channels_.end()) continue;
      if (revents & (POLLHUP | POLLERR)) it->second.hungUp = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (it->second.peerClosed || inEnded_) {
          // Nothing more is read from it; a socket that hung up has no use for what is left.
          if (revents & (POLLHUP | POLLERR)) closeChannel(ids[i], false);
        } else {
          readChannel(ids[i], it->second);
        }
      }
    }
  }
}

}  // namespace zyvel::program
