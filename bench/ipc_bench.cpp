// SPDX-License-Identifier: MIT
// Round trips between two processes: invoke() through the platform's transport, against a child
// serving an echo object as object 0 of its own socket; and the floor, the same request and
// reply bytes over a Unix socket with nothing but system calls on either side. All run in one
// program so that repetitions can interleave them and a busy machine weighs on all alike. Beside
// them, a call that hands out a fresh reference each time, which the caller drops again.
#include <benchmark/benchmark.h>

#include <iterator>

#include "BenchObjects.h"
#include "BenchSupport.h"
#include "Folder.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {
namespace {

constexpr char kEndpoint[] = "bench-echo";
constexpr char kPollingEndpoint[] = "bench-echo-polling";
// How long the second echo server's threads keep looking for the next call after one.
constexpr std::chrono::microseconds kPollAfterCall{50};

// Forks the server; returns once it listens.
pid_t startServer(const std::string& folder, const char* endpoint,
                  std::chrono::microseconds pollAfterCall = {}) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) return -1;
  pid_t pid = forkChild();
  if (pid == 0) {
    ::close(ready[0]);
    _exit(serveBenchEcho(folder + "/" + endpoint, ready[1], pollAfterCall));
  }
  ::close(ready[1]);
  if (pid < 0 || !waitReady(ready[0], 10000)) {
    stopChild(pid, SIGKILL);
    return -1;
  }
  return pid;
}

sp<IVorrel> gServer;
sp<IVorrel> gPollingServer;
std::string gRawSocket;
std::string gRawEpollSocket;

// The largest string a request can carry: the parcel is at most 16 MiB, token included.
// A token or string is a kind byte, a u32 count and two bytes a unit.
constexpr int64_t kLargestStringBytes =
    (test::kMaxParcelBytes - (5 + 2 * (std::size(kEchoDescriptor) - 1)) - 5) & ~size_t{1};

void rawRoundTrips(benchmark::State& state, const std::string& socket) {
  size_t units = static_cast<size_t>(state.range(0)) / 2;
  RawCaller raw(socket);
  if (!raw.ok()) {
    state.SkipWithError("cannot connect to the raw echo server");
    return;
  }
  std::string request = test::requestFrame(kEchoValues, 0, echoParcel(7, units));
  for (auto _ : state) {
    if (!raw.roundTrip(request)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}

// 0: token + one int32; otherwise a string of that many bytes, up to the largest a request
// carries.
void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t bytes :
       {int64_t{0}, int64_t{4096}, int64_t{65536}, int64_t{1} << 20, kLargestStringBytes}) {
    b->Arg(bytes);
  }
}

void BM_RawRoundTrip(benchmark::State& state) { rawRoundTrips(state, gRawSocket); }
BENCHMARK(BM_RawRoundTrip)->Apply(sizes)->UseRealTime();

// The same with a server that waits in epoll and rearms a one-shot event per request.
void BM_RawEpollRoundTrip(benchmark::State& state) { rawRoundTrips(state, gRawEpollSocket); }
BENCHMARK(BM_RawEpollRoundTrip)->Arg(0)->UseRealTime();

void invokeRoundTrips(benchmark::State& state, uint32_t code, IVorrel* server = gServer.get()) {
  Parcel data = echoRequest(static_cast<size_t>(state.range(0)) / 2);
  if (data.byteCount() == 0) {
    state.SkipWithError("cannot write the request");
    return;
  }
  for (auto _ : state) {
    Parcel reply;
    if (server->invoke(code, data, &reply) != OK) {
      state.SkipWithError("invoke failed");
      break;
    }
    benchmark::DoNotOptimize(reply.byteCount());
  }
}

// The echo object reads each value and writes it again, as a host reading its arguments does.
void BM_InvokeRoundTrip(benchmark::State& state) { invokeRoundTrips(state, kEchoValues); }
BENCHMARK(BM_InvokeRoundTrip)->Apply(sizes)->UseRealTime();

// The same against a server whose threads keep looking for the next call a while after each.
void BM_InvokePollingRoundTrip(benchmark::State& state) {
  invokeRoundTrips(state, kEchoValues, gPollingServer.get());
}
BENCHMARK(BM_InvokePollingRoundTrip)->Arg(0)->UseRealTime();

// The echo object copies the request's bytes into the reply once, as the raw server does.
void BM_InvokeBytesRoundTrip(benchmark::State& state) { invokeRoundTrips(state, kEchoBytes); }
BENCHMARK(BM_InvokeBytesRoundTrip)->Arg(int64_t{1} << 20)->Arg(kLargestStringBytes)->UseRealTime();

// Descriptors passed with the request and back with the reply, each read and written again by
// the echo: what passing them costs over the plain round trip (Arg 0).
void BM_InvokeDescriptorsRoundTrip(benchmark::State& state) {
  Parcel data;
  bool ok = data.writeInterfaceToken(String16(std::u16string_view(kEchoDescriptor))) == OK;
  for (int64_t i = 0; i < state.range(0); ++i) ok = ok && data.writeFileDescriptor(0) == OK;
  if (!ok) {
    state.SkipWithError("cannot write the request");
    return;
  }
  for (auto _ : state) {
    Parcel reply;
    if (gServer->invoke(kEchoValues, data, &reply) != OK ||
        reply.descriptors().size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("invoke failed");
      break;
    }
  }
}
BENCHMARK(BM_InvokeDescriptorsRoundTrip)->Arg(0)->Arg(1)->Arg(64)->UseRealTime();

// A call whose reply is a reference to an object made for it, which the caller receives and
// drops again: what a fresh reference costs over the plain round trip.
void BM_FreshReference(benchmark::State& state) {
  Parcel data = echoRequest(0);
  for (auto _ : state) {
    Parcel reply;
    if (gServer->invoke(kFreshObject, data, &reply) != OK) {
      state.SkipWithError("invoke failed");
      break;
    }
    sp<IVorrel> fresh = reply.readStrongVorrel();
    if (!fresh) {
      state.SkipWithError("no reference in the reply");
      break;
    }
    reply.clear();
    fresh = nullptr;
  }
}
BENCHMARK(BM_FreshReference)->UseRealTime();

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) {
  using namespace zyvel::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zyvel::test::Folder dir;
  if (dir.path().empty()) return 1;
  // References name endpoints within the directory's folder; no directory needs to run there.
  std::string manager = dir.path() + "/service-manager";
  setenv(zyvel::kServiceManagerEnv, manager.c_str(), 1);
  gRawSocket = dir.path() + "/raw-echo";
  gRawEpollSocket = dir.path() + "/raw-epoll-echo";
  pid_t rawServer = startRawEchoServer(gRawSocket);
  pid_t rawEpollServer = startRawEpollEchoServer(gRawEpollSocket);
  pid_t server = startServer(dir.path(), kEndpoint);
  pid_t pollingServer = startServer(dir.path(), kPollingEndpoint, kPollAfterCall);
  if (server < 0 || pollingServer < 0 || rawServer < 0 || rawEpollServer < 0) {
    stopChild(rawServer);
    stopChild(rawEpollServer);
    stopChild(server);
    stopChild(pollingServer);
    fprintf(stderr, "ipc_bench: the echo server did not start\n");
    return 1;
  }
  gServer = endpointRoot(kEndpoint);
  gPollingServer = endpointRoot(kPollingEndpoint);
  int rc = 0;
  if (gServer && gPollingServer) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    fprintf(stderr, "ipc_bench: no handle on the echo server\n");
    rc = 1;
  }
  gServer = nullptr;
  gPollingServer = nullptr;
  benchmark::Shutdown();
  stopChild(server);
  stopChild(pollingServer);
  stopChild(rawServer);
  stopChild(rawEpollServer);
  return rc;
}
