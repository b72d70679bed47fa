// SPDX-License-Identifier: MIT
// The whole-process floor: an ordinary C program that connects to a Unix socket, makes three
// round trips carrying the platform's request bytes, and prints one line, as a call does.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kToken[] = "zyvel.bench.IEcho";

static size_t buildRequest(uint8_t* f) {
  size_t n = sizeof kToken - 1;
  size_t at = 4;
  f[at++] = 1;                    // request
  memcpy(f + at, "\1\0\0\0", 4);  // code 1
  at += 4;
  memset(f + at, 0, 4 + 8);  // flags, object id
  at += 12;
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

static int roundTrip(int fd, const uint8_t* request, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t w = send(fd, request + done, size - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += (size_t)w;
  }
  uint8_t reply[256];
  size_t have = 0, want = 4;
  while (have < want) {
    ssize_t r = read(fd, reply + have, sizeof reply - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    have += (size_t)r;
    if (want == 4 && have >= 4) {
      want = 4 + ((uint32_t)reply[0] | (uint32_t)reply[1] << 8 | (uint32_t)reply[2] << 16 |
                  (uint32_t)reply[3] << 24);
      if (want > sizeof reply) return -1;
    }
  }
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
  uint8_t request[128];
  size_t size = buildRequest(request);
  for (int i = 0; i < 3; ++i) {
    if (roundTrip(fd, request, size) < 0) return 1;
  }
  close(fd);
  static const char kLine[] = "Result: Parcel(i32 7)\n";
  return write(1, kLine, sizeof kLine - 1) == (ssize_t)(sizeof kLine - 1) ? 0 : 1;
}
