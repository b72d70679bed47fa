// SPDX-License-Identifier: MIT
// The directory's handling of incoming frames, in-process: the byte stream of up to two client
// connections, delivered in pieces whose sizes the input chooses, served by a fresh directory
// object. Every reply must be a well-formed frame, a broken stream must stay broken, and once
// every connection has closed the directory must hold no name.
//
// Input: u8 options | u8 count | count x u8 piece sizes | the stream.
//   options bit 0-1: the caller's uid (0 = root, 1 = the directory's own, 2-3 = another user)
//   options bit 2:   alternate the pieces between two connections
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Directory.h"
#include "ipc/Frame.h"
#include "ipc/Server.h"
#include "zyvel/ipc.h"

namespace {

using zyvel::OK;
using zyvel::status_t;

constexpr uid_t kOwnerUid = 4242;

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

// Every reply frame in `bytes`, from `from` on, is whole and well-formed.
void checkReplies(const std::vector<uint8_t>& bytes, size_t from) {
  size_t at = from;
  while (at < bytes.size()) {
    check(bytes.size() - at >= 4, "a cut reply length");
    uint32_t length;
    memcpy(&length, bytes.data() + at, 4);
    at += 4;
    check(length >= zyvel::ipc::kReplyHeaderBytes && length <= zyvel::ipc::kMaxReplyBody,
          "a reply length out of bounds");
    check(bytes.size() - at >= length, "a cut reply body");
    check(bytes[at] == 2, "a reply frame that is not a reply");
    // Its parcel is data like any other: it must take and render without harm.
    zyvel::Parcel parcel;
    check(parcel.setBytes(bytes.data() + at + 5, length - 5) == OK, "an oversized reply parcel");
    at += length;
  }
}

struct Client {
  uint64_t connection;
  zyvel::ipc::RequestHandler handler;
  status_t status = OK;
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Endpoint names in references resolve in this folder; nothing is ever created there.
  setenv(zyvel::kServiceManagerEnv, "/nonexistent-zyvel-fuzz/service-manager", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  zyvel::fuzz::Bytes in(data, size);
  uint8_t options = in.u8();
  size_t count = in.u8() % 16;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(in.u8() % 17);

  static const uid_t kUids[] = {0, kOwnerUid, 1000, 65534};
  uid_t uid = kUids[options & 3];
  bool two = options & 4;

  NullOutput log;
  zyvel::sp<zyvel::Directory> directory = zyvel::make<zyvel::Directory>(kOwnerUid, log);
  std::vector<Client> clients;
  clients.push_back({1, zyvel::ipc::RequestHandler(directory, {100, uid, 1}), OK, {}});
  if (two)
    clients.push_back({2, zyvel::ipc::RequestHandler(directory, {200, kOwnerUid, 2}), OK, {}});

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
    size_t before = c.out.size();
    status_t status = c.handler.receive(bytes, take, &c.out);
    if (c.status != OK) {
      check(status != OK, "a broken stream recovered");
      check(c.out.size() == before, "a broken stream answered");
    }
    if (status != OK) {
      check(status == zyvel::TOO_LARGE || status == zyvel::BAD_PARCEL,
            "a protocol error of an unexpected status");
      c.status = status;
    }
    checkReplies(c.out, before);
  }

  for (Client& c : clients) directory->connectionClosed(c.connection);
  check(directory->size() == 0, "names outlived every connection");
  return 0;
}
