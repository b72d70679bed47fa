// SPDX-License-Identifier: MIT
// A host for the tests of deadlines that travel: it registers NAME and answers code 1 by calling
// code 1 of NEXT, when given, with its own default timeout and replying what that replied; the
// last of a chain replies, as an i64, the time its caller had left (callTimeLeftMs()). It says
// "ready" on standard output once registered, and serves until it is stopped.
#include <cstdio>

#include "zyvel/ipc.h"

namespace {

class Relay final : public zyvel::LocalVorrel {
 public:
  explicit Relay(const char* next)
      : LocalVorrel(zyvel::String16("zyvel.test.IRelay")), next_(next) {}

 protected:
  zyvel::status_t onInvoke(uint32_t code, const zyvel::Parcel&, zyvel::Parcel* reply,
                           uint32_t) override {
    if (code != 1) return zyvel::UNKNOWN_CODE;
    if (next_ == nullptr) return reply->writeInt64(zyvel::callTimeLeftMs());
    zyvel::sp<zyvel::IVorrel> next =
        zyvel::defaultServiceManager()->findService(zyvel::String16(next_));
    if (!next) return zyvel::NOT_FOUND;
    zyvel::Parcel data;
    return next->invoke(1, data, reply);
  }

 private:
  const char* const next_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: shares_relay NAME [NEXT]\n");
    return 2;
  }
  zyvel::sp<zyvel::ServiceDirectory> directory = zyvel::defaultServiceManager();
  if (!directory ||
      directory->registerService(zyvel::String16(argv[1]),
                                 zyvel::make<Relay>(argc == 3 ? argv[2] : nullptr)) != zyvel::OK) {
    std::fprintf(stderr, "shares_relay: cannot register %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return zyvel::serveForever() == zyvel::OK ? 0 : 1;
}
