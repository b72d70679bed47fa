// SPDX-License-Identifier: MIT
// zyvel-session: runs one command beside a private directory and the sample services.
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Program.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

constexpr int kOwnFailure = 125;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;
constexpr long kMaxBulk = 1000000;
constexpr int kReadyMs = 30000;
// Registering takes a round trip per name; give large bulk counts time to match.
constexpr int kReadyMsPerThousandBulk = 2000;
constexpr int kStopMs = 5000;
constexpr int kKillMs = 5000;
// How long a helper that gave up on starting gets to finish exiting.
constexpr int kEndingMs = 1000;
// Only the end of a long helper log is shown.
constexpr off_t kMaxLogShown = 16 * 1024;

constexpr char kUsage[] =
    "Usage: zyvel-session [--bare] [--bulk N] [--kinds] [--service CMD]... [--wait NAME]...\n"
    "                     [--verbose] [--] COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND inside a private session: a folder of its own (mode 0700, under $TMPDIR or\n"
    "/tmp) holding a service directory, with the sample services registered in it.\n"
    "ZYVEL_SERVICE_MANAGER names the directory's socket for COMMAND. When COMMAND ends,\n"
    "everything the session started is stopped and the folder removed.\n"
    "\n"
    "  --bare        start the directory only, no sample services\n"
    "  --bulk N      also register bulk.0 to bulk.N-1 (see zyvel-samples --help)\n"
    "  --kinds       also register sample.files and sample.kinds (see zyvel-samples --help)\n"
    "  --service CMD also start the shell command CMD after the samples, as a service of the\n"
    "                session; it is stopped with the others (may be given more than once)\n"
    "  --wait NAME   run COMMAND only once NAME is registered (may be given more than once);\n"
    "                the session fails when it is not within 30 s, or a service ends first\n"
    "  --verbose     pass the messages of the directory, the samples and the services through to\n"
    "                standard error\n"
    "                (otherwise they are shown only when one of them fails)\n"
    "  -h, --help    show this text\n"
    "  --version     show the program's name and version\n"
    "\n"
    "Exit status: COMMAND's, or 128 + the signal that ended it (or the session); 125 when the\n"
    "session itself fails, 126 when COMMAND cannot be run, 127 when it is not found.\n";

constexpr program::Program kProgram{"zyvel-session", kOwnFailure};

void fail(const std::string& what) { program::error(kProgram) << what << endl; }

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string describeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return "exited with status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    return std::string("killed by signal ") + (name ? std::string("SIG") + name : "") + " (" +
           std::to_string(WTERMSIG(wstatus)) + ")";
  }
  return "stopped";
}

// Whether `name` is a file in one of the folders of PATH that may be searched; a name with a
// slash names its file itself. What execvp searches when PATH is unset is searched then.
bool foundOnPath(const char* name) {
  if (strchr(name, '/') != nullptr) return true;
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  size_t at = 0;
  for (;;) {
    size_t end = folders.find(':', at);
    std::string folder = folders.substr(at, end == std::string::npos ? end : end - at);
    struct stat st;
    if (stat(((folder.empty() ? "." : folder) + "/" + name).c_str(), &st) == 0) return true;
    if (end == std::string::npos) return false;
    at = end + 1;
  }
}

// In a helper, before it runs: the session's own service manager, when it has one, waits for the
// session, not for the directory and the samples inside it, and the sockets it may have handed
// over are the session's.
void forgetServiceManager() {
  for (const char* name : {"NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    unsetenv(name);
  }
}

int exitStatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return kOwnFailure;
}

struct Child {
  const char* name = "";
  pid_t pid = -1;
  bool running = false;
  bool ready = false;     // it said so: it handles SIGTERM from then on
  bool reported = false;  // its log has been shown for a failure
  int wstatus = 0;
};

// A service of the session's own (--service): a shell command, in a process group of its own.
struct Service {
  explicit Service(std::string line) : command(std::move(line)) { child.name = command.c_str(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string command;
  Child child;
};

// What the options ask beyond the directory and the samples.
struct Extras {
  std::vector<std::string> services;
  std::vector<std::string> waitFor;
  bool kinds = false;  // the samples of every value kind too
};

class Session {
 public:
  ~Session();

  int run(bool bare, long bulk, bool verbose, char** command, const Extras& extras = {});

 private:
  // --service and --wait.
  bool startServices(const std::vector<std::string>& commands);
  bool startService(Service* service);
  bool waitForNames(const std::vector<std::string>& names);
  void reportEndedServices();
  void stopServices();
  bool makeFolder();
  bool findHelpers();
  // Starts a helper and waits for its readiness byte. False, with the reason told, when it
  // does not come; `signal_` is set when a stop signal came first.
  // In a child just forked (by `parent`) for a helper or a service: gone with the session even
  // when it is killed outright; in a process group of its own, so that a terminal's ^C reaches
  // only the command and what it starts is stopped with it; standard input from `devNull`, its
  // output in the log.
  void becomeChild(pid_t parent, int devNull);
  bool startHelper(Child* child, const std::string& program, std::vector<std::string> args,
                   int timeoutMs);
  void startCommand(char** command);
  void waitForCommand();
  // Reads what the signal descriptor holds: reaps children and notes stop signals.
  void drainSignals();
  void reap();
  bool waitFor(Child* child, int timeoutMs);
  // Whether the command's process group (or `group`) is empty, every member gone and reaped,
  // within the time.
  bool waitForGroup(int timeoutMs, pid_t group = 0);
  // Ends whatever is left in the command's process group, by force when it will not go.
  void endCommandGroup();
  void stop(Child* child);
  void showLog();
  void removeFolder();

  std::string folder_;
  std::string socketPath_;
  std::string logPath_;
  std::string directoryProgram_;
  std::string samplesProgram_;
  int logFd_ = -1;
  int signalFd_ = -1;
  bool verbose_ = false;
  sigset_t originalMask_;
  // The folder and what the helpers make in it are private; the command keeps the user's umask.
  mode_t originalUmask_ = 022;
  int signal_ = 0;     // the stop signal the session got, 0 while none
  int terminal_ = -1;  // standard input, when it is the terminal and the session its foreground
  Child directory_{"zyvel-directoryd"};
  Child samples_{"zyvel-samples"};
  Child command_{"COMMAND"};
  // A deque: its elements stay where they are as more come, and their names with them.
  std::deque<Service> services_;
  Child waiter_{"the wait for --wait"};
};

Session::~Session() {
  if (logFd_ >= 0) close(logFd_);
  if (signalFd_ >= 0) close(signalFd_);
}

bool Session::makeFolder() {
  const char* base = getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string pattern = std::string(base) + "/zyvel-session.XXXXXX";
  // The longest socket in the folder is a host's, named after its pid and random bits.
  constexpr size_t kLongestSocketName = sizeof "/host-4294967295-0123456789abcdef" - 1;
  if (pattern.size() + kLongestSocketName > kMaxSocketPathBytes) {
    fail("the folder " + std::string(base) +
         " gives socket paths too long for a Unix socket; set TMPDIR to a shorter one");
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    fail("cannot make a session folder in " + std::string(base) + ": " + strerror(errno));
    return false;
  }
  folder_ = name.data();
  socketPath_ = folder_ + "/service-manager";
  logPath_ = folder_ + "/helpers.log";
  if (!verbose_) {
    logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd_ < 0) {
      fail("cannot create " + logPath_ + ": " + strerror(errno));
      return false;
    }
  }
  return true;
}

bool Session::findHelpers() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    fail(std::string("cannot find its own program (/proc/self/exe): ") + strerror(errno));
    return false;
  }
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  directoryProgram_ = dir + "zyvel-directoryd";
  // Beside it in the build tree; installed, in a folder of their own that the build named.
  samplesProgram_ = dir + "zyvel-samples";
  if (access(samplesProgram_.c_str(), X_OK) != 0) {
    samplesProgram_ = dir + ZYVEL_SAMPLES_FROM_BINDIR + "/zyvel-samples";
  }
  for (const std::string* program : {&directoryProgram_, &samplesProgram_}) {
    if (access(program->c_str(), X_OK) != 0) {
      fail("cannot run " + *program + ": " + strerror(errno));
      return false;
    }
  }
  return true;
}

void Session::reap() {
  int wstatus = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &wstatus, WNOHANG)) > 0) {
    for (Child* c : {&directory_, &samples_, &command_, &waiter_}) {
      if (c->pid == pid && c->running) {
        c->running = false;
        c->wstatus = wstatus;
      }
    }
    for (Service& service : services_) {
      if (service.child.pid == pid && service.child.running) {
        service.child.running = false;
        service.child.wstatus = wstatus;
      }
    }
  }
}

void Session::drainSignals() {
  signalfd_siginfo info;
  while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) continue;
    // Passed on to the whole command, so that it can end in its own way.
    if (command_.running) kill(-command_.pid, static_cast<int>(info.ssi_signo));
    if (!signal_) signal_ = static_cast<int>(info.ssi_signo);
  }
  reap();
}

bool Session::waitFor(Child* child, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    reap();
    if (!child->running) return true;
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{signalFd_, POLLIN, 0};
    // SIGCHLD arrives through the descriptor; the cap only guards against a missed wake-up.
    poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    drainSignals();
  }
}

bool Session::waitForGroup(int timeoutMs, pid_t group) {
  if (group == 0) group = command_.pid;
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    reap();
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{signalFd_, POLLIN, 0};
    // Members that are not our children end without a SIGCHLD here: look again now and then.
    poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    drainSignals();
  }
}

void Session::endCommandGroup() {
  // A member that ignores SIGTERM (the command's own background job) would outlive the session.
  if (kill(-command_.pid, SIGTERM) == 0 && !waitForGroup(kStopMs)) {
    kill(-command_.pid, SIGKILL);
    waitForGroup(kKillMs);
  }
}

void Session::stop(Child* child) {
  if (!child->running) return;
  kill(child->pid, SIGTERM);
  if (waitFor(child, kStopMs)) return;
  kill(child->pid, SIGKILL);
  waitFor(child, kKillMs);
}

void Session::showLog() {
  if (logFd_ < 0) return;
  int fd = open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > kMaxLogShown) {
    lseek(fd, st.st_size - kMaxLogShown, SEEK_SET);
    program::error(kProgram) << "(the log's last " << static_cast<long>(kMaxLogShown) << " bytes)"
                             << endl;
  }
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) textErr.put(buf, static_cast<size_t>(got));
  close(fd);
}

void Session::becomeChild(pid_t parent, int devNull) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(kOwnFailure);
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
  if (devNull >= 0) dup2(devNull, 0);
  if (logFd_ >= 0) {
    dup2(logFd_, 1);
    dup2(logFd_, 2);
  } else {
    dup2(2, 1);
  }
}

bool Session::startHelper(Child* child, const std::string& program, std::vector<std::string> args,
                          int timeoutMs) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    fail(std::string("cannot make a pipe: ") + strerror(errno));
    return false;
  }
  constexpr int kReadyChildFd = 3;
  args.insert(args.begin(), program);
  args.push_back("--ready-fd");
  args.push_back(std::to_string(kReadyChildFd));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    becomeChild(parent, devNull);
    // The session runs no other thread: the environment is not locked by one at the fork.
    forgetServiceManager();
    if (ready[1] == kReadyChildFd) {
      fcntl(kReadyChildFd, F_SETFD, 0);
    } else {
      dup2(ready[1], kReadyChildFd);
    }
    execv(program.c_str(), argv.data());
    dprintf(2, "%s: cannot run %s: %s\n", kProgram.name, program.c_str(), strerror(errno));
    _exit(kOwnFailure);
  }
  if (devNull >= 0) close(devNull);
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    fail(std::string("cannot start ") + child->name + ": " + strerror(errno));
    return false;
  }
  child->pid = pid;
  child->running = true;

  enum { kWaiting, kReady, kEnded, kTimedOut } outcome = kWaiting;
  long long deadline = nowMs() + timeoutMs;
  while (outcome == kWaiting && !signal_) {
    long long left = deadline - nowMs();
    if (left <= 0) {
      outcome = kTimedOut;
      break;
    }
    pollfd p[2] = {{ready[0], POLLIN, 0}, {signalFd_, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) drainSignals();
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      ssize_t got = read(ready[0], &byte, 1);
      if (got == 1) outcome = kReady;
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) outcome = kEnded;
    }
  }
  close(ready[0]);
  if (outcome == kReady) {
    child->ready = true;
    return true;
  }
  if (signal_) return false;

  std::string why;
  if (outcome == kTimedOut) {
    why = "did not become ready within " + std::to_string(timeoutMs / 1000) + " s";
    stop(child);
  } else {
    // It closed the pipe without a word: it is ending, or has.
    if (waitFor(child, kEndingMs)) {
      why = describeStatus(child->wstatus);
    } else {
      why = "closed its readiness pipe without being ready";
      stop(child);
    }
  }
  showLog();
  child->reported = true;
  fail(std::string(child->name) + " did not start: " + why);
  return false;
}

void Session::startCommand(char** command) {
  // The command gets a process group of its own, and the terminal when the session has it, so
  // that everything it starts can be stopped together; the helpers are not in it.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (terminal_ >= 0) tcsetpgrp(terminal_, getpid());
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    umask(originalUmask_);
    execvp(command[0], command);
    int error = errno;
    // A folder on PATH that may not be searched makes execvp answer EACCES even when the command
    // is in none of the folders it could search: that is "not found", as a shell says.
    if (error == EACCES && !foundOnPath(command[0])) error = ENOENT;
    dprintf(2, "%s: cannot run %s: %s\n", kProgram.name, command[0], strerror(error));
    _exit(error == ENOENT || error == ENOTDIR ? kNotFound : kNotExecutable);
  }
  if (pid < 0) {
    fail(std::string("cannot start ") + command[0] + ": " + strerror(errno));
    return;
  }
  setpgid(pid, pid);
  if (terminal_ >= 0) tcsetpgrp(terminal_, pid);
  command_.name = command[0];
  command_.pid = pid;
  command_.running = true;
}

void Session::waitForCommand() {
  long long killAt = 0;
  while (command_.running) {
    int timeout = -1;
    if (signal_) {
      if (!killAt) killAt = nowMs() + kStopMs;
      long long left = killAt - nowMs();
      if (left <= 0) {
        kill(-command_.pid, SIGKILL);
        waitFor(&command_, kKillMs);
        return;
      }
      timeout = static_cast<int>(left);
    }
    pollfd p{signalFd_, POLLIN, 0};
    poll(&p, 1, timeout);
    drainSignals();
    // A helper that ends on its own is worth a word while the command goes on.
    for (Child* h : {&directory_, &samples_}) {
      if (h->pid > 0 && !h->running && !h->reported) {
        h->reported = true;
        showLog();
        fail(std::string(h->name) + " ended while the command ran: " + describeStatus(h->wstatus));
      }
    }
    reportEndedServices();
  }
}

bool Session::startServices(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    services_.emplace_back(command);
    if (!startService(&services_.back())) return false;
  }
  return true;
}

bool Session::startService(Service* service) {
  const char* argv[] = {"/bin/sh", "-c", service->command.c_str(), nullptr};
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // As a helper, but with the umask of the user, as the command has it.
    becomeChild(parent, devNull);
    umask(originalUmask_);
    execv(argv[0], const_cast<char**>(argv));
    dprintf(2, "%s: cannot run %s: %s\n", kProgram.name, argv[0], strerror(errno));
    _exit(kOwnFailure);
  }
  if (devNull >= 0) close(devNull);
  if (pid < 0) {
    fail("cannot start the service " + service->command + ": " + strerror(errno));
    return false;
  }
  setpgid(pid, pid);
  service->child.pid = pid;
  service->child.running = true;
  return true;
}

bool Session::waitForNames(const std::vector<std::string>& names) {
  // The wait is a child of its own, so that this process keeps watching its children and the
  // signals meanwhile, and stays without threads.
  textOut.flush();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kOwnFailure);
    sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    Vector<String16> wanted;
    for (const std::string& name : names) wanted.add(String16(name.c_str(), name.size()));
    sp<ServiceDirectory> directory = defaultServiceManager();
    const status_t status =
        directory ? directory->waitForServices(wanted, std::chrono::milliseconds(kReadyMs))
                  : UNREACHABLE;
    _exit(status == OK ? 0 : status == TIMED_OUT ? 1 : 2);
  }
  if (pid < 0) {
    fail(std::string("cannot start waiting for the services: ") + strerror(errno));
    return false;
  }
  waiter_.pid = pid;
  waiter_.running = true;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  for (;;) {
    reap();
    if (!waiter_.running) break;
    for (const Service& service : services_) {
      if (!service.child.running) {
        stop(&waiter_);
        showLog();
        fail("the service " + service.command + " ended before " + list +
             " was registered: " + describeStatus(service.child.wstatus));
        return false;
      }
    }
    if (signal_) {
      stop(&waiter_);
      return false;
    }
    pollfd p{signalFd_, POLLIN, 0};
    // SIGCHLD arrives through the descriptor; the cap only guards against a missed wake-up.
    poll(&p, 1, 100);
    drainSignals();
  }
  if (WIFEXITED(waiter_.wstatus) && WEXITSTATUS(waiter_.wstatus) == 0) return true;
  showLog();
  if (WIFEXITED(waiter_.wstatus) && WEXITSTATUS(waiter_.wstatus) == 1) {
    fail(list + " not registered within " + std::to_string(kReadyMs / 1000) + " s");
  } else {
    fail("cannot wait for " + list + ": the directory failed");
  }
  return false;
}

void Session::reportEndedServices() {
  for (Service& service : services_) {
    Child& c = service.child;
    if (c.pid > 0 && !c.running && !c.reported) {
      c.reported = true;
      showLog();
      fail("the service " + service.command +
           " ended while the command ran: " + describeStatus(c.wstatus));
    }
  }
}

void Session::stopServices() {
  // Each with everything it started, by its process group (the shell may have gone before the
  // service it started); SIGKILL for those that stay.
  for (Service& service : services_) {
    if (service.child.pid > 0) kill(-service.child.pid, SIGTERM);
  }
  for (Service& service : services_) {
    const pid_t group = service.child.pid;
    if (group > 0 && !waitForGroup(kStopMs, group)) {
      kill(-group, SIGKILL);
      waitForGroup(kKillMs, group);
    }
  }
}

int removeEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

void Session::removeFolder() {
  if (folder_.empty()) return;
  if (nftw(folder_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
    fail("cannot remove " + folder_ + ": " + strerror(errno));
  }
}

int Session::run(bool bare, long bulk, bool verbose, char** command, const Extras& extras) {
  verbose_ = verbose;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopSignals, s);
  signalFd_ = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  // Handing the terminal back and forth must not stop the session.
  sigset_t blocked = stopSignals;
  sigaddset(&blocked, SIGTTOU);
  sigprocmask(SIG_BLOCK, &blocked, &originalMask_);
  if (isatty(0) && tcgetpgrp(0) == getpgrp()) terminal_ = 0;
  if (signalFd_ < 0) {
    fail(std::string("cannot watch for signals: ") + strerror(errno));
    return kOwnFailure;
  }
  signal(SIGPIPE, SIG_IGN);
  originalUmask_ = umask(077);
  // Orphans of the command come to the session, which reaps them: a process group whose members
  // died is then seen to be empty, whoever else would have had to reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  if (!findHelpers() || !makeFolder()) {
    removeFolder();
    return kOwnFailure;
  }
  setenv(kServiceManagerEnv, socketPath_.c_str(), 1);

  // Only the session's user reaches its directory, whatever the folder allows.
  bool started = startHelper(&directory_, directoryProgram_,
                             {"--socket", socketPath_, "--socket-mode", "0600"}, kReadyMs);
  if (started && !bare) {
    std::vector<std::string> args;
    int timeout = kReadyMs;
    if (bulk > 0) {
      args = {"--bulk", std::to_string(bulk)};
      timeout += static_cast<int>(bulk / 1000 * kReadyMsPerThousandBulk);
    }
    if (extras.kinds) args.emplace_back("--kinds");
    started = startHelper(&samples_, samplesProgram_, args, timeout);
  }
  if (started && !signal_ && !extras.services.empty()) started = startServices(extras.services);
  if (started && !signal_ && !extras.waitFor.empty()) started = waitForNames(extras.waitFor);
  if (started && !signal_) startCommand(command);
  if (command_.running) waitForCommand();
  if (command_.pid > 0) {
    // Whatever the command left running in its group ends with the session.
    endCommandGroup();
    if (terminal_ >= 0) tcsetpgrp(terminal_, getpgrp());
  }

  stopServices();
  stop(&samples_);
  stop(&directory_);
  // A helper that fails on its way out (a sanitizer's report, a crash) should not go unseen.
  bool logShown = false;
  for (Child* h : {&samples_, &directory_}) {
    bool clean = !h->running && WIFEXITED(h->wstatus) && WEXITSTATUS(h->wstatus) == 0;
    if (!h->ready || h->reported || clean) continue;
    if (!logShown) showLog();
    logShown = true;
    fail(std::string(h->name) + " did not stop cleanly: " +
         (h->running ? std::string("it is still running") : describeStatus(h->wstatus)));
  }
  removeFolder();

  if (signal_) return 128 + signal_;
  if (!started || command_.pid < 0) return kOwnFailure;
  if (command_.running) return 128 + SIGKILL;
  return exitStatusOf(command_.wstatus);
}

// --service CMD or --wait NAME; false, with the reason told, for an empty one.
bool takeExtra(int option, const char* value, Extras* extras) {
  if (*value == '\0') {
    fail(option == 'S' ? "--service needs a command" : "--wait needs a name");
    return false;
  }
  (option == 'S' ? extras->services : extras->waitFor).push_back(value);
  return true;
}

int runMain(int argc, char** argv) {
  bool bare = false, verbose = false;
  long bulk = 0;
  Extras extras;
  static const option kOptions[] = {{"bare", no_argument, nullptr, 'B'},
                                    {"bulk", required_argument, nullptr, 'b'},
                                    {"verbose", no_argument, nullptr, 'v'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {"service", required_argument, nullptr, 'S'},
                                    {"wait", required_argument, nullptr, 'W'},
                                    {"kinds", no_argument, nullptr, 'K'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  // '+': options end at COMMAND, whose own options are its business.
  while ((c = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'B':
        bare = true;
        break;
      case 'b':
        if (!program::takeCount(kProgram, "--bulk", optarg, kMaxBulk, &bulk)) return kOwnFailure;
        break;
      case 'v':
        verbose = true;
        break;
      case 'K':
        extras.kinds = true;
        break;
      case 'S':
      case 'W':
        if (!takeExtra(c, optarg, &extras)) return kOwnFailure;
        break;
      case 'h':
        textOut << kUsage;
        return 0;
      case 'V':
        return program::printVersion(kProgram);
      default:
        return program::optionError(kProgram, c, argv);
    }
  }
  if (optind >= argc) {
    fail("no command given (see --help)");
    return kOwnFailure;
  }
  if (bare && bulk > 0) {
    fail("--bulk needs the sample services, which --bare leaves out");
    return kOwnFailure;
  }
  if (bare && extras.kinds) {
    fail("--kinds needs the sample services, which --bare leaves out");
    return kOwnFailure;
  }
  Session session;
  return session.run(bare, bulk, verbose, argv + optind, extras);
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  int status = zyvel::runMain(argc, argv);
  zyvel::textOut.flush();
  return status;
}
