// SPDX-License-Identifier: MIT
// An object served as object 0 at a path by a forked process of the test; killed at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "zyvel/ipc.h"

namespace zyvel::test {

class ForkedHost {
 public:
  ForkedHost() = default;
  ForkedHost(const ForkedHost&) = delete;
  ForkedHost& operator=(const ForkedHost&) = delete;
  ~ForkedHost() { kill(); }

  // Forks, makes the root with `makeRoot` in the child and serves it at `path`; true once it
  // listens (within 20 s). Fork while this process runs no other thread, so that the child
  // inherits no held lock.
  bool start(const std::string& path, const std::function<sp<IVorrel>()>& makeRoot) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (listenAt(path.c_str(), makeRoot()) != OK) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::close(ready[1]);
      ::_exit(serveForever() == OK ? 0 : 1);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    const bool ok = pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return ok;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace zyvel::test
