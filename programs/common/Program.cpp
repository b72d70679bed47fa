// SPDX-License-Identifier: MIT
#include "Program.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "zyvel/ipc.h"
#include "zyvel/version.h"

namespace zyvel::program {
namespace {

// Atomic rather than sig_atomic_t: the signal may be taken on any thread of the process.
std::atomic<bool> gStopRequested{false};
// A lock inside the atomic could deadlock when the handler interrupts the thread that holds it.
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

void onStopSignal(int) {
  // Set before stopServing(), so that code which that call lets go on already finds
  // stopRequested() true.
  gStopRequested.store(true);
  stopServing();
}

}  // namespace

TextOutput& error(const Program& program) { return textErr << program.name << ": "; }

int printVersion(const Program& program) {
  textOut << program.name << " " ZYVEL_VERSION_STRING << endl;
  return 0;
}

bool parseCount(const char* word, long max, long* out) {
  // strtol would skip leading blanks and take a sign, so " 5", "+5" and "-1" are refused here, as
  // is an empty word.
  if (word == nullptr || *word < '0' || *word > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(word, &end, 10);
  // An overflow shows only in errno, which is why it is cleared first; "12x" leaves `end` at the
  // 'x' and is refused too.
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

bool takeCount(const Program& program, const char* option, const char* word, long max, long* out) {
  if (parseCount(word, max, out)) return true;
  error(program) << option << " '" << word << "' is not a count from 0 to " << max << endl;
  return false;
}

int optionError(const Program& program, int answer, char** argv) {
  if (answer == ':') {
    error(program) << "option '" << argv[optind - 1] << "' needs a value" << endl;
  } else {
    error(program) << "unknown option '" << argv[optind - 1] << "' (see --help)" << endl;
  }
  return program.commandLineStatus;
}

int unexpectedArgument(const Program& program, const char* word) {
  error(program) << "unexpected argument '" << word << "' (see --help)" << endl;
  return program.commandLineStatus;
}

bool takeReadyFd(const Program& program, const char* word, int* fd) {
  long value = -1;
  // The INT_MAX limit keeps the cast from changing the number; F_GETFD then fails for a descriptor
  // that is not open.
  if (!parseCount(word, INT_MAX, &value) || fcntl(static_cast<int>(value), F_GETFD) < 0) {
    error(program) << "--ready-fd '" << word << "' is not an open file descriptor" << endl;
    return false;
  }
  *fd = static_cast<int>(value);
  fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return true;
}

void signalReady(int fd) {
  const char byte = 1;
  // Only an interrupted write is tried again; after another error the descriptor is still closed.
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

void stopServingOnSignals() {
  // Zeroed flags leave out SA_RESTART, so a blocking call that the signal interrupts can return
  // with EINTR.
  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return gStopRequested.load(); }

}  // namespace zyvel::program
