// SPDX-License-Identifier: MIT
// Parcel bytes: a sequence of values, each one kind byte and its payload, little endian, no
// padding.
//
//   kind 1 token      u32 n | n x u16 code units
//   kind 2 int32      i32
//   kind 3 string16   u32 n | n x u16 code units
//   kind 4 null ref   (no payload)
//   kind 5 object ref u8 len | len bytes endpoint name | u64 object id
//   kind 6 int64      i64
//   kind 7 bool       u8 0 or 1 (any other byte is malformed)
//   kind 8 double     u64: the IEEE 754 binary64 bits
//   kind 9 bytes      u32 n | n bytes
//   kind 10 fd        u32 i: the i-th descriptor that travels with the parcel (SCM_RIGHTS)
//
// The bytes may come from another process, so every read decodes the whole value (kind known,
// payload within the bytes that remain, n checked before anything is allocated, endpoint name
// valid) before it takes anything. A parcel never grows beyond kMaxBytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "ipc/base/UniqueFd.h"
#include "ipc/base/Wire.h"
#include "ipc/wire/ParcelAccess.h"
#include "zyvel/ipc.h"

namespace zyvel {

namespace ipc {

// Returns false before writing anything to v, so the caller's value stays as it was on malformed
// input. On success it sets kind, size and the fields of that kind only. units, bytes and endpoint
// point into p rather than at copies, so they last only as long as the buffer is neither freed nor
// overwritten. No bytes left counts as malformed, which is how a read at the end of a parcel
// fails.
bool decodeValue(const uint8_t* p, size_t avail, ParcelValue* v) {
  if (avail == 0) return false;
  switch (p[0]) {
    case static_cast<uint8_t>(Parcel::Kind::kToken):
    case static_cast<uint8_t>(Parcel::Kind::kString16): {
      if (avail < kUnitsHeader) return false;
      const uint32_t n = getU32(p + 1);
      // Divides instead of multiplying so that no length can wrap the arithmetic.
      if (n > (avail - kUnitsHeader) / 2) return false;
      v->kind = static_cast<Parcel::Kind>(p[0]);
      // Widened to size_t before doubling, as n * 2 in 32 bits could wrap. For n = 3 the value
      // takes the header and 6 bytes, and the caller steps over exactly that many.
      v->size = kUnitsHeader + size_t{n} * 2;
      v->units = p + kUnitsHeader;
      v->unitCount = n;
      return true;
    }
    case static_cast<uint8_t>(Parcel::Kind::kInt32):
      if (avail < 5) return false;
      v->kind = Parcel::Kind::kInt32;
      v->size = 5;
      v->int32 = static_cast<int32_t>(getU32(p + 1));
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kInt64):
      if (avail < 9) return false;
      v->kind = Parcel::Kind::kInt64;
      v->size = 9;
      v->int64 = static_cast<int64_t>(getU64(p + 1));
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kBool):
      if (avail < 2 || p[1] > 1) return false;
      v->kind = Parcel::Kind::kBool;
      v->size = 2;
      v->boolean = p[1] == 1;
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kDouble):
      if (avail < 9) return false;
      v->kind = Parcel::Kind::kDouble;
      v->size = 9;
      v->f64 = std::bit_cast<double>(getU64(p + 1));
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kByteArray): {
      if (avail < kByteArrayHeader) return false;
      const uint32_t n = getU32(p + 1);
      if (n > avail - kByteArrayHeader) return false;
      v->kind = Parcel::Kind::kByteArray;
      v->size = kByteArrayHeader + size_t{n};
      v->bytes = p + kByteArrayHeader;
      v->byteCount = n;
      return true;
    }
    case static_cast<uint8_t>(Parcel::Kind::kFileDescriptor):
      if (avail < 5) return false;
      v->kind = Parcel::Kind::kFileDescriptor;
      v->size = 5;
      v->fdIndex = getU32(p + 1);
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kNullVorrel):
      v->kind = Parcel::Kind::kNullVorrel;
      v->size = 1;
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kVorrel): {
      if (avail < kVorrelMinBytes) return false;
      const size_t len = p[1];
      // kVorrelMinBytes covers the kind, the length byte and the id, so only the name has to fit
      // in what is left. With len = 4 the name is at p + 2, the id at p + 6, and the value takes
      // kVorrelMinBytes + 4 bytes.
      if (len > avail - kVorrelMinBytes) return false;
      const std::string_view endpoint(reinterpret_cast<const char*>(p + 2), len);
      if (!validEndpointName(endpoint)) return false;
      v->kind = Parcel::Kind::kVorrel;
      v->size = kVorrelMinBytes + len;
      v->endpoint = endpoint;
      v->id = getU64(p + 2 + len);
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Sizes in the kept range are rounded up to this, so that a reply a few bytes longer than the
// request before it still fits its buffer.
constexpr size_t kKeptGrain = 16u << 10;

// Trivially destructible, so that a parcel freed by another thread-local's destructor, after
// KeptRelease ran, still finds them; keptClosed then says that nothing is kept any more.
struct KeptSlot {
  // Null marks a free slot. A buffer held here belongs to the slot and is counted in keptInProcess
  // with its capacity.
  uint8_t* bytes;
  size_t capacity;
};
thread_local KeptSlot keptSlots[kKeptStoragePerThread];
thread_local bool keptClosed = false;
// What all threads keep, bounded by kKeptStorageInProcess.
std::atomic<size_t> keptInProcess{0};

// Counts `more` bytes more as kept, unless that would pass the bound.
bool mayKeep(size_t more) {
  size_t now = keptInProcess.load(std::memory_order_relaxed);
  do {
    if (now + more > kKeptStorageInProcess) return false;
  } while (!keptInProcess.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  return true;
}

struct KeptRelease {
  ~KeptRelease() {
    // Set first, so that a parcel destroyed later on this thread frees its buffer instead of
    // putting it in a slot that nobody will empty again.
    keptClosed = true;
    for (KeptSlot& slot : keptSlots) {
      if (slot.bytes != nullptr) keptInProcess.fetch_sub(slot.capacity, std::memory_order_relaxed);
      FreeBytes()(slot.bytes);
      slot = {};
    }
  }
};
thread_local KeptRelease keptRelease;

// The range is half open: a capacity of kKeptStorageFrom is kept, one of kKeptStorageBelow is not.
// Both the request size on the way out and the real capacity on the way back are tested with it.
bool keptSize(size_t capacity) {
  return kKeepFreedStorage && capacity >= kKeptStorageFrom && capacity < kKeptStorageBelow;
}

}  // namespace

size_t keptStorageInProcess() { return keptInProcess.load(std::memory_order_relaxed); }

// After a fork only the calling thread goes on in the child, while the copied counter still
// includes what the parent's other threads kept. The total is therefore rebuilt from this thread's
// slots alone. It is a plain store, so it has to run before another thread in the child keeps or
// takes storage.
void renewKeptStorageInChild() {
  size_t mine = 0;
  for (const KeptSlot& slot : keptSlots) mine += slot.bytes != nullptr ? slot.capacity : 0;
  keptInProcess.store(mine, std::memory_order_relaxed);
}

// Takes the smallest kept buffer that is large enough, leaving larger ones for larger requests.
// Returns null, with capacity untouched, when the size is outside the kept range or no slot fits;
// parcelStorage then allocates.
Bytes keptParcelStorage(size_t size, size_t* capacity) {
  if (!keptSize(size)) return Bytes();
  KeptSlot* best = nullptr;
  for (KeptSlot& slot : keptSlots) {
    if (slot.bytes != nullptr && slot.capacity >= size &&
        (best == nullptr || slot.capacity < best->capacity)) {
      best = &slot;
    }
  }
  if (best == nullptr) return Bytes();
  *capacity = best->capacity;
  keptInProcess.fetch_sub(best->capacity, std::memory_order_relaxed);
  // The slot is emptied as its pointer is handed over, so the buffer has one owner at a time. Its
  // capacity has already been taken off the process total.
  return Bytes(std::exchange(*best, KeptSlot{}).bytes);
}

Bytes parcelStorage(size_t size, size_t* capacity) {
  if (Bytes kept = keptParcelStorage(size, capacity)) return kept;
  if (keptSize(size)) {
    // With the 16 KiB grain, a size of 70000 in the kept range becomes 5 * 16384 = 81920. If
    // rounding would leave the range, the exact size is allocated, so that the buffer can still be
    // kept later.
    const size_t rounded = (size + kKeptGrain - 1) / kKeptGrain * kKeptGrain;
    if (keptSize(rounded)) size = rounded;
  }
  return allocateBytes(size, capacity);
}

// Takes ownership in every case: bytes that no slot accepts are freed when the parameter goes out
// of scope. capacity must be the buffer's real size, since a later parcel will write up to it.
void releaseParcelStorage(Bytes bytes, size_t capacity) {
  if (!bytes || !keptSize(capacity) || keptClosed) return;
  (void)&keptRelease;  // frees what is kept when the thread ends
  KeptSlot* smallest = nullptr;
  for (KeptSlot& slot : keptSlots) {
    if (slot.bytes == nullptr) {
      // A free slot ends the search even when the process bound refuses the buffer; nothing is
      // evicted to make room under the bound.
      if (mayKeep(capacity)) slot = {bytes.release(), capacity};
      return;
    }
    if (smallest == nullptr || slot.capacity < smallest->capacity) smallest = &slot;
  }
  // Full: the larger buffer stays, as it holds whatever the smaller one would.
  if (smallest->capacity < capacity && mayKeep(capacity - smallest->capacity)) {
    // old frees the smaller buffer at the end of this block.
    Bytes old(std::exchange(*smallest, KeptSlot{bytes.release(), capacity}).bytes);
  }
}

// Replaces the content with a received buffer, reading from its start. clear() also closes
// descriptors and drops objects, so adoptDescriptors and keep have to come after this call. The
// writers compute kMaxBytes - size_, so size must not exceed kMaxBytes.
void ParcelAccess::adopt(Parcel* parcel, Bytes bytes, size_t size, size_t capacity) {
  parcel->clear();
  releaseParcelStorage(std::move(parcel->data_), parcel->capacity_);
  parcel->data_ = std::move(bytes);
  parcel->size_ = size;
  parcel->capacity_ = capacity;
  parcel->unscanned_ = size != 0;
}

// The parcel becomes the owner of these descriptors and closes them. Their order matters, as a
// descriptor value in the bytes refers to them by index.
void ParcelAccess::adoptDescriptors(Parcel* parcel, std::vector<int> fds) {
  parcel->closeDescriptors();
  parcel->fds_ = std::move(fds);
}

// offset is where the reference's kind byte stands. Calls have to come in ascending offset order,
// because objectAt searches the list by bisection.
void ParcelAccess::keep(Parcel* parcel, size_t offset, sp<IVorrel> object) {
  parcel->objects_.push_back({offset, std::move(object)});
}

}  // namespace ipc

namespace {

using ipc::decodeValue;
using ipc::kByteArrayHeader;
using ipc::kUnitsHeader;
using ipc::kVorrelMinBytes;
using ipc::ParcelValue;
using Value = ipc::ParcelValue;

// Most requests and replies fit in the first allocation.
constexpr size_t kFirstCapacity = 128;

bool decode(const uint8_t* p, size_t avail, Value* v) { return decodeValue(p, avail, v); }

String16 unitsToString16(const uint8_t* bytes, uint32_t n) {
  if (n == 0) return String16();
  if constexpr (std::endian::native == std::endian::little) {
    // Units in place are the string's already: copied once, straight into it.
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(char16_t) == 0) {
      return String16(reinterpret_cast<const char16_t*>(bytes), n);
    }
  }
  // Reached when the bytes are not aligned for char16_t or the machine is big endian; reading them
  // through a char16_t pointer would then be wrong. Up to 256 units go through the stack, longer
  // texts through a heap buffer that is not zeroed first, as each unit is overwritten.
  constexpr uint32_t kStackUnits = 256;
  char16_t stack[kStackUnits];
  std::unique_ptr<char16_t[]> heap;
  char16_t* units = stack;
  if (n > kStackUnits) {
    heap = std::make_unique_for_overwrite<char16_t[]>(n);
    units = heap.get();
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(units, bytes, size_t{n} * 2);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
  }
  return String16(units, n);
}

// Collects the rendering in a small buffer and hands it to the stream in large pieces.
class Renderer {
 public:
  explicit Renderer(TextOutput& out) : out_(out) {}

  // Has to be the last call, since the destructor does not send what is still in the buffer.
  void finish() { flush(); }

  // A text longer than the free space is split: the buffer is filled, flushed and filled again, so
  // any length works.
  void text(std::string_view s) {
    while (!s.empty()) {
      if (used_ == sizeof(buf_)) flush();
      const size_t n = std::min(s.size(), sizeof(buf_) - used_);
      std::memcpy(buf_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }

  template <typename Int>
  void number(Int value) {
    // The longest 64-bit decimal, such as -9223372036854775808, has 20 characters, so to_chars
    // cannot run out of room and its error code needs no check.
    room(24);
    used_ = static_cast<size_t>(std::to_chars(buf_ + used_, buf_ + sizeof(buf_), value).ptr - buf_);
  }

  void real(double value) {
    // to_chars without a precision gives the shortest text that reads back as the same double, at
    // most 24 characters, as in -2.2250738585072014e-308.
    room(32);
    used_ = static_cast<size_t>(std::to_chars(buf_ + used_, buf_ + sizeof(buf_), value).ptr - buf_);
  }

  // A quoted text; printable ASCII stands as itself, everything else as \uXXXX.
  void quoted(const uint8_t* units, uint32_t n) {
    room(1);
    buf_[used_++] = '"';
    uint32_t i = 0;
    while (i < n) {
      // As many units as surely fit, each at most six characters, without checking each one.
      room(6);
      // With 100 bytes free, 16 units are taken in this round. The room(6) above leaves space for
      // at least one, so the outer loop always advances.
      const uint32_t end =
          static_cast<uint32_t>(std::min<size_t>(n, i + (sizeof(buf_) - used_) / 6));
      char* o = buf_ + used_;
      for (; i < end; ++i) {
        const unsigned u = units[2 * i] | unsigned{units[2 * i + 1]} << 8;
        if (u >= 0x20 && u <= 0x7E) {
          if (u == '"' || u == '\\') *o++ = '\\';
          *o++ = static_cast<char>(u);
        } else {
          o[0] = '\\';
          o[1] = 'u';
          o[2] = kHex[(u >> 12) & 0xF];
          o[3] = kHex[(u >> 8) & 0xF];
          o[4] = kHex[(u >> 4) & 0xF];
          o[5] = kHex[u & 0xF];
          o += 6;
        }
      }
      used_ = static_cast<size_t>(o - buf_);
    }
    room(1);
    buf_[used_++] = '"';
  }

  void hex(const uint8_t* bytes, size_t n) {
    size_t i = 0;
    while (i < n) {
      room(2);
      // Two characters per byte: an empty buffer takes 4096 bytes in one round.
      const size_t end = std::min(n, i + (sizeof(buf_) - used_) / 2);
      char* o = buf_ + used_;
      for (; i < end; ++i) {
        *o++ = kHex[bytes[i] >> 4];
        *o++ = kHex[bytes[i] & 0xF];
      }
      used_ = static_cast<size_t>(o - buf_);
    }
  }

 private:
  static constexpr char kHex[] = "0123456789abcdef";

  void room(size_t n) {
    if (sizeof(buf_) - used_ < n) flush();
  }
  void flush() {
    if (used_ != 0) out_.put(buf_, used_);
    used_ = 0;
  }

  TextOutput& out_;
  size_t used_ = 0;
  char buf_[8192];
};

}  // namespace

// Deep for bytes and descriptors, shared for objects. The read position is copied too, so the copy
// goes on reading where the other parcel stands. Its capacity is whatever parcelStorage gives and
// may differ from the other's.
Parcel::Parcel(const Parcel& other)
    : size_(other.size_), pos_(other.pos_), objects_(other.objects_), unscanned_(other.unscanned_) {
  bool failed = false;
  if (size_ != 0) {
    data_ = ipc::parcelStorage(size_, &capacity_);
    if (data_) {
      std::memcpy(data_.get(), other.data_.get(), size_);
    } else {
      failed = true;
    }
  }
  fds_.reserve(other.fds_.size());
  for (int fd : other.fds_) {
    if (failed) break;
    // Each parcel closes its own descriptors, so the copy needs duplicates. They are pushed in the
    // same order, which keeps the indexes in the bytes valid.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      failed = true;
    } else {
      fds_.push_back(copy);
    }
  }
  // Out of memory or descriptors, the copy is empty: a parcel that fails to decode, not a crash.
  if (failed) {
    size_ = pos_ = 0;
    // When only a descriptor failed, the buffer is there and stays with its capacity for later
    // writes. Without a buffer the capacity has to be 0, or reserve would take the missing storage
    // for usable.
    if (!data_) capacity_ = 0;
    objects_.clear();
    closeDescriptors();
    unscanned_ = false;
  }
}

// Leaves the other parcel empty but usable. Its capacity goes to 0 together with its buffer, so
// its next write allocates instead of writing through null.
Parcel::Parcel(Parcel&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pos_(std::exchange(other.pos_, 0)),
      objects_(std::move(other.objects_)),
      fds_(std::move(other.fds_)),
      unscanned_(std::exchange(other.unscanned_, false)) {
  other.objects_.clear();
  other.fds_.clear();
}

Parcel& Parcel::operator=(const Parcel& other) {
  if (this != &other) {
    // The copy is made in full before this parcel is touched. If it fails, copy is empty and so is
    // this parcel afterwards; the old content is not kept.
    Parcel copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    // The old buffer is released with the old capacity_, so this has to come before capacity_ is
    // overwritten.
    ipc::releaseParcelStorage(std::exchange(data_, std::move(other.data_)), capacity_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pos_ = std::exchange(other.pos_, 0);
    objects_ = std::move(other.objects_);
    other.objects_.clear();
    // Closed before the list is replaced; otherwise the old descriptor numbers would be lost and
    // stay open.
    closeDescriptors();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
    unscanned_ = std::exchange(other.unscanned_, false);
  }
  return *this;
}

Parcel::~Parcel() {
  closeDescriptors();
  ipc::releaseParcelStorage(std::move(data_), capacity_);
}

void Parcel::closeDescriptors() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

// Keeps the buffer and its capacity, so that a parcel used again need not allocate.
void Parcel::clear() {
  size_ = 0;
  pos_ = 0;
  objects_.clear();
  closeDescriptors();
  unscanned_ = false;
}

// Grows geometrically, and starts big enough for a typical call.
status_t Parcel::reserve(size_t total) {
  if (total > kMaxBytes) return TOO_LARGE;
  if (total <= capacity_) return OK;
  // For a capacity of 128 and a total of 133 this asks for 256. Capping at kMaxBytes still covers
  // total, which was checked above. The parcel records the capacity parcelStorage reports, which
  // can be larger than what was asked for.
  size_t grown = std::max({total, capacity_ * 2, kFirstCapacity});
  if (grown > kMaxBytes) grown = kMaxBytes;
  size_t capacity = 0;
  ipc::Bytes bigger = ipc::parcelStorage(grown, &capacity);
  if (!bigger) return OUT_OF_RESOURCES;
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  ipc::releaseParcelStorage(std::exchange(data_, std::move(bigger)), capacity_);
  capacity_ = capacity;
  return OK;
}

// Relies on objects_ being sorted by offset. Writes keep it so, as each reference is appended at
// the current end. Only an exact match counts. The pointer holds until objects_ changes.
const Parcel::Object* Parcel::objectAt(size_t offset) const {
  auto it = std::lower_bound(objects_.begin(), objects_.end(), offset,
                             [](const Object& o, size_t at) { return o.offset < at; });
  return it != objects_.end() && it->offset == offset ? &*it : nullptr;
}

// All or nothing: size_ moves only after the copy, so a refused write leaves the content as it
// was. Comparing against kMaxBytes - size_ avoids a sum that could wrap.
status_t Parcel::append(const void* bytes, size_t size) {
  if (size > kMaxBytes - size_) return TOO_LARGE;
  if (status_t status = reserve(size_ + size); status != OK) return status;
  std::memcpy(data_.get() + size_, bytes, size);
  size_ += size;
  return OK;
}

status_t Parcel::writeUnits(Kind kind, const String16& text) {
  const size_t n = text.size();
  // Checked on n first: kUnitsHeader + 2 * n could wrap for an absurd n.
  if (n > (kMaxBytes - kUnitsHeader) / 2) return TOO_LARGE;
  const size_t total = kUnitsHeader + n * 2;
  if (total > kMaxBytes - size_) return TOO_LARGE;
  // Space for header and units is reserved at once and the value is written in place; size_ is
  // advanced last, so a failure leaves no half value.
  if (status_t status = reserve(size_ + total); status != OK) return status;

  uint8_t* out = data_.get() + size_;
  out[0] = static_cast<uint8_t>(kind);
  ipc::putU32(out + 1, static_cast<uint32_t>(n));
  out += kUnitsHeader;
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out, text.data(), n * 2);
  } else {
    for (char16_t u : text) {
      *out++ = static_cast<uint8_t>(u);
      *out++ = static_cast<uint8_t>(u >> 8);
    }
  }
  size_ += total;
  return OK;
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeUnits(Kind::kToken, descriptor);
}

status_t Parcel::writeInt32(int32_t value) {
  uint8_t bytes[5];
  bytes[0] = static_cast<uint8_t>(Kind::kInt32);
  ipc::putU32(bytes + 1, static_cast<uint32_t>(value));
  return append(bytes, sizeof(bytes));
}

status_t Parcel::writeInt64(int64_t value) {
  uint8_t bytes[9];
  bytes[0] = static_cast<uint8_t>(Kind::kInt64);
  ipc::putU64(bytes + 1, static_cast<uint64_t>(value));
  return append(bytes, sizeof(bytes));
}

status_t Parcel::writeString16(const String16& text) { return writeUnits(Kind::kString16, text); }

status_t Parcel::writeBool(bool value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(Kind::kBool), value ? uint8_t{1} : uint8_t{0}};
  return append(bytes, sizeof(bytes));
}

status_t Parcel::writeDouble(double value) {
  uint8_t bytes[9];
  bytes[0] = static_cast<uint8_t>(Kind::kDouble);
  ipc::putU64(bytes + 1, std::bit_cast<uint64_t>(value));
  return append(bytes, sizeof(bytes));
}

status_t Parcel::writeByteArray(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // The first test bounds n, so that the sum in the second one cannot wrap.
  if (n > kMaxBytes - kByteArrayHeader || kByteArrayHeader + n > kMaxBytes - size_) {
    return TOO_LARGE;
  }
  if (status_t status = reserve(size_ + kByteArrayHeader + n); status != OK) return status;
  uint8_t* out = data_.get() + size_;
  out[0] = static_cast<uint8_t>(Kind::kByteArray);
  ipc::putU32(out + 1, static_cast<uint32_t>(n));
  if (n != 0) std::memcpy(out + kByteArrayHeader, bytes.data(), n);
  size_ += kByteArrayHeader + n;
  return OK;
}

status_t Parcel::writeFileDescriptor(int fd) {
  // The cheap refusals come before the duplication. The caller keeps its own fd, and the parcel
  // holds a duplicate that UniqueFd closes if a later step fails.
  if (fds_.size() >= kMaxDescriptors) return TOO_LARGE;
  if (5 > kMaxBytes - size_) return TOO_LARGE;
  if (fd < 0) return BAD_VALUE;
  ipc::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // EBADF means the caller passed a descriptor that is not open; other failures, such as reaching
  // the descriptor limit, are reported as lack of resources.
  if (!copy) return errno == EBADF ? BAD_VALUE : OUT_OF_RESOURCES;
  uint8_t bytes[5];
  bytes[0] = static_cast<uint8_t>(Kind::kFileDescriptor);
  ipc::putU32(bytes + 1, static_cast<uint32_t>(fds_.size()));
  // Grown before the bytes are appended, so that the push_back below cannot fail for memory and
  // leave a value whose index has no descriptor.
  fds_.reserve(fds_.size() + 1);
  if (status_t status = append(bytes, sizeof(bytes)); status != OK) return status;
  fds_.push_back(copy.release());
  return OK;
}

status_t Parcel::writeStrongVorrel(const sp<IVorrel>& object) {
  // A null object is a value of its own, one byte long, and reads back as null with OK.
  if (!object) {
    const uint8_t kind = static_cast<uint8_t>(Kind::kNullVorrel);
    return append(&kind, 1);
  }
  // Refused before exporting when even the shortest reference cannot fit.
  if (kVorrelMinBytes > kMaxBytes - size_) return TOO_LARGE;
  String8 address;
  uint64_t id = 0;
  if (status_t status = ipc::currentParcelReferences().addressOf(object, &address, &id);
      status != OK) {
    return status;
  }
  // A view into address, which therefore has to live until the name is copied below.
  const std::string_view endpoint = address.view();
  if (!ipc::validEndpointName(endpoint)) return BAD_VALUE;

  // The copy relies on the check above holding the name to kMaxEndpointBytes, and the length has
  // to fit the single byte at bytes[1].
  uint8_t bytes[kVorrelMinBytes + ipc::kMaxEndpointBytes];
  bytes[0] = static_cast<uint8_t>(Kind::kVorrel);
  bytes[1] = static_cast<uint8_t>(endpoint.size());
  std::memcpy(bytes + 2, endpoint.data(), endpoint.size());
  ipc::putU64(bytes + 2 + endpoint.size(), id);
  // Taken before append moves size_, as it has to name the kind byte for objectAt to find the
  // object when this parcel is read.
  const size_t offset = size_;
  if (status_t status = append(bytes, kVorrelMinBytes + endpoint.size()); status != OK) {
    return status;
  }
  // Kept with the parcel, so that the object outlives its way to the other process.
  objects_.push_back({offset, object});
  return OK;
}

// A failed read, including one of another kind, leaves both text and pos_ alone, so the caller can
// try a different type. Reading moves pos_ although the method is const, so two threads must not
// read one parcel at the same time.
status_t Parcel::readUnits(Kind kind, String16* text) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != kind) return BAD_PARCEL;
  *text = unitsToString16(v.units, v.unitCount);
  pos_ += v.size;
  return OK;
}

status_t Parcel::readInterfaceToken(String16* descriptor) const {
  return readUnits(Kind::kToken, descriptor);
}

// Compares in place and moves past the token only when it matches, like any other read that
// does not succeed.
bool Parcel::acceptInterfaceToken(const String16& descriptor) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kToken) {
    return false;
  }
  // The lengths have to match first; the loop then indexes descriptor by the token's count.
  if (v.unitCount != descriptor.size()) return false;
  for (uint32_t i = 0; i < v.unitCount; ++i) {
    const char16_t u = static_cast<char16_t>(v.units[2 * i] | v.units[2 * i + 1] << 8);
    if (u != descriptor[i]) return false;
  }
  pos_ += v.size;
  return true;
}

status_t Parcel::readInt32(int32_t* value) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kInt32) {
    return BAD_PARCEL;
  }
  *value = v.int32;
  pos_ += v.size;
  return OK;
}

// A failed read gives 0 and does not move, which looks the same as a written 0. Callers that must
// tell them apart use the form with a status.
int32_t Parcel::readInt32() const {
  int32_t value = 0;
  (void)readInt32(&value);
  return value;
}

status_t Parcel::readInt64(int64_t* value) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kInt64) {
    return BAD_PARCEL;
  }
  *value = v.int64;
  pos_ += v.size;
  return OK;
}

int64_t Parcel::readInt64() const {
  int64_t value = 0;
  (void)readInt64(&value);
  return value;
}

status_t Parcel::readString16(String16* text) const { return readUnits(Kind::kString16, text); }

// Gives an empty text on failure, just as for an empty text that was written.
String16 Parcel::readString16() const {
  String16 text;
  (void)readString16(&text);
  return text;
}

status_t Parcel::readBool(bool* value) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kBool) return BAD_PARCEL;
  *value = v.boolean;
  pos_ += v.size;
  return OK;
}

status_t Parcel::readDouble(double* value) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kDouble) return BAD_PARCEL;
  *value = v.f64;
  pos_ += v.size;
  return OK;
}

status_t Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kByteArray) {
    return BAD_PARCEL;
  }
  // Replaces what the vector held. The bytes are copied, so the result does not depend on the
  // parcel's buffer.
  bytes->assign(v.bytes, v.bytes + v.byteCount);
  pos_ += v.size;
  return OK;
}

status_t Parcel::readFileDescriptor(int* fd) const {
  Value v;
  // decode cannot know how many descriptors came along, so the index is checked here. With two
  // descriptors, only 0 and 1 are accepted.
  if (!decode(data_.get() + pos_, size_ - pos_, &v) || v.kind != Kind::kFileDescriptor ||
      v.fdIndex >= fds_.size()) {
    return BAD_PARCEL;
  }
  // The caller gets a duplicate that it must close, while the parcel keeps its own. A failed
  // duplication does not move pos_, so the read can be repeated.
  const int copy = ::fcntl(fds_[v.fdIndex], F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return OUT_OF_RESOURCES;
  *fd = copy;
  pos_ += v.size;
  return OK;
}

status_t Parcel::readStrongVorrel(sp<IVorrel>* object) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v)) return BAD_PARCEL;
  if (v.kind == Kind::kNullVorrel) {
    *object = nullptr;
  } else if (v.kind == Kind::kVorrel) {
    // A reference that arrived from another process was taken when it arrived.
    sp<IVorrel> taken;
    // The lookup uses the offset of the value about to be read, so pos_ must not move before it.
    // References written into this parcel are found here too and need no import.
    if (const Object* kept = objectAt(pos_)) {
      taken = kept->object;
    } else {
      taken = ipc::currentParcelReferences().importReference(v.endpoint, v.id);
    }
    // A well-formed reference to an object that is not there.
    if (!taken) return NOT_FOUND;
    *object = std::move(taken);
  } else {
    return BAD_PARCEL;
  }
  pos_ += v.size;
  return OK;
}

// Null stands for a written null, a missing object and a malformed value alike.
sp<IVorrel> Parcel::readStrongVorrel() const {
  sp<IVorrel> object;
  (void)readStrongVorrel(&object);
  return object;
}

// Gives the address without looking up or importing the object. For a null reference decodeValue
// sets neither field, so the initial values of ParcelValue come through.
status_t Parcel::readVorrelAddress(String8* endpoint, uint64_t* id) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v) ||
      (v.kind != Kind::kVorrel && v.kind != Kind::kNullVorrel)) {
    return BAD_PARCEL;
  }
  *endpoint = String8(v.endpoint);
  *id = v.id;
  pos_ += v.size;
  return OK;
}

// Looks ahead without moving pos_. The whole value has to decode, so a known kind byte with a
// truncated payload is still BAD_PARCEL.
status_t Parcel::nextKind(Kind* kind) const {
  Value v;
  if (!decode(data_.get() + pos_, size_ - pos_, &v)) return BAD_PARCEL;
  *kind = v.kind;
  return OK;
}

status_t Parcel::setBytes(const uint8_t* bytes, size_t size) {
  if (size > kMaxBytes) return TOO_LARGE;
  // Tested before the pointer, so a null pointer with size 0 is accepted and empties the parcel.
  if (size == 0) {
    clear();
    return OK;
  }
  if (bytes == nullptr) return BAD_VALUE;
  // Compared as integers, since ordering pointers into unrelated buffers is not defined by the
  // language. Own bytes must be recognized, because releasing the old buffer would free the source
  // before it is copied.
  const auto b = reinterpret_cast<uintptr_t>(bytes);
  const auto own = reinterpret_cast<uintptr_t>(data_.get());
  if (b >= own && b < own + size_) {
    // Our own bytes: moved to the front, where memmove may read while it writes.
    std::memmove(data_.get(), bytes, size);
  } else {
    if (size > capacity_) {
      size_t capacity = 0;
      ipc::Bytes fresh = ipc::parcelStorage(size, &capacity);
      // The old content is still whole here, as nothing has been changed yet.
      if (!fresh) return OUT_OF_RESOURCES;
      ipc::releaseParcelStorage(std::exchange(data_, std::move(fresh)), capacity_);
      capacity_ = capacity;
    }
    std::memcpy(data_.get(), bytes, size);
  }
  size_ = size;
  pos_ = 0;
  // Objects and descriptors belonged to the old bytes; keeping them would tie old objects to new
  // offsets and old descriptors to new indexes.
  objects_.clear();
  closeDescriptors();
  unscanned_ = true;
  return OK;
}

// Walks from the start whatever pos_ is and does not move it, so printing does not disturb a
// reader. An int32 7 followed by a null reference gives Parcel(i32 7, null).
void Parcel::print(TextOutput& out, uint32_t flags) const {
  (void)flags;
  Renderer r(out);
  r.text("Parcel(");
  const uint8_t* p = data_.get();
  size_t at = 0;
  while (at < size_) {
    if (at != 0) r.text(", ");
    Value v;
    // Without a decoded size there is no way to find the next value, so the rest is shown as hex
    // and the walk ends.
    if (!decode(p + at, size_ - at, &v)) {
      r.text("bytes ");
      r.hex(p + at, size_ - at);
      break;
    }
    switch (v.kind) {
      case Kind::kToken:
        r.text("token ");
        r.quoted(v.units, v.unitCount);
        break;
      case Kind::kInt32:
        r.text("i32 ");
        r.number(v.int32);
        break;
      case Kind::kInt64:
        r.text("i64 ");
        r.number(v.int64);
        break;
      case Kind::kString16:
        r.text("s16 ");
        r.quoted(v.units, v.unitCount);
        break;
      case Kind::kNullVorrel:
        r.text("null");
        break;
      case Kind::kBool:
        r.text(v.boolean ? "bool true" : "bool false");
        break;
      case Kind::kDouble:
        r.text("f64 ");
        r.real(v.f64);
        break;
      case Kind::kByteArray:
        r.text("bytes(");
        r.number(v.byteCount);
        r.text(")");
        if (v.byteCount != 0) {
          r.text(" ");
          r.hex(v.bytes, v.byteCount);
        }
        break;
      case Kind::kFileDescriptor:
        r.text("fd");
        break;
      case Kind::kVorrel:
        // Decoded here, never imported: rendering must not reach out to any process.
        r.text("vorrel ");
        r.text(v.endpoint);
        r.text("/");
        r.number(v.id);
        break;
    }
    // Each decoded value is at least one byte long and lies within the remaining bytes, so the
    // loop ends exactly at size_.
    at += v.size;
  }
  r.text(")");
  r.finish();
}

}  // namespace zyvel
