// SPDX-License-Identifier: MIT
// Many socket connections carried over one byte stream (an ssh session's standard input and
// output), each as a channel of its own: what zyvelctl's near end and zyvel-stdio-bridge, the far
// end, share.
//
// The stream, after the far end's hello, is frames of a 9-byte header, u32 channel | u8 type |
// u32 length (little-endian), then `length` bytes of payload, at most kMaxPayload:
//
//   hello   far -> near, first: "ZYRB" | u16 version | the far end's own endpoint name
//   open    near -> far: open a channel to the endpoint named in the payload
//   accept  far -> near: a connection made to the far end's endpoint, as a new channel
//   data    bytes of the channel's connection
//   close   the sender's side of the channel is gone; the receiver writes out what it holds, then
//           closes its side
//   credit  u32: the sender wrote that many of the channel's bytes into its socket
//
// Near ends number their channels even, far ends odd, so the two never pick the same number.
// Each side may have at most kWindow bytes of a channel's data that the other has not given
// credit for: a channel whose socket is slow to read fills its own window and stops there, and
// the others go on; what either side holds is bounded by its channels times the window. Bytes
// of a channel already closed are dropped; a frame that breaks a rule (an unknown type, a length
// beyond the limit, data beyond the window, an open of a number in use) ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "zyvel/protocol/endpoints.h"

namespace zyvel::program {

class Relay {
 public:
  static constexpr uint16_t kVersion = 1;
  static constexpr size_t kHeaderBytes = 9;
  static constexpr size_t kMaxPayload = 64 * 1024;
  static constexpr size_t kWindow = 256 * 1024;
  static constexpr size_t kMaxChannels = 512;
  static constexpr size_t kMaxName = kMaxEndpointBytes;

  enum class Side { kNear, kFar };
  enum Type : uint8_t { kHello = 1, kOpen = 2, kAccept = 3, kData = 4, kClose = 5, kCredit = 6 };

  // What the relay asks of its program, on its own thread. `open` (far): a connected socket for
  // the endpoint named, or -1 when it cannot be reached; `deliver` (near): a connected socket for
  // a connection the far end accepted, or -1.
  struct Hooks {
    std::function<int(std::string_view endpoint)> open;
    std::function<int()> deliver;
  };

  // Reads the stream from `in` and writes it to `out` (both made non-blocking; neither closed).
  Relay(Side side, int in, int out, Hooks hooks);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A listening socket whose connections become channels (kept open, not closed by the relay).
  // Near: each connection first names its endpoint, one byte of length and the name. Far: each
  // is announced to the near end with an accept.
  void listen(int fd);
  // A descriptor whose readiness (its end, data) stops run(): the near end's life line.
  void stopOn(int fd);
  // Queues the far end's hello.
  void hello(std::string_view endpoint);

  // Carries everything until the stream ends or stopOn's descriptor becomes readable, and then,
  // for a second at most, what was already handed over: at the stop, the channels' last bytes
  // and ends go out on the stream; at the end of input, the sockets get what they are owed. True
  // when the stream ended cleanly (end of input or the stop); false for a broken rule, a peer
  // that sends without reading, or an I/O failure, with why().
  bool run();
  const std::string& why() const { return why_; }
  // Whether run() ended at stopOn's descriptor, not at the stream's end.
  bool stopped() const { return stopped_; }

  // The near end reads the far end's hello before anything else: its endpoint name, or false
  // with why() when the stream ends first, breaks the rules or `timeoutMs` (-1: none) passes.
  static bool readHello(int in, int timeoutMs, std::string* endpoint, std::string* why);

 private:
  struct Channel {
    int fd = -1;
    std::string toSocket;         // bytes from the stream not yet written to the socket
    size_t creditToSend = 0;      // of those written, not yet credited to the other side
    size_t sendWindow = kWindow;  // bytes this side may still send on the stream
    bool naming = false;          // near, an accepted connection still naming its endpoint
    std::string name;             // what it named so far (the length byte first)
    bool peerClosed = false;      // the other side sent close: close once toSocket is written
    bool hungUp = false;  // the socket's peer is gone; what it left is read as credit allows
  };

  void frame(uint32_t id, Type type, std::string_view payload);
  void closeChannel(uint32_t id, bool tellPeer);
  bool takeStream();
  bool takeFrame(uint32_t id, uint8_t type, std::string_view payload);
  void readChannel(uint32_t id, Channel& channel);
  void readName(uint32_t id, Channel& channel);
  void writeChannel(uint32_t id, Channel& channel);
  uint32_t newChannel();
  bool fail(std::string why);

  const Side side_;
  const int in_;
  const int out_;
  Hooks hooks_;
  int listener_ = -1;
  int stop_ = -1;
  uint32_t next_;
  std::map<uint32_t, Channel> channels_;
  std::string inBuffer_;
  std::string outBuffer_;
  bool inEnded_ = false;
  bool stopped_ = false;
  bool outBroken_ = false;     // the stream's reader is gone
  bool acceptPaused_ = false;  // out of descriptors: accept again once a channel closes
  std::string why_;
};

}  // namespace zyvel::program
