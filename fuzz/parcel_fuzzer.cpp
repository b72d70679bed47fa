// SPDX-License-Identifier: MIT
// Parcel decoding: any bytes set into a parcel, then every read at every value, and print.
// A failed read must leave the position alone; a value that decodes must encode back to the
// very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zyvel/ipc.h"

namespace {

using zyvel::OK;
using zyvel::Parcel;
using zyvel::status_t;
using Kind = zyvel::Parcel::Kind;

class NullOutput final : public zyvel::TextOutput {
 public:
  void put(const char* text, size_t length) override {
    // Touch every byte so that a read past the rendered text is seen.
    for (size_t i = 0; i < length; ++i) sum_ += static_cast<unsigned char>(text[i]);
  }
  unsigned sum_ = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "parcel fuzz: %s\n", what);
    abort();
  }
}

// One read of `kind`; true when it succeeded. A failure must leave the position where it was.
bool readOne(const Parcel& p, Kind kind, Parcel* echo) {
  size_t before = p.readPosition();
  status_t st = zyvel::UNKNOWN_CODE;
  switch (kind) {
    case Kind::kToken: {
      zyvel::String16 s("untouched");
      st = p.readInterfaceToken(&s);
      if (st != OK) check(s == zyvel::String16("untouched"), "failed token read changed its out");
      if (st == OK) (void)echo->writeInterfaceToken(s);
      break;
    }
    case Kind::kInt32: {
      int32_t v = 0x5a5a5a5a;
      st = p.readInt32(&v);
      if (st != OK) check(v == 0x5a5a5a5a, "failed int32 read changed its out");
      if (st == OK) (void)echo->writeInt32(v);
      break;
    }
    case Kind::kInt64: {
      int64_t v = 0x5a5a5a5a5a5a5a5a;
      st = p.readInt64(&v);
      if (st != OK) check(v == 0x5a5a5a5a5a5a5a5a, "failed int64 read changed its out");
      if (st == OK) (void)echo->writeInt64(v);
      break;
    }
    case Kind::kString16: {
      zyvel::String16 s("untouched");
      st = p.readString16(&s);
      if (st != OK) check(s == zyvel::String16("untouched"), "failed string read changed its out");
      if (st == OK) (void)echo->writeString16(s);
      break;
    }
    case Kind::kBool: {
      bool v = true;
      st = p.readBool(&v);
      if (st != OK) check(v, "failed bool read changed its out");
      if (st == OK) (void)echo->writeBool(v);
      break;
    }
    case Kind::kDouble: {
      double v = 0.5;
      st = p.readDouble(&v);
      if (st != OK) check(v == 0.5, "failed double read changed its out");
      if (st == OK) (void)echo->writeDouble(v);
      break;
    }
    case Kind::kByteArray: {
      std::vector<uint8_t> v = {0x5a};
      st = p.readByteArray(&v);
      if (st != OK) check(v.size() == 1 && v[0] == 0x5a, "failed bytes read changed its out");
      if (st == OK) (void)echo->writeByteArray(v);
      break;
    }
    case Kind::kFileDescriptor: {
      // Bytes set from outside carry no descriptor: every descriptor value is refused.
      int fd = -7;
      st = p.readFileDescriptor(&fd);
      check(st != OK && fd == -7, "a descriptor read from bare bytes");
      break;
    }
    case Kind::kNullVorrel:
    case Kind::kVorrel: {
      zyvel::sp<zyvel::IVorrel> object;
      st = p.readStrongVorrel(&object);
      // A reference to another process is not written back: encoding it is not this test's
      // concern, and the bytes of a null and an object reference differ anyway.
      break;
    }
  }
  if (st != OK) check(p.readPosition() == before, "failed read moved the position");
  if (st == OK) check(p.readPosition() > before, "successful read did not move the position");
  return st == OK;
}

// At a token: acceptInterfaceToken accepts exactly the token's own text, and moves as a read does.
void checkToken(const Parcel& p, size_t start) {
  zyvel::String16 token;
  if (p.readInterfaceToken(&token) != OK) return;
  size_t end = p.readPosition();
  p.setReadPosition(start);
  check(p.acceptInterfaceToken(token) && p.readPosition() == end,
        "acceptInterfaceToken refused its token");
  p.setReadPosition(start);
  std::u16string other(token.view());
  other += u'x';
  check(!p.acceptInterfaceToken(zyvel::String16(other)), "acceptInterfaceToken took a longer text");
  if (!token.empty()) {
    other = std::u16string(token.view());
    other.back() ^= 1;
    check(!p.acceptInterfaceToken(zyvel::String16(other)),
          "acceptInterfaceToken took another text");
  }
  check(p.readPosition() == start, "a failed acceptInterfaceToken moved the position");
}

constexpr Kind kKinds[] = {Kind::kToken,     Kind::kInt32,          Kind::kInt64,
                           Kind::kString16,  Kind::kBool,           Kind::kDouble,
                           Kind::kByteArray, Kind::kFileDescriptor, Kind::kNullVorrel};

// Walks the values from the current position: first every read of a wrong kind (each must fail),
// then the right one.
void walk(const Parcel& p, bool roundTrip) {
  while (p.remaining() > 0) {
    size_t start = p.readPosition();
    Kind kind;
    if (p.nextKind(&kind) != OK) {
      check(p.readPosition() == start, "nextKind moved the position");
      // The reads must refuse what nextKind refused.
      Parcel ignored;
      for (Kind k : kKinds) check(!readOne(p, k, &ignored), "read accepted what nextKind refused");
      return;
    }
    check(p.readPosition() == start, "nextKind moved the position");
    Parcel echo;
    for (Kind k : kKinds) {
      bool wrong = k != kind && !(k == Kind::kNullVorrel && kind == Kind::kVorrel);
      if (wrong) check(!readOne(p, k, &echo), "read of the wrong kind succeeded");
    }
    // The convenience reads give their empty values on a wrong kind and move nothing then.
    if (kind != Kind::kInt32) {
      check(p.readInt32() == 0, "readInt32() of another kind is not 0");
      check(p.readPosition() == start, "readInt32() of another kind moved the position");
    }
    if (kind != Kind::kInt64) {
      check(p.readInt64() == 0, "readInt64() of another kind is not 0");
      check(p.readPosition() == start, "readInt64() of another kind moved the position");
    }
    if (kind != Kind::kString16) {
      check(p.readString16().empty(), "readString16() of another kind is not empty");
      check(p.readPosition() == start, "readString16() of another kind moved the position");
    }
    if (kind != Kind::kToken) {
      check(!p.acceptInterfaceToken(zyvel::String16("x")),
            "acceptInterfaceToken took another kind");
      check(p.readPosition() == start, "a failed acceptInterfaceToken moved the position");
    } else {
      checkToken(p, start);
    }
    if (kind != Kind::kVorrel && kind != Kind::kNullVorrel) {
      check(!p.readStrongVorrel(), "readStrongVorrel() of another kind is not null");
      check(p.readPosition() == start, "readStrongVorrel() of another kind moved the position");
    }
    Kind read = kind == Kind::kVorrel ? Kind::kNullVorrel : kind;
    if (!readOne(p, read, &echo)) {
      // nextKind only looks at the kind byte; the payload may still be bad. Nothing more can be
      // decoded from here.
      check(p.readPosition() == start, "failed read moved the position");
      return;
    }
    if (roundTrip && kind != Kind::kVorrel && kind != Kind::kNullVorrel) {
      size_t used = p.readPosition() - start;
      check(echo.byteCount() == used && memcmp(echo.bytes(), p.bytes() + start, used) == 0,
            "a decoded value does not encode back to its bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  Parcel p;
  if (p.setBytes(data, size) != OK) return 0;
  check(p.byteCount() == size && p.readPosition() == 0, "setData kept other bytes");
  if (size > 0) check(memcmp(p.bytes(), data, size) == 0, "setData kept other bytes");

  walk(p, true);
  // Decoding from inside a value: whatever the bytes there, nothing may break.
  if (size > 1) {
    p.setReadPosition(data[size - 1] % size);
    walk(p, false);
  }
  p.setReadPosition(size + 7);
  check(p.readPosition() == size, "setReadPosition beyond the end was not clamped");

  NullOutput out;
  p.setReadPosition(0);
  p.print(out);
  p.print(out, 0xffffffffu);

  // Its own bytes set again, from inside.
  if (size > 1) {
    Parcel inner = p;
    check(inner.setBytes(inner.bytes() + 1, size - 1) == OK, "setData of its own bytes failed");
    check(inner.byteCount() == size - 1 && memcmp(inner.bytes(), data + 1, size - 1) == 0,
          "setData of its own bytes kept other bytes");
  }

  // A copy decodes alike.
  Parcel copy = p;
  copy.setReadPosition(0);
  walk(copy, false);
  return 0;
}
