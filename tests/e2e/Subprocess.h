// SPDX-License-Identifier: MIT
// Runs a program to completion and captures what it wrote, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zyvel::test {

struct RunOptions {
  std::vector<std::string> setEnv = {};  // NAME=VALUE, added to (or replacing in) this environment
  std::vector<std::string> unsetEnv = {};  // names removed from the environment
  std::string input = {};                  // standard input; when empty the child reads end of file
  std::string stdoutPath = {};             // when set, standard output goes to this file instead
  int timeoutMs = 60000;                   // the child is killed (SIGKILL) after this long
};

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool timedOut = false;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The folder holding the programs under test: $ZYVEL_BIN_DIR.
std::string binDir();
// binDir() + "/" + name.
std::string bin(const std::string& name);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Pids of live processes (not this one) whose command line or environment holds `text`. A
// zombie's read empty: it is gone but for its exit status.
std::vector<pid_t> processesMentioning(const std::string& text);

long long monotonicMs();
void pauseMs(int ms);

// Calls `done` now and then until it returns true, at most `timeoutMs` long; its last answer.
template <typename F>
bool eventually(F done, int timeoutMs = 20000) {
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (monotonicMs() >= deadline) return false;
    pauseMs(10);
  }
}

}  // namespace zyvel::test
