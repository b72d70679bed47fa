// SPDX-License-Identifier: MIT
// A local user out to hurt the directory through its protocol, for the tests of what it keeps
// per user, the fairness of its notices and its log. It uses the library as any client would,
// with the directory of $ZYVEL_SERVICE_MANAGER:
//
//   hostile_user flood
//     watches and monitors as many names of the longest kind as the directory takes (1024
//     names of 255 code units a request, 64 watches and 8 monitors at most), prints
//     "ready watches=W monitors=M refused=R" and holds them until killed.
//   hostile_user stall NAME...
//     watches NAME... as many times as the directory takes, with a watcher that never answers,
//     prints "ready watches=W" and holds them until killed.
//   hostile_user refuse N NAME
//     asks N times to register NAME, which it may not, and prints "refused R" (how many were).
//   hostile_user squat PATH...
//     listens at each PATH: a socket file where it starts with '/', else the abstract socket
//     PATH (given without its leading zero byte); prints "ready" and holds them until killed.
// Exit status: 2 for a bad command line, 1 when a step fails (told on standard error).
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zyvel/ipc.h"
#include "zyvel/protocol/directory.h"

namespace zyvel::test {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// A watcher or sink that takes every call and never answers it.
class Stuck final : public LocalVorrel {
 public:
  explicit Stuck(const char16_t* descriptor) : LocalVorrel(String16(descriptor)) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    for (;;) pause();
  }
};

status_t ask(uint32_t code, const sp<IVorrel>& object, const std::vector<String16>& names,
             bool monitor) {
  Parcel data, reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeStrongVorrel(object);
  if (status == OK && monitor) status = data.writeInt32(0);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  if (status != OK) return status;
  return directoryHandle()->invoke(code, data, &reply);
}

[[noreturn]] void hold() {
  fflush(stdout);
  for (;;) pause();
}

int flood() {
  std::vector<String16> names;
  for (int i = 0; i < kMaxRequestNames; ++i) {
    std::string text(kMaxServiceNameUnits, 'f');
    const std::string number = std::to_string(i);
    text.replace(0, number.size(), number);
    names.emplace_back(text.c_str());
  }
  sp<IVorrel> watcher = make<Stuck>(kWatcherDescriptor);
  sp<IVorrel> sink = make<Stuck>(u"zyvel.os.ICallSink");
  int watches = 0, monitors = 0, refused = 0;
  for (int i = 0; i < 64; ++i) {
    status_t status = ask(kDirectoryWatch, watcher, names, false);
    if (status == OK) {
      ++watches;
    } else if (status == OUT_OF_RESOURCES) {
      ++refused;
    } else {
      fprintf(stderr, "hostile_user: watch: %s\n", statusText(status));
      return kFailure;
    }
  }
  for (int i = 0; i < 8; ++i) {
    status_t status = ask(kDirectoryMonitor, sink, names, true);
    if (status == OK) {
      ++monitors;
    } else if (status == OUT_OF_RESOURCES) {
      ++refused;
    } else {
      fprintf(stderr, "hostile_user: monitor: %s\n", statusText(status));
      return kFailure;
    }
  }
  printf("ready watches=%d monitors=%d refused=%d\n", watches, monitors, refused);
  hold();
}

int stall(int argc, char** argv) {
  if (argc < 1) return kUsageError;
  std::vector<String16> names;
  for (int i = 0; i < argc; ++i) names.emplace_back(argv[i]);
  sp<IVorrel> watcher = make<Stuck>(kWatcherDescriptor);
  int watches = 0;
  for (int i = 0; i < 64 && ask(kDirectoryWatch, watcher, names, false) == OK; ++i) ++watches;
  printf("ready watches=%d\n", watches);
  hold();
}

int refuse(int argc, char** argv) {
  if (argc != 2) return kUsageError;
  const long count = strtol(argv[0], nullptr, 10);
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) {
    fprintf(stderr, "hostile_user: no directory\n");
    return kFailure;
  }
  sp<IVorrel> object = make<Stuck>(u"zyvel.test.INothing");
  long refused = 0;
  for (long i = 0; i < count; ++i) {
    if (directory->registerService(String16(argv[1]), object) == PERMISSION_DENIED) ++refused;
  }
  printf("refused %ld\n", refused);
  return 0;
}

int squat(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t size = strlen(argv[i]);
    if (size + 1 > sizeof address.sun_path) return kUsageError;
    // A file's name ends with the zero byte the address was cleared to; an abstract one is
    // exactly its bytes after the leading zero.
    const size_t at = argv[i][0] == '/' ? 0 : 1;
    memcpy(address.sun_path + at, argv[i], size);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 1) != 0) {
      fprintf(stderr, "hostile_user: cannot listen at %s%s\n", at == 0 ? "" : "@", argv[i]);
      return kFailure;
    }
  }
  printf("ready\n");
  hold();
}

int run(int argc, char** argv) {
  if (argc < 2) return kUsageError;
  const std::string command = argv[1];
  if (command == "flood" && argc == 2) return flood();
  if (command == "stall") return stall(argc - 2, argv + 2);
  if (command == "refuse") return refuse(argc - 2, argv + 2);
  if (command == "squat") return squat(argc - 2, argv + 2);
  return kUsageError;
}

}  // namespace
}  // namespace zyvel::test

int main(int argc, char** argv) { return zyvel::test::run(argc, argv); }
