// SPDX-License-Identifier: MIT
// Why no directory answered: the platform only says none did, so the path is looked at again
// after the fact (its length, the file, a connection to it) and the cause told in the system's
// own words, with a line of what to try, naming what chose the path (the environment or an option
// before the verb). It asks nothing of the directory and changes nothing.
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

constexpr char kPrivateDirectory[] =
    "run the command under zyvel-session, which starts a private directory";

// What to try, in the words of what chose the path: the environment (or the default), or one of
// the options before the verb.
struct Hints {
  const char* option;     // null: ZYVEL_SERVICE_MANAGER
  const char* socket;     // name the directory's socket
  const char* shorter;    // a path short enough; "%s" is the limit
  const char* reachable;  // a socket this user may reach
  const char* another;    // another socket than this one
};

constexpr Hints kHints[] = {
    {nullptr, "set ZYVEL_SERVICE_MANAGER to the directory's socket",
     "set ZYVEL_SERVICE_MANAGER to a path of at most %s bytes (a shorter folder, or a link to it)",
     "set ZYVEL_SERVICE_MANAGER to a socket this user may reach",
     "set ZYVEL_SERVICE_MANAGER to another"},
    {"--address", "give --address the directory's socket",
     "give --address a path of at most %s bytes (a shorter folder, or a link to it)",
     "give --address a socket this user may reach", "give --address another"},
    {"--user",
     "start the user's own directory (systemctl --user start zyvel-directoryd.socket), or "
     "choose another with --address",
     "a shorter XDG_RUNTIME_DIR, or --address with a link of at most %s bytes to the socket",
     "--address with a socket this user may reach", "--address with another"},
    {"--system",
     "start the machine's directory (systemctl start zyvel-directoryd.socket), or choose another "
     "with --user or --address",
     "--address with a link of at most %s bytes to the socket",
     "--user, or --address with a socket this user may reach", "--user, or --address with another"},
};

const Hints& hintsFor(const char* chosenBy) {
  for (const Hints& hints : kHints) {
    if (chosenBy != nullptr && hints.option != nullptr && strcmp(chosenBy, hints.option) == 0) {
      return hints;
    }
  }
  return kHints[0];
}

std::string tried(std::string_view first, std::string_view second) {
  return std::string(first) + ", or " + std::string(second);
}

}  // namespace

void tellNoDirectory(const char* path, const char* chosenBy) {
  const Hints& hints = hintsFor(chosenBy);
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
    hint = hints.shorter;
    hint.replace(hint.find("%s"), 2, std::to_string(kMaxSocketPathBytes));
  } else if (!abstract && ::stat(path, &st) != 0) {
    failure = errno;
    hint = failure == EACCES
               ? tried("a folder on the way that this user may enter (see its permissions)",
                       hints.reachable)
               : tried(hints.socket, kPrivateDirectory);
  } else if (!abstract && !S_ISSOCK(st.st_mode)) {
    failure = ENOTSOCK;
    hint = std::string(hints.socket) + "; this file is none";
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
    if (fd < 0) {
      // No socket of our own to try with: the system's reason for that is the cause.
      cause = std::string("cannot make a socket to try it: ") + strerror(failure);
      hint = "free some descriptors or memory, then try again";
    } else if (connected == 0) {
      cause = "a process listens there but did not answer as a directory in time";
      hint = tried("a longer --timeout", hints.socket);
    } else if (failure == ECONNREFUSED) {
      hint = tried("start its directory again (nothing listens at that socket)", kPrivateDirectory);
    } else if (failure == EACCES) {
      hint = tried("a socket whose permissions let this user connect", hints.another);
    } else {
      hint = tried(hints.socket, kPrivateDirectory);
    }
  }
  if (cause.empty()) cause = strerror(failure);
  error() << "no directory answers at " << path << ": " << cause << endl;
  error() << "try: " << hint << endl;
}

}  // namespace zyvel::ctl
