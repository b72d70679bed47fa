// SPDX-License-Identifier: MIT
// zyvel-stdio-bridge: one machine's directory and hosts, reached through standard input and
// output. zyvelctl -H starts it on the far machine over ssh; each connection the near end opens
// becomes a connection here to an endpoint of this directory's folder or namespace, never to
// anything else, and connections made to the bridge's own endpoint (calls back to the near end)
// go the other way. It ends when its input ends or on SIGTERM, SIGINT or SIGHUP, removing its
// endpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Program.h"
#include "Relay.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/endpoints.h"
#include "zyvel/version.h"

namespace {

using zyvel::program::Relay;

const zyvel::program::Program kProgram{"zyvel-stdio-bridge", 2};

constexpr const char* kUsage =
    "Usage: zyvel-stdio-bridge [--system | --user | --address PATH]\n"
    "Carries connections to this machine's directory and its hosts over standard input and\n"
    "output, for zyvelctl -H.\n";

int gStopWrite = -1;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gStopWrite, &byte, 1);
  errno = saved;
}

// The address of `path`: a file's, or for '\0' and a name an abstract socket's.
bool addressOf(std::string_view path, sockaddr_un* address, socklen_t* length) {
  if (path.empty() || path.size() > zyvel::kMaxSocketPathBytes) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                   (path.front() == '\0' ? 0 : 1));
  return true;
}

class Places {
 public:
  explicit Places(std::string directory) : directory_(std::move(directory)) {
    const size_t slash = directory_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : directory_.substr(0, slash);
  }

  // Where an endpoint name is: the directory for none, an abstract socket of the directory's own
  // namespace for '@' and a name, else a file of its folder. The relay checked the name.
  std::string pathOf(std::string_view name) const {
    return name.empty() ? directory_ : zyvel::endpointPathIn(directory_, folder_, name);
  }

  // A connected socket for `name`, or -1. A listener whose queue is full is unreachable now: the
  // relay waits for no one.
  int open(std::string_view name) const {
    sockaddr_un address;
    socklen_t length;
    if (!addressOf(pathOf(name), &address, &length)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    // A stranger who took a host's name first is no host: the near end left this check to us.
    if (const pid_t named = zyvel::pidNamedBy(name); named != 0) {
      ucred peer{};
      socklen_t size = sizeof(peer);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != named) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  // The bridge's own endpoint, "host-<pid>-<random>": in the folder, as reachable as the
  // directory's socket; in the namespace where the folder is not ours to write.
  bool listen(int* fd, std::string* name, std::string* file) const {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) return false;
    char base[64];
    std::snprintf(base, sizeof base, "host-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random));
    struct stat st;
    const mode_t mode =
        ::stat(directory_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? (st.st_mode & 0666) : 0600;
    for (const bool abstract : {false, true}) {
      const std::string endpoint = abstract ? std::string("@") + base : std::string(base);
      const std::string path = pathOf(endpoint);
      sockaddr_un address;
      socklen_t length;
      if (!addressOf(path, &address, &length)) continue;
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) return false;
      if ((!abstract && ::fchmod(s, mode) != 0) ||
          ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(s);
        // A folder not ours to write, or none at all (then no directory answers either, which
        // the near end is told when it asks).
        if (!abstract && (error == EACCES || error == EPERM || error == EROFS || error == ENOENT ||
                          error == ENOTDIR)) {
          continue;
        }
        return false;
      }
      if ((!abstract && ::chmod(path.c_str(), mode) != 0) || ::listen(s, SOMAXCONN) != 0) {
        if (!abstract) ::unlink(path.c_str());
        ::close(s);
        return false;
      }
      *fd = s;
      *name = endpoint;
      *file = abstract ? std::string() : path;
      return true;
    }
    return false;
  }

 private:
  std::string directory_;
  std::string folder_;
};

// The directory's socket path the command line chooses, as zyvelctl spells the choice; empty,
// with a message, for a wrong command line.
std::string chooseDirectory(int argc, char** argv, bool* help) {
  const char* env = std::getenv(zyvel::kServiceManagerEnv);
  std::string path = env != nullptr && env[0] != 0 ? env : zyvel::kDefaultServiceManagerPath;
  int chosen = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      *help = true;
      return {};
    }
    ++chosen;
    if (word == "--system") {
      path = zyvel::kDefaultServiceManagerPath;
    } else if (word == "--user") {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (runtime == nullptr || runtime[0] == 0) {
        zyvel::program::error(kProgram)
            << "--user needs XDG_RUNTIME_DIR, and it is not set" << zyvel::endl;
        return {};
      }
      path = std::string(runtime) + (std::string_view(runtime).ends_with('/') ? "" : "/") +
             "zyvel/service-manager";
    } else if (word == "--address" && i + 1 < argc && argv[i + 1][0] != 0) {
      path = argv[++i];
    } else {
      zyvel::program::error(kProgram) << "unknown option '" << argv[i] << "'" << zyvel::endl;
      return {};
    }
  }
  if (chosen > 1) {
    zyvel::program::error(kProgram)
        << "give at most one of --system, --user and --address" << zyvel::endl;
    return {};
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  const std::string directory = chooseDirectory(argc, argv, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (directory.empty()) return kProgram.commandLineStatus;

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  gStopWrite = stop[1];
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const Places places(directory);
  int listener = -1;
  std::string endpoint;
  std::string file;
  if (!places.listen(&listener, &endpoint, &file)) {
    zyvel::program::error(kProgram) << "cannot make an endpoint beside " << directory.c_str()
                                    << ": " << std::strerror(errno) << zyvel::endl;
    return 1;
  }
  Relay relay(Relay::Side::kFar, STDIN_FILENO, STDOUT_FILENO,
              {[&places](std::string_view name) { return places.open(name); }, nullptr});
  relay.listen(listener);
  relay.stopOn(stop[0]);
  relay.hello(endpoint);
  const bool clean = relay.run();
  if (!file.empty()) ::unlink(file.c_str());
  ::close(listener);
  if (!clean) {
    zyvel::program::error(kProgram) << relay.why().c_str() << zyvel::endl;
    return 1;
  }
  return 0;
}
