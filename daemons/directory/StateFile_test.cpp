// SPDX-License-Identifier: MIT
#include "StateFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Folder.h"

namespace zyvel {
namespace {

using test::Folder;
using test::readFile;
using test::writeFile;

// Checks that registrations written by a StateLog come back unchanged through parseStateFile and
// loadStateFile, and that a damaged or untrusted file yields no more than it should. Two sample
// records feed the tests: fileOf turns them into real file bytes through a rewrite, and the damage
// table cuts or flips those bytes before parse replays them. The constants are built at start-up
// from top to bottom, so kEcho and kWide must stay above kTwo and kOne.
const StateRecord kEcho{String16("sample.echo"), String8("host-41"), 0x1122334455667788ull, 41, 0};
const StateRecord kWide{String16("sample.w\xc3\xa9"), String8("@host-42"), 7, 42, 1000};

// A whole file holding `records`, as the log writes it.
std::string fileOf(const std::vector<StateRecord>& records) {
  Folder folder;
  StateLog log(folder.file("s.state"));
  std::string why;
  EXPECT_EQ(log.rewrite(records, &why), OK) << why;
  return readFile(folder.file("s.state"));
}

std::map<String16, StateRecord> parse(const std::string& bytes, bool* ok, std::string* why) {
  std::map<String16, StateRecord> records;
  *ok = parseStateFile(bytes, &records, why);
  return records;
}

TEST(StateFile, KeepsWhatItWasToldInOrder) {
  Folder folder;
  const std::string path = folder.file("s.state");
  StateLog log(path);
  std::string why;
  ASSERT_EQ(log.rewrite({kEcho}, &why), OK) << why;
  // The last record of a name decides: kEcho goes and comes back, kWide comes and goes, so only
  // kEcho is left after the replay.
  log.added(kWide);
  log.removed(kEcho.name);
  log.added(kEcho);
  log.removed(kWide.name);
  // Removing a name that was never added must neither leave an entry nor count as damage.
  log.removed(String16("never.there"));
  ASSERT_TRUE(log.flush(&why)) << why;
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::map<String16, StateRecord> records;
  EXPECT_EQ(loadStateFile(path, geteuid(), &records, &why), StateLoad::kLoaded) << why;
  ASSERT_EQ(records.size(), 1u);
  const StateRecord& r = records.begin()->second;
  EXPECT_EQ(r.name, kEcho.name);
  EXPECT_EQ(r.endpoint, kEcho.endpoint);
  EXPECT_EQ(r.object, kEcho.object);
  EXPECT_EQ(r.pid, kEcho.pid);
  EXPECT_EQ(r.uid, kEcho.uid);
  EXPECT_FALSE(test::pathExists(folder.file("s.state.new")));
}

TEST(StateFile, ARewriteReplacesTheLogWhole) {
  Folder folder;
  StateLog log(folder.file("s.state"));
  std::string why;
  ASSERT_EQ(log.rewrite({kEcho, kWide}, &why), OK);
  // A stale temporary file, even a link someone left there, is removed, never written through.
  ASSERT_EQ(symlink(folder.file("elsewhere").c_str(), folder.file("s.state.new").c_str()), 0);
  ASSERT_EQ(log.rewrite({kWide}, &why), OK) << why;
  // The link dangles, so a write through it would have created this file.
  EXPECT_FALSE(test::pathExists(folder.file("elsewhere")));
  bool ok = false;
  auto records = parse(readFile(folder.file("s.state")), &ok, &why);
  EXPECT_TRUE(ok);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.count(kWide.name), 1u);
}

TEST(StateFile, WantsARewriteOnlyWhenTheLogOutgrowsItsNames) {
  Folder folder;
  StateLog log(folder.file("s.state"));
  std::string why;
  ASSERT_EQ(log.rewrite({kEcho}, &why), OK);
  EXPECT_FALSE(log.wantsRewrite(1));
  // The log now holds 5001 records. That is far too many for one live name but just one more than
  // 5000 live names need, so the same log gives both answers below.
  for (int i = 0; i < 5000; ++i) log.added(kEcho);
  EXPECT_TRUE(log.flush(&why));
  EXPECT_TRUE(log.wantsRewrite(1));
  EXPECT_FALSE(log.wantsRewrite(5000));
}

// Damaged files: what is read of them, and whether they are refused whole.
struct Damage {
  const char* name;
  std::string bytes;
  bool accepted;   // read as a state file at all
  size_t records;  // names read from it
  bool torn;       // a record was found damaged
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Damage;
// without it a failure prints the parameter as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Flips one bit of the byte at `at`, which must lie inside `bytes`: the version byte 1 at offset 8
// becomes 65.
std::string flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  return bytes;
}

// Both write kEcho first, so kTwo begins with all of kOne, and kOne.size() is the offset where the
// second record starts.
const std::string kTwo = fileOf({kEcho, kWide});
const std::string kOne = fileOf({kEcho});

class DamagedFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsReadNoFurtherThanItsLastWholeRecord) {
  const Damage& d = GetParam();
  std::string why;
  bool ok = false;
  auto records = parse(d.bytes, &ok, &why);
  EXPECT_EQ(ok, d.accepted) << why;
  EXPECT_EQ(records.size(), d.records);
  // `why` is set exactly when something was refused or torn; a whole file, or a header without
  // records, must leave it empty.
  EXPECT_EQ(!why.empty(), d.torn || !d.accepted) << why;
}

// Offsets follow the format: the header ends at 16 and the first payload starts at 24, so byte 30
// breaks the first record and nothing is kept. Byte 19 is the high byte of the little-endian size,
// where the flip adds 0x40000000 and the record runs past the end. Eight zero bytes claim an empty
// payload with check 0, but FNV-1a of no bytes is 2166136261. "xyz" is shorter than a record's
// 8-byte header, so both earlier records stay.
INSTANTIATE_TEST_SUITE_P(
    Edges, DamagedFile,
    testing::Values(Damage{"Whole", kTwo, true, 2, false},
                    Damage{"HeaderOnly", kTwo.substr(0, 16), true, 0, false},
                    Damage{"Empty", "", false, 0, false},
                    Damage{"CutHeader", kTwo.substr(0, 10), false, 0, false},
                    Damage{"OtherMagic", flipped(kTwo, 0), false, 0, false},
                    Damage{"OtherVersion", flipped(kTwo, 8), false, 0, false},
                    Damage{"CutRecordHeader", kTwo.substr(0, kOne.size() + 5), true, 1, true},
                    Damage{"CutPayload", kTwo.substr(0, kTwo.size() - 1), true, 1, true},
                    Damage{"FlippedPayload", flipped(kTwo, kTwo.size() - 3), true, 1, true},
                    Damage{"FlippedFirstRecord", flipped(kTwo, 30), true, 0, true},
                    Damage{"HugeSize", flipped(kTwo, 16 + 3), true, 0, true},
                    Damage{"ZeroSize", kOne + std::string(8, '\0'), true, 1, true},
                    Damage{"TrailingGarbage", kTwo + "xyz", true, 2, true}),
    [](const auto& info) { return info.param.name; });

// A record whose check holds but whose payload does not decode is damaged all the same.
TEST(StateFile, ARecordThatDoesNotDecodeIsTorn) {
  std::string bytes = kOne.substr(0, 16);
  const std::string payload = std::string("\x07", 1);  // an unknown kind
  uint32_t hash = 2166136261u;
  // FNV-1a as the format asks, so that the check passes and only the decoding can fail; unsigned
  // char keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : payload) hash = (hash ^ c) * 16777619u;
  for (uint32_t v : {static_cast<uint32_t>(payload.size()), hash}) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(v >> shift));
  }
  bytes += payload;
  std::string why;
  bool ok = false;
  EXPECT_TRUE(parse(bytes, &ok, &why).empty());
  EXPECT_TRUE(ok);
  // The reason gives the offset where the damaged record starts, right after the header, not that
  // of its payload at 24.
  EXPECT_NE(why.find("byte 16"), std::string::npos) << why;
}

// Files that are not trusted are ignored whole, whatever they hold.
TEST(StateFile, IgnoresAFileItCannotTrust) {
  Folder folder;
  const std::string good = folder.file("good.state");
  ASSERT_TRUE(writeFile(good, kTwo, 0600));
  std::string why;
  std::map<String16, StateRecord> records;
  EXPECT_EQ(loadStateFile(folder.file("none.state"), geteuid(), &records, &why), StateLoad::kNone);
  EXPECT_EQ(loadStateFile(good, geteuid(), &records, &why), StateLoad::kLoaded) << why;
  EXPECT_EQ(records.size(), 2u);

  struct Case {
    // Also the text looked for in the reason, so rewording a message in loadStateFile means
    // changing it here.
    const char* name;
    std::string path;
    uid_t uid;
  };
  const std::string link = folder.file("link.state");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string open = folder.file("open.state");
  ASSERT_TRUE(writeFile(open, kTwo, 0600));
  // Set apart from the creation, where the umask could take the write bits away again.
  ASSERT_EQ(chmod(open.c_str(), 0622), 0);
  const std::string folderPath = folder.file("folder.state");
  ASSERT_EQ(mkdir(folderPath.c_str(), 0700), 0);
  for (const Case& c :
       {Case{"a symbolic link", link, geteuid()}, Case{"writable by others", open, geteuid()},
        Case{"not a regular file", folderPath, geteuid()},
        Case{"owned by uid", good, geteuid() + 1}}) {
    // The successful load above left two records here, and an old reason could match the next
    // case, so both are emptied first.
    records.clear();
    why.clear();
    EXPECT_EQ(loadStateFile(c.path, c.uid, &records, &why), StateLoad::kIgnored) << c.name;
    EXPECT_TRUE(records.empty()) << c.name;
    EXPECT_NE(why.find(c.name), std::string::npos) << c.name << ": " << why;
  }
}

}  // namespace
}  // namespace zyvel
