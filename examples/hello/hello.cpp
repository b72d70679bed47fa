// SPDX-License-Identifier: MIT
// hello: a service of your own. It registers under a name (argv[1], "hello" by default), answers
// code 1 with a greeting for its own user and root (anyone else is refused), and serves until
// SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include "zyvel/ipc.h"

using namespace zyvel;

namespace {

constexpr uint32_t kSayHello = 1;  // token, s16 name -> s16 "Hello, NAME!"

// What `zyvelctl describe` shows of it.
constexpr CallDescription kCalls[] = {
    {kSayHello, "hello", "s16", "s16", "replies \"Hello, NAME!\""},
};

class Hello : public LocalVorrel {
 public:
  Hello() : LocalVorrel("zyvel.example.IHello", kCalls) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != kSayHello) return UNKNOWN_CODE;
    // Who called comes from the kernel, not from the request: it cannot be claimed.
    const uid_t caller = currentCaller().uid;
    if (caller != getuid() && caller != 0) return PERMISSION_DENIED;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    String16 name;
    if (status_t status = data.readString16(&name); status != OK) return status;
    String8 greeting("Hello, ");
    greeting.append(toUtf8(name).view()).append("!");
    return reply->writeString16(String16(greeting.c_str(), greeting.size()));
  }
};

void onSignal(int) { stopServing(); }

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "hello";
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) {
    textErr << "hello: no service directory answers" << endl;
    return 1;
  }
  sp<Hello> hello = make<Hello>();
  if (status_t status = directory->registerService(String16(name), hello); status != OK) {
    textErr << "hello: cannot register " << name << ": " << statusText(status) << endl;
    return 1;
  }
  textOut << "hello: serving " << name << endl;
  textOut.flush();
  return serveForever() == OK ? 0 : 1;
}
