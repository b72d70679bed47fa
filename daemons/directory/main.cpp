// SPDX-License-Identifier: MIT
// zyvel-directoryd: the service directory daemon.
#include <getopt.h>
#include <unistd.h>

#include <cstring>

#include "Directory.h"
#include "Program.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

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
    "  --version       show the program's name and version\n"
    "\n"
    "It serves up to 4096 connections at once; beyond that, newcomers wait in the socket's\n"
    "queue. A user other than its own and root has at most 256 of them, and all such users\n"
    "together 2048; beyond its share a user's connection is closed at once. Only processes of\n"
    "its own user and root may register names; anyone who can reach the socket may find and\n"
    "list them. When a host's connection closes, its names leave the directory. Each\n"
    "registration and removal is logged on standard error. SIGTERM or SIGINT stops it and\n"
    "removes the socket. It refuses to start when a directory already answers at PATH.\n";

constexpr program::Program kProgram{"zyvel-directoryd", 2};
constexpr int kFailure = 1;

// Why listenAt() refused `path`, as the daemon says it.
void tellListenFailure(const char* path, status_t status) {
  switch (status) {
    case NAME_TAKEN:
      program::error(kProgram) << "a directory already answers at " << path << endl;
      return;
    case NOT_A_SOCKET:
      program::error(kProgram) << path << " exists and is not a socket" << endl;
      return;
    case BAD_VALUE:
      if (strlen(path) > kMaxSocketPathBytes) {
        program::error(kProgram) << "the socket path is longer than a Unix socket allows ("
                                 << static_cast<unsigned>(kMaxSocketPathBytes)
                                 << " bytes): " << path << endl;
      } else {
        program::error(kProgram)
            << "cannot listen at " << path
            << ": not a socket path (its file name may hold letters, digits, '.', '_' and '-')"
            << endl;
      }
      return;
    case NOT_FOUND:
      program::error(kProgram) << "cannot listen at " << path << ": its folder does not exist"
                               << endl;
      return;
    default:
      program::error(kProgram) << "cannot listen at " << path << ": " << statusText(status) << endl;
  }
}

int run(int argc, char** argv) {
  const char* socketPath = directorySocketPath();
  int readyFd = -1;

  static const option kOptions[] = {{"socket", required_argument, nullptr, 's'},
                                    {"ready-fd", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (!*optarg) {
          program::error(kProgram) << "--socket needs a path" << endl;
          return kProgram.commandLineStatus;
        }
        socketPath = optarg;
        break;
      case 'r':
        if (!program::takeReadyFd(kProgram, optarg, &readyFd)) return kProgram.commandLineStatus;
        break;
      case 'h':
        textOut << kUsage;
        return 0;
      case 'V':
        return program::printVersion(kProgram);
      default:
        return program::optionError(kProgram, c, argv);
    }
  }
  if (optind < argc) return program::unexpectedArgument(kProgram, argv[optind]);
  program::stopServingOnSignals();

  // Names of a host whose connection closes leave with it. Set before the first connection can
  // come; the handler outlives no directory.
  sp<Directory> directory = make<Directory>(getuid(), textErr);
  Directory* raw = directory.get();
  setConnectionClosedHandler([raw](uint64_t connection) { raw->connectionClosed(connection); });

  // The library checks the path, replaces only a stale socket, serves from now on, and removes
  // its socket again when serving ends or the process exits.
  status_t status = listenAt(socketPath, directory);
  if (status != OK) {
    setConnectionClosedHandler(nullptr);
    tellListenFailure(socketPath, status);
    return kFailure;
  }
  if (readyFd >= 0) program::signalReady(readyFd);

  if (!program::stopRequested()) status = serveForever();
  setConnectionClosedHandler(nullptr);
  if (status != OK) {
    program::error(kProgram) << "serving at " << socketPath << " failed: " << statusText(status)
                             << endl;
    return kFailure;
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
