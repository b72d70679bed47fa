// SPDX-License-Identifier: MIT
// What the transport does with parcels and objects beyond their public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ipc/base/Bytes.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

constexpr size_t kUnitsHeader = 1 + 4;         // kind, n
constexpr size_t kVorrelMinBytes = 1 + 1 + 8;  // kind, len, id: the size with an empty name
constexpr size_t kByteArrayHeader = 1 + 4;     // kind, n

// One decoded value; the views point into the parcel's bytes.
struct ParcelValue {
  Parcel::Kind kind = Parcel::Kind::kNullVorrel;
  size_t size = 0;                 // the whole value, kind byte included
  const uint8_t* units = nullptr;  // token, string16: n little-endian code units
  uint32_t unitCount = 0;
  int32_t int32 = 0;
  int64_t int64 = 0;
  bool boolean = false;
  double f64 = 0;
  const uint8_t* bytes = nullptr;  // byte array: `byteCount` bytes
  uint32_t byteCount = 0;
  uint32_t fdIndex = 0;  // file descriptor: its place among the parcel's descriptors
  std::string_view endpoint;
  uint64_t id = 0;
};

// Decodes the value at p, of which `avail` bytes may be read. False when they do not hold one.
bool decodeValue(const uint8_t* p, size_t avail, ParcelValue* v);

// Parcel storage of a call's size (a 64 KiB string, say) is kept by the thread that freed it,
// for the next call: given back to the C library, storage of that size is trimmed off the heap
// and fetched again, in fresh pages, on every call. Storage from kKeptStorageFrom bytes up to
// below kKeptStorageBelow is kept, at most kKeptStoragePerThread buffers a thread; larger
// storage is paged and kept by Bytes, with its own bound. A thread that ends frees its own. All
// threads together keep at most kKeptStorageInProcess bytes: a server of many threads would
// otherwise hold a quarter of a megabyte for each of them.
constexpr size_t kKeptStorageFrom = 64u << 10;
constexpr size_t kKeptStorageBelow = 128u << 10;
constexpr size_t kKeptStoragePerThread = 2;
constexpr size_t kKeptStorageInProcess = 512u << 10;
// What the threads of the process keep now, in bytes.
size_t keptStorageInProcess();
// In a child after fork(): only the forking thread's storage came along; the bound counts that.
void renewKeptStorageInChild();

// Storage for at least `size` bytes (size > 0): the smallest buffer this thread keeps that
// holds them, else fresh storage, sized up a little in the kept range so that calls of about one
// size find each other's. *capacity says how many it holds. Empty when there is no memory.
Bytes parcelStorage(size_t size, size_t* capacity);
// The same, only from what this thread keeps: empty when nothing kept holds `size` bytes.
Bytes keptParcelStorage(size_t size, size_t* capacity);
// Parcel storage no longer wanted: kept for this thread's next call when its size is kept and
// there is room, else freed.
void releaseParcelStorage(Bytes bytes, size_t capacity);

struct ParcelAccess {
  // Takes `bytes` (of which `size` are used, `capacity` allocated) as the parcel's content,
  // without copying, and rewinds.
  static void adopt(Parcel* parcel, Bytes bytes, size_t size, size_t capacity);
  // Keeps `object` with the parcel as the object of the reference at `offset`; offsets are
  // given in increasing order.
  static void keep(Parcel* parcel, size_t offset, sp<IVorrel> object);
  // Whether the parcel may carry references: it was given objects or bytes not scanned yet.
  static bool mayCarryReferences(const Parcel& parcel) {
    return !parcel.objects_.empty() || parcel.unscanned_;
  }
  static void markScanned(Parcel* parcel) { parcel->unscanned_ = false; }
  // Gives the parcel the descriptors that arrived with it, in order; it owns them from now on.
  static void adoptDescriptors(Parcel* parcel, std::vector<int> fds);
  // The bytes a budget counts for the parcel.
  static size_t storageBytes(const Parcel& parcel) { return parcel.capacity_; }
};

// What a parcel asks of the reference tables of the runtime its thread acts for (implemented by
// objects/): the address to write for an object, and the object for a reference read from bytes
// nobody has taken yet.
class ParcelReferences {
 public:
  virtual status_t addressOf(const sp<IVorrel>& object, String8* endpoint, uint64_t* id) = 0;
  virtual sp<IVorrel> importReference(std::string_view endpoint, uint64_t id) = 0;

 protected:
  ~ParcelReferences() = default;
};

// The tables of the runtime the calling thread acts for: the one a RuntimeScope names, else
// the process's. Defined by the runtime.
ParcelReferences& currentParcelReferences();

struct RefAccess {
  static bool incStrongIfAlive(const RefBase* object) { return object->incStrongIfAlive(); }
  static std::atomic<uint64_t>& exportId(LocalVorrel* object) { return object->exportId_; }
};

}  // namespace zyvel::ipc
