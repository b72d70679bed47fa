// SPDX-License-Identifier: MIT
#include "Subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Runs a child process with its standard streams on pipes and collects what it writes, next to
// small helpers for files, /proc and time. run() builds the child's environment and argument
// arrays, spawns it, closes the child's pipe ends in the parent, then serves all three streams
// from one poll loop under a single deadline and reaps the child last. A failure before the child
// exists comes back as status -1 with a message in `err`.
extern char** environ;

namespace zyvel::test {
namespace {

// An inherited entry is dropped before its replacement is appended, so the two never stand side by
// side: with A=1 inherited and A=2 in setEnv, only A=2 gets through. A name in both lists ends up
// set.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  auto dropped = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto& u : options.unsetEnv)
      if (u == name) return true;
    for (const auto& s : options.setEnv)
      if (s.substr(0, s.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  for (const auto& s : options.setEnv) env.push_back(s);
  return env;
}

// The result points into the strings' own buffers, so `strings` must outlive it unchanged; the
// null at the end is what exec-style calls stop at.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never read end of file. The dup2 copies lack the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (options.stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // Ignored and blocked signals pass through exec, so without this the child could be deaf to a
  // SIGTERM because of how the tests were started.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  // The error number is the return value, not errno.
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held these write ends, the reads below could not see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(inPipe[1]);
    result.err = std::string("spawn failed: ") + strerror(rc);
    return result;
  }

  // Feed the input, drain both outputs, all without blocking on any one of them.
  int inFd = inPipe[1];
  size_t inDone = 0;
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write could stall here while the child is itself stalled on a full output pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  long long deadline = monotonicMs() + options.timeoutMs;
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    pollfd p[3];
    int n = 0;
    // A closed stream stays in its slot as -1, which poll skips, so index 2 is always the input.
    for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
    p[n++] = {inFd, POLLOUT, 0};
    long long left = deadline - monotonicMs();
    if (left <= 0) {
      result.timedOut = true;
      // The wait below then normally gives 128 + 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup still calls for a read: buffered data comes first, and only a read of 0 means the
      // end.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(inFd, options.input.data() + inDone, options.input.size() - inDone);
      if (put > 0) inDone += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || inDone == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (inFd >= 0) close(inFd);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

std::string binDir() {
  const char* dir = getenv("ZYVEL_BIN_DIR");
  return dir ? dir : "";
}

std::string bin(const std::string& name) { return binDir() + "/" + name; }

// Reads until nothing more comes instead of asking for the size, which /proc files give as 0.
std::string readFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  close(fd);
  return text;
}

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string seen = readFile(base + "/cmdline") + readFile(base + "/environ");
    if (seen.find(text) != std::string::npos) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void pauseMs(int ms) {
  // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace zyvel::test
