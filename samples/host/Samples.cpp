// SPDX-License-Identifier: MIT
#include "Samples.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zyvel {
namespace {

// A descriptor closed when it goes out of scope.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ~ClosingFd() { reset(); }
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What the samples tell of their calls (CALL_TABLE_QUERY_CODE).
constexpr CallDescription kCounterCalls[] = {
    {1, "add", "[i32]", "i32", "adds N (1 when absent); replies the total", "i32?", "i32"},
    {2, "get", "", "i32", "replies the total", "", "i32"},
};
constexpr CallDescription kEchoCalls[] = {
    {1, "echo", "any...", "any...", "replies every value after the interface token", "any...",
     "any..."},
};
constexpr CallDescription kFailingCalls[] = {
    {1, "fail", "", "s16", "replies \"this call always fails\" with the call-failed status", "",
     "s16"},
};
constexpr CallDescription kSlowCalls[] = {
    {1, "sleep", "i32", "", "an empty reply after N milliseconds (0 to 60000)", "i32", ""},
};
constexpr CallDescription kKindsCalls[] = {
    {1, "echo", "any...", "any...", "replies every value it is sent, in order, kinds kept",
     "any...", "any..."},
};
constexpr CallDescription kFilesCalls[] = {
    {1, "size", "fd", "i64", "replies how many bytes can be read from the descriptor", "fd", "i64"},
    {2, "open", "", "fd", "replies a pipe holding the line zyvel", "", "fd"},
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

// Reads each value and writes it again, so that every kind goes through both sides of the
// parcel (a descriptor is passed on as a copy of its own).
class Kinds final : public LocalVorrel {
 public:
  Kinds() : LocalVorrel(String16("zyvel.sample.IKinds"), kKindsCalls) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return UNKNOWN_CODE;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    while (data.remaining() > 0) {
      if (status_t status = echoOne(data, reply); status != OK) return status;
    }
    return OK;
  }

 private:
  static status_t echoOne(const Parcel& data, Parcel* reply) {
    Parcel::Kind kind;
    if (data.nextKind(&kind) != OK) return BAD_PARCEL;
    status_t status = BAD_PARCEL;
    switch (kind) {
      case Parcel::Kind::kToken: {
        String16 text;
        if ((status = data.readInterfaceToken(&text)) == OK)
          status = reply->writeInterfaceToken(text);
        break;
      }
      case Parcel::Kind::kInt32: {
        int32_t v = 0;
        if ((status = data.readInt32(&v)) == OK) status = reply->writeInt32(v);
        break;
      }
      case Parcel::Kind::kInt64: {
        int64_t v = 0;
        if ((status = data.readInt64(&v)) == OK) status = reply->writeInt64(v);
        break;
      }
      case Parcel::Kind::kString16: {
        String16 text;
        if ((status = data.readString16(&text)) == OK) status = reply->writeString16(text);
        break;
      }
      case Parcel::Kind::kBool: {
        bool v = false;
        if ((status = data.readBool(&v)) == OK) status = reply->writeBool(v);
        break;
      }
      case Parcel::Kind::kDouble: {
        double v = 0;
        if ((status = data.readDouble(&v)) == OK) status = reply->writeDouble(v);
        break;
      }
      case Parcel::Kind::kByteArray: {
        std::vector<uint8_t> v;
        if ((status = data.readByteArray(&v)) == OK) status = reply->writeByteArray(v);
        break;
      }
      case Parcel::Kind::kFileDescriptor: {
        int fd = -1;
        if ((status = data.readFileDescriptor(&fd)) == OK) {
          status = reply->writeFileDescriptor(fd);
          ::close(fd);
        }
        break;
      }
      case Parcel::Kind::kNullVorrel:
      case Parcel::Kind::kVorrel: {
        sp<IVorrel> object;
        if ((status = data.readStrongVorrel(&object)) == OK)
          status = reply->writeStrongVorrel(object);
        break;
      }
    }
    return status;
  }
};

// Code 1: the bytes a descriptor gives until its end; code 2: a descriptor holding kFilesText.
class Files final : public LocalVorrel {
 public:
  Files() : LocalVorrel(String16("zyvel.sample.IFiles"), kFilesCalls) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1 && code != 2) return UNKNOWN_CODE;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    if (code == 1) {
      int raw = -1;
      if (status_t status = data.readFileDescriptor(&raw); status != OK) return status;
      ClosingFd fd(raw);
      int64_t total = 0;
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          total += got;
        } else if (got == 0) {
          break;
        } else if (errno != EINTR) {
          return CALL_FAILED;
        }
      }
      return reply->writeInt64(total);
    }
    // A pipe holds the few bytes at once, so the reader never waits for a writer.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return OUT_OF_RESOURCES;
    ClosingFd readEnd(ends[0]);
    ClosingFd writeEnd(ends[1]);
    const size_t size = sizeof kFilesText - 1;
    if (::write(writeEnd.get(), kFilesText, size) != static_cast<ssize_t>(size)) {
      return CALL_FAILED;
    }
    writeEnd.reset();
    return reply->writeFileDescriptor(readEnd.get());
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

std::vector<SampleService> makeKindSamples() {
  std::vector<SampleService> services;
  services.push_back({"sample.files", make<Files>()});
  services.push_back({"sample.kinds", make<Kinds>()});
  return services;
}

sp<IVorrel> makeBulkService(const String16& descriptor) { return make<Quiet>(descriptor); }

}  // namespace zyvel
