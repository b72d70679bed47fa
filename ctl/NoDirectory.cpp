// SPDX-License-Identifier: MIT
// Why no directory answered: the platform only says none did, so the path is looked at again
// after the fact (its length, the file, a connection to it) and the cause told in the system's
// own words, with a line of what to try. It asks nothing of the directory and changes nothing.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

constexpr char kNameTheSocket[] = "set ZYVEL_SERVICE_MANAGER to the directory's socket";
constexpr char kPrivateDirectory[] =
    "run the command under zyvel-session, which starts a private directory";

std::string tried(std::string_view first, std::string_view second) {
  return std::string(first) + ", or " + std::string(second);
}

}  // namespace

void tellNoDirectory(const char* path) {
  if (remote()) {
    // The path is the relay's, of no use to anyone: the cause is over there.
    error() << "no directory answers on " << remoteHost() << endl;
    error() << "try: zyvelctl status on " << remoteHost()
            << " itself, or -H with --system, --user or --address PATH for another directory there"
            << endl;
    return;
  }
  const std::string_view where(path);
  int failure = 0;
  std::string cause;
  std::string hint;
  const bool abstract = !where.empty() && where.front() == '@';
  struct stat st {};
  if (where.size() > kMaxSocketPathBytes) {
    failure = ENAMETOOLONG;
    hint = "set ZYVEL_SERVICE_MANAGER to a path of at most " + std::to_string(kMaxSocketPathBytes) +
           " bytes (a shorter folder, or a link to it)";
  } else if (!abstract && ::stat(path, &st) != 0) {
    failure = errno;
    hint = failure == EACCES
               ? tried("a folder on the way that this user may enter (see its permissions)",
                       "set ZYVEL_SERVICE_MANAGER to a socket this user may reach")
               : tried(kNameTheSocket, kPrivateDirectory);
  } else if (!abstract && !S_ISSOCK(st.st_mode)) {
    failure = ENOTSOCK;
    hint = std::string(kNameTheSocket) + "; this file is none";
  } else {
    // A socket: whether anyone listens at it. Not blocking: a full backlog is an answer too.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, where.data(), where.size());
    if (abstract) address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int connected =
        fd < 0 ? -1
               : ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size()));
    failure = connected == 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (connected == 0) {
      cause = "a process listens there but did not answer as a directory in time";
      hint = tried("a longer --timeout", kNameTheSocket);
    } else if (failure == ECONNREFUSED) {
      hint = tried("start its directory again (nothing listens at that socket)", kPrivateDirectory);
    } else if (failure == EACCES) {
      hint = tried("a socket whose permissions let this user connect",
                   "set ZYVEL_SERVICE_MANAGER to another");
    } else {
      hint = tried(kNameTheSocket, kPrivateDirectory);
    }
  }
  if (cause.empty()) cause = strerror(failure);
  error() << "no directory answers at " << path << ": " << cause << endl;
  error() << "try: " << hint << endl;
}

}  // namespace zyvel::ctl
