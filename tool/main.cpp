// SPDX-License-Identifier: MIT
// olvet's entry: the directory handle lives for the whole run and goes just before the exit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "olvet.h"

namespace {

// A standard stream that was closed at start would be handed to the first socket the run opens,
// and what is meant for it would go to the directory. /dev/null opened for reading fills each
// such slot: no socket lands there, and writes to it still fail, so lost output is reported.
void occupyClosedStandardStreams() {
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd > STDERR_FILENO) close(fd);
    if (fd < 0 || fd > STDERR_FILENO) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  occupyClosedStandardStreams();
  // A reader that went away is lost output like a full disk: reported, status 10, not a silent
  // death by signal.
  signal(SIGPIPE, SIG_IGN);
  zyvel::sp<zyvel::ServiceDirectory> manager = zyvel::defaultServiceManager();
  // The handle answered for the directory at its socket, in another process: its object there
  // takes the list's lookups ahead of the lines.
  return zyvel::runOlvet(manager, argc, argv, manager ? zyvel::directoryHandle() : nullptr);
}
