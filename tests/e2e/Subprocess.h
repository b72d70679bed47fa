// Runs a program to completion and captures what it wrote, for end-to-end tests.
#pragma once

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

}  // namespace zyvel::test
