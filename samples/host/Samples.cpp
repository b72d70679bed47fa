// SPDX-License-Identifier: MIT
#include "Samples.h"

#include <atomic>

namespace zyvel {
namespace {

// What the samples tell of their calls (CALL_TABLE_QUERY_CODE).
constexpr CallDescription kCounterCalls[] = {
    {1, "add", "[i32]", "i32", "adds N (1 when absent); replies the total"},
    {2, "get", "", "i32", "replies the total"},
};
constexpr CallDescription kEchoCalls[] = {
    {1, "echo", "any...", "any...", "replies every value after the interface token"},
};
constexpr CallDescription kFailingCalls[] = {
    {1, "fail", "", "s16", "replies \"this call always fails\" with the call-failed status"},
};
constexpr CallDescription kSlowCalls[] = {
    {1, "sleep", "i32", "", "an empty reply after N milliseconds (0 to 60000)"},
};

class Counter final : public LocalVorrel {
 public:
  Counter() : LocalVorrel(String16("zyvel.sample.ICounter"), kCounterCalls) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1 && code != 2) return UNKNOWN_CODE;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    if (code == 2) return reply->writeInt32(total_.load());
    int32_t amount = 1;
    if (data.remaining() > 0 && data.readInt32(&amount) != OK) return BAD_PARCEL;
    // Atomic arithmetic wraps; the new total is worked out the same way, in unsigned.
    uint32_t before = static_cast<uint32_t>(total_.fetch_add(amount));
    return reply->writeInt32(static_cast<int32_t>(before + static_cast<uint32_t>(amount)));
  }

 private:
  std::atomic<int32_t> total_{0};
};

class Echo final : public LocalVorrel {
 public:
  Echo() : LocalVorrel(String16("zyvel.sample.IEcho"), kEchoCalls) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    // Every value carries its kind, so the bytes after the token are the values themselves.
    return reply->setBytes(data.bytes() + data.readPosition(), data.remaining());
  }
};

class Failing final : public LocalVorrel {
 public:
  Failing() : LocalVorrel(String16("zyvel.sample.IFailing"), kFailingCalls) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    status_t status = reply->writeString16(kFailingText);
    return status == OK ? CALL_FAILED : status;
  }
};

// Answers nothing, not even the descriptor query, so it overrides invoke itself. It stays a
// local object so that it can be registered like the others.
class Mute final : public LocalVorrel {
 public:
  Mute() : LocalVorrel(String16()) {}
  status_t invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }
};

class Slow final : public LocalVorrel {
 public:
  Slow() : LocalVorrel(String16("zyvel.sample.ISlow"), kSlowCalls) {}

 protected:
  // Sleeps on the serving thread: the server starts other threads for other callers meanwhile.
  // A call nobody waits for any more (its caller gone or out of time) ends at once, freeing its
  // thread; its reply is dropped whatever it says.
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (code != 1) return UNKNOWN_CODE;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    int32_t ms = 0;
    if (data.readInt32(&ms) != OK) return BAD_PARCEL;
    if (ms < 0 || ms > kMaxSlowMs) return BAD_VALUE;
    (void)waitUntilCancelled(ms);
    return OK;
  }
};

// Answers every call with an empty reply; only its descriptor is of interest.
class Quiet final : public LocalVorrel {
 public:
  explicit Quiet(const String16& descriptor) : LocalVorrel(descriptor) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

}  // namespace

String16 wideDescriptor() {
  static constexpr char16_t kUnits[] = u"zyvel.sample.IWide\u00e9\0\u001bx";
  return String16(kUnits, sizeof kUnits / sizeof kUnits[0] - 1);
}

std::vector<SampleService> makeSampleServices() {
  std::vector<SampleService> services;
  services.push_back({"sample.counter", make<Counter>()});
  services.push_back({"sample.echo", make<Echo>()});
  services.push_back({"sample.failing", make<Failing>()});
  services.push_back({"sample.mute", make<Mute>()});
  services.push_back({"sample.slow", make<Slow>()});
  services.push_back({"sample.wide", make<Quiet>(wideDescriptor())});
  return services;
}

sp<IVorrel> makeBulkService(const String16& descriptor) { return make<Quiet>(descriptor); }

}  // namespace zyvel
