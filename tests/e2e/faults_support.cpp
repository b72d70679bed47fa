// SPDX-License-Identifier: MIT
#include "faults_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Subprocess.h"

// Runs server programs as child processes with their output in log files, and speaks to them over
// Unix sockets in hand-built bytes. A session starts the directory before the samples, and both
// take the session's environment entry. Daemon forks, executes and can wait on a pipe for
// readiness; it keeps the pid until the child is reaped. Frames come from the byte builders, pass
// through RawClient, and replies are taken apart there under a deadline. The /proc readers observe
// a running server from outside.
extern char** environ;

namespace zyvel::test {
namespace {

constexpr int kReadyFd = 9;

// Uses lstat so that a symbolic link is itself unlinked and its target left alone. Names are
// collected and the directory closed before recursing, so deep trees don't pile up open
// descriptors and entries aren't deleted during the scan.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
      for (const auto& n : names) removeTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, hence the writable,
// null-terminated copy. On failure path_ stays empty, which startDirectory and the destructor
// check.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zyvel-faults-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

Daemon::~Daemon() {
  if (pid_ > 0) stop(SIGKILL);
}

bool Daemon::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& logPath, bool readyFlag, int timeoutMs) {
  return launch(argv, env, logPath, readyFlag ? Ready::kFlag : Ready::kNone, timeoutMs);
}

// No option is added to argv in this mode: the child simply finds the pipe's write end at
// descriptor 9 and must write a non-empty line to it.
bool Daemon::startWithPipe(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& logPath,
                           int timeoutMs) {
  return launch(argv, env, logPath, Ready::kLine, timeoutMs);
}

bool Daemon::launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& logPath, Ready mode, int timeoutMs) {
  bool readyFlag = mode != Ready::kNone;
  int ready[2] = {-1, -1};
  // Close-on-exec covers both original ends, so after exec the child holds only the copy placed at
  // kReadyFd.
  if (readyFlag && pipe2(ready, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = argv;
  if (mode == Ready::kFlag) {
    args.push_back("--ready-fd");
    args.push_back(std::to_string(kReadyFd));
  }
  std::vector<std::string> envs;
  // An inherited entry is dropped when env has the same name before the '='. With A=1 inherited
  // and A=2 in env, the child sees A=2 alone.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& s : env)
      if (s.substr(0, s.find('=')) == entry.substr(0, entry.find('='))) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& s : env) envs.push_back(s);
  std::vector<char*> argp, envp;
  // These pointers refer into args and envs, so neither may change from here on. Building them
  // before the fork also keeps allocation out of the child, where a lock held by another thread
  // would never be released.
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (null >= 0) dup2(null, 0);
    if (readyFlag) {
      // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so in
      // that case the flag is cleared directly.
      if (ready[1] == kReadyFd)
        fcntl(kReadyFd, F_SETFD, 0);
      else
        dup2(ready[1], kReadyFd);
    }
    // Blocked and ignored signals survive exec. Without this reset, a mask or ignored SIGTERM in
    // the test process would carry over to the server and defeat stop.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Recorded before the readiness wait, so a child that never becomes ready can still be stopped,
  // at the latest by the destructor.
  pid_ = pid;
  if (!readyFlag) return true;
  // While the parent held a write end, the child's death would not end the stream. With it closed,
  // a failed exec makes read return 0 and the start fails at once, not at the timeout.
  close(ready[1]);
  bool ok = false;
  long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    long long left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd p = {ready[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char byte;
    ssize_t got = read(ready[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) break;
    if (mode == Ready::kFlag) {
      ok = true;
      break;
    }
    // In line mode bytes gather in pipeText_ without the newline: "abc\n" leaves "abc". A bare
    // newline counts as failure, as does a stream that ends early.
    if (byte == '\n') {
      ok = !pipeText_.empty();
      break;
    }
    pipeText_ += byte;
  }
  close(ready[0]);
  return ok;
}

// Gives the exit code, or 128 plus the signal number: death by SIGKILL (9) gives 137. On timeout
// it returns -1 and keeps pid_ so the caller can try again; once reaped, pid_ is cleared because
// the system may reuse the number.
int Daemon::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = -1;
  bool done = eventually(
      [&] {
        int ws = 0;
        pid_t r = waitpid(pid_, &ws, WNOHANG);
        if (r != pid_) return false;
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return true;
      },
      timeoutMs);
  if (!done) return -1;
  pid_ = -1;
  return status;
}

// If the child outlasts the timeout it is killed and reaped, yet the result stays -1, so callers
// can tell a forced end from a clean exit.
int Daemon::stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = wait(timeoutMs);
  if (status < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(60000);
    pid_ = -1;
  }
  return status;
}

bool Session::start(bool withSamples, const std::vector<std::string>& samplesArgs) {
  if (!startDirectory()) return false;
  return !withSamples || startSamples(samplesArgs);
}

bool Session::startDirectory() {
  if (dir.path().empty()) return false;
  return directory.start({bin("zyvel-directoryd"), "--socket", socket_}, {env()},
                         dir.file("directory.log"));
}

bool Session::startSamples(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin("zyvel-samples")};
  argv.insert(argv.end(), args.begin(), args.end());
  return samples.start(argv, {env()}, dir.file("samples.log"));
}

// The two logs are joined one after the other, not merged by time.
std::string Session::log() const {
  return readFile(dir.file("directory.log")) + readFile(dir.file("samples.log"));
}

RawClient::~RawClient() { close(); }

// The source must give up its descriptor, or its destructor would close the connection that was
// just moved.
RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drops any earlier connection first. The path must fit sun_path together with its terminating
// null, so a path of exactly that size is refused.
bool RawClient::connect(const std::string& path) {
  close();
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) close();
  return fd_ >= 0;
}

// Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns writing to a closed
// peer into a false result where SIGPIPE would end the test process.
bool RawClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads exactly `n` bytes before the deadline.
bool readExactly(int fd, void* out, size_t n, long long deadline) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// One deadline covers header and body. A body is the type byte 2, four status bytes and the
// parcel, so 5 is the least length and a length of 9 leaves a 4-byte parcel. The outputs are
// written only on success.
bool RawClient::readReply(int32_t* status, std::string* parcel, int timeoutMs) {
  long long deadline = monotonicMs() + timeoutMs;
  uint8_t header[4];
  if (!readExactly(fd_, header, 4, deadline)) return false;
  // The top byte is widened first because 0x80 or more shifted by 24 would not fit in an int.
  uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
  if (length < 5 || length > (16u << 20) + 17) return false;
  std::string body(length, '\0');
  if (!readExactly(fd_, body.data(), length, deadline)) return false;
  if (body[0] != 2) return false;
  uint32_t s = 0;
  for (int i = 0; i < 4; ++i) s |= uint32_t{static_cast<uint8_t>(body[1 + i])} << (8 * i);
  *status = static_cast<int32_t>(s);
  *parcel = body.substr(5);
  return true;
}

// Discards whatever the peer still sends until end of stream. A read error such as a reset also
// counts as closed; silence until the deadline does not.
bool RawClient::closedByPeer(int timeoutMs) {
  long long deadline = monotonicMs() + timeoutMs;
  char buf[65536];
  for (;;) {
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

// Shifts make the order independent of the machine: 0x01020304 becomes 04 03 02 01.
std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Type, code, flags and the object's two halves, low half first, take 1 + 4 + 4 + 8 = 17 bytes.
// The length in front does not count itself, so an empty parcel gives 17.
std::string requestFrame(uint32_t code, uint64_t object, const std::string& parcel,
                         uint32_t flags) {
  std::string body;
  body += '\x01';
  body += u32le(code);
  body += u32le(flags);
  body += u32le(static_cast<uint32_t>(object));
  body += u32le(static_cast<uint32_t>(object >> 32));
  body += parcel;
  std::string frame = u32le(static_cast<uint32_t>(body.size()));
  frame += body;
  return frame;
}

namespace {
// The count is in 16-bit units, not bytes, and no terminator follows. Kind 3 with u"ab" gives 03
// 02 00 00 00 61 00 62 00.
std::string units(uint8_t kind, const std::u16string& s) {
  std::string out(1, static_cast<char>(kind));
  out += u32le(static_cast<uint32_t>(s.size()));
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
}  // namespace

std::string pInt32(int32_t v) {
  std::string out(1, '\x02');
  out += u32le(static_cast<uint32_t>(v));
  return out;
}
std::string pString16(const std::u16string& s) { return units(3, s); }
std::string pToken(const std::u16string& s) { return units(1, s); }
std::string pNull() { return "\x04"; }
// The endpoint's length takes a single byte, so endpoints must stay within 255 bytes.
std::string pObject(const std::string& endpoint, uint64_t id) {
  std::string out = "\x05";
  out += static_cast<char>(endpoint.size());
  out += endpoint;
  out += u32le(static_cast<uint32_t>(id));
  out += u32le(static_cast<uint32_t>(id >> 32));
  return out;
}

// The interface token has to come before the arguments. Its 26 units take 1 + 4 + 52 = 57 bytes,
// so with an empty rest the frame length is 17 + 57 = 74.
std::string directoryRequest(uint32_t code, const std::string& rest) {
  std::string parcel = pToken(u"zyvel.os.IServiceDirectory");
  parcel += rest;
  return requestFrame(code, 0, parcel);
}

// The colon in the prefix stops a name from matching a longer one. atol skips the padding and
// stops before the unit; -1 means the process or the line was not found.
long statusKb(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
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
    // The thread name sits in parentheses and may itself contain spaces or ')', so the last ')' is
    // the reliable mark. The state letter is two characters on: in "12 (a) b) S" it is S.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // just ended
    ++threads;
    if (stat[close + 2] != 'S') asleep = false;
  }
  closedir(d);
  // A process with no readable threads is not reported as asleep. Threads are read one after
  // another, so a single true is not one instant's picture.
  return asleep && threads > 0;
}

// lstat makes a dangling symbolic link count as existing.
bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Closing a bound socket leaves its file behind, with nobody listening. bind fails if the path
// already exists, and the result is then false.
bool makeStaleSocket(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zyvel::test
