// SPDX-License-Identifier: MIT
#include "Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

// Sessions put sockets in these folders: the longest path there is a host's socket in a
// session's own folder inside this one.
constexpr size_t kRoomForSockets =
    sizeof "/zyvel-test.XXXXXX/zyvel-session.XXXXXX/host-4294967295-0123456789abcdef" - 1;

}  // namespace

Folder::Folder() {
  const char* base = getenv("TMPDIR");
  // The longest suffix takes 55 bytes, so a TMPDIR longer than kMaxSocketPathBytes - 55 is passed
  // over for /tmp.
  if (base == nullptr || *base == '\0' || strlen(base) + kRoomForSockets > kMaxSocketPathBytes) {
    base = "/tmp";
  }
  std::string pattern = std::string(base) + "/zyvel-test.XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which the destructor takes as
  // nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

Folder::~Folder() {
  if (!path_.empty()) removeTree(path_);
}

void Folder::removeTree(const std::string& path) {
  // lstat looks at a symbolic link itself, so the link is unlinked and its target stays.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // A folder that a test made unsearchable goes all the same.
  if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), 0700);
  if (DIR* dir = opendir(path.c_str())) {
    // The names are gathered first, so that no entry is removed during the listing and no
    // directory stays open while the recursion goes deeper.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) removeTree(path + "/" + name);
  }
  rmdir(path.c_str());
}

std::vector<std::string> Folder::entries() const { return entriesOf(path_); }

std::vector<std::string> Folder::entriesOf(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool isHostEndpoint(const std::string& endpoint, long pid, bool abstract) {
  const std::string prefix = std::string(abstract ? "@" : "") + "host-" + std::to_string(pid) + "-";
  if (endpoint.size() != prefix.size() + 16 || endpoint.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return endpoint.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::string hostEndpointIn(const std::string& folder, long pid) {
  for (const std::string& name : Folder::entriesOf(folder)) {
    if (isHostEndpoint(name, pid)) return name;
  }
  return std::string();
}

std::string readFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t got;
  // An interrupted read is tried again; another error ends the loop, and what was read until then
  // is returned.
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

bool writeFile(const std::string& path, const std::string& text, unsigned mode) {
  // With the old name gone, O_EXCL makes sure the file is new: a symbolic link at this path is
  // replaced, not written through.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // The mode asked for, whatever the umask took from it.
  bool ok = done == text.size() && fchmod(fd, mode) == 0;
  // close comes first in the condition so that it also runs after a failed write.
  return close(fd) == 0 && ok;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // A symbolic link counts as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

bool makeStaleSocket(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: where sun_path has 108 bytes, as on Linux, a path may have
  // 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bound, never listening: the file stays when the socket closes, and nobody answers there.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace zyvel::test
