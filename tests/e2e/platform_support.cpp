// SPDX-License-Identifier: MIT
#include "platform_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zyvel::test {
namespace {

// Backs temporary folders and child processes for tests. Background::start forks, wires up the
// child's descriptors and waits on a pipe for readiness; readLine later drains that same pipe
// through pending_, and wait reaps the child. A pid_ above 0 marks a child not yet reaped and an
// out_ of 0 or more an open pipe; the destructor cleans up by both.
constexpr int kReadyFd = 3;

// A non-zero result from remove ends the nftw walk, so the first entry that cannot be deleted
// leaves the rest in place.
int removeEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

Folder::Folder() {
  char name[] = "/tmp/zyvel-e2e.XXXXXX";
  if (mkdtemp(name)) path_ = name;
}

Folder::~Folder() {
  if (!path_.empty()) removeTree(path_);
}

void Folder::removeTree(const std::string& path) {
  // FTW_DEPTH visits contents before their folder, since remove refuses a folder that is not
  // empty.
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> Folder::entries() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Background::~Background() {
  if (pid_ > 0) stop(SIGKILL, 10000);
  if (out_ >= 0) close(out_);
}

bool Background::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& logPath, Ready ready, int timeoutMs) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = argv;
  if (ready == Ready::kFlag) {
    args.push_back("--ready-fd");
    args.push_back(std::to_string(kReadyFd));
  }
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Nothing outlives the test program, even when it is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl ran would send no death signal, so the child checks for
    // itself.
    if (getppid() != parent) _exit(126);
    // putenv keeps the pointer, so envCopy must hold the strings until execv.
    for (auto& e : envCopy) putenv(e.data());
    sigset_t none;
    sigemptyset(&none);
    // Blocked signals stay blocked across execv; without this the program could inherit a blocked
    // SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(devNull, 0);
    if (log >= 0) dup2(log, 2);
    if (ready == Ready::kLine) {
      dup2(pipeFds[1], 1);
    } else if (log >= 0) {
      dup2(log, 1);
    }
    if (ready == Ready::kFlag) dup2(pipeFds[1], kReadyFd);
    execv(argp[0], argp.data());
    _exit(127);
  }
  if (log >= 0) close(log);
  if (devNull >= 0) close(devNull);
  // With this write end still open, a child that died early would never show as end of file.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return false;
  }
  pid_ = pid;
  if (ready == Ready::kNone) {
    close(pipeFds[0]);
    return true;
  }
  out_ = pipeFds[0];
  if (ready == Ready::kLine) {
    std::string line;
    // Consumes the first line, so a caller's own readLine starts at the second.
    return readLine(&line, timeoutMs);
  }
  pollfd p{out_, POLLIN, 0};
  char byte = 0;
  // At end of file poll returns 1 but read returns 0: a program that exits unready fails at once.
  bool ok = poll(&p, 1, timeoutMs) == 1 && read(out_, &byte, 1) == 1;
  close(out_);
  out_ = -1;
  return ok;
}

bool Background::readLine(std::string* line, int timeoutMs) {
  long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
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
    // A last line without its newline stays in pending_ and is never returned.
    if (got <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

int Background::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    int wstatus = 0;
    pid_t got = waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return statusOf(wstatus);
    }
    if (got < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    // Checked after waitpid, so a timeout of 0 still looks once.
    if (monotonicMs() >= deadline) return -1;
    pauseMs(10);
  }
}

int Background::stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = wait(timeoutMs);
  // A positive pid_ tells a timeout from a failed waitpid, which also gives -1 but clears pid_.
  if (status < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(10000);
    pid_ = -1;
  }
  return status;
}

std::string client() {
  const char* path = getenv("ZYVEL_PLATFORM_CLIENT");
  if (path && *path) return path;
  const char* bin = getenv("ZYVEL_BIN_DIR");
  return std::string(bin ? bin : ".") + "/../tests/platform_client";
}

}  // namespace zyvel::test
