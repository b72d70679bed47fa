// SPDX-License-Identifier: MIT
// One client process calling one host from many threads: the real directory and sample host of
// a private session, and sample.echo called with a token and an int32 by 1 to 16 threads of
// this process, each as fast as it can for a fixed time. The threads share this process's
// connections to the host, as any client's threads do.
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Session.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {
namespace {

constexpr int64_t kRunNs = 1000000000;

sp<IVorrel> gEcho;

Parcel echoCall() {
  Parcel data;
  if (data.writeInterfaceToken(String16("zyvel.sample.IEcho")) != OK || data.writeInt32(7) != OK) {
    data.clear();
  }
  return data;
}

struct ThreadResult {
  int64_t calls = 0;
  int64_t ns = 0;
  bool ok = true;
};

void BM_EchoThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Parcel data = echoCall();
  for (auto _ : state) {
    std::vector<ThreadResult> results(threads);
    std::latch ready(threads + 1);
    std::latch start(1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ThreadResult& r = results[t];
        Parcel reply;
        // The first call opens this thread's connection before the clock starts.
        r.ok = gEcho->invoke(1, data, &reply) == OK;
        ready.count_down();
        start.wait();
        int64_t begin = nowNs();
        int64_t now = begin;
        while (r.ok && now - begin < kRunNs) {
          for (int i = 0; r.ok && i < 16; ++i) {
            Parcel answer;
            r.ok = gEcho->invoke(1, data, &answer) == OK;
          }
          r.calls += 16;
          now = nowNs();
        }
        r.ns = now - begin;
      });
    }
    ready.arrive_and_wait();
    start.count_down();
    for (std::thread& t : pool) t.join();
    double rate = 0;
    int64_t longest = 0;
    bool ok = true;
    for (const ThreadResult& r : results) {
      ok = ok && r.ok && r.ns > 0;
      if (!ok) break;
      rate += static_cast<double>(r.calls) * 1e9 / static_cast<double>(r.ns);
      if (r.ns > longest) longest = r.ns;
    }
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(longest) / 1e9);
    state.counters["calls_per_s"] = rate;
  }
}
// The driver interleaves the repetitions at random, so that the thread counts see the same
// machine.
BENCHMARK(BM_EchoThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) {
  using namespace zyvel::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* bin = getenv("ZYVEL_BENCH_BIN");
  zyvel::test::Session session(bin && *bin ? bin : ZYVEL_BENCH_DEFAULT_BIN);
  if (!session.start()) {
    fprintf(stderr, "host_bench: the session did not start\n");
    return 1;
  }
  setenv(zyvel::kServiceManagerEnv, session.socket().c_str(), 1);
  int rc = 0;
  zyvel::sp<zyvel::ServiceDirectory> directory = zyvel::defaultServiceManager();
  if (directory) gEcho = directory->findService(zyvel::String16("sample.echo"));
  if (gEcho) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    fprintf(stderr, "host_bench: sample.echo is not there\n");
    rc = 1;
  }
  gEcho = nullptr;
  directory = nullptr;
  benchmark::Shutdown();
  return rc;
}
