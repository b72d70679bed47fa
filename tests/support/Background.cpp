// SPDX-License-Identifier: MIT
#include "Background.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Eventually.h"
#include "Folder.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

// Starts a program as a child process of the test, waits a bounded time for it to report ready,
// and later reaps or kills it. start() has to come first: it sets pid_, which wait() and stop()
// work on, and with Ready::kLine it leaves the read end of a pipe in out_ for readLine(). Bytes
// that arrive after a newline wait in pending_ for the next readLine(). pid_ goes back to -1 once
// the child is reaped, so a number the system may reuse is not signalled.
constexpr int kReadyFd = 3;
constexpr uid_t kNobodyId = 65534;

}  // namespace

Background::~Background() {
  if (pid_ > 0) stop(SIGKILL, 10000);
  if (out_ >= 0) close(out_);
}

bool Background::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& logPath, Ready ready, int timeoutMs, User user) {
  // A second start would overwrite the pid of a child that still has to be reaped.
  if (argv.empty() || pid_ > 0) return false;
  logPath_ = logPath;
  // Everything the child needs is made before the fork: after it, a threaded test program may
  // only call what is safe there.
  std::vector<std::string> args = argv;
  if (ready == Ready::kFlag) {
    args.push_back("--ready-fd");
    args.push_back(std::to_string(kReadyFd));
  }
  std::vector<std::string> envs = childEnvironment(env);
  std::string program = findProgram(argv[0], envs);
  std::vector<char*> argp = pointersTo(args);
  std::vector<char*> envp = pointersTo(envs);
  int pipeFds[2];
  // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes in the
  // child do not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (user == User::kNobody &&
        (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0)) {
      _exit(126);
    }
    // Nothing outlives the test program, even when it is killed. (Set after the change of user,
    // which clears it.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl, no death signal would ever come; a changed parent pid
    // shows that.
    if (getppid() != parent) _exit(126);
    // Blocked and ignored signals survive execve, so they are reset here for stop() to work with
    // SIGTERM or SIGINT.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    if (devNull >= 0) dup2(devNull, 0);
    if (log >= 0) dup2(log, 2);
    if (ready == Ready::kLine) {
      dup2(pipeFds[1], 1);
    } else if (log >= 0) {
      dup2(log, 1);
    }
    if (ready == Ready::kFlag) {
      // dup2 onto itself would keep close-on-exec.
      if (pipeFds[1] == kReadyFd) {
        fcntl(kReadyFd, F_SETFD, 0);
      } else {
        dup2(pipeFds[1], kReadyFd);
      }
    }
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  if (log >= 0) close(log);
  if (devNull >= 0) close(devNull);
  // While the parent held this end too, the child's exit would not show as end of file.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return false;
  }
  // Set before the wait for readiness, so that the destructor also kills a child that never became
  // ready.
  pid_ = pid;
  if (ready == Ready::kNone) {
    close(pipeFds[0]);
    return true;
  }
  out_ = pipeFds[0];
  if (ready == Ready::kLine) return readLine(&firstLine_, timeoutMs);

  bool ok = false;
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    long long left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char byte = 0;
    ssize_t got = read(out_, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of file: it closed the descriptor, or ended, without a word.
    ok = got == 1;
    break;
  }
  close(out_);
  out_ = -1;
  return ok;
}

bool Background::readLine(std::string* line, int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    // Looked at before the deadline, so a line already buffered is returned even with a timeout of
    // 0. With "ab\ncd" pending, the caller gets "ab" and "cd" stays.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    long long left = deadline - monotonicMs();
    if (out_ < 0 || left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

std::string Background::log() const { return readFile(logPath_); }

int Background::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    int wstatus = 0;
    pid_t got = waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return exitStatusOf(wstatus);
    }
    // There is no such child to wait for, so pid_ is given up as well.
    if (got < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (monotonicMs() >= deadline) return -1;
    pauseMs(10);
  }
}

int Background::stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = wait(timeoutMs);
  // A pid_ still set tells a timeout from a failed waitpid. The result stays -1 although the child
  // is then killed.
  if (status < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(10000);
    pid_ = -1;
  }
  return status;
}

}  // namespace zyvel::test
