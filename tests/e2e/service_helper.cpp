// SPDX-License-Identifier: MIT
// What the tests of the directory as a system service play: the service manager that hands over
// a listening socket, and a user who takes host endpoint names in advance.
//
//   service_helper activate SOCKET MODE PROGRAM [ARG...]
//     binds a listening socket at SOCKET with MODE (octal) and runs PROGRAM with it as
//     descriptor 3, LISTEN_FDS=1 and LISTEN_PID its pid, as a service manager starts a service.
//   service_helper squat [--register DIRECTORY NAME ENDPOINT] PATH...
//     makes each PATH a listening socket (or a plain file, written "file:PATH") that nobody
//     answers at; with --register, also registers NAME with the directory at DIRECTORY as a
//     reference to object 1 at ENDPOINT, announcing itself as ENDPOINT. Prints "ready" and the
//     registration's status on one line, then waits until it is killed.
//   service_helper busy-host NAME
//     registers an object under NAME with the directory of $ZYVEL_SERVICE_MANAGER, prints
//     "ready" and serves it, while a thread of its own looks NAME up again and again: a host
//     that is as good as always in a call to the directory.
// Exit status: 2 for a bad command line, 1 when a step fails (told on standard error).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "Wire.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

int fail(const std::string& what) {
  fprintf(stderr, "service_helper: %s: %s\n", what.c_str(), strerror(errno));
  return kFailure;
}

// A listening socket at `path` with `mode`; -1 on failure.
int listenAt(const std::string& path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int activate(int argc, char** argv) {
  if (argc < 3) return kUsageError;
  const mode_t mode = static_cast<mode_t>(strtoul(argv[1], nullptr, 8));
  int fd = listenAt(argv[0], mode);
  if (fd < 0) return fail(std::string("cannot listen at ") + argv[0]);
  if (fd != 3 && (dup2(fd, 3) != 3 || close(fd) != 0)) return fail("cannot move it to 3");
  const std::string pid = std::to_string(getpid());
  setenv("LISTEN_PID", pid.c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "directory", 1);
  execv(argv[2], argv + 2);
  return fail(std::string("cannot run ") + argv[2]);
}

// Registers `name` as object 1 at `endpoint`, claiming to be that endpoint; the connection is
// kept open in *client, as the name lives as long as it. The status's name.
std::string registerAs(const std::string& directory, const std::string& name,
                       const std::string& endpoint, RawClient* client) {
  if (!client->connect(directory, false) || !client->send(helloFrame(endpoint))) return "NONE";
  const std::u16string units(name.begin(), name.end());
  if (!client->send(
          directoryRequest(kDirectoryRegister, pString16(units) + pObject(endpoint, 1)))) {
    return "UNSENT";
  }
  int32_t status = 0;
  std::string parcel;
  if (!client->readReply(&status, &parcel)) return "NO_REPLY";
  return statusName(status);
}

int squat(int argc, char** argv) {
  int i = 0;
  std::string directory, name, endpoint;
  if (argc >= 4 && strcmp(argv[0], "--register") == 0) {
    directory = argv[1];
    name = argv[2];
    endpoint = argv[3];
    i = 4;
  }
  if (i >= argc) return kUsageError;
  std::vector<int> held;
  for (; i < argc; ++i) {
    std::string path = argv[i];
    if (path.rfind("file:", 0) == 0) {
      path = path.substr(5);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return fail("cannot make " + path);
      close(fd);
      continue;
    }
    // Any mode would do: the place is taken by a live listener, not by a file's permissions.
    int fd = listenAt(path, 0666);
    if (fd < 0) return fail("cannot listen at " + path);
    held.push_back(fd);
  }
  RawClient client;
  const std::string status = name.empty() ? "" : registerAs(directory, name, endpoint, &client);
  printf("ready%s%s\n", status.empty() ? "" : " ", status.c_str());
  fflush(stdout);
  for (;;) pause();
}

class Echo final : public LocalVorrel {
 public:
  Echo() : LocalVorrel(String16("zyvel.test.IEcho")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->setBytes(data.bytes(), data.byteCount());
  }
};

int busyHost(int argc, char** argv) {
  if (argc != 1) return kUsageError;
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) return fail("no directory");
  const String16 name(argv[0]);
  sp<IVorrel> echo = make<Echo>();
  if (status_t status = directory->registerService(name, echo); status != OK) {
    fprintf(stderr, "service_helper: cannot register %s: %s\n", argv[0], statusText(status));
    return kFailure;
  }
  std::thread([directory, name] {
    const timespec pause = {0, 10 * 1000000};
    for (;;) {
      sp<IVorrel> found;
      // While the directory is away, not as fast as the processor goes.
      if (directory->findService(name, &found) != OK) nanosleep(&pause, nullptr);
    }
  }).detach();
  printf("ready\n");
  fflush(stdout);
  return serveForever() == OK ? 0 : kFailure;
}

int run(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return kUsageError;
  const std::string command = argv[1];
  if (command == "activate") return activate(argc - 2, argv + 2);
  if (command == "squat") return squat(argc - 2, argv + 2);
  if (command == "busy-host") return busyHost(argc - 2, argv + 2);
  return kUsageError;
}

}  // namespace
}  // namespace zyvel::test

int main(int argc, char** argv) { return zyvel::test::run(argc, argv); }
