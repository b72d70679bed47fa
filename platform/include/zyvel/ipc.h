// SPDX-License-Identifier: MIT
// Vorrel IPC of the zyvel platform: strong pointers, parcels, objects and the service directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zyvel/export.h"
#include "zyvel/text.h"

namespace zyvel {

// ---------------------------------------------------------------------------------------------
// Status codes. OK, or a named negative code; a service may also answer with any other value.
using status_t = int32_t;

enum : status_t {
  OK = 0,
  UNKNOWN_CODE = -1,         // the object has no call with that code
  BAD_INTERFACE_TOKEN = -2,  // the request is addressed to another interface
  BAD_PARCEL = -3,           // a value is missing, of the wrong kind, or malformed
  UNREACHABLE = -4,          // the process holding the object is gone or unreachable
  NAME_TAKEN = -5,           // another live host holds that name
  NOT_FOUND = -6,            // no such name or object
  PERMISSION_DENIED = -7,    // the caller may not do this
  BAD_VALUE = -8,            // an argument is out of range
  TOO_LARGE = -9,            // a frame or parcel would exceed its maximum size
  CALL_FAILED = -10,         // the service carried out the call and it failed
  OUT_OF_RESOURCES = -11,    // a resource (memory, descriptors, connections) ran out
  TIMED_OUT = -12,           // the call's deadline passed before its reply came
  NOT_A_SOCKET = -13,        // a file that is not a socket stands where one is to be
  BAD_PROTOCOL = -14,        // the peer speaks another version of the protocol, or none
  PEER_MISMATCH = -15,       // the process at an endpoint is not the one its name says
};

// A short lower-case text for a status ("unreachable"); "unknown status" for values without one.
ZYVEL_EXPORT const char* statusText(status_t status);
// The status's name ("UNREACHABLE"); "UNKNOWN" for values without one.
ZYVEL_EXPORT const char* statusName(status_t status);

// ---------------------------------------------------------------------------------------------
// Reference counting.

namespace ipc {
struct RefAccess;
struct ParcelAccess;
// Gives back a parcel's storage, small or large (the library keeps a few large ones for reuse).
struct FreeBytes {
  void operator()(uint8_t* bytes) const noexcept;
};
}  // namespace ipc

// An object shared through sp<T>. It is destroyed when its last strong reference goes.
class ZYVEL_EXPORT RefBase {
 public:
  // `id` names the holder of the reference (its address); it is for debugging only.
  void incStrong(const void* id) const {
    (void)id;
    strong_.fetch_add(1, std::memory_order_relaxed);
  }
  void decStrong(const void* id) const {
    (void)id;
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

 private:
  friend struct ipc::RefAccess;
  // A new reference, unless the last one has already gone (the object is being destroyed).
  bool incStrongIfAlive() const {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  mutable std::atomic<int32_t> strong_{0};
};

// A strong reference. Copying a non-null sp increments the count, releasing decrements it, each
// with the holder's address as id; a null sp does neither.
template <typename T>
class sp {
 public:
  constexpr sp() = default;
  constexpr sp(std::nullptr_t) {}  // NOLINT: implicit, like a pointer
  sp(T* object) : ptr_(object) {   // NOLINT
    if (ptr_) ptr_->incStrong(this);
  }
  sp(const sp& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->incStrong(this);
  }
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(const sp<U>& other) : ptr_(other.ptr_) {  // NOLINT
    if (ptr_) ptr_->incStrong(this);
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(sp<U>&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}  // NOLINT
  ~sp() {
    if (ptr_) ptr_->decStrong(this);
  }

  // The new reference is taken before the old one is dropped, so self-assignment is safe.
  sp& operator=(const sp& other) {
    T* object = other.ptr_;
    if (object) object->incStrong(this);
    if (ptr_) ptr_->decStrong(this);
    ptr_ = object;
    return *this;
  }
  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
      if (old) old->decStrong(this);
    }
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }
  void clear() {
    if (T* old = std::exchange(ptr_, nullptr)) old->decStrong(this);
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  template <typename U>
  bool operator==(const sp<U>& other) const {
    return ptr_ == other.get();
  }
  bool operator==(std::nullptr_t) const { return ptr_ == nullptr; }

 private:
  template <typename U>
  friend class sp;
  T* ptr_ = nullptr;
};

// Creates a shared object and adopts its first reference.
template <typename T, typename... Args>
sp<T> make(Args&&... args) {
  return sp<T>(new T(std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------------
// Parcels.

class IVorrel;

// A typed, self-describing sequence of values. Every value carries its kind, so a reader checks
// kind and bounds before it reads; a failed read leaves the read position and its out-value
// untouched. The bytes can be taken out (bytes(), byteCount()) and set again (setBytes()) in
// another process; a parcel holds any bytes, and reads refuse what does not decode.
//
// A parcel keeps every object written into it alive for as long as it lives, and a parcel that
// arrived from another process holds every reference it carries from the moment it arrived,
// whether or not it is ever read.
//
// File descriptors: a parcel owns the descriptors it carries, each its own close-on-exec copy,
// and closes them when it is cleared or destroyed, read or not. writeFileDescriptor copies the
// caller's descriptor (the caller keeps its own); readFileDescriptor gives the reader another
// copy of its own to close. They travel with the frame that carries the parcel; bytes set with
// setBytes() carry none, so a descriptor value in them reads as BAD_PARCEL. A copy of a parcel
// copies its descriptors too.
class ZYVEL_EXPORT Parcel {
 public:
  // The largest parcel, in bytes. Frames on the wire add their own small header.
  static constexpr size_t kMaxBytes = 16u << 20;
  // The most descriptors one parcel carries.
  static constexpr size_t kMaxDescriptors = 64;

  enum class Kind : uint8_t {
    kToken = 1,
    kInt32 = 2,
    kString16 = 3,
    kNullVorrel = 4,
    kVorrel = 5,
    kInt64 = 6,
    kBool = 7,
    kDouble = 8,
    kByteArray = 9,
    kFileDescriptor = 10,
  };

  Parcel() = default;
  Parcel(const Parcel& other);
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(const Parcel& other);
  Parcel& operator=(Parcel&& other) noexcept;
  ~Parcel();

  // Opens a request addressed to the named interface.
  [[nodiscard]] status_t writeInterfaceToken(const String16& descriptor);
  [[nodiscard]] status_t writeInt32(int32_t value);
  [[nodiscard]] status_t writeInt64(int64_t value);
  [[nodiscard]] status_t writeString16(const String16& text);
  // The same from UTF-8 text (std::string converts to it), converted once; a literal takes the
  // const char* form.
  [[nodiscard]] status_t writeInterfaceToken(std::string_view descriptor) {
    return writeInterfaceToken(String16(descriptor.data(), descriptor.size()));
  }
  [[nodiscard]] status_t writeInterfaceToken(const char* descriptor) {
    return writeInterfaceToken(String16(descriptor));
  }
  [[nodiscard]] status_t writeString16(std::string_view text) {
    return writeString16(String16(text.data(), text.size()));
  }
  [[nodiscard]] status_t writeString16(const char* text) { return writeString16(String16(text)); }
  [[nodiscard]] status_t writeBool(bool value);
  // Any double, NaN and -0.0 included, bit for bit.
  [[nodiscard]] status_t writeDouble(double value);
  // Any number of bytes, empty included, as far as the parcel's limit allows.
  [[nodiscard]] status_t writeByteArray(std::span<const uint8_t> bytes);
  // Carries a close-on-exec copy of `fd`; the caller keeps `fd`. BAD_VALUE for a descriptor that
  // is not open, TOO_LARGE beyond kMaxDescriptors, OUT_OF_RESOURCES when no copy can be made.
  [[nodiscard]] status_t writeFileDescriptor(int fd);
  // A null handle writes a null reference. A local object becomes reachable by whoever receives
  // the reference; a remote one is passed on as it is.
  [[nodiscard]] status_t writeStrongVorrel(const sp<IVorrel>& object);

  [[nodiscard]] status_t readInterfaceToken(String16* descriptor) const;
  // Reads the interface token when it names `descriptor`, and tells whether it did.
  bool acceptInterfaceToken(const String16& descriptor) const;
  bool acceptInterfaceToken(std::string_view descriptor) const {
    return acceptInterfaceToken(String16(descriptor.data(), descriptor.size()));
  }
  bool acceptInterfaceToken(const char* descriptor) const {
    return acceptInterfaceToken(String16(descriptor));
  }
  [[nodiscard]] status_t readInt32(int32_t* value) const;
  int32_t readInt32() const;  // 0 when the next value is not an int32
  [[nodiscard]] status_t readInt64(int64_t* value) const;
  int64_t readInt64() const;  // 0 when the next value is not an int64
  [[nodiscard]] status_t readString16(String16* text) const;
  String16 readString16() const;  // empty when the next value is not a string16
  [[nodiscard]] status_t readBool(bool* value) const;
  [[nodiscard]] status_t readDouble(double* value) const;
  // Replaces *bytes with the array's bytes.
  [[nodiscard]] status_t readByteArray(std::vector<uint8_t>* bytes) const;
  // *fd is a new close-on-exec descriptor of the one carried, owned by the caller, who closes
  // it; the parcel keeps its own until it goes. OUT_OF_RESOURCES when no copy can be made.
  [[nodiscard]] status_t readFileDescriptor(int* fd) const;
  [[nodiscard]] status_t readStrongVorrel(sp<IVorrel>* object) const;
  sp<IVorrel> readStrongVorrel() const;  // null when the next value is not a reference
  // Reads a reference as the address it names (endpoint and object id; empty and 0 for a null
  // one) without taking it: no hold is sent and no process is reached, as a tool that only shows
  // a parcel's values needs. BAD_PARCEL when the next value is no reference.
  [[nodiscard]] status_t readVorrelAddress(String8* endpoint, uint64_t* id) const;
  // The kind of the next value, without reading it; BAD_PARCEL at the end or on bad bytes.
  [[nodiscard]] status_t nextKind(Kind* kind) const;

  const uint8_t* bytes() const { return data_.get(); }
  size_t byteCount() const { return size_; }
  // The descriptors carried, in the order written; still owned by the parcel.
  std::span<const int> descriptors() const { return fds_; }
  size_t readPosition() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  // Moves the read position; positions beyond the end are clamped to it.
  void setReadPosition(size_t position) const { pos_ = position < size_ ? position : size_; }
  // Replaces the content with a copy of `bytes` and rewinds. TOO_LARGE (and nothing changed)
  // beyond kMaxBytes.
  [[nodiscard]] status_t setBytes(const uint8_t* bytes, size_t size);
  void clear();

  // One line: Parcel(i32 7, i64 -5, s16 "hi", null, bool true, f64 0.5, bytes 00ff, fd). A
  // descriptor shows as its kind only: its number means nothing beyond this process. Renders from
  // the start, whatever the read position.
  void print(TextOutput& out, uint32_t flags = 0) const;

 private:
  friend struct ipc::ParcelAccess;
  // An object the parcel keeps, with the offset of its reference in the bytes.
  struct Object {
    size_t offset;
    sp<IVorrel> object;
  };

  [[nodiscard]] status_t reserve(size_t total);
  [[nodiscard]] status_t append(const void* bytes, size_t size);
  [[nodiscard]] status_t writeUnits(Kind kind, const String16& text);
  [[nodiscard]] status_t readUnits(Kind kind, String16* text) const;
  void closeDescriptors();
  const Object* objectAt(size_t offset) const;

  std::unique_ptr<uint8_t[], ipc::FreeBytes> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  mutable size_t pos_ = 0;
  std::vector<Object> objects_;
  std::vector<int> fds_;  // owned, closed with the parcel
  // Set bytes may hold references nobody has looked at yet.
  bool unscanned_ = false;
};

// ---------------------------------------------------------------------------------------------
// Objects.

// Every object answers this code with a reply whose first value is its interface descriptor.
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;  // '_', 'N', 'T', 'F'

// An object may answer this code with the calls it offers: i32 count, then for each call i32 code,
// s16 name, s16 arguments, s16 reply, s16 help (see CallDescription); then, for a reader that
// knows them, the kinds as data: i32 count again, and for each call bool given, bytes arguments,
// bytes reply, one byte a value (see kOptionalKind). A reader of the first part alone stops before
// the kinds, and a table without them ends after the first part. One that keeps no table answers
// UNKNOWN_CODE. LocalVorrel answers it from the table it was made with, whatever the request holds.
constexpr uint32_t CALL_TABLE_QUERY_CODE = 0x5F434C53;  // '_', 'C', 'L', 'S'

// The library answers this code in every serving process, on any of its objects, where a call from
// another process is served (LocalVorrel::invoke does not), and only to its directory: the
// caller's pid and uid must be those of the process listening at the directory's socket, as this
// process knows it (PERMISSION_DENIED for anyone else). With it the directory tells a host to
// report the calls it serves to a monitor, or to stop; the requests are zyvel/protocol/monitor.h's.
// While no monitor is attached, serving a call costs one atomic load more than without this.
constexpr uint32_t MONITOR_CONTROL_CODE = 0x5F4D4F4E;  // '_', 'M', 'O', 'N'

// A call's values as the call table gives them as data: one byte a value, its Parcel::Kind (a
// reference, kVorrel, stands for a null one too); with kOptionalKind added for values that may be
// left out (only after the others); kAnyValues for any values of any kind from there on.
constexpr uint8_t kOptionalKind = 0x80;
constexpr uint8_t kAnyValues = 0;

// One call an object offers, as CALL_TABLE_QUERY_CODE tells it. The texts are UTF-8.
struct CallDescription {
  uint32_t code;
  const char* name;       // one word: "add"
  const char* arguments;  // the values after the interface token, as argument words: "[i32]"
  const char* reply;      // the reply's values: "i32"
  const char* help;       // one line of what it does
  // The kinds of the arguments and of the reply, as kind words (token, i32, i64, s16, bool, f64,
  // bytes, fd, vorrel), a '?' after those that may be left out, "any..." for any values: "i32?".
  // Null: not told. A word of no kind leaves the call's kinds untold.
  const char* argumentKinds = nullptr;
  const char* replyKinds = nullptr;
};

class LocalVorrel;

// Flags of a call (invoke's `flags`; a request's flags on the wire). A host refuses a request
// with any other bit set with BAD_VALUE.
//
// FLAG_ONEWAY: the call is sent and invoke returns OK once it is, with `reply` untouched; no
// reply is made or awaited, so the caller never learns how it went. The calls one process makes
// to one endpoint go out on one connection while it makes them one after another (from one
// thread, or with no other thread calling there between them), and a host serves the requests
// of one connection one after another in the order sent, one-way or not: a one-way call and
// then a normal one from the same thread are served in that order.
constexpr uint32_t FLAG_ONEWAY = 0x1;
constexpr uint32_t kKnownCallFlags = FLAG_ONEWAY;

// A handle on an object, in this process or another.
class ZYVEL_EXPORT IVorrel : public RefBase {
 public:
  // One synchronous call: returns once `reply` has been filled, or with a status when the call
  // could not be made (UNREACHABLE when the object's process is gone). With FLAG_ONEWAY, once
  // the request is sent.
  virtual status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) = 0;
  // The object itself when it lives in this process.
  virtual LocalVorrel* asLocal() { return nullptr; }
};

// The base of an object living in this process. It answers DESCRIPTOR_QUERY_CODE and
// CALL_TABLE_QUERY_CODE itself and hands every other call to onInvoke.
class ZYVEL_EXPORT LocalVorrel : public IVorrel {
 public:
  explicit LocalVorrel(const String16& descriptor) : descriptor_(descriptor) {}
  // With the table of the calls it offers, for CALL_TABLE_QUERY_CODE. The table is borrowed: it
  // must outlive the object (a constant array, as a rule).
  LocalVorrel(const String16& descriptor, std::span<const CallDescription> calls)
      : descriptor_(descriptor), calls_(calls) {}
  // The same from UTF-8 text, converted once.
  explicit LocalVorrel(std::string_view descriptor)
      : descriptor_(descriptor.data(), descriptor.size()) {}
  explicit LocalVorrel(const char* descriptor) : descriptor_(descriptor) {}
  LocalVorrel(std::string_view descriptor, std::span<const CallDescription> calls)
      : descriptor_(descriptor.data(), descriptor.size()), calls_(calls) {}
  LocalVorrel(const char* descriptor, std::span<const CallDescription> calls)
      : descriptor_(descriptor), calls_(calls) {}
  ~LocalVorrel() override;
  const String16& descriptor() const { return descriptor_; }
  std::span<const CallDescription> calls() const { return calls_; }

  status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
  LocalVorrel* asLocal() override { return this; }

 protected:
  // May be called from several threads at once when the object is served to other processes.
  virtual status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;

 private:
  friend struct ipc::RefAccess;
  const String16 descriptor_;
  const std::span<const CallDescription> calls_;
  // The id under which the object is exported to other processes; 0 while it is not.
  std::atomic<uint64_t> exportId_{0};
};

// ---------------------------------------------------------------------------------------------
// References across processes.
//
// A reference names an object by its endpoint (the host's socket) and an id the host chose with
// at least 64 random bits, so a reference cannot be guessed: a host answers NOT_FOUND for an id it
// does not hold for export, and calls only reach an object through a reference to it. The
// directory's object, object 0 at the directory's socket, is public.
//
// A host keeps an exported object while another process may still use a reference to it, and no
// longer:
// - A process that receives a reference holds it with the host from the moment the parcel
//   carrying it arrives (before its code sees the parcel) until its last sp to the reference
//   goes, or until it dies. A reference that comes from its host directly costs nothing more;
//   one passed on by a third process costs one message to the host the first time. Dropping the
//   last sp sends one message and waits for nothing.
// - The directory's registration of a name is such a hold.
// - In flight: a process that passes on a reference it holds (A sends B a reference to an object
//   of host H) keeps its own hold for at least kPassedReferenceGrace after the passing, even if
//   it drops the reference sooner. B's hold is on its way to H before B's code sees the
//   reference, so B can use it for as long as B holds it, provided H gets B's hold within that
//   grace (it does unless B or H is stopped or overloaded for longer).
// - A process's own sp to one of its objects keeps the object alive whatever other processes do.
// - B's hold never keeps B waiting: its code sees the reference at once. A host that takes no
//   connection at once (its queue is full) is tried again for at most kHoldTimeout; a reference
//   whose host cannot be reached by then fails for good: every call on it returns UNREACHABLE at
//   once, and the object's next reference to arrive tries afresh. (A host that answers but no
//   longer holds the object answers NOT_FOUND, as for any unknown id.)
constexpr std::chrono::milliseconds kPassedReferenceGrace{2000};
constexpr std::chrono::milliseconds kHoldTimeout{1000};
static_assert(kHoldTimeout < kPassedReferenceGrace, "a hold that goes out, goes out in time");

// ---------------------------------------------------------------------------------------------
// Deadlines.

// Every call to another process waits at most its timeout, counted from when it starts, in every
// step (connecting, sending, waiting for the reply); then it gives up with TIMED_OUT, and a reply
// that comes later is dropped, never taken for another call's.
//
// The time a call has left travels with it: the process serving it sees it (callTimeLeftMs()),
// cancels the call when it passes, and every call its handler makes meanwhile gives up no later
// than the first call's deadline, or sooner when its own timeout is shorter.
//
// The default is read once from ZYVEL_CALL_TIMEOUT: seconds, a decimal number with an optional
// fraction ("0.5"); "0" means no deadline. Unset or unreadable, it is kDefaultCallTimeout.
constexpr const char* kCallTimeoutEnv = "ZYVEL_CALL_TIMEOUT";
constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};
// The process's default timeout; zero for none.
ZYVEL_EXPORT std::chrono::milliseconds defaultCallTimeout();
// Reads `text` as ZYVEL_CALL_TIMEOUT is read, into *timeout; false (and *timeout as it was) for
// text that is no such number.
ZYVEL_EXPORT bool parseCallTimeout(std::string_view text, std::chrono::milliseconds* timeout);

// Sets the timeout of every call this thread makes while it lives (zero for none), in place of
// the default or of an enclosing CallTimeout.
class ZYVEL_EXPORT CallTimeout {
 public:
  explicit CallTimeout(std::chrono::milliseconds timeout);
  ~CallTimeout();
  CallTimeout(const CallTimeout&) = delete;
  CallTimeout& operator=(const CallTimeout&) = delete;

 private:
  int64_t saved_;
};

// The endpoint `object` lives at: the host's for a handle on another process's object, this
// process's own for a local one (empty while it has none); empty for anything else.
ZYVEL_EXPORT String8 endpointOf(const sp<IVorrel>& object);
// The id `object` is called by at its endpoint: a handle's id at its host; for a local object its
// export id, which it is given here when it has none (as passing it on would give it). 0 for a
// null handle, and for a local object when the process cannot serve.
ZYVEL_EXPORT uint64_t objectIdOf(const sp<IVorrel>& object);

// ---------------------------------------------------------------------------------------------
// Asynchronous calls.
//
// startCall() sends a call and returns at once with its PendingCall; the reply is taken later, in
// any order with the other calls in flight. The calls a process starts to one endpoint share one
// connection (apart from the synchronous ones), however many are in flight: each costs one write
// and no thread; replies are matched to their calls by the call id they carry. Each call keeps
// the deadline it had when it started (the thread's CallTimeout, else the default): once it
// passes, the call is done with TIMED_OUT and a reply that comes later is dropped. A connection
// that breaks finishes every call in flight on it with UNREACHABLE, once.
//
// Replies are read, calls finished (also when their deadline passes) and death notices told by
// whichever thread drives the connection; none is started for it:
// - A process that serves with threads (from listenAt(), or the first object it passes on):
//   its serving threads, for the connections it made before they started as well as after.
// - A process with an event loop: the thread in dispatchReady(), which the descriptor of
//   eventLoopFd() calls for as a reply comes, a peer goes or a deadline passes; from the first
//   eventLoopFd() on, for the connections made before it as well.
// - Besides (and in a process with neither, only): a thread in PendingCall::wait() or
//   DeathNotice::wait(), which finishes the other calls and notices it comes upon on the way.
// A process with neither threads nor a loop must wait for what it started: until one of its
// threads is in a wait(), a call whose deadline passed stays unfinished (its completion unrun)
// and a notice untold. For them to come on their own it asks for eventLoopFd() and calls
// dispatchReady() whenever that descriptor is readable. A wait with a timeout returns by then
// (beyond it only by the time the completions it runs on the way take), even while another
// thread is reading the same connection.

class PendingCall;
// Run once when a call is done, on the thread that finishes it, with no lock of the library
// held: it may start or wait for other calls. It must not wait for `call` itself.
using CallCompletion = std::function<void(PendingCall& call)>;

class ZYVEL_EXPORT PendingCall : public RefBase {
 public:
  // Whether the reply came, or the call failed or gave up.
  virtual bool done() const = 0;
  // Returns once done, with status(): the call's own deadline bounds the wait.
  virtual status_t wait() = 0;
  // The same, or TIMED_OUT once `timeout` passes first (zero: at once), the call still in flight.
  virtual status_t wait(std::chrono::milliseconds timeout) = 0;
  // Once done: the service's status (as invoke returns it), or why the call failed (UNREACHABLE,
  // TIMED_OUT, BAD_PROTOCOL...). OK while not done.
  virtual status_t status() const = 0;
  // Once done, the reply (empty after a failure); the call keeps it while it lives.
  virtual const Parcel& reply() const = 0;
  // Gives the call up: it is done with TIMED_OUT unless it was done already, its completion is
  // not run, and its reply is dropped when it comes. A completion already running on another
  // thread is waited for, so that once cancel returns nothing of the call runs any more: do not
  // cancel while holding what that completion waits for. From its own completion it returns at
  // once.
  virtual void cancel() = 0;

 protected:
  PendingCall() = default;
};

// Starts call `code` on `object` with `data` (flags as invoke takes them). Never null: a call
// that cannot be sent is done at once with its status, and so is a call to an object of this
// process (served on this thread before startCall returns) and a one-way call once sent; their
// completion runs before startCall returns. A null `object` gives BAD_VALUE.
ZYVEL_EXPORT sp<PendingCall> startCall(const sp<IVorrel>& object, uint32_t code, const Parcel& data,
                                       CallCompletion done = {}, uint32_t flags = 0);

// ---------------------------------------------------------------------------------------------
// Death notices.
//
// A process holding a handle on another process's object may be told, once, when that process
// is gone: its connection to the object's endpoint ended (the process died, exited, or stopped
// serving). The notice is the end of that connection itself, noticed by whoever drives it (as
// for asynchronous calls): a serving thread, the event loop, or a thread in a wait(); nothing is
// sent or asked again and again. Serving threads and the loop tell it as soon as the kernel says
// the connection ended; a process with neither hears of it only in a wait().

class ZYVEL_EXPORT DeathNotice : public RefBase {
 public:
  // Whether the process was seen gone.
  virtual bool gone() const = 0;
  // OK once the process is gone (at once when it was); TIMED_OUT once `timeout` passes first
  // (zero: no limit).
  virtual status_t wait(std::chrono::milliseconds timeout) = 0;
  // No notice after this returns (a callback running on another thread may still finish).
  virtual void cancel() = 0;

 protected:
  DeathNotice() = default;
};

// Asks to be told when the process serving `object` is gone: `onGone` (when given) runs once, on
// the thread that noticed, with no lock of the library held. In *notice the watch; UNREACHABLE
// (and none) when the process is gone already or cannot be reached, BAD_VALUE for a null handle
// or an object of this process (which lives as long as this process does).
[[nodiscard]] ZYVEL_EXPORT status_t watchGone(const sp<IVorrel>& object,
                                              std::function<void()> onGone,
                                              sp<DeathNotice>* notice);

// ---------------------------------------------------------------------------------------------
// The service directory.

// What the directory keeps of a registration.
struct ServiceRecord {
  String16 name;
  pid_t pid = 0;  // the registering process, as its connection to the directory showed it
  uid_t uid = 0;
  String16 command;          // its command name (/proc/PID/comm) then; empty when unknown
  String16 endpoint;         // where the service's object lives
  int64_t registeredMs = 0;  // when it registered, in milliseconds since the epoch
};

// How long a registration waits for a directory that went away to come back.
constexpr std::chrono::milliseconds kDirectoryReturnWait{30000};

class ZYVEL_EXPORT ServiceDirectory : public RefBase {
 public:
  // The handle of the service registered under `name` in *service. NOT_FOUND (and a null
  // handle) when no service has that name; any other status means the directory failed.
  [[nodiscard]] virtual status_t findService(const String16& name, sp<IVorrel>* service) = 0;
  // Every registered name, in order of their code units, in *names; a status when the directory
  // failed (*names is then left as it was).
  [[nodiscard]] virtual status_t serviceNames(Vector<String16>* names) = 0;
  // Registers `service` under `name` for as long as this process lives (or until unregistered).
  // A directory that goes away meanwhile, or before (UNREACHABLE), is waited for: the call is
  // made again every 100 ms at the directory's socket for up to kDirectoryReturnWait, or until
  // the call's deadline (its CallTimeout, or that of the call the thread serves), and the
  // names registered before go to the next directory in the background, as after any loss.
  [[nodiscard]] virtual status_t registerService(const String16& name,
                                                 const sp<IVorrel>& service) = 0;
  [[nodiscard]] virtual status_t unregisterService(const String16& name) = 0;

  // Every registration, in the order of the names, in *records; a status when the directory
  // failed (*records is then left as it was). A directory that keeps no records answers
  // UNKNOWN_CODE.
  [[nodiscard]] virtual status_t serviceRecords(Vector<ServiceRecord>* records);
  // The registration of `name` in *record; NOT_FOUND when there is none.
  [[nodiscard]] virtual status_t serviceRecord(const String16& name, ServiceRecord* record);
  // Returns OK as soon as every one of `names` is registered, as the directory tells this process
  // (it is told, it does not ask again and again); TIMED_OUT when `timeout` passes first (zero:
  // no limit); any other status when the directory failed. The calls it makes keep to the
  // thread's call timeout.
  [[nodiscard]] virtual status_t waitForServices(const Vector<String16>& names,
                                                 std::chrono::milliseconds timeout);

  // The same, where a failure may look like an empty answer: null when the name is not found or
  // the directory failed, and no names when the directory failed.
  sp<IVorrel> findService(const String16& name);
  Vector<String16> serviceNames();

  // The same from UTF-8 names (std::string converts to them), converted once; a literal takes
  // the const char* form.
  [[nodiscard]] status_t findService(std::string_view name, sp<IVorrel>* service) {
    return findService(String16(name.data(), name.size()), service);
  }
  [[nodiscard]] status_t findService(const char* name, sp<IVorrel>* service) {
    return findService(String16(name), service);
  }
  sp<IVorrel> findService(std::string_view name) {
    return findService(String16(name.data(), name.size()));
  }
  sp<IVorrel> findService(const char* name) { return findService(String16(name)); }
  [[nodiscard]] status_t registerService(std::string_view name, const sp<IVorrel>& service) {
    return registerService(String16(name.data(), name.size()), service);
  }
  [[nodiscard]] status_t registerService(const char* name, const sp<IVorrel>& service) {
    return registerService(String16(name), service);
  }
  [[nodiscard]] status_t unregisterService(std::string_view name) {
    return unregisterService(String16(name.data(), name.size()));
  }
  [[nodiscard]] status_t unregisterService(const char* name) {
    return unregisterService(String16(name));
  }
  [[nodiscard]] status_t serviceRecord(std::string_view name, ServiceRecord* record) {
    return serviceRecord(String16(name.data(), name.size()), record);
  }
  [[nodiscard]] status_t serviceRecord(const char* name, ServiceRecord* record) {
    return serviceRecord(String16(name), record);
  }
  // A std::vector<std::string_view> converts to `names`.
  [[nodiscard]] status_t waitForServices(std::span<const std::string_view> names,
                                         std::chrono::milliseconds timeout);
  // A class that overrides one of these calls hides its other forms unless it says
  // `using ServiceDirectory::NAME;`.
};

// The environment variable naming the directory's socket, and the path used when it is unset.
constexpr const char* kServiceManagerEnv = "ZYVEL_SERVICE_MANAGER";
// With both set, every connection goes through the relay whose socket ZYVEL_RELAY names, to
// another machine's directory and hosts; the relay answers there for this process as the
// endpoint ZYVEL_RELAY_ENDPOINT names. zyvelctl -H sets them for itself; they are read once.
constexpr const char* kRelayEnv = "ZYVEL_RELAY";
constexpr const char* kRelayEndpointEnv = "ZYVEL_RELAY_ENDPOINT";
constexpr const char* kDefaultServiceManagerPath = "/run/zyvel/service-manager";

// The longest path a Unix socket can be bound or reached at, in bytes.
constexpr size_t kMaxSocketPathBytes = 107;

// The directory's socket path: $ZYVEL_SERVICE_MANAGER when set and not empty, else
// kDefaultServiceManagerPath. Read once per process.
ZYVEL_EXPORT const char* directorySocketPath();
// Makes `path` the directory's socket path for the rest of the process, whatever the
// environment says: for the directory itself, told its socket on its command line. Called before
// anything reaches the directory or makes an endpoint.
ZYVEL_EXPORT void setDirectorySocketPath(const char* path);

// The process's handle on the directory; null when nothing answers at its socket within the
// call timeout. A handle, once had, reconnects by itself when the directory comes back.
ZYVEL_EXPORT sp<ServiceDirectory> defaultServiceManager();

// The directory's protocol (its token, codes and records) is zyvel/protocol/directory.h, included
// at the end of this header for the code that speaks it.

// ---------------------------------------------------------------------------------------------
// Serving objects to other processes.
//
// A process serves its objects from the moment it has a listening socket: listenAt(), or the
// first time it passes one of its objects to another process (which makes its endpoint,
// "host-<pid>-<random>" in the directory socket's folder). Serving threads are started then, as
// many as calls need up to ServeOptions::maxThreads; a process that never passes an object starts
// none.

// Who made the call being served on this thread.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t connection = 0;  // unique for the life of this process; 0 outside a served call
};
ZYVEL_EXPORT Caller currentCaller();

// Cancellation. A call served to another process is cancelled when its caller's connection closes
// (the caller died, or gave up) or when the caller's deadline passes: nobody waits for its reply
// any more, and the reply, if the handler still gives one, is dropped. A handler that can stop
// early asks; one that never asks runs to its end, as any call does.
//
// Whether the call being served on this thread is cancelled; false outside a served call. The
// first time a call asks, its connection is watched for its caller's end from then on.
ZYVEL_EXPORT bool callCancelled();
// Sleeps up to `timeoutMs`, and returns true as soon as the call being served on this thread is
// cancelled (at once when it already is); false once the time is up. Outside a served call it
// sleeps the whole time and returns false.
ZYVEL_EXPORT bool waitUntilCancelled(int64_t timeoutMs);
// What is left of the caller's deadline for the call being served on this thread, in
// milliseconds (0 once it passed); -1 when the caller set none, and outside a served call. The
// calls the handler makes meanwhile give up no later than that, whatever their own timeout.
ZYVEL_EXPORT int64_t callTimeLeftMs();

// What a serving process shares with its clients, and how it keeps one client from taking all
// of it. Users other than root and the process's own are "others".
struct ServeOptions {
  // Connections at once. Once reached by the process's own user and root, the listener is not
  // read until one closes: newcomers wait in the kernel's queue.
  size_t maxConnections = 4096;
  // Each other user's connections, and all others' together; beyond either, a newcomer is
  // accepted and closed at once.
  size_t maxConnectionsPerUser = 256;
  size_t maxConnectionsOfOthers = 2048;
  // Threads serving calls; more start, up to this, while every one is busy with a call. They are
  // shared between the users (by uid; the process's own user and root as any other) with calls
  // running or waiting, max-min fairly: while a user below an equal share (the threads in use
  // divided by those users) has a call waiting, a user above it starts none; and because a
  // thread deep in a long call cannot be taken back, a user below its share gets threads beyond
  // maxThreads, up to twice it in all. With K users asking, each gets a thread within about one
  // call's time of asking, and its share soon after; a user alone never has more than this.
  unsigned maxThreads = 32;
  // The last of them (at most a quarter) serve only callers (by user) that have no call in
  // progress, so that one user's calls cannot hold every thread.
  unsigned reservedThreads = 4;
  // A frame begun and not finished within this closes its connection; a connection with nothing
  // begun may stay as long as it likes.
  std::chrono::milliseconds frameDeadline{10000};
  // Bytes held for a connection's unfinished requests, calls in progress and unread replies,
  // beyond its first 16 KiB: per user, and for all others together. Over a budget, the server
  // stops reading from that user's connections until it frees, rather than allocating. One
  // largest call always fits.
  size_t bytesPerUser = 40u << 20;
  size_t bytesOfOthers = 80u << 20;
  // Descriptors passed in (Parcel::writeFileDescriptor) and held for a user's connections, not
  // yet taken by a call or carried by calls in progress. A connection that brings more is closed.
  size_t descriptorsPerUser = 1024;
  // How long a stop waits for calls in progress before the process stops serving anyway.
  std::chrono::milliseconds stopGrace{2000};
  // After a call, a serving thread keeps looking for the next event this long before it sleeps,
  // so that calls back to back are taken without waking it: faster for a client that makes one
  // call after another, at the cost of up to that much CPU after every call (none while idle).
  // 0 (the default): it sleeps at once, unless kPollAfterCallEnv says otherwise.
  std::chrono::microseconds pollAfterCall{0};
  // This process is the service directory: the hello on every connection it accepts from then on
  // says so, and a client takes whatever answers at the directory's socket for the directory
  // only when it does. For the directory daemon alone; set before listening.
  bool asDirectory = false;
};

// The pollAfterCall of a process that sets none itself, in whole microseconds (at most 100000).
constexpr const char* kPollAfterCallEnv = "ZYVEL_POLL_AFTER_CALL_US";

// Sets how this process serves; takes effect at once, also while serving.
ZYVEL_EXPORT void setServeOptions(const ServeOptions& options);

// Makes this process the one answering at `socketPath`, with `rootObject` as its object 0, and
// starts serving; the socket gets `mode` (0600 unless given: only this process's user may connect),
// whatever the umask. A host's own endpoint, made when it first passes on an object, gets the mode
// of the directory's socket: it is as reachable as the directory it serves under. Replaces a stale
// socket file (one nobody answers at); of two processes that find it at once, one takes the place
// and the other hears NAME_TAKEN. Refuses with NAME_TAKEN when a live process answers there,
// NOT_A_SOCKET when another kind of file stands there, BAD_VALUE for a path that cannot be a
// socket's (empty, longer than kMaxSocketPathBytes, not a plain file name at its end), NOT_FOUND
// when its folder does not exist and PERMISSION_DENIED when the folder may not be written. The
// socket file is removed again when serving ends or the process exits normally; a lock file beside
// it ("PATH.lock") stays for the next one.
[[nodiscard]] ZYVEL_EXPORT status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject);
[[nodiscard]] ZYVEL_EXPORT status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject,
                                             mode_t mode);
// The same with a socket that is already bound and listening, handed over by whoever started
// the process (socket activation): the process answers there and leaves the file alone. BAD_VALUE
// for a descriptor that is no listening Unix socket at a path.
[[nodiscard]] ZYVEL_EXPORT status_t listenOn(int socket, const sp<IVorrel>& rootObject);

// Called on a serving thread when a client's connection closes, with that connection's id.
ZYVEL_EXPORT void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler);

// Waits until stopServing(), then stops: no new calls are taken, calls in progress get
// ServeOptions::stopGrace to finish, then every connection is closed (their clients see
// UNREACHABLE) and the listening socket removed. OK after a stop; a status when the process
// cannot serve at all.
[[nodiscard]] ZYVEL_EXPORT status_t serveForever();
[[nodiscard]] ZYVEL_EXPORT status_t serveForever(const ServeOptions& options);
// Makes serveForever return. Safe to call from a signal handler and from any thread.
ZYVEL_EXPORT void stopServing();

// ---------------------------------------------------------------------------------------------
// The event-loop handle.
//
// A process with a loop of its own gets one descriptor to poll for reading, and runs whatever is
// ready with dispatchReady() on its own thread: the calls its listener is sent, the replies of
// its asynchronous calls (and their deadlines), the death notices, the drops its peers send. From
// the first eventLoopFd(), the process serves on no thread of its own: serving starts as always
// (listenAt(), or the first object passed on), but is driven from dispatchReady(); a call served
// there runs on the loop's thread, one at a time. Call serveForever() no more.

// The descriptor, the same each time; -1 when the process serves with threads already, or when
// no descriptor can be had.
ZYVEL_EXPORT int eventLoopFd();
// Runs what is ready now, without waiting for more. False once stopServing() was called: the
// process has stopped serving (as serveForever() stops), and the loop may end.
ZYVEL_EXPORT bool dispatchReady();

}  // namespace zyvel

#include "zyvel/protocol/directory.h"
