// The floor: a round trip between two processes over a Unix socket, carrying the platform's own
// request and reply bytes, with nothing but system calls on either side.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

namespace zyvel::bench {
namespace {

std::string gSocket;

void BM_RawRoundTrip(benchmark::State& state) {
  size_t units = static_cast<size_t>(state.range(0)) / 2;
  int fd = connectRaw(gSocket);
  if (fd < 0) {
    state.SkipWithError("cannot connect to the raw echo server");
    return;
  }
  std::vector<uint8_t> request = requestFrame(1, echoParcel(7, units));
  std::vector<uint8_t> reply(kMaxBenchFrame);
  for (auto _ : state) {
    if (!writeAll(fd, request.data(), request.size()) || readFrame(fd, &reply) == 0) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  ::close(fd);
}
// 0: token + one int32; otherwise a string of that many bytes.
BENCHMARK(BM_RawRoundTrip)->Arg(0)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) {
  using namespace zyvel::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TempDir dir;
  if (!dir.ok()) return 1;
  gSocket = dir.path() + "/raw-echo";
  pid_t server = startRawEchoServer(gSocket);
  if (server < 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopChild(server);
  return 0;
}
