// SPDX-License-Identifier: MIT
// Runs programs to completion and captures what they wrote; finds the programs under test and
// looks at other processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zyvel::test {

// The PATH every program started by the tests gets unless a test sets its own, so that no test
// depends on the PATH of whoever runs it.
constexpr char kSystemPath[] = "/usr/bin:/bin";

enum class User {
  kSelf,    // the user running the tests
  kNobody,  // nobody (65534): only root can start a program as nobody
};

struct RunOptions {
  std::vector<std::string> setEnv = {};  // NAME=VALUE, added to (or replacing in) this environment
  std::vector<std::string> unsetEnv = {};  // names removed from the environment
  std::string input = {};                  // standard input; when empty the child reads end of file
  std::string stdoutPath = {};             // when set, standard output goes to this file instead
  bool mergeOutput = false;     // standard error goes with standard output, in the order written
  std::string workingDir = {};  // the child's working folder; this process's when empty
  User user = User::kSelf;
  // What the child leaves running may hold its output open. Set, the run ends when the child
  // does, with what was written by then; unset, it ends when the output closes.
  bool endWithChild = false;
  int timeoutMs = 60000;  // the child is killed (SIGKILL) after this long
};

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal that ended it; -1 when it did not start
  std::string out;
  std::string err;
  bool timedOut = false;
  long peakKb = 0;  // the most memory the child had resident at once
};

// Runs argv[0], looked up in the child's PATH when it holds no slash.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment with `set` (NAME=VALUE) added or replacing and `unset` removed;
// PATH is kSystemPath unless `set` names one.
std::vector<std::string> childEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});
// `name` as the child would find it on the PATH of `environment`; `name` itself when it holds a
// slash or is found nowhere.
std::string findProgram(const std::string& name, const std::vector<std::string>& environment);

// The status a shell would give for a waitpid() status: the exit status, or 128 + the signal
// that ended it; -1 for anything else.
int exitStatusOf(int wstatus);
// The strings' pointers, ended by a null one, for exec; they live as long as `strings`.
std::vector<char*> pointersTo(std::vector<std::string>& strings);

// olvet (from binDir()) with `args` and `env` (NAME=VALUE) added, within `timeoutMs`.
RunResult runOlvet(const std::vector<std::string>& env, const std::vector<std::string>& args,
                   int timeoutMs = 60000);

// The folder holding the programs under test: $ZYVEL_BIN_DIR.
std::string binDir();
// binDir() + "/" + name.
std::string bin(const std::string& name);
// A test's own helper program, in the test programs' folder beside the bin folder.
std::string testBin(const std::string& name);

// Pids of live processes (not this one) whose command line or environment holds `text`. A
// zombie's read empty: it is gone but for its exit status.
std::vector<pid_t> processesMentioning(const std::string& text);
// The value of a "Name: value kB" line in /proc/PID/status; -1 when unknown.
long statusKb(pid_t pid, const char* name);
// True when every thread of the process is asleep (waiting in the kernel), none running: an idle
// server that spins is never all asleep.
bool allThreadsAsleep(pid_t pid);

}  // namespace zyvel::test
