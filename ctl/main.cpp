// SPDX-License-Identifier: MIT
// zyvelctl's entry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "zyvelctl.h"

namespace {

// A standard stream closed at start would be handed to the first socket the run opens, and what
// is meant for it would go to a peer: /dev/null takes each such place.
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
  // A reader that went away is lost output: reported, with its status, not a death by signal
  // (monitor takes it as its end).
  signal(SIGPIPE, SIG_IGN);
  return zyvel::ctl::runZyvelctl(argc, argv);
}
