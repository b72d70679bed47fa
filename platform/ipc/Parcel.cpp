// SPDX-License-Identifier: MIT
// Parcel bytes: a sequence of values, each one kind byte and its payload, little endian, no
// padding.
//
//   kind 1 token      u32 n | n x u16 code units
//   kind 2 int32      i32
//   kind 3 string16   u32 n | n x u16 code units
//   kind 4 null ref   (no payload)
//   kind 5 object ref u8 len | len bytes endpoint name | u64 object id
//
// The bytes may come from another process, so every read decodes the whole value (kind known,
// payload within the bytes that remain, n checked before anything is allocated, endpoint name
// valid) before it takes anything. A parcel never grows beyond kMaxBytes.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

#include "ipc/ObjectTable.h"
#include "zyvel/ipc.h"

namespace zyvel {

namespace {

constexpr size_t kUnitsHeader = 1 + 4;         // kind, n
constexpr size_t kVorrelMinBytes = 1 + 1 + 8;  // kind, len, id: the size with an empty name
// Most requests and replies fit in the first allocation.
constexpr size_t kFirstCapacity = 128;

uint32_t loadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t loadU64(const uint8_t* p) { return uint64_t{loadU32(p)} | uint64_t{loadU32(p + 4)} << 32; }

void storeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void storeU64(uint8_t* p, uint64_t v) {
  storeU32(p, static_cast<uint32_t>(v));
  storeU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// One decoded value; the views point into the parcel's bytes.
struct Value {
  Parcel::Kind kind = Parcel::Kind::kNullVorrel;
  size_t size = 0;                 // the whole value, kind byte included
  const uint8_t* units = nullptr;  // token, string16: n little-endian code units
  uint32_t unitCount = 0;
  int32_t int32 = 0;
  std::string_view endpoint;
  uint64_t id = 0;
};

// Decodes the value at p, of which `avail` bytes may be read. False when they do not hold one.
bool decode(const uint8_t* p, size_t avail, Value* v) {
  if (avail == 0) return false;
  switch (p[0]) {
    case static_cast<uint8_t>(Parcel::Kind::kToken):
    case static_cast<uint8_t>(Parcel::Kind::kString16): {
      if (avail < kUnitsHeader) return false;
      const uint32_t n = loadU32(p + 1);
      // Divides instead of multiplying so that no length can wrap the arithmetic.
      if (n > (avail - kUnitsHeader) / 2) return false;
      v->kind = static_cast<Parcel::Kind>(p[0]);
      v->size = kUnitsHeader + size_t{n} * 2;
      v->units = p + kUnitsHeader;
      v->unitCount = n;
      return true;
    }
    case static_cast<uint8_t>(Parcel::Kind::kInt32):
      if (avail < 5) return false;
      v->kind = Parcel::Kind::kInt32;
      v->size = 5;
      v->int32 = static_cast<int32_t>(loadU32(p + 1));
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kNullVorrel):
      v->kind = Parcel::Kind::kNullVorrel;
      v->size = 1;
      return true;
    case static_cast<uint8_t>(Parcel::Kind::kVorrel): {
      if (avail < kVorrelMinBytes) return false;
      const size_t len = p[1];
      if (len > avail - kVorrelMinBytes) return false;
      const std::string_view endpoint(reinterpret_cast<const char*>(p + 2), len);
      if (!ipc::validEndpointName(endpoint)) return false;
      v->kind = Parcel::Kind::kVorrel;
      v->size = kVorrelMinBytes + len;
      v->endpoint = endpoint;
      v->id = loadU64(p + 2 + len);
      return true;
    }
    default:
      return false;
  }
}

String16 unitsToString16(const uint8_t* bytes, uint32_t n) {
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

  void finish() { flush(); }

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
    room(24);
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

// Grows geometrically (reserve() alone would not), and starts big enough for a typical call.
void reserveFor(std::vector<uint8_t>* data, size_t need) {
  if (need > data->capacity())
    data->reserve(std::max({need, data->capacity() * 2, kFirstCapacity}));
}

}  // namespace

status_t Parcel::append(const void* bytes, size_t size) {
  if (size > kMaxBytes - data_.size()) return TOO_LARGE;
  reserveFor(&data_, data_.size() + size);
  const auto* p = static_cast<const uint8_t*>(bytes);
  data_.insert(data_.end(), p, p + size);
  return OK;
}

status_t Parcel::writeUnits(Kind kind, const String16& text) {
  const size_t n = text.size();
  // Checked on n first: kUnitsHeader + 2 * n could wrap for an absurd n.
  if (n > (kMaxBytes - kUnitsHeader) / 2) return TOO_LARGE;
  const size_t total = kUnitsHeader + n * 2;
  if (total > kMaxBytes - data_.size()) return TOO_LARGE;

  uint8_t header[kUnitsHeader];
  header[0] = static_cast<uint8_t>(kind);
  storeU32(header + 1, static_cast<uint32_t>(n));
  reserveFor(&data_, data_.size() + total);
  data_.insert(data_.end(), header, header + kUnitsHeader);
  if constexpr (std::endian::native == std::endian::little) {
    const auto* units = reinterpret_cast<const uint8_t*>(text.data());
    data_.insert(data_.end(), units, units + n * 2);
  } else {
    for (char16_t u : text) {
      data_.push_back(static_cast<uint8_t>(u));
      data_.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
  return OK;
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  return writeUnits(Kind::kToken, descriptor);
}

status_t Parcel::writeInt32(int32_t value) {
  uint8_t bytes[5];
  bytes[0] = static_cast<uint8_t>(Kind::kInt32);
  storeU32(bytes + 1, static_cast<uint32_t>(value));
  return append(bytes, sizeof(bytes));
}

status_t Parcel::writeString16(const String16& text) { return writeUnits(Kind::kString16, text); }

status_t Parcel::writeStrongVorrel(const sp<IVorrel>& object) {
  if (!object) {
    const uint8_t kind = static_cast<uint8_t>(Kind::kNullVorrel);
    return append(&kind, 1);
  }
  // Refused before exporting when even the shortest reference cannot fit.
  if (kVorrelMinBytes > kMaxBytes - data_.size()) return TOO_LARGE;
  ipc::ObjectAddress address;
  if (status_t status = ipc::exportObject(object, &address); status != OK) return status;
  const std::string_view endpoint = address.endpoint.view();
  if (!ipc::validEndpointName(endpoint)) return BAD_VALUE;

  uint8_t bytes[kVorrelMinBytes + ipc::kMaxEndpointBytes];
  bytes[0] = static_cast<uint8_t>(Kind::kVorrel);
  bytes[1] = static_cast<uint8_t>(endpoint.size());
  std::memcpy(bytes + 2, endpoint.data(), endpoint.size());
  storeU64(bytes + 2 + endpoint.size(), address.id);
  return append(bytes, kVorrelMinBytes + endpoint.size());
}

status_t Parcel::readUnits(Kind kind, String16* text) const {
  Value v;
  if (!decode(data_.data() + pos_, data_.size() - pos_, &v) || v.kind != kind) return BAD_PARCEL;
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
  if (!decode(data_.data() + pos_, data_.size() - pos_, &v) || v.kind != Kind::kToken) {
    return false;
  }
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
  if (!decode(data_.data() + pos_, data_.size() - pos_, &v) || v.kind != Kind::kInt32) {
    return BAD_PARCEL;
  }
  *value = v.int32;
  pos_ += v.size;
  return OK;
}

int32_t Parcel::readInt32() const {
  int32_t value = 0;
  (void)readInt32(&value);
  return value;
}

status_t Parcel::readString16(String16* text) const { return readUnits(Kind::kString16, text); }

String16 Parcel::readString16() const {
  String16 text;
  (void)readString16(&text);
  return text;
}

status_t Parcel::readStrongVorrel(sp<IVorrel>* object) const {
  Value v;
  if (!decode(data_.data() + pos_, data_.size() - pos_, &v)) return BAD_PARCEL;
  if (v.kind == Kind::kNullVorrel) {
    *object = nullptr;
  } else if (v.kind == Kind::kVorrel) {
    sp<IVorrel> imported = ipc::importObject(v.endpoint, v.id);
    // A well-formed reference to an object that is not there.
    if (!imported) return NOT_FOUND;
    *object = std::move(imported);
  } else {
    return BAD_PARCEL;
  }
  pos_ += v.size;
  return OK;
}

sp<IVorrel> Parcel::readStrongVorrel() const {
  sp<IVorrel> object;
  (void)readStrongVorrel(&object);
  return object;
}

status_t Parcel::nextKind(Kind* kind) const {
  Value v;
  if (!decode(data_.data() + pos_, data_.size() - pos_, &v)) return BAD_PARCEL;
  *kind = v.kind;
  return OK;
}

status_t Parcel::setBytes(const uint8_t* bytes, size_t size) {
  if (size > kMaxBytes) return TOO_LARGE;
  if (size == 0) {
    clear();
    return OK;
  }
  if (bytes == nullptr) return BAD_VALUE;
  const auto b = reinterpret_cast<uintptr_t>(bytes);
  const auto own = reinterpret_cast<uintptr_t>(data_.data());
  if (b >= own && b < own + data_.size()) {
    // Our own bytes: assign() may not read from the vector it replaces.
    std::vector<uint8_t> copy(bytes, bytes + size);
    data_.swap(copy);
  } else {
    data_.assign(bytes, bytes + size);
  }
  pos_ = 0;
  return OK;
}

void Parcel::print(TextOutput& out, uint32_t flags) const {
  (void)flags;
  Renderer r(out);
  r.text("Parcel(");
  const uint8_t* p = data_.data();
  size_t at = 0;
  while (at < data_.size()) {
    if (at != 0) r.text(", ");
    Value v;
    if (!decode(p + at, data_.size() - at, &v)) {
      r.text("bytes ");
      r.hex(p + at, data_.size() - at);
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
      case Kind::kString16:
        r.text("s16 ");
        r.quoted(v.units, v.unitCount);
        break;
      case Kind::kNullVorrel:
        r.text("null");
        break;
      case Kind::kVorrel:
        // Decoded here, never imported: rendering must not reach out to any process.
        r.text("vorrel ");
        r.text(v.endpoint);
        r.text("/");
        r.number(v.id);
        break;
    }
    at += v.size;
  }
  r.text(")");
  r.finish();
}

}  // namespace zyvel
