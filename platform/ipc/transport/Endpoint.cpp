// SPDX-License-Identifier: MIT
#include "ipc/transport/Endpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ipc/base/UniqueFd.h"
#include "ipc/base/Wire.h"

namespace zyvel::ipc {

struct EndpointState::Listener {
  UniqueFd fd;
  String8 path;      // its socket's path; for an abstract one, '\0' and its name
  String8 endpoint;  // the name others reach it by
  sp<IVorrel> context;
  dev_t device = 0;
  ino_t inode = 0;
  bool ownsFile = false;  // the socket file is this process's to remove
  UniqueFd lock;          // held while it listens, against a second taker of the same path
};

struct EndpointState::State {
  std::mutex mutex;
  Listener listener;
  // Set in a child after fork(): the listener it holds is its parent's.
  std::atomic<bool> inherited{false};
};

namespace {

// Read by the exit handler without a lock (it may run while another thread holds one).
char exitUnlinkPath[sizeof(sockaddr_un::sun_path)];
dev_t exitUnlinkDevice;
ino_t exitUnlinkInode;

bool sameFile(const char* path, dev_t device, ino_t inode) {
  struct stat st;
  return ::lstat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

using Listener = EndpointState::Listener;
using State = EndpointState::State;

// This process's own listener; called with the state's lock held. A child forked without exec
// shares its parent's listening socket: it must neither answer there nor remove the file.
Listener& ownListener(State& s) {
  if (s.inherited.load(std::memory_order_relaxed) && s.inherited.exchange(false)) {
    // Let go of, not closed by the destructor's rules: the file is the parent's.
    s.listener.ownsFile = false;
    s.listener = Listener();
  }
  return s.listener;
}

// A process that exits without leaving serveForever() takes its socket file with it.
void unlinkAtExit() {
  if (exitUnlinkPath[0] != 0 && sameFile(exitUnlinkPath, exitUnlinkDevice, exitUnlinkInode)) {
    ::unlink(exitUnlinkPath);
  }
}

std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view fileNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

static_assert(kMaxSocketPathBytes == sizeof(sockaddr_un::sun_path) - 1);

// Whether a process answers at `address`; a socket file nobody answers at is removed.
status_t clearStaleSocket(const char* path, const sockaddr_un& address, socklen_t length) {
  struct stat st;
  // Only a socket is ever replaced; any other file there is someone's.
  if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) return NOT_A_SOCKET;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return statusFromErrno(errno);
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return NAME_TAKEN;
  if (errno == ECONNREFUSED && ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
  return OK;
}

// Taken for the life of a listener at an explicit path: of two processes that find the same stale
// socket at once, only the holder removes it and binds anew, and the other hears that the place
// is taken. Best effort: where no lock file can be made, the check of a live peer stays.
status_t lockPath(const char* path, UniqueFd* lock) {
  std::string name = std::string(path) + ".lock";
  if (name.size() > PATH_MAX) return OK;
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return OK;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? NAME_TAKEN : OK;
  }
  *lock = std::move(fd);
  return OK;
}

}  // namespace

status_t statusFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return PERMISSION_DENIED;
    case EADDRINUSE:
      return NAME_TAKEN;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOSPC:
      return OUT_OF_RESOURCES;
    case ENOENT:
    case ENOTDIR:
      return NOT_FOUND;
    default:
      return BAD_VALUE;
  }
}

EndpointState::EndpointState(std::string_view directoryPath, bool removeAtExit)
    : stateOwned_(std::make_unique<State>()), state_(*stateOwned_), removeAtExit_(removeAtExit) {
  setDirectoryPath(directoryPath);
}

EndpointState::~EndpointState() { closeListener(); }

void EndpointState::setDirectoryPath(std::string_view path) {
  std::lock_guard lock(pathsMutex_);
  paths_.push_back(std::make_unique<const String8>(path));
  directoryPath_.store(paths_.back().get(), std::memory_order_release);
}

String8 EndpointState::socketFolder() {
  State& s = state_;
  {
    std::lock_guard lock(s.mutex);
    if (Listener& l = ownListener(s); l.fd && !l.path.empty() && l.path.view().front() != 0) {
      return String8(folderOf(l.path.view()));
    }
  }
  return String8(folderOf(directoryPath().view()));
}

namespace {

String8 endpointPathIn(const String8& directory, const String8& folder, std::string_view endpoint) {
  return String8(zyvel::endpointPathIn(directory.view(), folder.view(), endpoint));
}

}  // namespace

String8 EndpointState::endpointPath(std::string_view endpoint) {
  // An abstract name needs no folder: the listener's lock is not taken for it.
  if (!endpoint.empty() && endpoint.front() == '@') {
    return endpointPathIn(directoryPath(), String8(), endpoint);
  }
  return endpointPathIn(directoryPath(), socketFolder(), endpoint);
}

String8 EndpointState::ownEndpoint() {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  Listener& l = ownListener(s);
  if (!l.fd) return String8();
  return relayEndpoint_.empty() ? l.endpoint : relayEndpoint_;
}

void EndpointState::setRelay(std::string_view path, std::string_view endpoint) {
  relayPath_ = String8(path);
  relayEndpoint_ = String8(endpoint);
}

sp<IVorrel> EndpointState::rootObject() {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  return ownListener(s).context;
}

namespace {

// Records `fd`, listening at `path` (`name` to others), as this process's listener.
void adoptListenerLocked(State& s, UniqueFd fd, std::string_view path, std::string_view name,
                         const sp<IVorrel>& root, bool ownsFile, UniqueFd lock, bool removeAtExit) {
  struct stat st {};
  if (ownsFile) ::lstat(String8(path).c_str(), &st);
  s.listener.fd = std::move(fd);
  s.listener.path = String8(path);
  s.listener.endpoint = String8(name);
  s.listener.context = root;
  s.listener.device = st.st_dev;
  s.listener.inode = st.st_ino;
  s.listener.ownsFile = ownsFile;
  s.listener.lock = std::move(lock);

  if (!removeAtExit) return;
  static bool handlerSet = false;
  if (!handlerSet) handlerSet = std::atexit(unlinkAtExit) == 0;
  if (ownsFile && path.size() < sizeof(exitUnlinkPath)) {
    std::memcpy(exitUnlinkPath, path.data(), path.size());
    exitUnlinkPath[path.size()] = 0;
    exitUnlinkDevice = st.st_dev;
    exitUnlinkInode = st.st_ino;
  }
}

// A socket bound at `path` (a file, or '\0' and an abstract name) with `mode`, listening.
status_t bindListener(std::string_view path, mode_t mode, UniqueFd* out) {
  sockaddr_un address;
  socklen_t length;
  if (!socketAddress(path, &address, &length)) return BAD_VALUE;
  const bool abstract = path.front() == '\0';
  const String8 file(path);
  if (!abstract) {
    if (status_t status = clearStaleSocket(file.c_str(), address, length); status != OK) {
      return status;
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return statusFromErrno(errno);
  // The socket file takes its mode from the socket, less the umask, as it is made; set again
  // after, so that the mode is the one asked for whatever the umask, and is never wider meanwhile.
  if (!abstract && ::fchmod(fd.get(), mode) != 0) return statusFromErrno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return statusFromErrno(errno);
  }
  if ((!abstract && ::chmod(file.c_str(), mode) != 0) || ::listen(fd.get(), SOMAXCONN) != 0) {
    status_t status = statusFromErrno(errno);
    if (!abstract) ::unlink(file.c_str());
    return status;
  }
  *out = std::move(fd);
  return OK;
}

status_t createListenerLocked(State& s, const char* path, const sp<IVorrel>& root, mode_t mode,
                              bool removeAtExit) {
  // One process answers at one place; a second listener would split its objects.
  if (ownListener(s).fd) return BAD_VALUE;
  std::string_view name = fileNameOf(path);
  if (name.empty() || name.front() == '@' || !validEndpointName(name) ||
      std::strlen(path) > kMaxSocketPathBytes) {
    return BAD_VALUE;
  }
  // A place that can never be a listener's gets no lock file beside it.
  struct stat st;
  if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) return NOT_A_SOCKET;
  UniqueFd lock;
  if (status_t status = lockPath(path, &lock); status != OK) return status;
  UniqueFd fd;
  if (status_t status = bindListener(path, mode, &fd); status != OK) return status;
  adoptListenerLocked(s, std::move(fd), path, name, root, true, std::move(lock), removeAtExit);
  return OK;
}

}  // namespace

status_t EndpointState::createListener(const char* path, const sp<IVorrel>& root, mode_t mode) {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  return createListenerLocked(s, path, root, mode, removeAtExit_);
}

status_t EndpointState::adoptListener(int fd, const sp<IVorrel>& root) {
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  int listening = 0;
  socklen_t size = sizeof(listening);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
      length <= offsetof(sockaddr_un, sun_path) + 1) {
    return BAD_VALUE;
  }
  const size_t pathBytes = length - offsetof(sockaddr_un, sun_path);
  std::string_view path(address.sun_path, ::strnlen(address.sun_path, pathBytes));
  if (address.sun_path[0] == 0 || !validEndpointName(fileNameOf(path))) return BAD_VALUE;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return statusFromErrno(errno);
  }
  State& s = state_;
  std::lock_guard lock(s.mutex);
  if (ownListener(s).fd) return BAD_VALUE;
  // The socket is whoever made it's, to keep or remove: this process only answers at it.
  adoptListenerLocked(s, UniqueFd(fd), path, fileNameOf(path), root, false, UniqueFd(),
                      removeAtExit_);
  return OK;
}

namespace {

// A host's own endpoint: "host-<pid>-<random>" in the socket folder, the random part 16 hex
// digits from getrandom(), made afresh when someone else's file stands at the name; in a folder
// it may not write, an abstract socket of the directory's namespace, "@host-<pid>-<random>"
// likewise. Nobody can take a name in advance that nobody can tell in advance, and clients
// still check that the process listening is the one the name says, so a name taken by chance
// can neither stop a host nor pass for it.
constexpr int kHostNameAttempts = 10;

// "host-<pid>-" and 16 hex digits of fresh random bits; false when the kernel gives none.
bool hostEndpointName(String8* name) {
  uint64_t bits = 0;
  ssize_t got = -1;
  do {
    got = ::getrandom(&bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bits)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  name->append("host-").append(std::to_string(::getpid()).c_str()).append('-');
  for (int shift = 60; shift >= 0; shift -= 4) name->append(kHex[(bits >> shift) & 0xF]);
  return true;
}

status_t createHostListenerLocked(State& s, const String8& directoryPath, bool removeAtExit) {
  const String8 folder(folderOf(directoryPath.view()));
  // As reachable as the directory it serves under, never more than anyone's read and write;
  // private when there is no directory to go by.
  struct stat directory;
  const mode_t mode = ::stat(directoryPath.c_str(), &directory) == 0 && S_ISSOCK(directory.st_mode)
                          ? (directory.st_mode & 0666)
                          : 0600;
  bool abstract = false;
  status_t status = NAME_TAKEN;
  for (int attempt = 0; attempt < 2 * kHostNameAttempts && status != OK; ++attempt) {
    if (attempt == kHostNameAttempts) abstract = true;
    String8 name;
    if (abstract) name.append('@');
    if (!hostEndpointName(&name)) return OUT_OF_RESOURCES;
    const String8 path = endpointPathIn(directoryPath, folder, name.view());
    UniqueFd fd;
    status = bindListener(path.view(), mode, &fd);
    if (status == OK) {
      adoptListenerLocked(s, std::move(fd), path.view(), name.view(), nullptr, !abstract,
                          UniqueFd(), removeAtExit);
      return OK;
    }
    // A folder it may not write: its endpoint goes where only the namespace holds it.
    if (!abstract && status == PERMISSION_DENIED) {
      abstract = true;
      attempt = kHostNameAttempts - 1;
      continue;
    }
    if (status != NAME_TAKEN && status != NOT_A_SOCKET) return status;
  }
  return status;
}

}  // namespace

status_t EndpointState::ensureHostListener() {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  if (ownListener(s).fd) return OK;
  return createHostListenerLocked(s, directoryPath(), removeAtExit_);
}

int EndpointState::listenerFd() {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  return ownListener(s).fd.get();
}

void EndpointState::closeListener() {
  State& s = state_;
  std::lock_guard lock(s.mutex);
  if (!ownListener(s).fd) return;
  if (removeAtExit_) exitUnlinkPath[0] = 0;
  if (s.listener.ownsFile &&
      sameFile(s.listener.path.c_str(), s.listener.device, s.listener.inode)) {
    ::unlink(s.listener.path.c_str());
  }
  s.listener = Listener();
}

void EndpointState::forgetInChild() {
  if (removeAtExit_) exitUnlinkPath[0] = 0;
  state_.inherited.store(true, std::memory_order_relaxed);
}

bool socketAddress(std::string_view path, sockaddr_un* address, socklen_t* length) {
  if (path.empty() || path.size() > kMaxSocketPathBytes) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  // An abstract name is exactly its bytes: no terminating zero belongs to it.
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                   (path.front() == '\0' ? 0 : 1));
  return true;
}

}  // namespace zyvel::ipc
