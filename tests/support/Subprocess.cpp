// SPDX-License-Identifier: MIT
#include "Subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Eventually.h"
#include "Folder.h"

// Starts programs, captures their output and inspects other processes through /proc. run() is the
// core: it makes three pipes, builds the child's environment, looks the program up on that
// environment's PATH and starts it through spawn(). One poll loop then feeds the input and drains
// the outputs until the pipes close, the child ends or the deadline passes, and the child is
// reaped last. runOlvet() only prepares the arguments and options for run().
extern char** environ;

namespace zyvel::test {
namespace {

// Serves as both the user id and the group id in spawn().
constexpr uid_t kNobody = 65534;

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The descriptors are only borrowed: spawn() copies them onto 0, 1 and 2 in the child, and run()
// closes the originals.
struct ChildFds {
  int in = -1;
  int out = -1;  // -1: open options.stdoutPath instead
  int err = -1;  // -1: the same as standard output
};

// posix_spawn for the usual case; a plain fork where it cannot go (another user). The forked
// child calls only what is safe between fork and exec in a threaded program.
pid_t spawn(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
            const ChildFds& fds, const RunOptions& options, int* error) {
  if (options.user == User::kSelf) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. The pipes are close-on-exec, but the copies
    // made by dup2 are not, so those alone survive into the program.
    posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
    if (fds.out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds.out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // This must follow the setup of descriptor 1: for merged output, standard error is a copy of
    // whatever 1 is by then.
    posix_spawn_file_actions_adddup2(&actions, fds.err >= 0 ? fds.err : 1, 2);
    if (!options.workingDir.empty()) {
      // Added after the open above, so a relative stdoutPath is still resolved in this process's
      // folder and not in the child's.
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and the signal mask is inherited as well. Both are
    // reset so that the child starts the same way whatever this process has set.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    *error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return *error == 0 ? pid : -1;
  }

  int stdoutFile = -1;
  if (fds.out < 0) {
    // Opened before the fork, with this process's rights and in its folder; the child has neither
    // once it has switched user and folder.
    stdoutFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (stdoutFile < 0) {
      *error = errno;
      return -1;
    }
  }
  const int out = fds.out >= 0 ? fds.out : stdoutFile;
  const char* workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: after setuid() the process no longer has the right to change its groups.
    // _exit() leaves without running the exit handlers and stdio flushes copied from the parent.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    if (workingDir != nullptr && chdir(workingDir) != 0) _exit(126);
    dup2(fds.in, 0);
    dup2(out, 1);
    dup2(fds.err >= 0 ? fds.err : 1, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    // A failed exec shows up here as exit status 127 or 126 of a child that did start, whereas a
    // failure reported by posix_spawn gives no pid at all.
    _exit(errno == ENOENT ? 127 : 126);
  }
  *error = pid < 0 ? errno : 0;
  if (stdoutFile >= 0) close(stdoutFile);
  return pid;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  bool pathSet = false;
  for (const auto& s : set) pathSet = pathSet || nameOf(s) == "PATH";
  auto dropped = [&](const std::string& entry) {
    std::string name = nameOf(entry);
    // The inherited PATH is dropped in every case. With PATH=/x and HOME=/a inherited and HOME=/b
    // in `set`, the child gets HOME=/b and the system PATH. Naming PATH in `unset` therefore still
    // leaves it the system one.
    if (name == "PATH") return true;
    for (const auto& u : unset)
      if (u == name) return true;
    for (const auto& s : set)
      if (nameOf(s) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  for (const auto& s : set) env.push_back(s);
  if (!pathSet) env.push_back(std::string("PATH=") + kSystemPath);
  return env;
}

std::string findProgram(const std::string& name, const std::vector<std::string>& environment) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  std::string path;
  for (const auto& e : environment)
    if (nameOf(e) == "PATH") path = e.substr(5);
  size_t at = 0;
  for (;;) {
    size_t end = path.find(':', at);
    std::string dir = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty PATH element means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // The regular-file test is needed because a folder can pass the X_OK check too.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return name;
    at = end + 1;
  }
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) return result;
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return result;
  }

  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options.setEnv, options.unsetEnv);
  std::string program = findProgram(argv[0], env);
  // These arrays point into `args` and `env`, so neither vector may change or go away before the
  // child has been started.
  std::vector<char*> argp = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);
  ChildFds fds;
  fds.in = inPipe[0];
  fds.out = options.stdoutPath.empty() ? outPipe[1] : -1;
  fds.err = options.mergeOutput ? -1 : errPipe[1];
  int error = 0;
  pid_t pid = spawn(program, argp, envp, fds, options, &error);
  // The parent must drop its copies of the child's ends. While it held a write end open, the
  // output pipes would never report end of file and the loop below would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(inPipe[1]);
    result.err = std::string("cannot start ") + program + ": " + strerror(error);
    return result;
  }

  // Feed the input, drain both outputs, all without blocking on any one of them.
  int inFd = inPipe[1];
  size_t inDone = 0;
  if (options.input.empty()) {
    // With nothing to send, closing the write end at once gives the child end of file.
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input would wait for the child to read, while the child might be
    // waiting for its own full output pipe to be drained. Neither would move again.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outputs[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int wstatus = 0;
  rusage usage{};
  bool ended = false;
  const long long deadline = monotonicMs() + options.timeoutMs;
  while (outputs[0] >= 0 || outputs[1] >= 0 || inFd >= 0) {
    // A child can be reaped only once, so `ended` also keeps the final wait loop from waiting for
    // it again.
    if (options.endWithChild && !ended && wait4(pid, &wstatus, WNOHANG, &usage) == pid) {
      ended = true;
    }
    pollfd p[3];
    // A closed pipe is held as -1, which poll() skips, leaving its revents at 0.
    for (int i = 0; i < 2; ++i) p[i] = {outputs[i], POLLIN, 0};
    p[2] = {inFd, POLLOUT, 0};
    long long left = deadline - monotonicMs();
    if (left <= 0) {
      // A child that has already ended is not counted as timed out, even if something it left
      // behind kept the output open until now.
      result.timedOut = !ended;
      if (!ended) kill(pid, SIGKILL);
      break;
    }
    // Once the child has ended, only what is written already is read.
    long long timeout = ended ? 0 : options.endWithChild ? std::min(left, 50LL) : left;
    // With endWithChild the wait is cut to 50 ms at most, because the child's exit does not wake
    // poll() while another process holds the pipes open.
    int ready = poll(p, 3, static_cast<int>(timeout));
    if (ready < 0 && errno != EINTR) break;
    // Nothing is waiting in the pipes and the child is gone, so all it wrote has been collected.
    if (ready == 0 && ended) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to count as readable: end of file may be reported without POLLIN, and only the
      // read that returns 0 closes the pipe.
      if (outputs[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(outputs[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(outputs[i]);
        outputs[i] = -1;
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(inFd, options.input.data() + inDone, options.input.size() - inDone);
      if (put > 0) inDone += static_cast<size_t>(put);
      // EAGAIN and EINTR leave the rest for a later round. Other errors, such as a child that
      // closed its input, just end the feeding; the run itself goes on.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || inDone == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : outputs)
    if (fd >= 0) close(fd);
  if (inFd >= 0) close(inFd);

  // A child that closed its output may still run: it has what is left of its time.
  while (!ended) {
    // After a timeout the child has been sent SIGKILL, so the wait may block. Until then it is
    // polled every 5 ms, and once the deadline passes the child is killed and the next round
    // blocks.
    pid_t got = wait4(pid, &wstatus, result.timedOut ? 0 : WNOHANG, &usage);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (got == 0 && monotonicMs() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    } else if (got == 0) {
      pauseMs(5);
    }
  }
  result.status = exitStatusOf(wstatus);
  result.peakKb = usage.ru_maxrss;
  return result;
}

int exitStatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string binDir() {
  const char* dir = getenv("ZYVEL_BIN_DIR");
  return dir ? dir : "";
}

std::string bin(const std::string& name) { return binDir() + "/" + name; }

std::string testBin(const std::string& name) { return binDir() + "/../tests/" + name; }

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self" or "meminfo", and this process,
    // which may well hold the text itself.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    // Both files separate their entries with null bytes, so a text that spans two arguments joined
    // by a space is not found.
    std::string seen = readFile(base + "/cmdline") + readFile(base + "/environ");
    if (seen.find(text) != std::string::npos) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

long statusKb(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon keeps a name from matching a longer one that starts with it. For "VmRSS:   1234 kB",
  // atol() skips the blanks and stops at the unit, giving 1234.
  std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return atol(line.c_str() + prefix.size());
  return -1;
}

bool allThreadsAsleep(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return false;
  bool asleep = true;
  int threads = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = readFile(tasks + "/" + e->d_name + "/stat");
    // The program name stands in parentheses and may hold blanks or parentheses itself, so the
    // last ')' is the one that ends it. In "12 (a) b) S 1" the state is the letter two places
    // after that.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // just ended
    ++threads;
    if (stat[close + 2] != 'S') asleep = false;
  }
  closedir(d);
  // Without a count of threads, a process whose threads have all just ended would pass as asleep.
  return asleep && threads > 0;
}

RunResult runOlvet(const std::vector<std::string>& env, const std::vector<std::string>& args,
                   int timeoutMs) {
  std::vector<std::string> argv = {bin("olvet")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.setEnv = env;
  options.timeoutMs = timeoutMs;
  return run(argv, options);
}

}  // namespace zyvel::test
