// SPDX-License-Identifier: MIT
// The whole-process floor: an ordinary C program that connects to a Unix socket, says hello,
// makes three round trips carrying the platform's request bytes, and prints one line, as a call
// does. Its hello goes out with the first request, as the platform's client sends it.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kToken[] = "zyvel.bench.IEcho";

static size_t buildHello(uint8_t* f) {
  // Version 4, role 0 (an endpoint), no endpoint name.
  static const uint8_t kHello[] = {9, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 4, 0, 0, 0};
  memcpy(f, kHello, sizeof kHello);
  return sizeof kHello;
}

static size_t buildRequest(uint8_t* f, uint32_t call) {
  size_t n = sizeof kToken - 1;
  size_t at = 4;
  f[at++] = 1;  // request
  for (int i = 0; i < 4; ++i) f[at++] = (uint8_t)(call >> (8 * i));
  memcpy(f + at, "\1\0\0\0", 4);  // code 1
  at += 4;
  memset(f + at, 0, 4 + 8 + 4 + 2);  // flags, object id, no time left given, no descriptors
  at += 18;
  f[at++] = 1;  // token
  f[at++] = (uint8_t)n;
  memset(f + at, 0, 3);
  at += 3;
  for (size_t i = 0; i < n; ++i) {
    f[at++] = (uint8_t)kToken[i];
    f[at++] = 0;
  }
  f[at++] = 2;  // int32 7
  memcpy(f + at, "\7\0\0\0", 4);
  at += 4;
  uint32_t body = (uint32_t)(at - 4);
  for (int i = 0; i < 4; ++i) f[i] = (uint8_t)(body >> (8 * i));
  return at;
}

static uint32_t u32le(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// What came from the server and is not taken yet: its hello may arrive with the first reply.
static uint8_t gIn[256];
static size_t gHave;

// Reads the next frame that is not a hello to the front of gIn; its size, or 0.
static size_t nextReply(int fd) {
  for (;;) {
    while (gHave < 4 || gHave < 4 + u32le(gIn)) {
      if (gHave >= 4 && 4 + u32le(gIn) > sizeof gIn) return 0;
      ssize_t r = read(fd, gIn + gHave, sizeof gIn - gHave);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      gHave += (size_t)r;
    }
    size_t size = 4 + u32le(gIn);
    if (size > 4 && gIn[4] != 3) return size;
    gHave -= size;
    memmove(gIn, gIn + size, gHave);
  }
}

static int roundTrip(int fd, const uint8_t* request, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t w = send(fd, request + done, size - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += (size_t)w;
  }
  size_t reply = nextReply(fd);
  if (reply == 0) return -1;
  gHave -= reply;
  memmove(gIn, gIn + reply, gHave);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t len = strlen(argv[1]);
  if (len >= sizeof addr.sun_path) return 2;
  memcpy(addr.sun_path, argv[1], len);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) return 1;
  uint8_t request[160];
  for (uint32_t call = 1; call <= 3; ++call) {
    size_t hello = call == 1 ? buildHello(request) : 0;
    size_t size = hello + buildRequest(request + hello, call);
    if (roundTrip(fd, request, size) < 0) return 1;
  }
  close(fd);
  static const char kLine[] = "Result: Parcel(i32 7)\n";
  return write(1, kLine, sizeof kLine - 1) == (ssize_t)(sizeof kLine - 1) ? 0 : 1;
}
