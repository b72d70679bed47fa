// SPDX-License-Identifier: MIT
#include "ipc/Endpoint.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ipc/ObjectTable.h"
#include "ipc/Server.h"
#include "ipc/Wire.h"
#include "ipc/UniqueFd.h"

namespace zyvel::ipc {
namespace {

struct Listener {
  UniqueFd fd;
  String8 path;
  String8 endpoint;
  sp<IVorrel> context;
  dev_t device = 0;
  ino_t inode = 0;
};

struct State {
  std::mutex mutex;
  Listener listener;
};

// Never destroyed: serving threads may still use it while the process exits.
State& state() {
  static State* const instance = new State;
  return *instance;
}

// Read by the exit handler without a lock (it may run while another thread holds one).
char exitUnlinkPath[sizeof(sockaddr_un::sun_path)];
dev_t exitUnlinkDevice;
ino_t exitUnlinkInode;

bool sameFile(const char* path, dev_t device, ino_t inode) {
  struct stat st;
  return ::lstat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// A child forked without exec shares its parent's listening socket: it must neither answer
// there nor remove the file when it exits.
std::atomic<bool> listenerInherited{false};
void forgetListenerInChild() {
  exitUnlinkPath[0] = 0;
  listenerInherited.store(true, std::memory_order_relaxed);
}

// This process's own listener; called with the state's lock held.
Listener& ownListener(State& s) {
  if (listenerInherited.load(std::memory_order_relaxed) && listenerInherited.exchange(false)) {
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

bool fillAddress(const char* path, sockaddr_un* address) {
  size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path, length);
  return true;
}

// Whether a process answers at `address`; a socket file nobody answers at is removed.
status_t clearStaleSocket(const char* path, const sockaddr_un& address) {
  struct stat st;
  // Only a socket is ever replaced; any other file there is someone's.
  if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) return NOT_A_SOCKET;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return statusFromErrno(errno);
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return NAME_TAKEN;
  if (errno == ECONNREFUSED && ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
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

const String8& directoryPath() {
  static const String8 path = [] {
    const char* value = std::getenv(kServiceManagerEnv);
    return String8(value != nullptr && value[0] != 0 ? value : kDefaultServiceManagerPath);
  }();
  return path;
}

}  // namespace zyvel::ipc

namespace zyvel {
const char* directorySocketPath() { return ipc::directoryPath().c_str(); }
}  // namespace zyvel

namespace zyvel::ipc {

String8 socketFolder() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (Listener& l = ownListener(s); l.fd) return String8(folderOf(l.path.view()));
  }
  return String8(folderOf(directoryPath().view()));
}

String8 endpointPath(std::string_view endpoint) {
  String8 path = socketFolder();
  if (path.view() != "/") path.append('/');
  path.append(endpoint);
  return path;
}

String8 ownEndpoint() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Listener& l = ownListener(s);
  return l.fd ? l.endpoint : String8();
}

sp<IVorrel> rootObject() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return ownListener(s).context;
}

namespace {

status_t createListenerLocked(State& s, const char* path, const sp<IVorrel>& context) {
  // One process answers at one place; a second listener would split its objects.
  if (ownListener(s).fd) return BAD_VALUE;
  std::string_view name = fileNameOf(path);
  sockaddr_un address;
  if (!validEndpointName(name) || !fillAddress(path, &address)) return BAD_VALUE;
  if (status_t status = clearStaleSocket(path, address); status != OK) return status;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return statusFromErrno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return statusFromErrno(errno);
  }
  struct stat st;
  if (::listen(fd.get(), SOMAXCONN) != 0 || ::lstat(path, &st) != 0) {
    status_t status = statusFromErrno(errno);
    ::unlink(path);
    return status;
  }
  s.listener.fd = std::move(fd);
  s.listener.path = String8(path);
  s.listener.endpoint = String8(name);
  s.listener.context = context;
  s.listener.device = st.st_dev;
  s.listener.inode = st.st_ino;

  static bool handlersSet = false;
  if (!handlersSet) {
    handlersSet = std::atexit(unlinkAtExit) == 0 &&
                  ::pthread_atfork(nullptr, nullptr, forgetListenerInChild) == 0;
  }
  std::memcpy(exitUnlinkPath, address.sun_path, sizeof(exitUnlinkPath));
  exitUnlinkDevice = st.st_dev;
  exitUnlinkInode = st.st_ino;
  return OK;
}

}  // namespace

status_t createListener(const char* path, const sp<IVorrel>& context) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return createListenerLocked(s, path, context);
}

status_t ensureListener() {
  String8 path(folderOf(directoryPath().view()));
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!ownListener(s).fd) {
      if (path.view() != "/") path.append('/');
      path.append("host-").append(std::to_string(::getpid()));
      if (status_t status = createListenerLocked(s, path.c_str(), nullptr); status != OK) {
        return status;
      }
    }
  }
  // Served from the moment it exists: an object passed on may be called right away.
  return startServing();
}

int listenerFd() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return ownListener(s).fd.get();
}

void closeListener() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!ownListener(s).fd) return;
  exitUnlinkPath[0] = 0;
  if (sameFile(s.listener.path.c_str(), s.listener.device, s.listener.inode)) {
    ::unlink(s.listener.path.c_str());
  }
  s.listener = Listener();
}

}  // namespace zyvel::ipc
