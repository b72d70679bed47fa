// SPDX-License-Identifier: MIT
// Parcel writing, reading and rendering: the per-call work in our own code, apart from transport.
#include <benchmark/benchmark.h>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

// Built once on first use and shared by reference, so the timed loops pay for writing the token
// and not for making its string.
const String16& token() {
  static const String16 kToken(std::u16string_view(u"zyvel.sample.IEcho"));
  return kToken;
}

// What `olvet call sample.echo 1 i32 7 s16 hi` sends.
Parcel callRequest() {
  Parcel p;
  if (p.writeInterfaceToken(token()) != OK || p.writeInt32(7) != OK ||
      p.writeString16(String16("hi")) != OK) {
    // After any failed write the parcel is emptied, so a caller gets the whole request or nothing
    // of it.
    p.clear();
  }
  return p;
}

// Counts what it is given and stores nothing, so BM_ParcelPrint times the rendering without any
// real output.
class NullOutput : public TextOutput {
 public:
  void put(const char* text, size_t length) override {
    benchmark::DoNotOptimize(text);
    bytes_ += length;
  }
  size_t bytes_ = 0;
};

void BM_ParcelWrite(benchmark::State& state) {
  String16 hi("hi");
  for (auto _ : state) {
    // A new parcel each pass, so its construction, growth from empty and release are part of the
    // figure.
    Parcel p;
    benchmark::DoNotOptimize(p.writeInterfaceToken(token()));
    benchmark::DoNotOptimize(p.writeInt32(7));
    benchmark::DoNotOptimize(p.writeString16(hi));
    benchmark::DoNotOptimize(p.bytes());
  }
}
BENCHMARK(BM_ParcelWrite);

void BM_ParcelRead(benchmark::State& state) {
  Parcel p = callRequest();
  for (auto _ : state) {
    // The reads below leave the position at the end; without this rewind the second pass would
    // find nothing left to read.
    p.setReadPosition(0);
    String16 descriptor;
    int32_t value = 0;
    String16 text;
    benchmark::DoNotOptimize(p.readInterfaceToken(&descriptor));
    benchmark::DoNotOptimize(p.readInt32(&value));
    benchmark::DoNotOptimize(p.readString16(&text));
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ParcelRead);

void BM_ParcelPrint(benchmark::State& state) {
  Parcel p = callRequest();
  NullOutput out;
  for (auto _ : state) p.print(out);
  // Using the sum after the loop keeps the compiler from dropping the additions in put().
  benchmark::DoNotOptimize(out.bytes_);
}
BENCHMARK(BM_ParcelPrint);

// A list reply of 100 names, as the directory sends a page of them.
void BM_ParcelReadListPage(benchmark::State& state) {
  // The page is the count 100, the names bulk.0 to bulk.99, then one more int32; the timed loop
  // reads them in that same order.
  Parcel p;
  bool ok = p.writeInt32(100) == OK;
  for (int i = 0; ok && i < 100; ++i) {
    std::string name = "bulk." + std::to_string(i);
    ok = p.writeString16(String16(name.c_str())) == OK;
  }
  if (!ok || p.writeInt32(1) != OK) {
    state.SkipWithError("cannot write the page");
    return;
  }
  for (auto _ : state) {
    p.setReadPosition(0);
    int32_t count = p.readInt32();
    for (int32_t i = 0; i < count; ++i) benchmark::DoNotOptimize(p.readString16().size());
    benchmark::DoNotOptimize(p.readInt32());
  }
  // Makes the rate come out per name: ten passes count as 1000 items.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ParcelReadListPage);

}  // namespace
}  // namespace zyvel

BENCHMARK_MAIN();
