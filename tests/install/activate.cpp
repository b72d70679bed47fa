// SPDX-License-Identifier: MIT
// A service manager in small, for the activation test: it makes the listening socket itself, as
// the service manager does for a socket unit, then starts the service in a child process of its
// own, so that the socket's listener and the service are two processes, and the service may run
// as another user than the one that made the socket. The child gets the socket as descriptor 3
// with LISTEN_FDS and LISTEN_PID, and a NOTIFY_SOCKET; "ready" is printed on standard output
// once the service says READY=1 there. SIGTERM and SIGINT are passed on to the service; the
// launcher ends with the service's exit status and removes the files it made.
//
// usage: activate SOCKET MODE UID GID NOTIFY_SOCKET -- PROGRAM [ARG...]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kHandedFd = 3;
volatile sig_atomic_t gChild = 0;

void passOn(int signal) {
  if (gChild > 0) ::kill(gChild, signal);
}

bool unixAddress(const char* path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address->sun_path) return false;
  strcpy(address->sun_path, path);
  return true;
}

// A socket of `type` bound at `path` with `mode`; -1, told, when that fails.
int boundSocket(const char* path, int type, mode_t mode) {
  sockaddr_un address;
  if (!unixAddress(path, &address)) {
    fprintf(stderr, "activate: %s is too long for a socket\n", path);
    return -1;
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path, mode) != 0) {
    fprintf(stderr, "activate: cannot make %s: %s\n", path, strerror(errno));
    return -1;
  }
  return fd;
}

[[noreturn]] void startService(int listener, uid_t uid, gid_t gid, const char* notify,
                               char** argv) {
  if (::dup2(listener, kHandedFd) != kHandedFd) _exit(126);  // dup2 clears FD_CLOEXEC
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    fprintf(stderr, "activate: cannot become %u:%u: %s\n", uid, gid, strerror(errno));
    _exit(126);
  }
  const std::string pid = std::to_string(::getpid());
  if (::setenv("LISTEN_PID", pid.c_str(), 1) != 0 || ::setenv("LISTEN_FDS", "1", 1) != 0 ||
      ::setenv("NOTIFY_SOCKET", notify, 1) != 0) {
    _exit(126);
  }
  ::execv(argv[0], argv);
  fprintf(stderr, "activate: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || strcmp(argv[6], "--") != 0) {
    fprintf(stderr, "usage: activate SOCKET MODE UID GID NOTIFY_SOCKET -- PROGRAM [ARG...]\n");
    return 2;
  }
  const char* socketPath = argv[1];
  const mode_t mode = static_cast<mode_t>(strtoul(argv[2], nullptr, 8));
  const uid_t uid = static_cast<uid_t>(strtoul(argv[3], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(strtoul(argv[4], nullptr, 10));
  const char* notifyPath = argv[5];

  const int listener = boundSocket(socketPath, SOCK_STREAM, mode);
  if (listener < 0 || ::listen(listener, SOMAXCONN) != 0) return 1;
  const int notify = boundSocket(notifyPath, SOCK_DGRAM, 0666);
  if (notify < 0) return 1;

  struct sigaction action = {};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) startService(listener, uid, gid, notifyPath, argv + 7);
  gChild = child;

  // The service's datagrams until it ends; the listener stays open here, as the service
  // manager keeps it.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    pollfd p{notify, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char datagram[512];
    const ssize_t n = ::recv(notify, datagram, sizeof datagram - 1, 0);
    if (n <= 0) continue;
    datagram[n] = '\0';
    if (strstr(datagram, "READY=1") != nullptr) {
      printf("ready\n");
      fflush(stdout);
    }
  }
  ::unlink(socketPath);
  ::unlink(notifyPath);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
