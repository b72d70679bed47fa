// SPDX-License-Identifier: MIT
// A client's connection to one endpoint: one socket, shared by every handle on an object there
// and by every thread calling them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "ipc/Frame.h"
#include "ipc/UniqueFd.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class Connection : public RefBase {
 public:
  // The one connection of this process to the socket at `path`, known to others as `endpoint`.
  static sp<Connection> forPath(std::string_view path, std::string_view endpoint);
  // The connection to an endpoint in the socket folder.
  static sp<Connection> forEndpoint(std::string_view endpoint);

  const String8& endpoint() const { return endpoint_; }
  const String8& path() const { return path_; }

  // Connects now unless connected; UNREACHABLE when nothing answers.
  status_t connect();
  // One call on object `object` there. Any failure of the socket closes it (the next call
  // connects again) and gives UNREACHABLE; a malformed reply gives BAD_PARCEL.
  status_t call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags);

  Connection(std::string_view path, std::string_view endpoint);

 private:
  bool connectedLocked();
  status_t connectLocked();
  void dropLocked();

  const String8 path_;
  const String8 endpoint_;
  std::mutex mutex_;
  UniqueFd fd_;
  uint32_t generation_ = 0;
  FrameAssembler replies_{FrameType::kReply};
};

}  // namespace zyvel::ipc
