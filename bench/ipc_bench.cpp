// SPDX-License-Identifier: MIT
// Round trips between two processes: invoke() through the platform's transport, against a child
// serving an echo object as object 0 of its own socket; and the floor, the same request and
// reply bytes over a Unix socket with nothing but system calls on either side. All run in one
// program so that repetitions can interleave them and a busy machine weighs on all alike.
#include <benchmark/benchmark.h>
#include <poll.h>

#include "BenchSupport.h"
#include "Folder.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {
namespace {

// Answers with every value after the interface token, like the sample echo service.
class BenchEcho : public LocalVorrel {
 public:
  BenchEcho() : LocalVorrel(String16(std::u16string_view(kEchoDescriptor))) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    Parcel::Kind kind;
    while (data.nextKind(&kind) == OK) {
      if (kind == Parcel::Kind::kInt32) {
        reply->writeInt32(data.readInt32());
      } else if (kind == Parcel::Kind::kString16) {
        reply->writeString16(data.readString16());
      } else {
        return BAD_PARCEL;
      }
    }
    return OK;
  }
};

constexpr char kEndpoint[] = "bench-echo";

// Forks the server; returns once it listens.
pid_t startServer(const std::string& folder) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) return -1;
  pid_t pid = forkChild();
  if (pid == 0) {
    ::close(ready[0]);
    std::string path = folder + "/" + kEndpoint;
    if (listenAt(path.c_str(), make<BenchEcho>()) != OK) _exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(1);
    ::close(ready[1]);
    _exit(serveForever() == OK ? 0 : 1);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  bool ok = pid > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    stopChild(pid, SIGKILL);
    return -1;
  }
  return pid;
}

// A handle on object 0 of the server: a reference read from a parcel, as any client gets one.
sp<IVorrel> serverHandle() {
  std::string ref = test::pObject(kEndpoint, 0);
  Parcel p;
  if (p.setBytes(reinterpret_cast<const uint8_t*>(ref.data()), ref.size()) != OK) return nullptr;
  return p.readStrongVorrel();
}

sp<IVorrel> gServer;
std::string gRawSocket;
std::string gRawEpollSocket;

void rawRoundTrips(benchmark::State& state, const std::string& socket) {
  size_t units = static_cast<size_t>(state.range(0)) / 2;
  int fd = connectRaw(socket);
  if (fd < 0) {
    state.SkipWithError("cannot connect to the raw echo server");
    return;
  }
  std::string request = test::requestFrame(1, 0, echoParcel(7, units));
  std::vector<uint8_t> reply(kMaxBenchFrame);
  for (auto _ : state) {
    if (!writeAll(fd, request.data(), request.size()) || readFrame(fd, &reply) == 0) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  ::close(fd);
}

void BM_RawRoundTrip(benchmark::State& state) { rawRoundTrips(state, gRawSocket); }
// 0: token + one int32; otherwise a string of that many bytes.
BENCHMARK(BM_RawRoundTrip)->Arg(0)->Arg(4096)->Arg(65536)->UseRealTime();

// The same with a server that waits in epoll and rearms a one-shot event per request.
void BM_RawEpollRoundTrip(benchmark::State& state) { rawRoundTrips(state, gRawEpollSocket); }
BENCHMARK(BM_RawEpollRoundTrip)->Arg(0)->UseRealTime();

void BM_InvokeRoundTrip(benchmark::State& state) {
  size_t units = static_cast<size_t>(state.range(0)) / 2;
  Parcel data;
  data.writeInterfaceToken(String16(std::u16string_view(kEchoDescriptor)));
  if (units == 0) {
    data.writeInt32(7);
  } else {
    data.writeString16(String16(std::u16string(units, u'x')));
  }
  for (auto _ : state) {
    Parcel reply;
    if (gServer->invoke(1, data, &reply) != OK) {
      state.SkipWithError("invoke failed");
      break;
    }
    benchmark::DoNotOptimize(reply.byteCount());
  }
}
// 0: token + one int32; otherwise a string of that many bytes.
BENCHMARK(BM_InvokeRoundTrip)->Arg(0)->Arg(4096)->Arg(65536)->UseRealTime();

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
  pid_t server = startServer(dir.path());
  if (server < 0 || rawServer < 0 || rawEpollServer < 0) {
    stopChild(rawServer);
    stopChild(rawEpollServer);
    stopChild(server);
    fprintf(stderr, "ipc_bench: the echo server did not start\n");
    return 1;
  }
  gServer = serverHandle();
  int rc = 0;
  if (gServer) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    fprintf(stderr, "ipc_bench: no handle on the echo server\n");
    rc = 1;
  }
  gServer = nullptr;
  benchmark::Shutdown();
  stopChild(server);
  stopChild(rawServer);
  stopChild(rawEpollServer);
  return rc;
}
