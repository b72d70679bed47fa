// SPDX-License-Identifier: MIT
// A host and a client of the benchmarks' echo object as programs of their own, so that the
// driver can count the system calls of each side apart:
//
//   bench_peer serve SOCKET --ready-fd FD   serves the echo object as object 0 at SOCKET;
//                                           writes a byte to FD once it listens; until SIGTERM
//   bench_peer calls SOCKET N [BYTES]       N invoke round trips to object 0 there: a token and
//                                           an int32, or a string of BYTES
//   bench_peer raw-calls SOCKET N           N raw round trips of the same bytes to a raw echo
//                                           server
//
// SOCKET's folder is taken as the directory's, where endpoints are found; no directory needs to
// run there.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchObjects.h"
#include "BenchSupport.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {
namespace {

bool parseCount(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < 0) return false;
  *out = v;
  return true;
}

int calls(const std::string& socket, long n, long bytes) {
  size_t slash = socket.rfind('/');
  if (slash == std::string::npos) return 2;
  std::string manager = socket.substr(0, slash) + "/service-manager";
  setenv(kServiceManagerEnv, manager.c_str(), 1);
  sp<IVorrel> echo = endpointRoot(socket.substr(slash + 1));
  Parcel data = echoRequest(static_cast<size_t>(bytes) / 2);
  if (!echo || data.byteCount() == 0) return 1;
  for (long i = 0; i < n; ++i) {
    Parcel reply;
    if (echo->invoke(kEchoValues, data, &reply) != OK) return 1;
  }
  return 0;
}

int rawCalls(const std::string& socket, long n) {
  RawCaller raw(socket);
  std::string request = test::requestFrame(kEchoValues, 0, echoParcel(7, 0));
  for (long i = 0; raw.ok() && i < n; ++i) {
    if (!raw.roundTrip(request)) return 1;
  }
  return raw.ok() ? 0 : 1;
}

void onStop(int) { stopServing(); }

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  long n = 0;
  if (argc == 5 && mode == "serve" && std::string(argv[3]) == "--ready-fd" &&
      parseCount(argv[4], &n)) {
    std::string socket = argv[2];
    size_t slash = socket.rfind('/');
    if (slash != std::string::npos) {
      std::string manager = socket.substr(0, slash) + "/service-manager";
      setenv(kServiceManagerEnv, manager.c_str(), 1);
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    return serveBenchEcho(socket, static_cast<int>(n));
  }
  long bytes = 0;
  if ((argc == 4 || (argc == 5 && parseCount(argv[4], &bytes))) && mode == "calls" &&
      parseCount(argv[3], &n)) {
    return calls(argv[2], n, bytes);
  }
  if (argc == 4 && mode == "raw-calls" && parseCount(argv[3], &n)) return rawCalls(argv[2], n);
  fprintf(
      stderr,
      "usage: bench_peer serve SOCKET --ready-fd FD | calls SOCKET N [BYTES] | raw-calls SOCKET "
      "N\n");
  return 2;
}

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) { return zyvel::bench::run(argc, argv); }
