// SPDX-License-Identifier: MIT
// Helpers of the platform's end-to-end tests: private folders and programs run in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Subprocess.h"

namespace zyvel::test {

// A folder of its own under /tmp, removed with everything in it at the end of the scope.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names of what the folder holds, sorted.
  std::vector<std::string> entries() const;
  // Removes `path` and, when it is a folder, all it holds; symbolic links are not followed.
  static void removeTree(const std::string& path);

 private:
  std::string path_;
};

// A program running in the background, its standard error appended to a log file. Killed and
// reaped at the end of the scope when still running.
class Background {
 public:
  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  enum class Ready {
    kFlag,  // "--ready-fd N" is added; it is ready once it writes to N
    kLine,  // it is ready once it prints a line on standard output; further lines are read later
    kNone,  // nothing to wait for
  };
  // Starts argv with `env` (NAME=VALUE) added and waits at most `timeoutMs` until it is ready.
  // False when it did not start or did not become ready.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& logPath, Ready ready, int timeoutMs = 30000);
  // The next line of standard output (Ready::kLine), without its end; false on end of file or
  // after `timeoutMs`.
  bool readLine(std::string* line, int timeoutMs = 30000);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `sig`, then waits at most `timeoutMs`: the exit status, 128 + the signal that ended
  // it, or -1 when it did not end in time (it is then killed).
  int stop(int sig, int timeoutMs = 30000);
  int wait(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The tests' own client program: $ZYVEL_PLATFORM_CLIENT, or platform_client in the test
// programs' folder beside the bin folder.
std::string client();

}  // namespace zyvel::test
