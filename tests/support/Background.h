// SPDX-License-Identifier: MIT
// A program kept running in the background while a test talks to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Subprocess.h"

namespace zyvel::test {

// A program running in the background, what it writes appended to a log file. Killed (SIGKILL)
// and reaped at the end of the scope when still running. Started with PR_SET_PDEATHSIG, so it
// also goes when the thread that started it does: start it from one that outlives it.
class Background {
 public:
  enum class Ready {
    kFlag,  // "--ready-fd 3" is added; it is ready once it writes to descriptor 3
    kLine,  // it is ready once it prints a line on standard output; later lines come by readLine
    kNone,  // nothing to wait for
  };

  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts argv (argv[0] looked up on its PATH, see childEnvironment()) as `user`, with `env`
  // (NAME=VALUE) added, and waits at most `timeoutMs` until it is ready. False when it did not
  // start or did not become ready; it may then still be running, and is killed at the end of
  // the scope.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& logPath, Ready ready, int timeoutMs = 30000,
             User user = User::kSelf);
  // The line that made it ready (Ready::kLine), without its end.
  const std::string& firstLine() const { return firstLine_; }
  // The next line of standard output (Ready::kLine), without its end; false on end of file or
  // after `timeoutMs`.
  bool readLine(std::string* line, int timeoutMs = 30000);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  const std::string& logPath() const { return logPath_; }
  std::string log() const;

  // Sends `sig`, then waits at most `timeoutMs`: the exit status, 128 + the signal that ended
  // it, or -1 when it did not end in time (it is then killed).
  int stop(int sig, int timeoutMs = 30000);
  // Waits at most `timeoutMs` for it to end by itself: its status as stop() gives it, or -1.
  int wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string firstLine_;
  std::string logPath_;
};

}  // namespace zyvel::test
