// SPDX-License-Identifier: MIT
#include "ServingProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel::program {
namespace {

constexpr int kCommandLineError = 2;

volatile sig_atomic_t gStopRequested = 0;

void onStopSignal(int) {
  gStopRequested = 1;
  stopServing();
}

}  // namespace

bool parseCount(const char* word, long max, long* out) {
  if (word == nullptr || *word < '0' || *word > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(word, &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

bool takeReadyFd(const char* program, const char* word, int* fd) {
  long value = -1;
  if (!parseCount(word, INT_MAX, &value) || fcntl(static_cast<int>(value), F_GETFD) < 0) {
    textErr << program << ": --ready-fd '" << word << "' is not an open file descriptor" << endl;
    return false;
  }
  *fd = static_cast<int>(value);
  fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return true;
}

void signalReady(int fd) {
  const char byte = 1;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

void stopServingOnSignals() {
  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return gStopRequested != 0; }

int optionError(const char* program, int answer, char** argv) {
  if (answer == ':') {
    textErr << program << ": option '" << argv[optind - 1] << "' needs a value" << endl;
  } else {
    textErr << program << ": unknown option '" << argv[optind - 1] << "' (see --help)" << endl;
  }
  return kCommandLineError;
}

int unexpectedArgument(const char* program, const char* word) {
  textErr << program << ": unexpected argument '" << word << "' (see --help)" << endl;
  return kCommandLineError;
}

}  // namespace zyvel::program
