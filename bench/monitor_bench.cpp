// SPDX-License-Identifier: MIT
// What a served call costs with and without monitors: the serving side of one connection in this
// process, each request served and its reply taken as the server loop does it. With no monitor
// attached the observer costs one atomic load (BM_ObserverCheck); a monitor of another object
// adds a look at the attachments; a watched call adds a bounded copy into the host's queue,
// whose own thread sends it on or drops it.
#include <benchmark/benchmark.h>

#include <span>

#include "ipc/monitor/CallMonitor.h"
#include "ipc/server/Observer.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

class NullLink final : public Link {
 public:
  void sendDrop(uint64_t, uint32_t) override {}
  String8 peerEndpoint() const override { return String8(); }
};

class Echo final : public LocalVorrel {
 public:
  Echo() : LocalVorrel(String16("bench.IEcho")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    return reply->writeInt32(data.readInt32());
  }
};

// Takes every batch and keeps nothing: the cost measured is the host's, not a monitor's.
class DiscardSink final : public LocalVorrel {
 public:
  DiscardSink() : LocalVorrel(callSinkToken()) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

enum Monitoring { kNone = 0, kElsewhere = 1, kWatched = 2 };

void BM_ServedCall(benchmark::State& state) {
  sp<NullLink> link = make<NullLink>();
  ServedConnection served(*link, Caller{1, 0, 1});
  auto take = [](iovec* iov, size_t count, std::span<const int>) {
    ssize_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += static_cast<ssize_t>(iov[i].iov_len);
    return bytes;
  };
  (void)served.flush(take);  // the hello
  sp<IVorrel> root = make<Echo>();
  sp<IVorrel> sink = make<DiscardSink>();
  const auto monitoring = static_cast<Monitoring>(state.range(0));
  if (monitoring != kNone) {
    MonitorAttachment a;
    a.monitor = 1;
    a.monitorPid = 2;
    a.object = monitoring == kWatched ? 0 : 99;  // the root, or an object never called here
    a.name = String16("bench.echo");
    a.sink = sink;
    if (attachMonitor(a) != OK) state.SkipWithError("cannot attach the monitor");
  }
  Frame request;
  request.type = FrameType::kRequest;
  request.code = 1;
  request.object = 0;
  (void)request.parcel.writeInterfaceToken(String16("bench.IEcho"));
  (void)request.parcel.writeInt32(7);
  uint32_t call = 0;
  for (auto _ : state) {
    request.call = ++call;
    request.parcel.setReadPosition(0);
    served.serve(request, root);
    benchmark::DoNotOptimize(served.flush(take));
  }
  // Every run reports the counter, or the CSV output refuses the runs that lack it.
  state.counters["dropped"] =
      monitoring != kNone ? static_cast<double>(monitorCounts().dropped) : 0.0;
  if (monitoring != kNone) detachMonitor(1);
}
BENCHMARK(BM_ServedCall)->Arg(kNone)->Arg(kElsewhere)->Arg(kWatched);

void BM_ObserverCheck(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(currentCallObserver());
}
BENCHMARK(BM_ObserverCheck);

}  // namespace
}  // namespace zyvel::ipc

BENCHMARK_MAIN();
