// SPDX-License-Identifier: MIT
// -H [USER@]HOST: every verb against another machine's directory, through ssh and
// zyvel-stdio-bridge there.
//
// Before anything reaches the platform, zyvelctl forks its relay: a process of its own that
// starts ssh, reads the bridge's hello (the endpoint the bridge answers at over there) and then
// carries every connection of this process over the ssh session. The runtime is told, through
// ZYVEL_RELAY and ZYVEL_RELAY_ENDPOINT, to connect everything through the relay's socket and to
// go by the bridge's endpoint, so that references to this process's objects (wait's watcher,
// monitor's sink) are called back over the session too. The relay lives in a private folder of
// its own (0700), which it removes when zyvelctl ends however it ends (its life line is a pipe
// whose end it sees), or when the session ends first: then it says so and hangs zyvelctl up,
// which ends as on SIGHUP, so that a verb that waits never waits for a machine it cannot reach.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Relay.h"
#include "zyvelctl.h"

extern char** environ;

namespace zyvel::ctl {
namespace {

using zyvel::program::Relay;

// How long ssh may take to log in and start the bridge (a password typed included).
constexpr int kHelloTimeoutMs = 120 * 1000;
constexpr char kRelaySocket[] = "relay";

std::string gHost;

// Single quotes for the far shell, which ssh hands the command to as one line.
std::string quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool plainWord(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// A private folder for the relay's socket and the runtime's endpoint, short enough for socket
// paths: in the user's runtime folder, else the temporary one.
std::string makeFolder() {
  std::vector<std::string> bases;
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    bases.emplace_back(runtime);
  }
  const char* tmp = getenv("TMPDIR");
  bases.emplace_back(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  if (bases.back() != "/tmp") bases.emplace_back("/tmp");
  for (std::string base : bases) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/zyvelctl-relay.XXXXXX";
    // Room for "/host-<pid>-<random>" after it.
    if (folder.size() + 48 > kMaxSocketPathBytes) continue;
    if (mkdtemp(folder.data()) != nullptr) return folder;
  }
  return {};
}

void removeFolder(const std::string& folder) {
  if (DIR* dir = opendir(folder.c_str()); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to this process's own endpoint, the one socket of the folder that is not the
// relay's: where the far end's calls back are delivered.
int connectToOwnEndpoint(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  std::string path;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("host-") && !name.ends_with(".lock")) {
      path = folder + "/" + std::string(name);
      break;
    }
  }
  closedir(dir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void report(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// The relay process: never returns.
[[noreturn]] void runRelay(const std::vector<std::string>& command, const std::string& folder,
                           int life, int reportFd, pid_t parent) {
  // Its standard output is zyvelctl's, which a reader waits to see closed.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  signal(SIGPIPE, SIG_IGN);
  // zyvelctl's own end (Ctrl-C included) is seen on the life line; ssh gets the signal itself.
  signal(SIGINT, SIG_IGN);
  int toSsh[2];
  int fromSsh[2];
  const int listener = listenAt(folder + "/" + kRelaySocket);
  if (listener < 0 || ::pipe2(toSsh, O_CLOEXEC) != 0 || ::pipe2(fromSsh, O_CLOEXEC) != 0) {
    report(reportFd, std::string("ERR cannot make the relay: ") + strerror(errno));
    removeFolder(folder);
    _exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toSsh[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromSsh[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t ssh = -1;
  const int spawned = posix_spawnp(&ssh, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(toSsh[0]);
  ::close(fromSsh[1]);
  if (spawned != 0) {
    report(reportFd, std::string("ERR cannot run ") + command[0] + ": " + strerror(spawned));
    removeFolder(folder);
    _exit(1);
  }
  std::string endpoint;
  std::string why;
  if (!Relay::readHello(fromSsh[0], kHelloTimeoutMs, &endpoint, &why)) {
    report(reportFd, "ERR " + why);
    ::kill(ssh, SIGTERM);
    waitpid(ssh, nullptr, 0);
    removeFolder(folder);
    _exit(1);
  }
  report(reportFd, "OK " + endpoint);
  ::close(reportFd);
  bool clean = false;
  bool zyvelctlEnded = false;
  std::string ended;
  {
    Relay relay(Relay::Side::kNear, fromSsh[0], toSsh[1],
                {nullptr, [&folder]() { return connectToOwnEndpoint(folder); }});
    relay.listen(listener);
    relay.stopOn(life);
    clean = relay.run();
    ended = relay.why();
    // zyvelctl ended (its life line is readable at its end): the session has no more use.
    zyvelctlEnded = relay.stopped();
  }
  ::close(toSsh[1]);
  ::close(fromSsh[0]);
  removeFolder(folder);
  int status = 0;
  if (zyvelctlEnded) {
    // The bridge ends with its input; ssh with it, or at a signal when it does not.
    for (int i = 0; i < 50 && waitpid(ssh, &status, WNOHANG) == 0; ++i) usleep(10 * 1000);
    if (waitpid(ssh, &status, WNOHANG) == 0) ::kill(ssh, SIGTERM);
    _exit(0);
  }
  ::kill(ssh, SIGTERM);
  waitpid(ssh, &status, 0);
  std::string message = "zyvelctl: the connection to " + gHost + " ended";
  if (!clean && !ended.empty()) message += ": " + ended;
  message += '\n';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
  // A call in progress failed with its channel, and zyvelctl ends on its own, with that call's
  // status; a verb that waits for news is hung up.
  pollfd end{life, POLLIN, 0};
  while (::poll(&end, 1, 1000) < 0 && errno == EINTR) {
  }
  if (end.revents == 0) ::kill(parent, SIGHUP);
  _exit(1);
}

}  // namespace

bool remote() { return !gHost.empty(); }
const std::string& remoteHost() { return gHost; }

int useRemote(std::string_view target, const std::vector<std::string>& bridgeOptions) {
  std::string user;
  std::string host(target);
  if (const size_t at = host.rfind('@'); at != std::string::npos) {
    user = host.substr(0, at);
    host = host.substr(at + 1);
    if (!plainWord(user)) return usageError("-H needs [USER@]HOST with a plain user name");
  }
  if (!plainWord(host)) return usageError("-H needs [USER@]HOST with a plain host name");
  gHost = std::string(target);

  const char* ssh = getenv("ZYVEL_SSH");
  std::vector<std::string> command{ssh != nullptr && ssh[0] != 0 ? ssh : "ssh", "-x", "-T"};
  if (!user.empty()) {
    command.emplace_back("-l");
    command.push_back(user);
  }
  command.emplace_back("--");
  command.push_back(host);
  std::string far = "zyvel-stdio-bridge";
  for (const std::string& option : bridgeOptions) {
    far += ' ';
    far += quoted(option);
  }
  command.push_back(far);

  const std::string folder = makeFolder();
  if (folder.empty()) {
    error() << "cannot make a private folder for the relay: " << strerror(errno) << endl;
    return kFailure;
  }
  int life[2];
  int reports[2];
  if (::pipe2(life, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) {
    error() << "cannot start the relay: " << strerror(errno) << endl;
    removeFolder(folder);
    return kFailure;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    error() << "cannot start the relay: " << strerror(errno) << endl;
    removeFolder(folder);
    return kFailure;
  }
  if (child == 0) {
    ::close(life[1]);
    ::close(reports[0]);
    runRelay(command, folder, life[0], reports[1], parent);
  }
  ::close(life[0]);
  ::close(reports[1]);
  // The life line stays open, unread, for as long as this process runs; exec keeps nothing.
  std::string line;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(reports[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos || line.size() > 4096) break;
  }
  ::close(reports[0]);
  if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (!line.starts_with("OK ")) {
    waitpid(child, nullptr, 0);
    error() << "cannot reach " << gHost << ": "
            << (line.starts_with("ERR ") ? line.substr(4) : std::string("the relay ended")) << endl;
    return kNoDirectory;
  }
  // Reaped by nobody: it outlives this process by the moment it takes to clean up.
  signal(SIGCHLD, SIG_DFL);
  setenv(kRelayEnv, (folder + "/" + kRelaySocket).c_str(), 1);
  setenv(kRelayEndpointEnv, line.substr(3).c_str(), 1);
  // Endpoints of this process are made in the relay's folder; the directory is reached by name.
  setDirectorySocketPath((folder + "/service-manager").c_str());
  return kOk;
}

}  // namespace zyvel::ctl
