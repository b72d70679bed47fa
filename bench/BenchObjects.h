// SPDX-License-Identifier: MIT
// The objects the benchmarks' own hosts serve, and a host serving them: an echo object whose
// calls either echo their values or hand out a new object each time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "BenchSupport.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {

// What the echo object's calls do.
enum BenchCode : uint32_t {
  // token, then int32s, strings and descriptors -> the same values, each read and written again
  kEchoValues = 1,
  // token -> a reference to an object made for this call, which goes once the caller drops it
  kFreshObject = 2,
  // token, then anything -> the bytes after the token, copied once as they are: what a host
  // moving bulk data does, beside a raw server's one copy
  kEchoBytes = 3,
};

// The object a fresh reference names: it answers every call with an empty reply.
class BenchFresh final : public LocalVorrel {
 public:
  BenchFresh() : LocalVorrel(String16("zyvel.bench.IFresh")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

class BenchEcho final : public LocalVorrel {
 public:
  BenchEcho() : LocalVorrel(String16(std::u16string_view(kEchoDescriptor))) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    if (code == kFreshObject) return reply->writeStrongVorrel(make<BenchFresh>());
    if (code == kEchoBytes)
      return reply->setBytes(data.bytes() + data.readPosition(), data.remaining());
    if (code != kEchoValues) return UNKNOWN_CODE;
    Parcel::Kind kind;
    while (data.nextKind(&kind) == OK) {
      status_t status = BAD_PARCEL;
      if (kind == Parcel::Kind::kInt32) {
        status = reply->writeInt32(data.readInt32());
      } else if (kind == Parcel::Kind::kString16) {
        status = reply->writeString16(data.readString16());
      } else if (kind == Parcel::Kind::kFileDescriptor) {
        int fd = -1;
        status = data.readFileDescriptor(&fd);
        if (status == OK) {
          status = reply->writeFileDescriptor(fd);
          ::close(fd);
        }
      }
      if (status != OK) return status;
    }
    return OK;
  }
};

// The request of an echo call: the token, then an int32 (stringUnits == 0) or a string of that
// many code units.
inline Parcel echoRequest(size_t stringUnits) {
  Parcel data;
  bool ok = data.writeInterfaceToken(String16(std::u16string_view(kEchoDescriptor))) == OK;
  if (stringUnits == 0) {
    ok = ok && data.writeInt32(7) == OK;
  } else {
    ok = ok && data.writeString16(String16(std::u16string(stringUnits, u'x'))) == OK;
  }
  if (!ok) data.clear();
  return data;
}

// Serves a BenchEcho as object 0 at `path` in this process until it is stopped; writes a byte
// to `readyFd` once it listens. A serving thread keeps looking for the next call `pollAfterCall`
// long after each one. Returns the exit status for the process.
inline int serveBenchEcho(const std::string& path, int readyFd,
                          std::chrono::microseconds pollAfterCall = {}) {
  if (pollAfterCall.count() > 0) {
    ServeOptions options;
    options.pollAfterCall = pollAfterCall;
    setServeOptions(options);
  }
  if (listenAt(path.c_str(), make<BenchEcho>()) != OK) return 1;
  char byte = 1;
  if (::write(readyFd, &byte, 1) != 1) return 1;
  ::close(readyFd);
  return serveForever() == OK ? 0 : 1;
}

// Waits at most `timeoutMs` for the byte a child writes once it is ready; closes `fd`.
inline bool waitReady(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  bool ok = ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return ok;
}

// A handle on object 0 of the endpoint `endpoint` in the directory's folder: a reference read
// from a parcel, as any client gets one.
inline sp<IVorrel> endpointRoot(const std::string& endpoint) {
  std::string ref = test::pObject(endpoint, 0);
  Parcel p;
  if (p.setBytes(reinterpret_cast<const uint8_t*>(ref.data()), ref.size()) != OK) return nullptr;
  return p.readStrongVorrel();
}

}  // namespace zyvel::bench
