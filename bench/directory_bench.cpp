// SPDX-License-Identifier: MIT
// The directory's find under concurrent clients: each client is its own process with its own
// connection, finding one registered name as fast as it can for a fixed time.
#include <benchmark/benchmark.h>
#include <poll.h>

#include "Background.h"
#include "BenchSupport.h"
#include "Folder.h"
#include "zyvel/ipc.h"

namespace zyvel::bench {
namespace {

// Measures how many finds per second one directory serves to several client processes at once.
// main starts the directory in a scratch folder and forks a host that registers the target name,
// then hands over to Google Benchmark. Each iteration forks its clients and talks to them over
// three pipes: a byte from each when it is connected, end of file as the common start, and one
// ClientResult back from each. The children find the directory through the environment variable
// main sets, so it has to be set before the first fork.
constexpr char16_t kTarget[] = u"bench.target";
constexpr int64_t kRunNs = 1000000000;

// Clients only look this object up and never call it, so an empty reply to every code is enough.
class Target : public LocalVorrel {
 public:
  Target() : LocalVorrel(String16(std::u16string_view(kEchoDescriptor))) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

// A child that dies before writing leaves end of file, so read returns 0 and the answer is false
// without waiting out the timeout.
bool waitReady(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  bool ok = ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return ok;
}

// A host process registering the target name, then serving.
pid_t startHost() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) return -1;
  pid_t pid = forkChild();
  if (pid == 0) {
    ::close(ready[0]);
    sp<ServiceDirectory> directory = defaultServiceManager();
    // Registered before the ready byte goes out, so a client's first find cannot come too early.
    if (!directory ||
        directory->registerService(String16(std::u16string_view(kTarget)), make<Target>()) != OK) {
      _exit(1);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(1);
    ::close(ready[1]);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(serveForever() == OK ? 0 : 1);
  }
  ::close(ready[1]);
  if (pid < 0 || !waitReady(ready[0], 10000)) {
    stopChild(pid, SIGKILL);
    return -1;
  }
  return pid;
}

// Sent as raw bytes in a single write far below PIPE_BUF, so results of several clients never mix
// in the shared pipe.
struct ClientResult {
  int64_t finds = 0;
  int64_t ns = 0;
};

// One client process: connects, says it is ready, waits for the start, finds for kRunNs.
[[noreturn]] void runClient(int readyFd, int startFd, int resultFd) {
  String16 name(std::u16string_view{kTarget});
  sp<ServiceDirectory> directory = defaultServiceManager();
  // This first find keeps connecting out of the timed window.
  if (!directory || !directory->findService(name)) _exit(1);
  char byte = 1;
  if (::write(readyFd, &byte, 1) != 1) _exit(1);
  // Returns 0 once every write end of the start pipe is closed, which is why each child closes its
  // own copy first.
  if (::read(startFd, &byte, 1) != 0) _exit(1);
  ClientResult result;
  int64_t start = nowNs();
  int64_t now = start;
  while (now - start < kRunNs) {
    // The clock is read once per 64 finds; the batch in progress at the deadline is finished, and
    // ns records the time really taken.
    for (int i = 0; i < 64; ++i) {
      if (!directory->findService(name)) _exit(1);
    }
    result.finds += 64;
    now = nowNs();
  }
  result.ns = now - start;
  if (::write(resultFd, &result, sizeof result) != sizeof result) _exit(1);
  _exit(0);
}

void BM_DirectoryFind(benchmark::State& state) {
  int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int ready[2], start[2], results[2];
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(start, O_CLOEXEC) < 0 ||
        pipe2(results, O_CLOEXEC) < 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
      pid_t pid = forkChild();
      if (pid == 0) {
        ::close(start[1]);
        runClient(ready[1], start[0], results[1]);
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(start[0]);
    ::close(results[1]);
    // A failed fork adds no pid, so a short list means failure.
    bool ok = static_cast<int>(pids.size()) == clients;
    for (int i = 0; ok && i < clients; ++i) {
      pollfd p{ready[0], POLLIN, 0};
      char byte;
      ok = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
    }
    ::close(start[1]);  // every client starts at once
    double rate = 0;
    int64_t longest = 0;
    for (int i = 0; ok && i < clients; ++i) {
      ClientResult r;
      pollfd p{results[0], POLLIN, 0};
      ok = ::poll(&p, 1, 60000) == 1 && ::read(results[0], &r, sizeof r) == sizeof r && r.ns > 0;
      if (ok) {
        // Rates add up: 640 and 1280 finds in 1e9 ns each give 1920 per second.
        rate += static_cast<double>(r.finds) * 1e9 / static_cast<double>(r.ns);
        if (r.ns > longest) longest = r.ns;
      }
    }
    // Signal 0 sends nothing and merely reaps clients that end by themselves; after a failure some
    // may still be blocked, hence SIGKILL.
    for (pid_t pid : pids) stopChild(pid, ok ? 0 : SIGKILL);
    ::close(ready[0]);
    ::close(results[0]);
    if (!ok) {
      state.SkipWithError("a client failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(longest) / 1e9);
    state.counters["finds_per_s"] = rate;
  }
}
// One iteration is a whole fork-and-run; the repetitions supply the median row the driver reads.
BENCHMARK(BM_DirectoryFind)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) {
  using namespace zyvel::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // An empty variable counts as unset.
  const char* bin = getenv("ZYVEL_BENCH_BIN");
  std::string binDir = bin && *bin ? bin : ZYVEL_BENCH_DEFAULT_BIN;
  zyvel::test::Folder dir;
  if (dir.path().empty()) return 1;
  std::string socket = dir.file("service-manager");
  setenv(zyvel::kServiceManagerEnv, socket.c_str(), 1);
  // This process never connects itself, so every forked client opens its own connection. One
  // log line per registration is not what is measured.
  zyvel::test::Background directory;
  if (!directory.start({binDir + "/zyvel-directoryd", "--socket", socket}, {}, "/dev/null",
                       zyvel::test::Background::Ready::kFlag, 10000)) {
    fprintf(stderr, "directory_bench: %s/zyvel-directoryd did not start\n", binDir.c_str());
    return 1;
  }
  pid_t host = startHost();
  int rc = 0;
  if (host < 0) {
    fprintf(stderr, "directory_bench: the host did not register\n");
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  stopChild(host);
  directory.stop(SIGTERM);
  return rc;
}
