// SPDX-License-Identifier: MIT
#include "StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zyvel {
namespace {

// Keeps the directory's names on disk as a log: a fixed header, then records, each led by its size
// and checksum, where a later record of a name overrides an earlier one. loadStateFile() vets the
// file and passes its bytes to parseStateFile(), which replays them into a map.
// StateLog::rewrite() writes a full set of names to a new file, renames it over the old one and
// keeps its descriptor. Without a descriptor added() and removed() do nothing; with one they
// gather records in memory until flush() appends them. wantsRewrite() tells when the log has grown
// too long or an append has failed.
constexpr char kMagic[8] = {'z', 'y', 'v', 'e', 'l', '-', 'd', 's'};
constexpr uint32_t kVersion = 1;
// Eight bytes of magic, four of version and four of zero, as header() lays them out.
constexpr size_t kHeaderBytes = 16;
constexpr size_t kRecordHeaderBytes = 8;
constexpr uint8_t kAdded = 1;
constexpr uint8_t kRemoved = 2;
// Far above the largest record written (a name of kMaxNameUnits, an endpoint of 255 bytes).
constexpr size_t kMaxRecordBytes = 64u << 10;
// What a reload reads at most: a few times what a million names take.
constexpr size_t kMaxFileBytes = 512u << 20;
// Rewritten once the file holds this many records more than twice the live names.
constexpr size_t kSlackRecords = 4096;

// FNV-1a in 32 bits. The loop takes unsigned chars, so that a byte above 127 is not sign-extended
// before the xor; the multiplication is meant to wrap.
uint32_t fnv1a(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

void putU8(std::string* out, uint8_t v) { out->push_back(static_cast<char>(v)); }
// Low byte first whatever the machine's own order, so 0x1234 is stored as 34 12. The wider writers
// build on this one, and Reader takes the halves back in the same order.
void putU16(std::string* out, uint16_t v) {
  putU8(out, static_cast<uint8_t>(v));
  putU8(out, static_cast<uint8_t>(v >> 8));
}
void putU32(std::string* out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v));
  putU16(out, static_cast<uint16_t>(v >> 16));
}
void putU64(std::string* out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v));
  putU32(out, static_cast<uint32_t>(v >> 32));
}
// The length is stored in 16 bits, so callers hold the name to kMaxNameUnits first: keepable() for
// an addition, removed() for a removal.
void putName(std::string* out, const String16& name) {
  putU16(out, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) putU16(out, static_cast<uint16_t>(name[i]));
}

// Whether the record fits what an "added" record can hold; one that does not is not kept.
bool keepable(const StateRecord& r) {
  // The endpoint's length is stored in one byte, hence 255. Empty fields are refused because
  // Reader rejects a zero length, and one such record would make a reload drop all that follow it.
  return !r.name.empty() && r.name.size() <= StateLog::kMaxNameUnits && !r.endpoint.empty() &&
         r.endpoint.size() <= 255;
}

// The payload of a keepable record's "added" record, in place of what *payload held.
void encodeAdded(std::string* payload, const StateRecord& r) {
  payload->clear();
  // For the endpoint "host-a" and the name "probe.first" this is 1 + 4 + 4 + 8 + 1 + 6 + 2 + 22 =
  // 48 bytes.
  payload->reserve(1 + 4 + 4 + 8 + 1 + r.endpoint.size() + 2 + 2 * r.name.size());
  putU8(payload, kAdded);
  putU32(payload, static_cast<uint32_t>(r.pid));
  putU32(payload, static_cast<uint32_t>(r.uid));
  putU64(payload, r.object);
  putU8(payload, static_cast<uint8_t>(r.endpoint.size()));
  payload->append(r.endpoint.view());
  putName(payload, r.name);
}

// A bounded reader of one payload: every take checks what is left first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(uint8_t* v) {
    if (bytes_.size() < 1) return false;
    *v = static_cast<uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return true;
  }
  bool u16(uint16_t* v) {
    uint8_t lo, hi;
    // The whole width is checked before the first half is taken, so a number that does not fit
    // consumes nothing.
    if (bytes_.size() < 2 || !u8(&lo) || !u8(&hi)) return false;
    *v = static_cast<uint16_t>(lo | hi << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    uint16_t lo, hi;
    if (bytes_.size() < 4 || !u16(&lo) || !u16(&hi)) return false;
    *v = lo | static_cast<uint32_t>(hi) << 16;
    return true;
  }
  bool u64(uint64_t* v) {
    uint32_t lo, hi;
    if (bytes_.size() < 8 || !u32(&lo) || !u32(&hi)) return false;
    *v = lo | static_cast<uint64_t>(hi) << 32;
    return true;
  }
  bool name(String16* out) {
    uint16_t units = 0;
    // The count comes from the file, so it is held against the bytes left before anything is
    // allocated for it.
    if (!u16(&units) || units == 0 || bytes_.size() < 2u * units) return false;
    std::u16string text(units, u'\0');
    for (uint16_t i = 0; i < units; ++i) {
      uint16_t unit = 0;
      (void)u16(&unit);
      text[i] = static_cast<char16_t>(unit);
    }
    *out = String16(text.data(), text.size());
    return true;
  }
  bool endpoint(String8* out) {
    uint8_t length = 0;
    if (!u8(&length) || length == 0 || bytes_.size() < length) return false;
    *out = String8(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return true;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// Applies one payload to the map, which changes only once the whole payload has been read and
// found valid. Bytes left over after the last field make it invalid too.
bool parseRecord(std::string_view payload, std::map<String16, StateRecord>* records) {
  Reader in(payload);
  uint8_t kind = 0;
  if (!in.u8(&kind)) return false;
  if (kind == kRemoved) {
    String16 name;
    if (!in.name(&name) || !in.done()) return false;
    records->erase(name);
    return true;
  }
  if (kind != kAdded) return false;
  StateRecord r;
  uint32_t pid = 0, uid = 0;
  if (!in.u32(&pid) || !in.u32(&uid) || !in.u64(&r.object) || !in.endpoint(&r.endpoint) ||
      !in.name(&r.name) || !in.done()) {
    return false;
  }
  // The upper limit keeps the cast to a signed pid_t from giving a negative pid.
  if (pid == 0 || pid > INT32_MAX || r.object == 0) return false;
  r.pid = static_cast<pid_t>(pid);
  r.uid = static_cast<uid_t>(uid);
  // The key needs its own copy, as the record, name included, is moved into the map. Assigning
  // replaces what an earlier record said of the name.
  String16 name = r.name;
  (*records)[std::move(name)] = std::move(r);
  return true;
}

std::string header() {
  std::string out(kMagic, sizeof(kMagic));
  putU32(&out, kVersion);
  putU32(&out, 0);
  return out;
}

void appendRecord(std::string* out, const std::string& payload) {
  putU32(out, static_cast<uint32_t>(payload.size()));
  putU32(out, fnv1a(payload));
  out->append(payload);
}

// A write may take only part of the bytes, so it goes on with the rest. On failure some of them
// may already be in the file.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string because(const char* what, int error) {
  std::string why(what);
  why += ": ";
  why += strerror(error);
  return why;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check, moving an object onto itself would close the descriptor it goes on
  // holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string stateFilePath(std::string_view socketPath) {
  std::string path(socketPath);
  path += ".state";
  return path;
}

// False means a wrong header, and nothing was read. Damage further on still gives true: the
// records before it stand, and *why, otherwise left alone, says where reading stopped.
bool parseStateFile(std::string_view bytes, std::map<String16, StateRecord>* records,
                    std::string* why) {
  if (bytes.size() < kHeaderBytes || bytes.substr(0, kHeaderBytes) != header()) {
    *why = "not a state file of this version";
    return false;
  }
  size_t at = kHeaderBytes;
  while (at < bytes.size()) {
    Reader head(bytes.substr(at, kRecordHeaderBytes));
    uint32_t size = 0, check = 0;
    // The order matters: both numbers having been read proves that eight bytes were there, so the
    // last subtraction cannot wrap. With five bytes left, the second u32() fails and the size is
    // never compared.
    const bool whole = head.u32(&size) && head.u32(&check) && size != 0 &&
                       size <= kMaxRecordBytes && size <= bytes.size() - at - kRecordHeaderBytes;
    const std::string_view payload =
        whole ? bytes.substr(at + kRecordHeaderBytes, size) : std::string_view();
    if (!whole || fnv1a(payload) != check || !parseRecord(payload, records)) {
      *why = "a torn or damaged record at byte " + std::to_string(at) + "; the rest is ignored";
      return true;
    }
    at += kRecordHeaderBytes + size;
  }
  return true;
}

StateLoad loadStateFile(const std::string& path, uid_t uid,
                        std::map<String16, StateRecord>* records, std::string* why) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the file
  // type check then turns away. O_NOFOLLOW makes a symbolic link fail with ELOOP.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return StateLoad::kNone;
    *why = errno == ELOOP ? std::string("a symbolic link") : because("cannot open it", errno);
    return StateLoad::kIgnored;
  }
  struct stat st;
  // Asked of the open descriptor and not of the path, so the checks below concern the very file
  // that is read.
  if (::fstat(fd.get(), &st) != 0) {
    *why = because("cannot look at it", errno);
    return StateLoad::kIgnored;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return StateLoad::kIgnored;
  }
  if (st.st_uid != uid) {
    *why = "owned by uid " + std::to_string(st.st_uid) + ", not by the directory's user";
    return StateLoad::kIgnored;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by others";
    return StateLoad::kIgnored;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    *why = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
    return StateLoad::kIgnored;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = because("cannot read it", errno);
      return StateLoad::kIgnored;
    }
    if (n == 0) break;  // shorter than it said: what there is, is read
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  std::map<String16, StateRecord> read;
  // Cleared because an empty *why is what tells kLoaded from kPartly at the end.
  why->clear();
  if (!parseStateFile(bytes, &read, why)) return StateLoad::kIgnored;
  *records = std::move(read);
  return why->empty() ? StateLoad::kLoaded : StateLoad::kPartly;
}

status_t StateLog::rewrite(const std::vector<StateRecord>& records, std::string* why) {
  return rewrite(
      [&](const std::function<void(const StateRecord&)>& take) {
        for (const StateRecord& r : records) take(r);
      },
      why);
}

status_t StateLog::rewrite(const EachRecord& each, std::string* why) {
  const std::string temp = path_ + ".new";
  // Whatever stands there is a rewrite that died, or someone else's: never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    *why = because(("cannot remove " + temp).c_str(), errno);
    return PERMISSION_DENIED;
  }
  // O_EXCL fails if something took the name since the unlink. The mode lets the owner alone write,
  // as loadStateFile() demands.
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR));
  if (!fd) {
    *why = because(("cannot create " + temp).c_str(), errno);
    return errno == ENOSPC || errno == EMFILE ? OUT_OF_RESOURCES : PERMISSION_DENIED;
  }
  std::string bytes = header();
  std::string payload;
  size_t kept = 0;
  bool written = true;
  each([&](const StateRecord& r) {
    // `each` cannot be told to stop, so after a failed write the remaining records are passed over
    // here.
    if (!written || !keepable(r)) return;
    encodeAdded(&payload, r);
    appendRecord(&bytes, payload);
    ++kept;
    // Written out by the mebibyte, so that memory does not grow with the number of names.
    if (bytes.size() >= (1u << 20)) {
      written = writeAll(fd.get(), bytes);
      bytes.clear();
    }
  });
  if (written) written = writeAll(fd.get(), bytes);
  // Synced before the rename: a file that replaces the old one is whole.
  if (!written || ::fsync(fd.get()) != 0) {
    *why = because(("cannot write " + temp).c_str(), errno);
    ::unlink(temp.c_str());
    return OUT_OF_RESOURCES;
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    *why = because(("cannot rename " + temp).c_str(), errno);
    ::unlink(temp.c_str());
    return PERMISSION_DENIED;
  }
  // The descriptor follows the file through the rename, so later appends continue at its end.
  // Pending records are dropped, so the set just written must already reflect them. Until this
  // point a failure leaves the old descriptor, pending records and counts as they were.
  fd_ = std::move(fd);
  pending_.clear();
  records_ = kept;
  behind_ = false;
  return OK;
}

void StateLog::added(const StateRecord& r) {
  if (!fd_) return;
  if (!keepable(r)) {
    // Not kept: an older record of the name must not outlive this registration.
    removed(r.name);
    return;
  }
  std::string payload;
  encodeAdded(&payload, r);
  appendRecord(&pending_, payload);
  ++records_;
}

// A removal is a record of its own and adds to the count, even for a name the file does not hold;
// replaying it then changes nothing.
void StateLog::removed(const String16& name) {
  if (!fd_ || name.empty() || name.size() > kMaxNameUnits) return;
  std::string payload;
  putU8(&payload, kRemoved);
  putName(&payload, name);
  appendRecord(&pending_, payload);
  ++records_;
}

bool StateLog::flush(std::string* why) {
  if (pending_.empty() || !fd_) return true;
  const bool written = writeAll(fd_.get(), pending_);
  // Dropped even after a failed write: part may have reached the file, and a reload stops at a
  // torn record, so trying again behind it would not help. behind_ asks for a whole new file
  // instead.
  pending_.clear();
  if (!written) {
    *why = because(("cannot append to " + path_).c_str(), errno);
    behind_ = true;
  }
  return written;
}

bool StateLog::wantsRewrite(size_t live) const {
  // With 1000 live names, 6096 records are still accepted and the next one calls for a rewrite.
  return behind_ || records_ > 2 * live + kSlackRecords;
}

}  // namespace zyvel
