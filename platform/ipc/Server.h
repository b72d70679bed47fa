// SPDX-License-Identifier: MIT
// The serving side of a connection, apart from any socket: what the server loop does with the
// bytes a client sends. Tests and fuzzers drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipc/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Serves one request frame body (as accepted by a FrameAssembler for requests): finds the
// object it names (0 = `context`, else this process's exported object), makes the call with
// `caller` as currentCaller(), and returns the status for the reply frame; `reply` holds its
// parcel. An unknown object gives NOT_FOUND and an empty reply.
status_t serveRequest(const uint8_t* body, size_t size, const sp<IVorrel>& context,
                      const Caller& caller, Parcel* reply);

// One client connection's incoming byte stream, served in-process.
class RequestHandler {
 public:
  RequestHandler(sp<IVorrel> context, Caller caller)
      : context_(std::move(context)), caller_(caller) {}

  // Takes the next bytes the client sent, in pieces of any size, and appends to `out` the reply
  // frame of every request completed by them. OK, or the status of the protocol error
  // (TOO_LARGE, BAD_PARCEL) after which the server closes the connection; a broken stream stays
  // broken.
  status_t receive(const uint8_t* bytes, size_t size, std::vector<uint8_t>* out);

 private:
  sp<IVorrel> context_;
  Caller caller_;
  FrameAssembler requests_{FrameType::kRequest};
};

}  // namespace zyvel::ipc
