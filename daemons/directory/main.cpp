// SPDX-License-Identifier: MIT
// zyvel-directoryd: the service directory daemon.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Directory.h"
#include "ServingProgram.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

// Each client connection costs a descriptor; the directory also holds one connection to every
// host whose objects it lists, so the limit stays well inside the descriptors it can raise.
constexpr size_t kMaxConnections = 1000;
constexpr rlim_t kWantedDescriptors = 4096;

constexpr char kUsage[] =
    "Usage: zyvel-directoryd [--socket PATH] [--ready-fd N]\n"
    "\n"
    "The service directory: keeps the names under which services are registered and hands\n"
    "out their object references.\n"
    "\n"
    "  --socket PATH   listen at PATH (default: $ZYVEL_SERVICE_MANAGER, or\n"
    "                  /run/zyvel/service-manager when that is unset)\n"
    "  --ready-fd N    write one byte to descriptor N and close it once listening\n"
    "  -h, --help      show this text\n"
    "\n"
    "It serves at most 1000 connections at once; further ones are closed at once. Only\n"
    "processes of its own user and root may register names; anyone who can reach the socket\n"
    "may find and list them. When a host's connection closes, its names leave the directory.\n"
    "Each registration and removal is logged on standard error. SIGTERM or SIGINT stops it\n"
    "and removes the socket. It refuses to start when a directory already answers at PATH.\n";

constexpr char kProgram[] = "zyvel-directoryd";

void fail(const char* what) { textErr << kProgram << ": " << what << endl; }

void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedDescriptors) return;
  limit.rlim_cur = limit.rlim_max < kWantedDescriptors ? limit.rlim_max : kWantedDescriptors;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Removes the socket only while it is still the one this process made.
struct SocketFile {
  const char* path = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  void remember(const char* socketPath) {
    path = socketPath;
    struct stat st;
    if (lstat(path, &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
      known = true;
    }
  }
  ~SocketFile() {
    struct stat st;
    if (known && lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path);
  }
};

int run(int argc, char** argv) {
  const char* socketPath = getenv(kServiceManagerEnv);
  if (!socketPath || !*socketPath) socketPath = kDefaultServiceManagerPath;
  int readyFd = -1;

  static const option kOptions[] = {{"socket", required_argument, nullptr, 's'},
                                    {"ready-fd", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (!*optarg) {
          fail("--socket needs a path");
          return 2;
        }
        socketPath = optarg;
        break;
      case 'r':
        if (!program::takeReadyFd(kProgram, optarg, &readyFd)) return 2;
        break;
      case 'h':
        textOut << kUsage;
        return 0;
      default:
        return program::optionError(kProgram, c, argv);
    }
  }
  if (optind < argc) return program::unexpectedArgument(kProgram, argv[optind]);
  program::stopServingOnSignals();
  raiseDescriptorLimit();

  if (strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) {
    textErr << "zyvel-directoryd: the socket path is longer than a Unix socket allows ("
            << static_cast<unsigned>(sizeof(sockaddr_un{}.sun_path) - 1)
            << " bytes): " << socketPath << endl;
    return 1;
  }
  // Only a socket is ever replaced; anything else at the path is someone's file.
  struct stat existing;
  if (lstat(socketPath, &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    textErr << "zyvel-directoryd: " << socketPath << " exists and is not a socket" << endl;
    return 1;
  }

  sp<Directory> directory = make<Directory>(getuid(), textErr);
  status_t status = listenAt(socketPath, directory);
  if (status == NAME_TAKEN) {
    textErr << "zyvel-directoryd: a directory already answers at " << socketPath << endl;
    return 1;
  }
  if (status != OK) {
    textErr << "zyvel-directoryd: cannot listen at " << socketPath << ": "
            << (status == NOT_FOUND ? "its folder does not exist" : statusText(status)) << endl;
    return 1;
  }
  SocketFile socketFile;
  socketFile.remember(socketPath);

  // Names of a host whose connection closes leave with it; the handler outlives no directory.
  Directory* raw = directory.get();
  setConnectionClosedHandler([raw](uint64_t connection) { raw->connectionClosed(connection); });
  if (readyFd >= 0) program::signalReady(readyFd);

  if (!program::stopRequested()) {
    ServeOptions options;
    options.maxConnections = kMaxConnections;
    status = serveForever(options);
  }
  setConnectionClosedHandler(nullptr);
  if (status != OK) {
    textErr << "zyvel-directoryd: serving at " << socketPath << " failed: " << statusText(status)
            << endl;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  int status = zyvel::run(argc, argv);
  zyvel::textOut.flush();
  return status;
}
