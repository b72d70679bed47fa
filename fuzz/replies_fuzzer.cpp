// SPDX-License-Identifier: MIT
// The client's side of the wire: whatever a directory or a host sends back, in pieces of any
// size, through the library's connection into the directory proxy (find, list) and into a raw
// call whose reply is printed. A hostile peer must get nothing from the client but a status.
//
// Input: u8 options | the reply stream.
//   options bits 0-3: the size of each piece received (0: as much as asked for)
//   options bits 4-5: what is asked: 0 find, 1 list, 2 a call, 3 all three
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Folder.h"
#include "FuzzSupport.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace {

using zyvel::OK;

// The peer: a socket that takes connections and never answers; its bytes come from the input.
int gListener = -1;
std::string gPeerPath;
const uint8_t* gStream = nullptr;
size_t gLeft = 0;
size_t gPiece = 0;

ssize_t fakeSend(int, const msghdr* message, int) {
  size_t total = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
  return static_cast<ssize_t>(total);
}

ssize_t fakeRecv(int, msghdr* message, int) {
  void* buffer = message->msg_iov[0].iov_base;
  const size_t size = message->msg_iov[0].iov_len;
  message->msg_controllen = 0;
  message->msg_flags = 0;
  size_t n = gPiece == 0 || gPiece > size ? size : gPiece;
  if (n > gLeft) n = gLeft;
  memcpy(buffer, gStream, n);
  gStream += n;
  gLeft -= n;
  return static_cast<ssize_t>(n);
}

class NullOutput final : public zyvel::TextOutput {
 public:
  void put(const char*, size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The peer's folder, removed with all it holds when the run ends.
  static const zyvel::test::Folder folder;
  if (folder.path().empty()) abort();
  gPeerPath = folder.file("service-manager");
  gListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (gPeerPath.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "replies fuzz: %s is too long for a socket\n", gPeerPath.c_str());
    abort();
  }
  memcpy(addr.sun_path, gPeerPath.c_str(), gPeerPath.size() + 1);
  if (gListener < 0 || bind(gListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(gListener, 64) != 0) {
    abort();
  }
  setenv(zyvel::kServiceManagerEnv, gPeerPath.c_str(), 1);
  zyvel::ipc::socketCalls = {fakeSend, fakeRecv};

  // The handle is handed out only once the directory's hello said it is the directory; every
  // input then reuses it.
  uint8_t hello[zyvel::ipc::kMaxHelloFrameBytes];
  std::string frame(reinterpret_cast<const char*>(hello),
                    zyvel::ipc::encodeHello(hello, {}, zyvel::ipc::kProtocolVersion,
                                            zyvel::ipc::HelloRole::kDirectory));
  gStream = reinterpret_cast<const uint8_t*>(frame.data());
  gLeft = frame.size();
  gPiece = 0;
  if (!zyvel::defaultServiceManager()) abort();
  gLeft = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  zyvel::fuzz::Bytes in(data, size);
  uint8_t options = in.u8();
  gPiece = options & 0x0f;
  int ask = (options >> 4) & 3;
  gStream = in.here();
  gLeft = in.left();

  zyvel::sp<zyvel::ServiceDirectory> directory = zyvel::defaultServiceManager();
  if (!directory) abort();
  if (ask == 0 || ask == 3) {
    // A found handle names an endpoint beside the peer; nothing answers there.
    zyvel::sp<zyvel::IVorrel> found = directory->findService(zyvel::String16("sample.echo"));
    if (found) {
      zyvel::Parcel request, reply;
      (void)found->invoke(1, request, &reply);
    }
  }
  if (ask == 1 || ask == 3) {
    zyvel::Vector<zyvel::String16> names = directory->serviceNames();
    for (size_t i = 1; i < names.size(); ++i)
      if (!(names[i - 1] < names[i])) break;  // a hostile order is the peer's business
  }
  if (ask == 2 || ask == 3) {
    zyvel::sp<zyvel::IVorrel> object = zyvel::ipc::remoteObjectAt(gPeerPath.c_str(), 7);
    zyvel::Parcel request, reply;
    (void)request.writeInt32(1);
    (void)object->invoke(1, request, &reply);
    NullOutput out;
    reply.print(out);
  }
  // The next input starts afresh: a call on an exhausted stream drops the connection, whatever
  // it still held, and the connections waiting at the peer are taken and closed.
  gLeft = 0;
  (void)directory->findService(zyvel::String16(""));
  for (int fd; (fd = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  return 0;
}
