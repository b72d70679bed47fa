// SPDX-License-Identifier: MIT
// Helpers of the fault tests: private folders, programs kept running in the background, and raw
// clients that speak the wire format by hand (to misbehave in ways the library never would).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace zyvel::test {

// A private folder (mode 0700), removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program started in the background. Killed (SIGKILL) and reaped at the end of the scope unless
// it has already been waited for.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts argv with `env` (NAME=VALUE) added, its output appended to `logPath`. With
  // `readyFlag` set, passes it and a descriptor and waits (at most `timeoutMs`) for the byte
  // that says the program answers. False when it did not start or did not get ready.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& logPath, bool readyFlag = true, int timeoutMs = 20000);
  // Starts argv with descriptor 9 open for writing to us, and waits (at most `timeoutMs`) for a
  // line there; pipeText() gives it. False when none came.
  bool startWithPipe(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& logPath, int timeoutMs = 20000);
  const std::string& pipeText() const { return pipeText_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `sig` and waits at most `timeoutMs`: the exit status, 128 + the signal that ended it,
  // or -1 when it did not end in time (it is then killed).
  int stop(int sig, int timeoutMs = 20000);
  // Waits at most `timeoutMs` for it to end by itself; -1 when it did not.
  int wait(int timeoutMs);

 private:
  enum class Ready { kNone, kFlag, kLine };
  bool launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& logPath, Ready ready, int timeoutMs);
  pid_t pid_ = -1;
  std::string pipeText_;
};

// A folder with a directory daemon and, optionally, the sample host in it.
class Session {
 public:
  // Starts the directory (and the samples, unless `samples` is false); false on failure.
  bool start(bool samples = true, const std::vector<std::string>& samplesArgs = {});
  bool startDirectory();
  bool startSamples(const std::vector<std::string>& args = {});
  const std::string& socket() const { return socket_; }
  std::string env() const { return "ZYVEL_SERVICE_MANAGER=" + socket_; }
  std::string log() const;  // everything the programs wrote
  TempDir dir;
  Daemon directory;
  Daemon samples;

 private:
  std::string socket_ = dir.file("service-manager");
};

// A raw client connection; closed at the end of the scope.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(const std::string& path);
  int fd() const { return fd_; }
  void close();
  // Writes all of `bytes` (blocking), false on any failure.
  bool send(const std::string& bytes);
  // Reads one reply frame within `timeoutMs`: its status and parcel bytes. False on a closed
  // connection, a timeout or a malformed reply.
  bool readReply(int32_t* status, std::string* parcel, int timeoutMs = 20000);
  // True once the peer has closed the connection (end of file or reset) within `timeoutMs`;
  // anything it sends before is discarded.
  bool closedByPeer(int timeoutMs = 20000);

 private:
  int fd_ = -1;
};

// Wire encodings (little endian).
std::string u32le(uint32_t v);
std::string requestFrame(uint32_t code, uint64_t object, const std::string& parcel,
                         uint32_t flags = 0);
// Parcel values.
std::string pInt32(int32_t v);
std::string pString16(const std::u16string& s);
std::string pToken(const std::u16string& s);
std::string pNull();
std::string pObject(const std::string& endpoint, uint64_t id);
// A directory request: the directory's token followed by `rest`.
std::string directoryRequest(uint32_t code, const std::string& rest);

// The value of a "Name: value kB" line in /proc/PID/status; -1 when unknown.
long statusKb(pid_t pid, const char* name);
// True when every thread of the process is asleep (waiting in the kernel), none running: an idle
// server that spins is never all asleep.
bool allThreadsAsleep(pid_t pid);
bool pathExists(const std::string& path);
// Creates a socket file at `path` that nothing listens on.
bool makeStaleSocket(const std::string& path);

}  // namespace zyvel::test
