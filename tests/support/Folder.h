// SPDX-License-Identifier: MIT
// Private folders for tests, and the few file helpers they need.
#pragma once

#include <string>
#include <vector>

namespace zyvel::test {

// A folder of its own (mode 0700) under $TMPDIR, or /tmp when that is unset or too long to hold
// socket paths; removed with everything in it at the end of the scope. path() is empty when it
// could not be made.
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
  // The same for any folder: empty when it cannot be read.
  static std::vector<std::string> entriesOf(const std::string& path);

  // Removes `path` and, when it is a folder, all it holds; symbolic links are not followed.
  static void removeTree(const std::string& path);

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes `text` to a new file (mode `mode`), replacing one that is there; false on failure.
bool writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);
bool pathExists(const std::string& path);
// Creates a socket file at `path` that nothing listens on.
bool makeStaleSocket(const std::string& path);
// Whether `endpoint` is a host endpoint name of process `pid`: "host-<pid>-" and 16 hex digits,
// with '@' before it for an abstract one when `abstract`.
bool isHostEndpoint(const std::string& endpoint, long pid, bool abstract = false);
// The name of process `pid`'s host endpoint in `folder`; empty when there is none.
std::string hostEndpointIn(const std::string& folder, long pid);

}  // namespace zyvel::test
