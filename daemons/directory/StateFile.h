// SPDX-License-Identifier: MIT
// The directory's registrations on disk, so that a restarted directory knows whose names were
// whose: one file beside its socket ("SOCKET.state"), an appended log of records compacted now
// and then. This part only reads and writes the file; what a reload means is the directory's.
//
// Format (little-endian): a header of 16 bytes, the magic "zyvel-ds", u32 version (1), u32 0;
// then records, each u32 size | u32 check (FNV-1a of the payload) | payload of `size` bytes:
//   1 added    u32 pid | u32 uid | u64 object | u8 endpoint bytes | endpoint | u16 units | name
//   2 removed  u16 units | name
// Replayed in order, the last record of a name says whether and by whom it is held.
//
// Contract: a StateLog is its owner's alone (the directory calls it under its own lock); it owns
// its descriptor. The file is trusted only when it is a regular file of the daemon's user that
// nobody else may write, reached without a symbolic link; anything else is ignored whole, a torn
// record and what follows it too, each with the reason given back for one log line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel {

struct StateRecord {
  String16 name;
  String8 endpoint;
  uint64_t object = 0;
  pid_t pid = 0;
  uid_t uid = 0;
};

// The path of the state file of a directory listening at `socketPath`.
std::string stateFilePath(std::string_view socketPath);

// Replays `bytes` (a whole file) into *records, by name. False for a file that is not a state
// file of this version (nothing taken); a torn or damaged record ends the replay there, with
// *why set and what came before it kept.
bool parseStateFile(std::string_view bytes, std::map<String16, StateRecord>* records,
                    std::string* why);

enum class StateLoad {
  kNone,     // no file
  kLoaded,   // read whole
  kPartly,   // read up to a damaged record; *why says where
  kIgnored,  // not trusted or not ours; *why says why, nothing taken
};

// Reads the state file at `path` for a daemon running as `uid`.
StateLoad loadStateFile(const std::string& path, uid_t uid,
                        std::map<String16, StateRecord>* records, std::string* why);

// A descriptor closed at the end of its scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class StateLog {
 public:
  explicit StateLog(std::string path) : path_(std::move(path)) {}
  StateLog(const StateLog&) = delete;
  StateLog& operator=(const StateLog&) = delete;

  // The largest name kept on disk, in code units; a longer one is served but not kept.
  static constexpr size_t kMaxNameUnits = 16384;

  // Replaces the file with one holding `records`: written to "PATH.new" (mode 0600), synced,
  // then renamed over the file, so that a reader finds the old file or the new, never half of
  // one. Appends go to it from then on. A status (and *why) when it cannot; the old file stays.
  // The records come from `each`, which hands them one by one to the function it is given: a
  // directory of many names is written out without a copy of them all.
  using EachRecord = std::function<void(const std::function<void(const StateRecord&)>& take)>;
  status_t rewrite(const EachRecord& each, std::string* why);
  status_t rewrite(const std::vector<StateRecord>& records, std::string* why);

  // Queue one record; flush() writes what is queued with one system call. Appends are not
  // synced: the file serves a restart of the directory, not of the machine.
  void added(const StateRecord& record);
  void removed(const String16& name);
  // False (and *why) when the write failed: the file is behind then, and wants a rewrite.
  bool flush(std::string* why);

  // Whether the file holds so many more records than `live` names that a rewrite pays, or it
  // fell behind; each append costs O(1) on average, the rewrite included.
  bool wantsRewrite(size_t live) const;
  bool open() const { return static_cast<bool>(fd_); }

 private:
  const std::string path_;
  OwnedFd fd_;
  std::string pending_;
  size_t records_ = 0;
  bool behind_ = false;
};

}  // namespace zyvel
