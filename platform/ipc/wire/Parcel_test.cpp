// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Folder.h"
#include "ipc/wire/ParcelAccess.h"
#include "zyvel/ipc.h"

// Records the largest single allocation, so that a test can tell that a length field was not
// trusted before it was checked.
namespace {
// Holds the biggest request since it was last set to zero. AreRefusedCleanly resets it just before
// its reads and checks it after them. It is atomic because operator new below runs on whatever
// thread allocates, and some tests start threads of their own.
std::atomic<size_t> largestAllocation{0};
}  // namespace

// Replaces the global operator new for the whole test program, so the library's allocations pass
// through it as well as the tests' own. Running out of memory aborts instead of throwing
// std::bad_alloc, so no test can observe a failed allocation through new.
[[gnu::noinline]] void* operator new(size_t size) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into `seen`, so the loop ends once another thread
  // has recorded something at least as large. With size 100 and seen 50, if another thread stores
  // 200 first, the exchange fails, seen becomes 200 and the loop stops without lowering the
  // record.
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would be mistaken for lack of memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}
[[gnu::noinline]] void* operator new[](size_t size) { return operator new(size); }
// Storage from the operators above comes from malloc, so each replaced form of delete has to hand
// it to free. The sized forms ignore the size because free does not need it.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace zyvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects what a parcel prints and counts the calls that delivered it, so a test can check the
// text and also into how many pieces it was cut.
class Capture : public TextOutput {
 public:
  void put(const char* text, size_t length) override {
    text_.append(text, length);
    ++puts_;
  }
  std::string text_;
  int puts_ = 0;
};

std::string render(const Parcel& p) {
  Capture out;
  p.print(out, 0);
  return out.text_;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and work
// only in functions returning void. If setBytes refuses, the failure is recorded and the caller
// goes on with whatever the parcel then holds.
Parcel fromBytes(const Bytes& bytes) {
  Parcel p;
  EXPECT_EQ(p.setBytes(bytes.data(), bytes.size()), OK);
  return p;
}

Bytes bytesOf(const Parcel& p) { return Bytes(p.bytes(), p.bytes() + p.byteCount()); }

// Passes the length explicitly, so zero units inside the text survive: u"a\0b\0" viewed with
// length 4 gives four units, where a terminated string would end after the first.
String16 units(std::u16string_view u) { return String16(u.data(), u.size()); }

// Pins the wire format byte for byte. The count in a token or string16 is in UTF-16 units, not
// bytes: "ab" has count 2 but four bytes of payload, so it takes 1 + 4 + 4 = 9 bytes. The int32 -2
// is 0xFFFFFFFE, stored lowest byte first as FE FF FF FF.
TEST(Parcel, LayoutIsLittleEndianKindThenPayload) {
  Parcel p;
  ASSERT_EQ(p.writeInterfaceToken("ab"), OK);
  ASSERT_EQ(p.writeInt32(-2), OK);
  ASSERT_EQ(p.writeString16(units(u"\u00e9")), OK);
  ASSERT_EQ(p.writeStrongVorrel(nullptr), OK);
  ASSERT_EQ(p.writeInt64(0x0102030405060708), OK);
  const Bytes expected = {1, 2,    0,    0,    0,    'a',  0,    'b', 0,   // token "ab"
                          2, 0xFE, 0xFF, 0xFF, 0xFF,                       // i32 -2
                          3, 1,    0,    0,    0,    0xE9, 0x00,           // s16 "é"
                          4,                                               // null
                          6, 8,    7,    6,    5,    4,    3,    2,   1};  // i64
  EXPECT_EQ(bytesOf(p), expected);
}

// A bool takes two bytes, its kind and then 0 or 1. The double 1.0 has the bit pattern
// 0x3FF0000000000000, so lowest byte first its last two bytes are F0 3F. An empty byte array still
// takes five bytes, the kind and a zero count.
TEST(Parcel, NewKindsLayout) {
  Parcel p;
  ASSERT_EQ(p.writeBool(true), OK);
  ASSERT_EQ(p.writeBool(false), OK);
  ASSERT_EQ(p.writeDouble(1.0), OK);
  const uint8_t two[] = {0xAB, 0xCD};
  ASSERT_EQ(p.writeByteArray(two), OK);
  ASSERT_EQ(p.writeByteArray({}), OK);
  const Bytes expected = {7, 1, 7, 0,                                       // bool true, bool false
                          8, 0, 0, 0, 0, 0,    0,    0xF0, 0x3F,            // f64 1.0
                          9, 2, 0, 0, 0, 0xAB, 0xCD, 9,    0,    0, 0, 0};  // bytes abcd, bytes
  EXPECT_EQ(bytesOf(p), expected);
}

TEST(Parcel, EveryKindRoundTripsThroughBytes) {
  // The ranges' ends and -1 show up a lost sign or a wrong width; 1 << 32 among the longs has a
  // zero lower half, so a value cut to 32 bits would come back as 0.
  const int32_t ints[] = {0, -1, 1, INT32_MIN, INT32_MAX};
  const int64_t longs[] = {0, -1, int64_t{1} << 32, INT64_MIN, INT64_MAX};
  // The samples are the empty text, plain ASCII, zero units inside and at the end, a surrogate
  // pair that counts as two units, and 70000 units, whose count no longer fits 16 bits.
  const String16 texts[] = {String16(), "hi", units(std::u16string_view(u"a\0b\0", 4)),
                            units(u"\xD83D\xDE00"), String16(std::u16string(70000, u'x'))};
  Parcel out;
  ASSERT_EQ(out.writeInterfaceToken("zyvel.test.IThing"), OK);
  for (int32_t v : ints) ASSERT_EQ(out.writeInt32(v), OK);
  for (int64_t v : longs) ASSERT_EQ(out.writeInt64(v), OK);
  for (const String16& t : texts) ASSERT_EQ(out.writeString16(t), OK);
  ASSERT_EQ(out.writeInterfaceToken(String16()), OK);
  ASSERT_EQ(out.writeStrongVorrel(nullptr), OK);

  // As another process would see it: only the bytes travel.
  const Bytes wire = bytesOf(out);
  // The values are read in the order they were written, since a parcel has no index and a reader
  // takes just the value at the read position.
  Parcel in = fromBytes(wire);
  String16 token;
  ASSERT_EQ(in.readInterfaceToken(&token), OK);
  EXPECT_EQ(token, String16("zyvel.test.IThing"));
  for (int32_t v : ints) {
    // Starts from a value that is not among the samples, so a reader that reports OK without
    // storing a result is caught.
    int32_t got = 12345;
    ASSERT_EQ(in.readInt32(&got), OK);
    EXPECT_EQ(got, v);
  }
  for (int64_t v : longs) {
    int64_t got = 12345;
    ASSERT_EQ(in.readInt64(&got), OK);
    EXPECT_EQ(got, v);
  }
  for (const String16& t : texts) {
    String16 got("sentinel");
    ASSERT_EQ(in.readString16(&got), OK);
    EXPECT_EQ(got, t);
    EXPECT_EQ(got.size(), t.size());
  }
  ASSERT_EQ(in.readInterfaceToken(&token), OK);
  EXPECT_TRUE(token.empty());
  sp<IVorrel> object;
  ASSERT_EQ(in.readStrongVorrel(&object), OK);
  EXPECT_EQ(object, nullptr);
  // Nothing left over means that the readers together consumed exactly the bytes the writers
  // produced; a reader that stepped too far or too short would have broken a later read or this
  // count.
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(in.readPosition(), wire.size());
}

// One value of each kind; every reader but the matching one must refuse it.
struct KindCase {
  const char* name;
  std::function<void(Parcel*)> write;
  // What nextKind must report for the written value. It also picks the one reader that the loop in
  // OnlyTheMatchingReaderTakesIt leaves out.
  Parcel::Kind kind;
};

// gtest finds this function by argument lookup and uses it to show a parameter by its name;
// without it a failure would dump the bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class WrongKind : public testing::TestWithParam<KindCase> {};

// Offers one value to the readers of the other kinds in turn. Since a refusal must leave the read
// position at 0, the same value can be offered again and again without rewinding, and the outputs
// are compared with their starting values once at the end.
TEST_P(WrongKind, OnlyTheMatchingReaderTakesIt) {
  Parcel p;
  GetParam().write(&p);
  const Parcel::Kind kind = GetParam().kind;
  Parcel::Kind next;
  ASSERT_EQ(p.nextKind(&next), OK);
  EXPECT_EQ(next, kind);

  const String16 sentinel("untouched");
  String16 text = sentinel;
  int32_t number = 99;
  int64_t wide = 99;
  sp<IVorrel> object;
  bool flag = true;
  double real = 99;
  std::vector<uint8_t> array = {99};
  int fd = 99;
  struct Reader {
    Parcel::Kind kind;
    std::function<status_t()> read;
  };
  // The token and string16 readers share `text`. That works because the one that does not match
  // must leave it alone, and the one that matches is skipped.
  const Reader readers[] = {
      {Parcel::Kind::kToken, [&] { return p.readInterfaceToken(&text); }},
      {Parcel::Kind::kInt32, [&] { return p.readInt32(&number); }},
      {Parcel::Kind::kInt64, [&] { return p.readInt64(&wide); }},
      {Parcel::Kind::kString16, [&] { return p.readString16(&text); }},
      {Parcel::Kind::kNullVorrel, [&] { return p.readStrongVorrel(&object); }},
      {Parcel::Kind::kBool, [&] { return p.readBool(&flag); }},
      {Parcel::Kind::kDouble, [&] { return p.readDouble(&real); }},
      {Parcel::Kind::kByteArray, [&] { return p.readByteArray(&array); }},
      {Parcel::Kind::kFileDescriptor, [&] { return p.readFileDescriptor(&fd); }},
  };
  for (const Reader& reader : readers) {
    if (reader.kind == kind) continue;
    EXPECT_EQ(reader.read(), BAD_PARCEL) << static_cast<int>(reader.kind);
    // Checked after each refusal rather than once after the loop: a reader that moved the position
    // would otherwise make the later ones fail for the wrong reason, by meeting the end of the
    // parcel.
    EXPECT_EQ(p.readPosition(), 0u);
  }
  EXPECT_EQ(text, sentinel);
  EXPECT_EQ(number, 99);
  EXPECT_EQ(wide, 99);
  EXPECT_TRUE(flag);
  EXPECT_EQ(real, 99);
  EXPECT_EQ(array, std::vector<uint8_t>{99});
  EXPECT_EQ(fd, 99);
  // The convenience readers give an empty value and stay put as well.
  if (kind != Parcel::Kind::kInt32) {
    // These overloads return the value itself and have no status to give, so 0 can mean a refusal
    // or a real zero. The matching kind is skipped because its read would succeed and move the
    // position that is checked further down.
    EXPECT_EQ(p.readInt32(), 0);
  }
  if (kind != Parcel::Kind::kInt64) {
    EXPECT_EQ(p.readInt64(), 0);
  }
  if (kind != Parcel::Kind::kString16) {
    EXPECT_TRUE(p.readString16().empty());
  }
  if (kind != Parcel::Kind::kNullVorrel) {
    EXPECT_EQ(p.readStrongVorrel(), nullptr);
  }
  EXPECT_EQ(p.readPosition(), 0u);
  // Has to come last, because a match moves the position past the token. The string16 case holds
  // the same text "s" as the token case, so its false result shows that the kind byte decides and
  // not the text alone.
  EXPECT_EQ(p.acceptInterfaceToken("s"), kind == Parcel::Kind::kToken);
}

// The writers' statuses are dropped; a write that failed would leave the parcel empty and show up
// in the nextKind assertion. The descriptor case copies descriptor 0, so the program must run with
// its standard input open.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WrongKind,
    testing::Values(
        KindCase{"Token", [](Parcel* p) { (void)p->writeInterfaceToken("s"); },
                 Parcel::Kind::kToken},
        KindCase{"Int32", [](Parcel* p) { (void)p->writeInt32(5); }, Parcel::Kind::kInt32},
        // Eight bytes that would read as an int32 and more: no int32 all the same.
        KindCase{"Int64", [](Parcel* p) { (void)p->writeInt64(5); }, Parcel::Kind::kInt64},
        // The same text as the token case: a string16 is no token, whatever it says.
        KindCase{"String16", [](Parcel* p) { (void)p->writeString16("s"); },
                 Parcel::Kind::kString16},
        KindCase{"Null", [](Parcel* p) { (void)p->writeStrongVorrel(nullptr); },
                 Parcel::Kind::kNullVorrel},
        KindCase{"Bool", [](Parcel* p) { (void)p->writeBool(true); }, Parcel::Kind::kBool},
        // Eight bytes as an int64 has: no int64 all the same.
        KindCase{"Double", [](Parcel* p) { (void)p->writeDouble(5); }, Parcel::Kind::kDouble},
        // Counted bytes as a string16 has: no string16.
        KindCase{"ByteArray", [](Parcel* p) { (void)p->writeByteArray(std::vector<uint8_t>(2)); },
                 Parcel::Kind::kByteArray},
        KindCase{"FileDescriptor", [](Parcel* p) { (void)p->writeFileDescriptor(0); },
                 Parcel::Kind::kFileDescriptor}),
    [](const auto& info) { return std::string(info.param.name); });

// One int32 takes five bytes, so after the first read the position is 5 and nothing remains. From
// there the readers must refuse, keep their outputs and stay at 5. The end of the parcel does not
// count as an empty token either, which is why accepting "" gives false.
TEST(Parcel, ReadsPastTheEndRefuse) {
  Parcel p;
  ASSERT_EQ(p.writeInt32(1), OK);
  EXPECT_EQ(p.readInt32(), 1);
  int32_t number = 7;
  String16 text("x");
  sp<IVorrel> object;
  Parcel::Kind kind = Parcel::Kind::kInt32;
  EXPECT_EQ(p.readInt32(&number), BAD_PARCEL);
  EXPECT_EQ(p.readString16(&text), BAD_PARCEL);
  EXPECT_EQ(p.readInterfaceToken(&text), BAD_PARCEL);
  EXPECT_EQ(p.readStrongVorrel(&object), BAD_PARCEL);
  int64_t wide = 7;
  EXPECT_EQ(p.readInt64(&wide), BAD_PARCEL);
  EXPECT_EQ(wide, 7);
  EXPECT_EQ(p.nextKind(&kind), BAD_PARCEL);
  EXPECT_FALSE(p.acceptInterfaceToken(""));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, String16("x"));
  EXPECT_EQ(p.readPosition(), 5u);

  Parcel empty;
  EXPECT_EQ(empty.readInt32(&number), BAD_PARCEL);
  EXPECT_TRUE(empty.readString16().empty());
  EXPECT_EQ(empty.readStrongVorrel(), nullptr);
}

// Bytes that do not decode: every reader refuses, the position stays, nothing big is allocated.
struct Malformed {
  const char* name;
  Bytes bytes;
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedBytes : public testing::TestWithParam<Malformed> {};

// Puts the same undecodable bytes before every reader with an output parameter. Outputs start from
// recognisable values, so a reader that stored part of a result before noticing the damage is
// caught as well as one that reported success.
TEST_P(MalformedBytes, AreRefusedCleanly) {
  Parcel p = fromBytes(GetParam().bytes);
  // Cleared after the parcel is built, so that large allocations of earlier tests do not count
  // towards the limit checked below.
  largestAllocation = 0;
  String16 text("untouched");
  int32_t number = 42;
  int64_t wide = 42;
  sp<IVorrel> object;
  Parcel::Kind kind = Parcel::Kind::kInt32;
  // A descriptor value is well formed without its descriptor: only the read refuses it.
  if (GetParam().bytes.size() != 5 || GetParam().bytes[0] != 10) {
    // The exemption applies to the five-byte descriptor value alone. FdCut starts with kind 10 too
    // but has three bytes, so it does not decode and must be refused at this point as well.
    EXPECT_EQ(p.nextKind(&kind), BAD_PARCEL);
  }
  kind = Parcel::Kind::kInt32;
  EXPECT_EQ(p.readInterfaceToken(&text), BAD_PARCEL);
  EXPECT_EQ(p.readString16(&text), BAD_PARCEL);
  EXPECT_EQ(p.readInt32(&number), BAD_PARCEL);
  EXPECT_EQ(p.readInt64(&wide), BAD_PARCEL);
  EXPECT_EQ(p.readStrongVorrel(&object), BAD_PARCEL);
  bool flag = true;
  double real = 42;
  std::vector<uint8_t> array = {42};
  int fd = 42;
  EXPECT_EQ(p.readBool(&flag), BAD_PARCEL);
  EXPECT_EQ(p.readDouble(&real), BAD_PARCEL);
  EXPECT_EQ(p.readByteArray(&array), BAD_PARCEL);
  EXPECT_EQ(p.readFileDescriptor(&fd), BAD_PARCEL);
  EXPECT_TRUE(flag && real == 42 && array == std::vector<uint8_t>{42} && fd == 42);
  EXPECT_FALSE(p.acceptInterfaceToken("x"));
  // A length of 0xFFFFFFFF units would ask for about 8 GiB if storage were allocated before
  // comparing the length with the bytes present. The limit also covers what gtest allocates in
  // between, so it is well above what these short inputs need.
  EXPECT_LT(largestAllocation.load(), 4096u);
  EXPECT_EQ(p.readPosition(), 0u);
  EXPECT_EQ(kind, Parcel::Kind::kInt32);
  EXPECT_EQ(text, String16("untouched"));
  EXPECT_EQ(number, 42);
  EXPECT_EQ(wide, 42);
  EXPECT_EQ(object, nullptr);
}

// Builds a reference with id 3: kind 5, a length byte, the name, then eight bytes of id. The
// length is a separate argument so that a case can lie about it: ("host", 200) writes four
// characters but announces 200. It is cut to one byte, so values above 255 would wrap.
Bytes vorrelBytes(std::string_view endpoint, size_t lengthField) {
  Bytes b = {5, static_cast<uint8_t>(lengthField)};
  for (char c : endpoint) b.push_back(static_cast<uint8_t>(c));
  b.push_back(3);  // id 3
  // The seven zeros are the upper bytes of the little-endian id, of which the 3 pushed above is
  // the lowest.
  b.resize(b.size() + 7, 0);
  return b;
}

// The cut cases end inside a value: UnitsCut announces two units, four bytes, and holds three.
// AbsurdString16Length announces 0xFFFFFFFF units, whose byte size overflows 32 bits when doubled.
// VorrelEmptyName is ten bytes long, the full kVorrelMinBytes, so it is refused for its name and
// not for its size. VorrelNameTooLong has all its 65 characters present, so its length itself is
// what must be refused.
INSTANTIATE_TEST_SUITE_P(
    Edges, MalformedBytes,
    testing::Values(
        Malformed{"KindZero", {0}}, Malformed{"UnknownKind", {0x7F, 1, 2, 3, 4}},
        Malformed{"BoolCut", {7}}, Malformed{"BoolNotZeroOrOne", {7, 2}},
        Malformed{"DoubleCut", {8, 1, 2, 3, 4, 5, 6, 7}}, Malformed{"BytesLengthCut", {9, 1, 0}},
        Malformed{"BytesBeyondEnd", {9, 3, 0, 0, 0, 'a', 'b'}},
        Malformed{"AbsurdBytesLength", {9, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        Malformed{"FdCut", {10, 0, 0}},
        // Well formed, but bytes set from outside carry no descriptor.
        Malformed{"FdWithoutDescriptor", {10, 0, 0, 0, 0}}, Malformed{"Int32Cut", {2, 1, 2}},
        Malformed{"Int64Cut", {6, 1, 2, 3, 4, 5, 6, 7}}, Malformed{"LengthCut", {3, 1, 0}},
        Malformed{"UnitsCut", {3, 2, 0, 0, 0, 'h', 0, 'i'}},
        Malformed{"OddUnitByte", {1, 1, 0, 0, 0, 'h'}},
        Malformed{"AbsurdString16Length", {3, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 0}},
        Malformed{"AbsurdTokenLength", {1, 0xFF, 0xFF, 0xFF, 0x7F}},
        Malformed{"VorrelIdCut", {5, 1, 'a', 1, 2, 3}},
        Malformed{"VorrelNameBeyondEnd", vorrelBytes("host", 200)},
        Malformed{"VorrelEmptyName", vorrelBytes("", 0)},
        Malformed{"VorrelDotDot", vorrelBytes("..", 2)},
        Malformed{"VorrelSlash", vorrelBytes("a/b", 3)},
        Malformed{"VorrelNameTooLong", vorrelBytes(std::string(65, 'a'), 65)}),
    [](const auto& info) { return std::string(info.param.name); });

// Looking at the kind is how a reader can choose the right read call, so it must leave the value
// in place: the string is still there to be read, and the int32 comes into view only after that.
TEST(Parcel, NextKindDoesNotMove) {
  Parcel p;
  ASSERT_EQ(p.writeString16("a"), OK);
  ASSERT_EQ(p.writeInt32(3), OK);
  Parcel::Kind kind;
  ASSERT_EQ(p.nextKind(&kind), OK);
  EXPECT_EQ(kind, Parcel::Kind::kString16);
  EXPECT_EQ(p.readPosition(), 0u);
  EXPECT_EQ(p.readString16(), String16("a"));
  ASSERT_EQ(p.nextKind(&kind), OK);
  EXPECT_EQ(kind, Parcel::Kind::kInt32);
}

// The near misses are one character short, one character long and different in case, so comparing
// just a prefix, or ignoring case, would fail. An empty token must not pass for a match either.
TEST(Parcel, CheckInterfaceComparesTheWholeToken) {
  const String16 descriptor("zyvel.os.IThing");
  struct Case {
    String16 written;
    bool matches;
  };
  const Case cases[] = {{descriptor, true},
                        {"zyvel.os.IThin", false},
                        {"zyvel.os.IThings", false},
                        {"zyvel.os.Ithing", false},
                        {String16(), false}};
  for (const Case& c : cases) {
    Parcel p;
    ASSERT_EQ(p.writeInterfaceToken(c.written), OK);
    ASSERT_EQ(p.writeInt32(1), OK);
    EXPECT_EQ(p.acceptInterfaceToken(descriptor), c.matches) << toUtf8(c.written).c_str();
    // The arguments follow a matching token; a mismatch leaves the token to be looked at.
    EXPECT_EQ(p.readPosition(), c.matches ? p.byteCount() - 5 : 0u);
  }
}

TEST(Parcel, SetDataCopiesAndRewinds) {
  // Decodes as the int32 7 followed by a null reference.
  Bytes source = {2, 7, 0, 0, 0, 4};
  Parcel p;
  ASSERT_EQ(p.writeInt32(1), OK);
  (void)p.readInt32();
  ASSERT_EQ(p.setBytes(source.data(), source.size()), OK);
  // Changing the source after the call shows whether the parcel made a copy: reading 8 instead of
  // 7 below would mean that it still pointed at the caller's buffer.
  source[1] = 8;
  EXPECT_EQ(p.readPosition(), 0u);
  EXPECT_EQ(p.readInt32(), 7);
  EXPECT_EQ(p.readStrongVorrel(), nullptr);
  EXPECT_EQ(p.remaining(), 0u);

  // From its own bytes.
  p.setReadPosition(3);
  // The source lies in the parcel's own storage, so setBytes must not free or overwrite that
  // storage before it has taken the bytes. The position 3 set before lies inside the int32, and
  // the reads below work only if it goes back to 0.
  ASSERT_EQ(p.setBytes(p.bytes() + 0, p.byteCount()), OK);
  EXPECT_EQ(p.readPosition(), 0u);
  EXPECT_EQ(p.readInt32(), 7);

  // A null pointer is allowed with size 0 and empties the parcel.
  ASSERT_EQ(p.setBytes(nullptr, 0), OK);
  EXPECT_EQ(p.byteCount(), 0u);
}

// Strings are read straight from the parcel's bytes where their units lie aligned, and through
// a copy where they do not: both read the same.
TEST(Parcel, StringsReadAlignedOrNot) {
  const String16 text(std::u16string(1000, u'\u00e9'));
  for (bool odd : {false, true}) {
    Parcel p;
    ASSERT_EQ(odd ? p.writeBool(true) : p.writeInt32(1), OK);  // units at offset 7, or 10
    ASSERT_EQ(p.writeString16(text), OK);
    Parcel q = fromBytes(Bytes(p.bytes(), p.bytes() + p.byteCount()));
    bool flag = false;
    int32_t number = 0;
    ASSERT_EQ(odd ? q.readBool(&flag) : q.readInt32(&number), OK);
    EXPECT_EQ(q.readString16(), text) << (odd ? "odd" : "even");
  }
}

// Storage of a call's size goes back to the thread that freed it, for its next parcel of about
// that size; beyond the few buffers a thread keeps, and at other sizes, it goes back for good.
TEST(Parcel, StorageOfACallsSizeIsKeptForTheNextCall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's build keeps nothing";
#endif
  // Storage is kept per thread, so the test runs on a fresh one that keeps nothing yet. On the
  // main thread, buffers left by earlier tests would change the counts.
  std::thread([] {
    // 70000 bytes lie between kKeptStorageFrom (65536) and kKeptStorageBelow (131072), so the
    // storage of such a parcel is eligible for keeping.
    const Bytes call(70000, 4);
    size_t capacity = 0;
    { Parcel p = fromBytes(call); }
    // Asks for 71000 bytes after a parcel of 70000 was freed. This succeeds because storage in the
    // kept range is sized up a little when it is first allocated.
    ipc::Bytes kept = ipc::keptParcelStorage(call.size() + 1000, &capacity);
    EXPECT_TRUE(kept) << "a slightly longer reply fits the request's storage";
    EXPECT_GE(capacity, call.size() + 1000);
    // Lets go of the buffer without releaseParcelStorage, so it does not return to what the thread
    // keeps and the count below starts from nothing.
    kept.reset();

    { Parcel a = fromBytes(call), b = fromBytes(call), c = fromBytes(call); }
    // Each call takes a kept buffer out, and the temporary that receives it drops it without
    // putting it back; the loop ends for that reason. Three parcels were freed, and two buffers
    // should be found.
    size_t found = 0;
    while (ipc::keptParcelStorage(call.size(), &capacity)) ++found;
    EXPECT_EQ(found, ipc::kKeptStoragePerThread);

    { Parcel small = fromBytes(Bytes(4096, 4)), large = fromBytes(Bytes(300000, 4)); }
    // One size is below the kept range and the other above it. The second check matters because
    // the 300000-byte storage would be large enough for 70000 bytes, so finding nothing shows that
    // it was not kept by this thread either.
    EXPECT_FALSE(ipc::keptParcelStorage(4096, &capacity));
    EXPECT_FALSE(ipc::keptParcelStorage(call.size(), &capacity));
  }).join();
}

// Many threads keeping storage keep no more than the process's bound between them.
TEST(Parcel, StorageKeptByAllThreadsIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's build keeps nothing";
#endif
  // Twelve threads freeing two parcels of 100000 bytes would keep about 2.4 MB under the limit per
  // thread alone. The process's bound of 512 KiB has room for at most five such buffers, so it
  // must be what stops them.
  constexpr int kThreads = 12;
  const size_t before = ipc::keptStorageInProcess();  // this thread's, of the tests before
  std::mutex mutex;
  std::condition_variable changed;
  int keeping = 0;
  bool end = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      { Parcel a = fromBytes(Bytes(100000, 4)), b = fromBytes(Bytes(100000, 4)); }
      // A thread that ends frees what it kept, so the threads report in and then stay alive until
      // the main thread has measured. The mutex guards both `keeping` and `end`.
      std::unique_lock lock(mutex);
      ++keeping;
      // The main thread and the workers wait on the same condition variable for different things.
      // notify_one could wake another worker, which would go back to sleep, and the main thread
      // would miss the last report.
      changed.notify_all();
      changed.wait(lock, [&] { return end; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return keeping == kThreads; });
    // The lower check keeps the upper one from passing for nothing: if no thread kept anything,
    // the bound would hold trivially.
    EXPECT_GT(ipc::keptStorageInProcess(), before);
    EXPECT_LE(ipc::keptStorageInProcess(), ipc::kKeptStorageInProcess);
    end = true;
    changed.notify_all();
  }
  // The count is compared with `before` after the joins, because the threads give their storage
  // back as they end.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ipc::keptStorageInProcess(), before) << "each thread gave back what it kept";
}

// A child forked by one thread has only that thread's storage: the bound counts no more.
TEST(Parcel, AForkedChildCountsOnlyTheStorageItHas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's build keeps nothing";
#endif
  std::mutex mutex;
  std::condition_variable changed;
  bool kept = false, end = false;
  // Keeps one buffer and stays alive across the fork, so that the parent's count is above zero and
  // the child inherits a count for storage that belongs to a thread it does not have.
  std::thread keeper([&] {
    { Parcel a = fromBytes(Bytes(100000, 4)); }
    std::unique_lock lock(mutex);
    kept = true;
    changed.notify_all();
    changed.wait(lock, [&] { return end; });
  });
  // -1 does not decode as a normal exit, so a failed fork or waitpid makes the final check fail
  // instead of passing by accident.
  int status = -1;
  // Forks from a new thread that has made no parcels and so keeps nothing; the right count in the
  // child is then exactly 0. The main thread may still keep storage from earlier tests, which the
  // child would rightly count.
  std::thread([&] {
    {
      std::unique_lock lock(mutex);
      // Waits until the keeper has its buffer. Forking earlier could copy a count of 0, and the
      // child would pass without the renewal having done anything.
      changed.wait(lock, [&] { return kept; });
    }
    const pid_t child = ::fork();
    if (child == 0) {
      // The child reports through its exit code and leaves with _exit, so it does not return into
      // gtest or run the parent's exit handlers and static destructors, which remove files the
      // parent still uses.
      ipc::renewKeptStorageInChild();
      ::_exit(ipc::keptStorageInProcess() == 0 ? 0 : 1);
    }
    if (child > 0) ::waitpid(child, &status, 0);
  }).join();
  {
    std::lock_guard lock(mutex);
    end = true;
    changed.notify_all();
  }
  keeper.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each int32 takes five bytes, so position 5 is the start of the second. A position past the end
// becomes the end, 10, rather than an error, and the parcel can still be rewound afterwards.
TEST(Parcel, SetDataPositionClamps) {
  Parcel p;
  ASSERT_EQ(p.writeInt32(1), OK);
  ASSERT_EQ(p.writeInt32(2), OK);
  p.setReadPosition(5);
  EXPECT_EQ(p.readInt32(), 2);
  p.setReadPosition(1000);
  EXPECT_EQ(p.readPosition(), p.byteCount());
  p.setReadPosition(0);
  EXPECT_EQ(p.readInt32(), 1);
}

TEST(Parcel, NeverGrowsBeyondItsMaximum) {
  // Each byte 4 is a whole null reference, so the contents are valid values at this size. Five
  // bytes are left free, just enough for the one int32 written next.
  const Bytes big(Parcel::kMaxBytes - 5, 4);  // null references all the way
  Parcel p = fromBytes(big);
  ASSERT_EQ(p.writeInt32(1), OK);  // exactly full
  EXPECT_EQ(p.byteCount(), Parcel::kMaxBytes);
  EXPECT_EQ(p.writeStrongVorrel(nullptr), TOO_LARGE);
  EXPECT_EQ(p.writeInt32(1), TOO_LARGE);
  EXPECT_EQ(p.writeString16(String16()), TOO_LARGE);
  EXPECT_EQ(p.writeInterfaceToken(String16()), TOO_LARGE);
  EXPECT_EQ(p.byteCount(), Parcel::kMaxBytes);

  // A text that alone cannot fit, however empty the parcel.
  const String16 huge(std::u16string(Parcel::kMaxBytes / 2, u'x'));
  Parcel q;
  ASSERT_EQ(q.writeInt32(3), OK);
  EXPECT_EQ(q.writeString16(huge), TOO_LARGE);
  EXPECT_EQ(q.writeInterfaceToken(huge), TOO_LARGE);
  EXPECT_EQ(q.byteCount(), 5u);

  const Bytes tooMany(Parcel::kMaxBytes + 1, 4);
  // A refused setBytes leaves the old content and position as they were: the int32 3 is still
  // there and is read next.
  EXPECT_EQ(q.setBytes(tooMany.data(), tooMany.size()), TOO_LARGE);
  EXPECT_EQ(q.byteCount(), 5u);
  EXPECT_EQ(q.readInt32(), 3);
}

// The second write goes to the copy alone. If the two shared storage or size, the original would
// grow beyond its five bytes.
TEST(Parcel, CopiesAreIndependent) {
  Parcel a;
  ASSERT_EQ(a.writeInt32(1), OK);
  Parcel b = a;
  ASSERT_EQ(b.writeInt32(2), OK);
  EXPECT_EQ(a.byteCount(), 5u);
  EXPECT_EQ(render(b), "Parcel(i32 1, i32 2)");
}

// print renders one exact line.
struct PrintCase {
  const char* name;
  std::function<void(Parcel*)> build;
  std::string expected;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class Print : public testing::TestWithParam<PrintCase> {};

TEST_P(Print, RendersOneExactLine) {
  Parcel p;
  GetParam().build(&p);
  EXPECT_EQ(render(p), GetParam().expected);
}

// Returns void so that ASSERT can be used. A failure ends this helper but not its caller, so the
// comparison after it still runs.
void setBytes(Parcel* p, const Bytes& bytes) {
  ASSERT_EQ(p->setBytes(bytes.data(), bytes.size()), OK);
}

INSTANTIATE_TEST_SUITE_P(
    Renderings, Print,
    testing::Values(
        PrintCase{"Empty", [](Parcel*) {}, "Parcel()"},
        PrintCase{"Example",
                  [](Parcel* p) {
                    (void)p->writeInt32(7);
                    (void)p->writeString16("hi");
                    (void)p->writeStrongVorrel(nullptr);
                  },
                  R"(Parcel(i32 7, s16 "hi", null))"},
        PrintCase{"Int32Edges",
                  [](Parcel* p) {
                    (void)p->writeInt32(0);
                    (void)p->writeInt32(-1);
                    (void)p->writeInt32(INT32_MIN);
                    (void)p->writeInt32(INT32_MAX);
                  },
                  "Parcel(i32 0, i32 -1, i32 -2147483648, i32 2147483647)"},
        PrintCase{"Int64Edges",
                  [](Parcel* p) {
                    (void)p->writeInt64(-5);
                    (void)p->writeInt64(INT64_MIN);
                    (void)p->writeInt64(INT64_MAX);
                  },
                  "Parcel(i64 -5, i64 -9223372036854775808, i64 9223372036854775807)"},
        PrintCase{"NewKinds",
                  [](Parcel* p) {
                    // The rendering gives the count and then two hex digits per byte, so 0x0A must
                    // come out as 0a with its leading zero.
                    const uint8_t two[] = {0x0A, 0xFF};
                    (void)p->writeBool(true);
                    (void)p->writeBool(false);
                    (void)p->writeDouble(0.1);
                    (void)p->writeDouble(-0.0);
                    (void)p->writeDouble(std::numeric_limits<double>::quiet_NaN());
                    (void)p->writeDouble(-std::numeric_limits<double>::infinity());
                    (void)p->writeByteArray(two);
                    (void)p->writeByteArray({});
                    (void)p->writeFileDescriptor(0);
                  },
                  "Parcel(bool true, bool false, f64 0.1, f64 -0, f64 nan, f64 -inf, "
                  "bytes(2) 0aff, bytes(0), fd)"},
        PrintCase{"Token", [](Parcel* p) { (void)p->writeInterfaceToken("zyvel.os.IThing"); },
                  R"(Parcel(token "zyvel.os.IThing"))"},
        PrintCase{"EmptyStrings",
                  [](Parcel* p) {
                    (void)p->writeInterfaceToken(String16());
                    (void)p->writeString16(String16());
                  },
                  R"(Parcel(token "", s16 ""))"},
        PrintCase{"QuoteAndBackslash", [](Parcel* p) { (void)p->writeString16(R"(a"b\c)"); },
                  R"(Parcel(s16 "a\"b\\c"))"},
        PrintCase{"PrintableEdges", [](Parcel* p) { (void)p->writeString16(" ~"); },
                  R"(Parcel(s16 " ~"))"},
        PrintCase{"Controls",
                  [](Parcel* p) {
                    (void)p->writeString16(units(std::u16string_view(u"\0\n\x1f\x7f", 4)));
                  },
                  R"(Parcel(s16 "\u0000\u000a\u001f\u007f"))"},
        PrintCase{"NonAscii", [](Parcel* p) { (void)p->writeString16("caf\xC3\xA9 \xE2\x82\xAC"); },
                  R"(Parcel(s16 "caf\u00e9 \u20ac"))"},
        PrintCase{"BeyondBmpAsSurrogates",
                  [](Parcel* p) { (void)p->writeString16("\xF0\x9F\x98\x80"); },
                  R"(Parcel(s16 "\ud83d\ude00"))"},
        PrintCase{"TokenEscaped", [](Parcel* p) { (void)p->writeInterfaceToken("\"\xC3\xA9"); },
                  R"(Parcel(token "\"\u00e9"))"},
        PrintCase{"Vorrel",
                  [](Parcel* p) {
                    // Kind 5, name length 9, the nine characters of the name, then the id 3 in
                    // eight bytes. Setting raw bytes lets the reference be printed without an
                    // object behind it.
                    Bytes b = {5,   9, 'h', 'o', 's', 't', '-', '4', '7', '1',
                               '1', 3, 0,   0,   0,   0,   0,   0,   0};
                    setBytes(p, b);
                  },
                  "Parcel(vorrel host-4711/3)"},
        PrintCase{"VorrelLargestId",
                  [](Parcel* p) {
                    // Eight bytes of FF are 2^64 - 1 as an unsigned number; printing the id as
                    // signed would show -1. The leading 4 is a null reference.
                    setBytes(p, {4, 5, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
                  },
                  "Parcel(null, vorrel a/18446744073709551615)"},
        PrintCase{"TruncatedTail",
                  [](Parcel* p) {
                    (void)p->writeInt32(1);
                    // A string16 kind followed by one byte of its four-byte count. The value does
                    // not decode, so its kind byte belongs to the hex tail too: 0309.
                    const Bytes tail = {3, 9};
                    Bytes b(p->bytes(), p->bytes() + p->byteCount());
                    b.insert(b.end(), tail.begin(), tail.end());
                    setBytes(p, b);
                  },
                  "Parcel(i32 1, bytes 0309)"},
        PrintCase{"UnknownKindEndsTheRendering",
                  [](Parcel* p) {
                    // The bytes after 0xAB would read as the int32 1 on their own. An unknown kind
                    // has no known size, so the rendering cannot tell where the next value starts
                    // and shows everything from there on as hex.
                    setBytes(p, {0xAB, 2, 1, 0, 0, 0});
                  },
                  "Parcel(bytes ab0201000000)"},
        PrintCase{"InvalidEndpointIsBytes", [](Parcel* p) { setBytes(p, vorrelBytes("..", 2)); },
                  "Parcel(bytes 05022e2e0300000000000000)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Printing starts from the first value although one has been read already, and the position stays
// at 5, so a parcel can be logged in the middle of being read.
TEST(Parcel, PrintStartsAtTheBeginningAndLeavesThePosition) {
  Parcel p;
  ASSERT_EQ(p.writeInt32(1), OK);
  ASSERT_EQ(p.writeInt32(2), OK);
  EXPECT_EQ(p.readInt32(), 1);
  EXPECT_EQ(render(p), "Parcel(i32 1, i32 2)");
  EXPECT_EQ(p.readPosition(), 5u);
  EXPECT_EQ(p.readInt32(), 2);
}

TEST(Parcel, PrintOfALongTextComesInFewPieces) {
  Parcel p;
  ASSERT_EQ(p.writeString16(String16(std::u16string(65536, u'\u00e9'))), OK);
  Capture out;
  p.print(out, 0);
  const std::string body = out.text_.substr(std::string("Parcel(s16 \"").size());
  // The 14 characters are the 12 of the opening up to the quote and the 2 that close it. Each unit
  // becomes an escape of six characters, which makes 393230 in all.
  ASSERT_EQ(out.text_.size(), 14 + 65536 * 6u);
  EXPECT_EQ(body.substr(0, 12), "\\u00e9\\u00e9");
  EXPECT_EQ(out.text_.substr(out.text_.size() - 2), "\")");
  // Under 200 calls for 393230 characters means pieces of nearly 2000 characters on average;
  // writing each escape separately would need 65536 calls.
  EXPECT_LT(out.puts_, 200);
}

// Long enough to cross the renderer's buffer many times, with escapes of every width.
TEST(Parcel, LongRenderingsStayExactAcrossPieces) {
  // Each round adds three units that render as one, two and six characters, nine in all, so
  // escapes of different widths come to lie across the edges of the pieces. A dropped or doubled
  // character there would break the comparison.
  std::u16string text;
  std::string escaped;
  for (int i = 0; i < 5000; ++i) {
    text += u"a\"\u00e9";
    escaped += "a\\\"\\u00e9";
  }
  Parcel p;
  ASSERT_EQ(p.writeString16(String16(text)), OK);
  EXPECT_EQ(render(p), "Parcel(s16 \"" + escaped + "\")");

  // 0xAB is no known kind, so the whole parcel is rendered as one hex run of 20002 digits.
  const Bytes tail(10001, 0xAB);
  Parcel bad = fromBytes(tail);
  std::string hex;
  for (size_t i = 0; i < tail.size(); ++i) hex += "ab";
  EXPECT_EQ(render(bad), "Parcel(bytes " + hex + ")");
}

// Uses the overload with a status, because the one that returns the object gives null for a
// refusal as well. The OK result is what tells a null that was really sent from a failed read.
TEST(Parcel, NullReferenceIsOneByteAndReadsBackNull) {
  Parcel p;
  ASSERT_EQ(p.writeStrongVorrel(sp<IVorrel>()), OK);
  EXPECT_EQ(bytesOf(p), Bytes{4});
  sp<IVorrel> object;
  EXPECT_EQ(p.readStrongVorrel(&object), OK);
  EXPECT_EQ(object, nullptr);
}

// Exporting a local object starts this process's listener beside the directory's socket; the
// folder is a private one, made once for the whole program and removed, with the listener's
// socket in it, when it ends.
class SocketFolder : public testing::Environment {
 public:
  // The statics are set up once, at the first call, in the order written: the folder must exist
  // before its path goes into the environment. Tests that write or read live references therefore
  // call path() first, before the library looks for the directory's socket. If the folder could
  // not be made, the variable stays unset and the callers' check for an empty path fails.
  static const std::string& path() {
    static const test::Folder folder;
    [[maybe_unused]] static const bool named =
        !folder.path().empty() &&
        setenv(kServiceManagerEnv, folder.file("directory").c_str(), 1) == 0;
    return folder.path();
  }
};
// Runs before main, as the initializer of a global, and gtest owns and deletes the environment.
// SocketFolder overrides no SetUp, so registering it does not create the folder; the first call of
// path() does.
testing::Environment* const socketFolder = testing::AddGlobalTestEnvironment(new SocketFolder);

class Thing : public LocalVorrel {
 public:
  Thing() : LocalVorrel("zyvel.test.IThing") {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

// Overwrites the last eight bytes, where vorrelBytes put the id 3, with `id`, lowest byte first.
// For 1 << 40 that sets the sixth of them to 1 and the others to 0.
Bytes referenceTo(std::string_view endpoint, uint64_t id) {
  Bytes b = vorrelBytes(endpoint, endpoint.size());
  for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<uint8_t>(id >> (8 * i));
  return b;
}

// A reference read as its address is not taken: nothing is imported, whatever it names.
// Whether `fd` is an open descriptor of this process.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(ParcelKinds, DoublesAndBytesRoundTripBitForBit) {
  // Covers values that a conversion through text or arithmetic could change: negative zero, the
  // smallest denormal, and NaNs whose payload or signalling bit has to survive.
  const double doubles[] = {0.0,
                            -0.0,
                            0.1,
                            -1e308,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(),
                            std::bit_cast<double>(0x7FF80000DEADBEEFull),   // a NaN with a payload
                            std::bit_cast<double>(0xFFF0000000000001ull)};  // a signalling NaN
  const std::vector<uint8_t> arrays[] = {{}, {0}, std::vector<uint8_t>(70000, 0xA5)};
  Parcel out;
  for (double d : doubles) ASSERT_EQ(out.writeDouble(d), OK);
  for (const auto& a : arrays) ASSERT_EQ(out.writeByteArray(a), OK);
  ASSERT_EQ(out.writeBool(true), OK);
  Parcel in = fromBytes(bytesOf(out));
  for (double d : doubles) {
    double got = 1;
    ASSERT_EQ(in.readDouble(&got), OK);
    // Compares bit patterns because == on doubles would call 0.0 and -0.0 equal and would find a
    // NaN unequal to itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(d));
  }
  for (const auto& a : arrays) {
    // Starts with three bytes so that a reader which appended to the vector instead of replacing
    // its content would fail.
    std::vector<uint8_t> got = {1, 2, 3};
    ASSERT_EQ(in.readByteArray(&got), OK);
    EXPECT_EQ(got, a);
  }
  bool flag = false;
  ASSERT_EQ(in.readBool(&flag), OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(ParcelKinds, AByteArrayFillsTheParcelToItsLimitAndNoFurther) {
  Parcel p;
  // Together with the five bytes of kind and count, the array fills the parcel exactly. After that
  // even an empty array, which needs those five bytes, is refused, and so is a two-byte bool.
  const std::vector<uint8_t> largest(Parcel::kMaxBytes - 5, 1);
  ASSERT_EQ(p.writeByteArray(largest), OK);
  EXPECT_EQ(p.byteCount(), Parcel::kMaxBytes);
  EXPECT_EQ(p.writeByteArray({}), TOO_LARGE);
  EXPECT_EQ(p.writeBool(true), TOO_LARGE);
  Parcel q;
  // One byte more than fits. The parcel stays at 0 bytes, so no header is left behind by the
  // refused write.
  EXPECT_EQ(q.writeByteArray(std::vector<uint8_t>(Parcel::kMaxBytes - 4, 1)), TOO_LARGE);
  EXPECT_EQ(q.byteCount(), 0u);
}

// A parcel holds its own copies: the writer's descriptor stays the writer's, each read gives a
// new close-on-exec one, and the parcel's go with it, read or not, copied or moved.
TEST(ParcelKinds, DescriptorsAreTheParcelsOwnAndGoWithIt) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::vector<int> held;
  {
    Parcel p;
    ASSERT_EQ(p.writeFileDescriptor(ends[0]), OK);
    ASSERT_EQ(p.descriptors().size(), 1u);
    // The parcel's descriptor has a number of its own. It is remembered because it must still be
    // open while the parcel lives and closed after the block ends.
    const int own = p.descriptors()[0];
    EXPECT_NE(own, ends[0]);
    EXPECT_NE(fcntl(own, F_GETFD) & FD_CLOEXEC, 0);
    int a = -1;
    int b = -1;
    ASSERT_EQ(p.readFileDescriptor(&a), OK);
    // Rewinding reads the same value twice. The two results differ because each read makes a new
    // duplicate, which belongs to the caller and is closed by it below.
    p.setReadPosition(0);
    ASSERT_EQ(p.readFileDescriptor(&b), OK);
    EXPECT_NE(a, b);
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    close(a);
    close(b);
    // Copying the parcel duplicates its descriptors again, so original and copy can be destroyed
    // independently. The move that follows takes over the copy's descriptors.
    Parcel copy = p;
    ASSERT_EQ(copy.descriptors().size(), 1u);
    EXPECT_NE(copy.descriptors()[0], own);
    Parcel moved = std::move(copy);
    held = {own, moved.descriptors()[0]};
    for (int fd : held) EXPECT_TRUE(isOpen(fd));
  }
  // isOpen looks at the number alone, so nothing may be opened between the end of the block and
  // this check: a new descriptor could take the same number and look like a leak.
  for (int fd : held) EXPECT_FALSE(isOpen(fd)) << fd;
  EXPECT_TRUE(isOpen(ends[0]));
  // Still the pipe: what is written reaches the writer's own end.
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(ends[0], &c, 1), 1);
  close(ends[0]);
  close(ends[1]);
}

TEST(ParcelKinds, ClearSetBytesAndAssignmentCloseWhatWasHeld) {
  // Four ways of replacing a parcel's content: clearing it, setting no bytes, setting other bytes
  // and assigning an empty parcel. Each has to close the descriptors that went with the old
  // content, even though their number is not visible in the bytes.
  const std::function<void(Parcel*)> drops[] = {
      [](Parcel* p) { p->clear(); },
      [](Parcel* p) { ASSERT_EQ(p->setBytes(nullptr, 0), OK); },
      [](Parcel* p) {
        const uint8_t one[] = {2, 1, 0, 0, 0};
        ASSERT_EQ(p->setBytes(one, sizeof one), OK);
      },
      [](Parcel* p) { *p = Parcel(); },
  };
  for (const auto& drop : drops) {
    Parcel p;
    ASSERT_EQ(p.writeFileDescriptor(0), OK);
    // Noted before the drop, since descriptors() is empty afterwards and the number could not be
    // found again.
    const int own = p.descriptors()[0];
    drop(&p);
    EXPECT_TRUE(p.descriptors().empty());
    EXPECT_FALSE(isOpen(own));
  }
}

TEST(ParcelKinds, DescriptorsAreBoundedAndCheckedBeforeCopying) {
  Parcel p;
  EXPECT_EQ(p.writeFileDescriptor(-1), BAD_VALUE);
  // Duplicating and closing at once yields a number that was valid a moment ago and is now free,
  // which a check for negative numbers alone would let through.
  int spare = dup(0);
  ASSERT_GE(spare, 0);
  close(spare);
  EXPECT_EQ(p.writeFileDescriptor(spare), BAD_VALUE);  // closed just now
  EXPECT_EQ(p.byteCount(), 0u);
  // Duplicates of the same descriptor count separately, so writing 0 repeatedly reaches the limit.
  // The refusal that follows must change neither the bytes nor the descriptors, because a value
  // refers to its descriptor by its place among them.
  for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) ASSERT_EQ(p.writeFileDescriptor(0), OK);
  const size_t size = p.byteCount();
  EXPECT_EQ(p.writeFileDescriptor(0), TOO_LARGE);
  EXPECT_EQ(p.byteCount(), size);
  EXPECT_EQ(p.descriptors().size(), Parcel::kMaxDescriptors);
}

// UTF-8 text, a std::string or a view, writes what its String16 writes, and is accepted as one.
TEST(ParcelKinds, TextFromUtf8WritesAsItsString16) {
  const std::string token = "zyvel.test.I\xc3\xa9";
  // Ten bytes of UTF-8 that make seven units: the é is two bytes and one unit, the last character
  // four bytes and two units. A writer that took the byte length for the count would write 10
  // here.
  const std::string_view text = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  Parcel wide, narrow;
  ASSERT_EQ(wide.writeInterfaceToken(String16(token.c_str())), OK);
  ASSERT_EQ(wide.writeString16(String16(text.data(), text.size())), OK);
  ASSERT_EQ(narrow.writeInterfaceToken(token), OK);
  ASSERT_EQ(narrow.writeString16(text), OK);
  EXPECT_EQ(bytesOf(narrow), bytesOf(wide));
  // A refused token stays in place, so the full token can still be accepted on the next line. The
  // other way round, the first call would already have moved past it.
  EXPECT_FALSE(narrow.acceptInterfaceToken(std::string_view("zyvel.test.I")));
  EXPECT_TRUE(narrow.acceptInterfaceToken(token));
}

TEST(ObjectReferences, AddressReadsLeaveTheObjectAlone) {
  Parcel p;
  // Holds three values: a null reference, a reference to host-1 and the int32 1. The id's lowest
  // byte is 9 and its highest 0x80, giving 0x8000000000000009, so an id read as signed or in the
  // wrong order is caught.
  setBytes(&p, {4, 5, 6, 'h', 'o', 's', 't', '-', '1', 9, 0, 0, 0, 0, 0, 0, 0x80, 2, 1, 0, 0, 0});
  String8 endpoint("sentinel");
  uint64_t id = 7;
  ASSERT_EQ(p.readVorrelAddress(&endpoint, &id), OK);
  // A null reference reads as an empty name and id 0 with status OK, and replaces what the outputs
  // held before. A caller recognises null by the empty name, since a reference with an empty name
  // does not decode.
  EXPECT_EQ(endpoint, String8(""));
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(p.readVorrelAddress(&endpoint, &id), OK);
  EXPECT_EQ(endpoint, String8("host-1"));
  EXPECT_EQ(id, 0x8000000000000009u);
  const size_t at = p.readPosition();
  EXPECT_EQ(p.readVorrelAddress(&endpoint, &id), BAD_PARCEL) << "an int32 is no reference";
  EXPECT_EQ(p.readPosition(), at);
  EXPECT_EQ(endpoint, String8("host-1"));
}

TEST(ObjectReferences, LocalObjectComesBackAsItself) {
  ASSERT_FALSE(SocketFolder::path().empty());
  sp<Thing> thing = make<Thing>();
  Parcel p;
  ASSERT_EQ(p.writeStrongVorrel(thing), OK);
  // This process's endpoint, named after its pid and random bits.
  const std::string endpoint(reinterpret_cast<const char*>(p.bytes() + 2), p.bytes()[1]);
  EXPECT_TRUE(test::isHostEndpoint(endpoint, getpid())) << endpoint;
  // Ten bytes besides the name: the kind, the length and the eight bytes of the id.
  ASSERT_EQ(p.byteCount(), 10 + endpoint.size());
  EXPECT_EQ(p.bytes()[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.bytes() + 2), p.bytes()[1]), endpoint);
  EXPECT_EQ(render(p).rfind("Parcel(vorrel " + endpoint + "/", 0), 0u) << render(p);
  // The parcel keeps the object while the reference is on its way; the export alone does not.
  EXPECT_EQ(thing->strongCount(), 2);

  // Written again, the same object gets the same address.
  {
    // Lives in its own block so that the reference it keeps to the object is gone before the
    // strong counts are checked further down.
    Parcel again;
    ASSERT_EQ(again.writeStrongVorrel(thing), OK);
    EXPECT_EQ(bytesOf(again), bytesOf(p));
  }

  // Made from bytes alone, so this parcel keeps no object with it. Reading has to find the object
  // by its address in the process's own table, and must return the same object rather than a
  // handle to it.
  Parcel in = fromBytes(bytesOf(p));
  sp<IVorrel> back;
  ASSERT_EQ(in.readStrongVorrel(&back), OK);
  EXPECT_EQ(back, thing);
  EXPECT_EQ(back->asLocal(), thing.get());
  // The three are `thing`, the reference kept by `p`, and `back`. The parcel `in` adds none of its
  // own by reading.
  EXPECT_EQ(thing->strongCount(), 3);
  back.clear();
  p.clear();
  // `in` still contains the address, yet the count is down to one: bytes that name an object do
  // not keep it alive.
  EXPECT_EQ(thing->strongCount(), 1);

  // A well-formed reference to a local object that was never exported.
  Parcel unknown = fromBytes(referenceTo(endpoint, uint64_t{1} << 40));
  sp<IVorrel> none;
  EXPECT_EQ(unknown.readStrongVorrel(&none), NOT_FOUND);
  EXPECT_EQ(unknown.readPosition(), 0u);
  EXPECT_EQ(unknown.readStrongVorrel(), nullptr);
}

TEST(ObjectReferences, RemoteReferenceIsPassedOnAsItIs) {
  ASSERT_FALSE(SocketFolder::path().empty());
  const Bytes wire = referenceTo("host-elsewhere", 7);
  Parcel in = fromBytes(wire);
  sp<IVorrel> handle;
  // No endpoint of this name is set up by the test, yet the read succeeds: it yields a handle, for
  // which asLocal() is null, and does not depend on the other side answering.
  ASSERT_EQ(in.readStrongVorrel(&handle), OK);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->asLocal(), nullptr);
  Parcel out;
  ASSERT_EQ(out.writeStrongVorrel(handle), OK);
  // Writing the handle gives back the endpoint and id it was read with, byte for byte, and does
  // not export it under this process's own endpoint.
  EXPECT_EQ(bytesOf(out), wire);
  EXPECT_EQ(render(out), "Parcel(vorrel host-elsewhere/7)");
}

// What callers rely on: a status's name tells it from every other, and its text reads as part of
// a sentence ("failed with status -10 (call failed)").
TEST(Status, EveryNamedStatusHasItsOwnNameAndALowerCaseText) {
  // The list is kept by hand: a status added to the library is checked for a unique name and text
  // once it is added here too.
  const status_t named[] = {OK,          UNKNOWN_CODE, BAD_INTERFACE_TOKEN, BAD_PARCEL,
                            UNREACHABLE, NAME_TAKEN,   NOT_FOUND,           PERMISSION_DENIED,
                            BAD_VALUE,   TOO_LARGE,    CALL_FAILED,         OUT_OF_RESOURCES,
                            TIMED_OUT,   NOT_A_SOCKET, BAD_PROTOCOL,        PEER_MISMATCH};
  std::set<std::string> names, texts;
  for (status_t status : named) {
    const std::string name = statusName(status);
    const std::string text = statusText(status);
    EXPECT_NE(name, "UNKNOWN") << status;
    // insert reports false in `second` when the name is already in the set, so two statuses with
    // the same name fail at the second one.
    EXPECT_TRUE(names.insert(name).second) << name << " names two statuses";
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_NE(text, "unknown status") << name;
    EXPECT_TRUE(texts.insert(text).second) << "\"" << text << "\" tells two statuses";
    for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name << ": \"" << text << "\"";
  }
}

TEST(Status, AnyOtherValueIsUnknown) {
  // Takes values on both sides of zero, the one just below PEER_MISMATCH and the two ends of the
  // range, so a lookup that indexes a table without checking its bounds would be noticed.
  for (status_t status : {1, 77, -99, PEER_MISMATCH - 1, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(statusName(status), "UNKNOWN") << status;
    EXPECT_STREQ(statusText(status), "unknown status") << status;
  }
}

// These texts reach users in the messages of olvet and the programs, and scripts match them.
TEST(Status, TextsUsersSeeStayAsTheyAre) {
  EXPECT_STREQ(statusText(UNKNOWN_CODE), "unknown code");
  EXPECT_STREQ(statusText(BAD_PARCEL), "bad parcel");
  EXPECT_STREQ(statusText(UNREACHABLE), "unreachable");
  EXPECT_STREQ(statusText(NAME_TAKEN), "name taken");
  EXPECT_STREQ(statusText(TOO_LARGE), "too large");
  EXPECT_STREQ(statusText(CALL_FAILED), "call failed");
}

}  // namespace
}  // namespace zyvel
