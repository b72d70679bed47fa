// SPDX-License-Identifier: MIT
#include "Directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Folder.h"
#include "zyvel/ipc.h"

namespace zyvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The directory logs from whichever thread serves the call, as textErr allows.
class CaptureOutput : public TextOutput {
 public:
  // Appends exactly `length` characters, so the text need not end in a terminator.
  void put(const char* text, size_t length) override {
    std::lock_guard lock(mutex_);
    text_.append(text, length);
  }
  // Taken by put only. Tests read text_ directly, once the calls they made have returned and no
  // other thread is logging.
  std::mutex mutex_;
  std::string text_;
};

// Something to register. The directory never needs an answer from it here.
class Plain : public LocalVorrel {
 public:
  Plain() : LocalVorrel(String16("test.IPlain")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

constexpr uid_t kOwner = 1000;
// The fields are pid, uid and connection. The two hosts share a uid and differ in connection,
// which separates what a user may do from what a connection holds.
const Caller kHostA{100, kOwner, 1};
const Caller kHostB{200, kOwner, 2};
const Caller kRoot{300, 0, 3};
const Caller kStranger{400, 1001, 4};

const String16 kToken{std::u16string_view(kDirectoryDescriptor)};

// Copies the names into standard strings, which compare directly with lists of literals and do not
// depend on the vector they came from.
std::vector<std::u16string> views(const Vector<String16>& names) {
  std::vector<std::u16string> out;
  for (const String16& n : names) out.emplace_back(n.view());
  return out;
}

class DirectoryTest : public testing::Test {
 protected:
  DirectoryTest() : directory_(make<Directory>(kOwner, log_)), object_(make<Plain>()) {}

  // Pages through the whole list with the given page size, as a client would.
  std::vector<std::u16string> listAll(int32_t max) {
    std::vector<std::u16string> names;
    String16 after;
    // A bound on the pages, so that a list that never says it is done fails the test instead of
    // hanging it.
    for (int round = 0; round < 1000; ++round) {
      Parcel request, reply;
      EXPECT_EQ(request.writeInterfaceToken(kToken), OK);
      EXPECT_EQ(request.writeString16(after), OK);
      EXPECT_EQ(request.writeInt32(max), OK);
      // Asked as the stranger, since listing is open to users who may register nothing.
      EXPECT_EQ(directory_->handleCall(kDirectoryList, request, &reply, kStranger), OK);
      int32_t count = -1;
      EXPECT_EQ(reply.readInt32(&count), OK);
      EXPECT_LE(count, max);
      for (int32_t i = 0; i < count; ++i) {
        String16 name;
        EXPECT_EQ(reply.readString16(&name), OK);
        names.emplace_back(name.view());
        // The last name of this page is where the next one starts, and it is not repeated there.
        after = name;
      }
      int32_t more = -1;
      EXPECT_EQ(reply.readInt32(&more), OK);
      // The count, the names and the flag must be the whole reply.
      EXPECT_EQ(reply.remaining(), 0u);
      if (more == 0) return names;
      // An empty page that promises more would leave `after` unchanged and fetch the same page
      // again.
      EXPECT_GT(count, 0) << "a page promising more must make progress";
    }
    ADD_FAILURE() << "list never ended";
    return names;
  }

  CaptureOutput log_;
  sp<Directory> directory_;
  sp<IVorrel> object_;
};

TEST_F(DirectoryTest, ListsNamesInCodeUnitOrderAcrossPages) {
  // U+00E9 sorts after every ASCII letter; U+0000 before everything; a surrogate (0xD83D) before
  // U+FFFD, as code units compare unsigned.
  const std::u16string names[] = {
      u"b", u"a", u"a\u00e9", u"A", std::u16string(u"\0x", 2), u"\uFFFD", u"\U0001F600", u"ab"};
  // Added in mixed order, so the sorted result cannot come from the order of registration.
  for (const auto& n : names) ASSERT_EQ(directory_->add(String16(n), object_, kHostA), OK);
  std::vector<std::u16string> expected = {
      std::u16string(u"\0x", 2), u"A", u"a", u"ab", u"a\u00e9", u"b", u"\U0001F600", u"\uFFFD"};
  // With eight names, size 1 turns a page at every name, 3 gives pages of 3, 3 and 2, 8 must
  // report the end on a full page, and 100 leaves a page short.
  for (int32_t max : {1, 3, 8, 100}) EXPECT_EQ(listAll(max), expected) << "page size " << max;
  bool more = true;
  // Four names follow "ab" and two are asked for, so `more` has to be true.
  EXPECT_THAT(views(directory_->namesAfter(String16("ab"), 2, &more)),
              ElementsAre(u"a\u00e9", u"b"));
  EXPECT_TRUE(more);
  // No name sorts after U+FFFF. `more` is still true from the call before, so the directory must
  // clear it itself.
  EXPECT_TRUE(views(directory_->namesAfter(String16(u"\uFFFF"), 5, &more)).empty());
  EXPECT_FALSE(more);
}

// The first page holds no names and says that none follow, which ends the loop at once.
TEST_F(DirectoryTest, EmptyDirectoryListsNothing) { EXPECT_TRUE(listAll(10).empty()); }

// However many names are asked for, a page stays within one parcel and still makes progress.
// No name may be long enough to fill a parcel: the longest are listed all the same, and one
// longer is refused.
TEST_F(DirectoryTest, PagesFitInAParcel) {
  static_assert(kMaxServiceNameUnits * 2 * 3 < Parcel::kMaxBytes);
  EXPECT_EQ(
      directory_->add(String16(std::u16string(Parcel::kMaxBytes / 2 / 3, u'a')), object_, kHostA),
      BAD_VALUE);
  for (char16_t c : {u'a', u'b', u'c', u'd'}) {
    ASSERT_EQ(directory_->add(String16(std::u16string(kMaxServiceNameUnits, c)), object_, kHostA),
              OK);
  }
  std::vector<std::u16string> names = listAll(100);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3][0], u'd');
}

// Anyone may list, and a reply waits in the directory until it is read: a short request asking
// for every name gets a page of bounded size, and paging still reaches them all.
TEST_F(DirectoryTest, ALargeListIsCutIntoBoundedPages) {
  constexpr int kNames = 20000;
  // The 10000 names with five digits are 15 units or 30 bytes each, 300000 bytes in all, so the
  // list is longer than a page of 262144.
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(
        directory_->add(String16(("bulk.name." + std::to_string(i)).c_str()), object_, kHostA), OK);
  }
  Parcel request, reply;
  EXPECT_EQ(request.writeInterfaceToken(kToken), OK);
  EXPECT_EQ(request.writeString16(String16()), OK);
  EXPECT_EQ(request.writeInt32(INT32_MAX), OK);
  ASSERT_EQ(directory_->handleCall(kDirectoryList, request, &reply, kStranger), OK);
  // INT32_MAX puts no limit on the number of names, so only the byte limit can have ended this
  // page.
  EXPECT_LE(reply.byteCount(), 256u * 1024);
  int32_t count = 0;
  ASSERT_EQ(reply.readInt32(&count), OK);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, kNames);
  // Following the pages still gives every name, though each request asks for all of them at once.
  EXPECT_EQ(listAll(INT32_MAX).size(), static_cast<size_t>(kNames));
}

TEST_F(DirectoryTest, RegistrationNeedsTheOwnersUidOrRoot) {
  // Uid 1001 is neither the owner nor root, and this directory was made with an empty policy, so
  // no rule can let it in.
  EXPECT_EQ(directory_->add(String16("x"), object_, kStranger), PERMISSION_DENIED);
  EXPECT_EQ(directory_->add(String16("y"), object_, kRoot), OK);
  EXPECT_EQ(directory_->add(String16("z"), object_, kHostA), OK);
  // The same permission is needed to remove a name, and it is checked before asking which
  // connection holds it.
  EXPECT_EQ(directory_->remove(String16("z"), kStranger), PERMISSION_DENIED);
  EXPECT_EQ(directory_->find(String16("x")), nullptr);
  EXPECT_EQ(directory_->size(), 2u);

  // The check comes before the request is even read.
  Parcel request, reply;
  // Holds only the token. Reading on would end in BAD_PARCEL, so PERMISSION_DENIED shows that the
  // uid was checked first.
  EXPECT_EQ(request.writeInterfaceToken(kToken), OK);
  EXPECT_EQ(directory_->handleCall(kDirectoryRegister, request, &reply, kStranger),
            PERMISSION_DENIED);
}

// Users other than the owner and root register what the policy gives them, and nothing else.
struct PolicyCase {
  const char* name;
  uid_t uid;
  const char* service;
  status_t status;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class DirectoryPolicy : public testing::TestWithParam<PolicyCase> {
 protected:
  // Each rule has a uid, a text and whether the text is a prefix; without that the name must match
  // exactly. The empty prefix of user 1002 covers every name.
  static RegistrationPolicy policy() {
    RegistrationPolicy p;
    p.allow({1001, String16("web."), true});
    p.allow({1001, String16("backup"), false});
    p.allow({1002, String16(), true});
    return p;
  }
};

TEST_P(DirectoryPolicy, AllowsWhatItNames) {
  const PolicyCase& c = GetParam();
  CaptureOutput log;
  // A directory of its own, because the policy is given at construction and cannot be changed
  // later.
  sp<Directory> directory = make<Directory>(kOwner, log, policy());
  sp<IVorrel> object = make<Plain>();
  const Caller caller{500, c.uid, 9};
  EXPECT_EQ(directory->add(String16(c.service), object, caller), c.status);
  // A refused name must not be found afterwards, whatever the status said.
  EXPECT_EQ(directory->find(String16(c.service)), c.status == OK ? object : nullptr);
  if (c.status == OK) {
    // The policy applies to removal too, so whoever could add the name can take it out again.
    EXPECT_EQ(directory->remove(String16(c.service), caller), OK);
  }
}

// Covers both sides of each rule: "web." matches its own prefix while "web" is one character
// short, and "backup" matches only itself. The owner and root succeed without any rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, DirectoryPolicy,
    testing::Values(PolicyCase{"UnderThePrefix", 1001, "web.shop", OK},
                    PolicyCase{"ThePrefixItself", 1001, "web.", OK},
                    PolicyCase{"ShortOfThePrefix", 1001, "web", PERMISSION_DENIED},
                    PolicyCase{"OtherCase", 1001, "Web.shop", PERMISSION_DENIED},
                    PolicyCase{"TheExactName", 1001, "backup", OK},
                    PolicyCase{"MoreThanTheExactName", 1001, "backup.old", PERMISSION_DENIED},
                    PolicyCase{"LessThanTheExactName", 1001, "back", PERMISSION_DENIED},
                    PolicyCase{"AnotherUsersRule", 1003, "web.shop", PERMISSION_DENIED},
                    PolicyCase{"EveryName", 1002, "anything.at.all", OK},
                    PolicyCase{"TheOwnerBeyondThePolicy", kOwner, "sample.echo", OK},
                    PolicyCase{"RootBeyondThePolicy", 0, "sample.echo", OK}),
    [](const auto& info) { return info.param.name; });

TEST_F(DirectoryTest, APolicyChangesNothingAboutLiveNames) {
  RegistrationPolicy policy;
  // Lets the stranger take names under "shared.", so refusals of such names below come from who
  // holds them and not from the policy.
  policy.allow({kStranger.uid, String16("shared."), true});
  sp<Directory> directory = make<Directory>(kOwner, log_, std::move(policy));
  ASSERT_EQ(directory->add(String16("shared.a"), object_, kHostA), OK);
  // Allowed the name, but another connection holds it.
  EXPECT_EQ(directory->add(String16("shared.a"), object_, kStranger), NAME_TAKEN);
  // Removal is tied to the connection as well; being allowed the name gives no power over another
  // host's entry.
  EXPECT_EQ(directory->remove(String16("shared.a"), kStranger), NAME_TAKEN);
  ASSERT_EQ(directory->add(String16("shared.b"), object_, kStranger), OK);
  // Not allowed the name: refused before it is looked up.
  EXPECT_EQ(directory->remove(String16("other"), kStranger), PERMISSION_DENIED);
  EXPECT_EQ(directory->remove(String16("shared.b"), kStranger), OK);
}

// A refusal over the wire is one line naming the name, the pid and the uid; what the policy
// lets through goes on to the rest of the checks.
TEST_F(DirectoryTest, ARefusedRegistrationIsLoggedInOneLine) {
  RegistrationPolicy policy;
  policy.allow({kStranger.uid, String16("mine."), true});
  sp<Directory> directory = make<Directory>(kOwner, log_, std::move(policy));
  // Sends a null reference every time, so nothing is registered even when the policy agrees, and
  // the status shows which check came first.
  auto registerNull = [&](const String16& name) {
    Parcel request, reply;
    EXPECT_EQ(request.writeInterfaceToken(kToken), OK);
    EXPECT_EQ(request.writeString16(name), OK);
    EXPECT_EQ(request.writeStrongVorrel(nullptr), OK);
    return directory->handleCall(kDirectoryRegister, request, &reply, kStranger);
  };
  EXPECT_EQ(registerNull(String16("sample.echo")), PERMISSION_DENIED);
  EXPECT_EQ(registerNull(String16(u"x\n\u001b")), PERMISSION_DENIED);
  EXPECT_EQ(registerNull(String16("mine.a")), BAD_VALUE) << "past the policy, a null reference";
  // Two lines for three requests: the one stopped by its null reference is not a refusal by the
  // policy and is not logged.
  EXPECT_EQ(log_.text_,
            "zyvel-directoryd: refused sample.echo (pid 400, uid 1001): the policy does not "
            "allow this user the name\n"
            "zyvel-directoryd: refused x\\u000a\\u001b (pid 400, uid 1001): the policy does not "
            "allow this user the name\n");
  EXPECT_EQ(directory->size(), 0u);
}

// Refused registrations in a loop cost their user a few lines per second, not one line each.
TEST_F(DirectoryTest, RefusalsInALoopAreLoggedAFewPerSecond) {
  constexpr int kRefusals = 3000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefusals; ++i) {
    Parcel request, reply;
    ASSERT_EQ(request.writeInterfaceToken(kToken), OK);
    ASSERT_EQ(request.writeString16(String16("sample.echo")), OK);
    ASSERT_EQ(request.writeStrongVorrel(nullptr), OK);
    ASSERT_EQ(directory_->handleCall(kDirectoryRegister, request, &reply, kStranger),
              PERMISSION_DENIED);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The log's timer may write a summary meanwhile.
  std::lock_guard lock(log_.mutex_);
  size_t lines = 0;
  for (char c : log_.text_) lines += c == '\n';
  // A few per window it ran through, and one summary for each but the last.
  EXPECT_LE(lines, (QuietLog::kLinesPerWindow + 1) * static_cast<size_t>(seconds + 2));
  EXPECT_THAT(log_.text_, HasSubstr("refused sample.echo (pid 400, uid 1001)"));
}

TEST_F(DirectoryTest, ALiveNameBelongsToItsConnection) {
  sp<IVorrel> other = make<Plain>();
  ASSERT_EQ(directory_->add(String16("svc"), object_, kHostA), OK);
  EXPECT_EQ(directory_->add(String16("svc"), other, kHostB), NAME_TAKEN);
  // Root may register any free name but cannot take over one that is held. Only the connection
  // counts, not the user.
  EXPECT_EQ(directory_->add(String16("svc"), other, kRoot), NAME_TAKEN);
  EXPECT_EQ(directory_->remove(String16("svc"), kHostB), NAME_TAKEN);
  EXPECT_EQ(directory_->find(String16("svc")), object_);

  // Its own connection may register it again, with another object.
  EXPECT_EQ(directory_->add(String16("svc"), other, kHostA), OK);
  EXPECT_EQ(directory_->find(String16("svc")), other);
  EXPECT_EQ(directory_->remove(String16("svc"), kHostA), OK);
  // After the first removal the entry is gone for its former holder too.
  EXPECT_EQ(directory_->remove(String16("svc"), kHostA), NOT_FOUND);
  EXPECT_EQ(directory_->find(String16("svc")), nullptr);

  // Once removed, anyone allowed may take it.
  EXPECT_EQ(directory_->add(String16("svc"), other, kHostB), OK);
}

TEST_F(DirectoryTest, AClosedConnectionTakesItsNamesAlong) {
  ASSERT_EQ(directory_->add(String16("a.1"), object_, kHostA), OK);
  ASSERT_EQ(directory_->add(String16("a.2"), object_, kHostA), OK);
  ASSERT_EQ(directory_->add(String16("b.1"), object_, kHostB), OK);
  // Removed before the connection closes. If it stayed among the connection's names, closing would
  // log it a second time.
  ASSERT_EQ(directory_->remove(String16("a.2"), kHostA), OK);
  ASSERT_EQ(directory_->add(String16("a.3"), object_, kHostA), OK);
  // Taken when a.1, a.3 and b.1 each hold the object, beside the fixture's own handle.
  int32_t before = object_->strongCount();
  // Drops the lines from the setup, so the comparison below sees only what closing the connection
  // logs.
  log_.text_.clear();

  directory_->connectionClosed(kHostA.connection);
  EXPECT_EQ(listAll(10), std::vector<std::u16string>{u"b.1"});
  // One line for each name still held, in name order. a.2 is missing because it was already gone.
  EXPECT_EQ(log_.text_,
            "zyvel-directoryd: removed a.1\n"
            "zyvel-directoryd: removed a.3\n");
  // The handles of a.1 and a.3 are released; the one under b.1 stays.
  EXPECT_EQ(object_->strongCount(), before - 2) << "the directory let go of the handles";

  // A connection that held nothing, or closes twice, changes nothing.
  directory_->connectionClosed(kHostA.connection);
  // No caller here uses connection 99, so this one was never known to the directory.
  directory_->connectionClosed(99);
  EXPECT_EQ(directory_->size(), 1u);
  // The freed names can be taken by another host.
  EXPECT_EQ(directory_->add(String16("a.1"), object_, kHostB), OK);
}

// A host on two connections: the names go with the connection that registered them, not with
// the process, also when they lie side by side through many names.
TEST_F(DirectoryTest, AClosedConnectionLeavesTheSameHostsOtherConnection) {
  const Caller second{kHostA.pid, kHostA.uid, 5};
  std::vector<std::u16string> kept;
  for (int i = 0; i < 600; ++i) {
    const std::string text = "n." + std::to_string(1000 + i);
    const String16 name(text.c_str(), text.size());
    ASSERT_EQ(directory_->add(name, object_, i % 3 == 0 ? second : kHostA), OK);
    if (i % 3 == 0) kept.emplace_back(name.view());
  }
  directory_->connectionClosed(kHostA.connection);
  EXPECT_EQ(listAll(1000), kept);
  directory_->connectionClosed(second.connection);
  EXPECT_EQ(directory_->size(), 0u);
}

// A closing connection costs what it registered, not the whole table: beside 10,000 names of a
// bulk host, a host with up to kClosedByLookup names is closed by looking each of them up; one
// that had more is closed by a walk. Either way its names leave in code-unit order, one log line
// each, and the bulk host's stay.
TEST_F(DirectoryTest, AClosingConnectionVisitsOnlyItsOwnNames) {
  constexpr int kBulk = 10000;
  constexpr int kBound = static_cast<int>(Directory::kClosedByLookup);
  for (int i = 0; i < kBulk; ++i) {
    const std::string text = "bulk." + std::to_string(i);
    ASSERT_EQ(directory_->add(String16(text.c_str(), text.size()), object_, kHostA), OK);
  }
  struct Case {
    const char* what;
    int names;     // "zz.0", "zz.1", ... registered by the small host
    int removed;   // the first of them, removed again once all are in
    bool twoPids;  // "zz.1" registered by another process over the same connection
    bool again;    // the last one registered once more, with another object
    bool walked;
  };
  const Case cases[] = {
      {"one name", 1, 0, false, false, false},
      {"a few, some removed", 5, 2, false, false, false},
      {"two processes on one connection", 10, 0, true, false, false},
      {"as many as are looked up", kBound, 0, false, false, false},
      {"as many, one registered again", kBound, 0, false, true, false},
      {"more than that, most removed", kBound + 1, kBound, false, false, true},
      {"more than that, beside a small origin", kBound + 5, 0, true, false, true},
  };
  uint64_t connection = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++connection;
    auto callerOf = [&](int i) {
      return Caller{c.twoPids && i == 1 ? 201 : 200, kOwner, connection};
    };
    auto nameOf = [](int i) { return "zz." + std::to_string(i); };
    for (int i = 0; i < c.names; ++i) {
      ASSERT_EQ(directory_->add(String16(nameOf(i).c_str()), object_, callerOf(i)), OK);
    }
    if (c.again) {
      const int last = c.names - 1;
      ASSERT_EQ(directory_->add(String16(nameOf(last).c_str()), make<Plain>(), callerOf(last)), OK);
    }
    std::vector<std::string> left;
    for (int i = 0; i < c.names; ++i) {
      if (i < c.removed) {
        ASSERT_EQ(directory_->remove(String16(nameOf(i).c_str()), callerOf(i)), OK);
      } else {
        left.push_back(nameOf(i));
      }
    }
    std::sort(left.begin(), left.end());
    std::string lines;
    for (const std::string& name : left) lines += "zyvel-directoryd: removed " + name + "\n";
    log_.text_.clear();
    const size_t visitedBefore = directory_->entriesVisitedByCloses();

    directory_->connectionClosed(connection);
    const size_t visited = directory_->entriesVisitedByCloses() - visitedBefore;
    EXPECT_EQ(log_.text_, lines);
    EXPECT_EQ(directory_->size(), static_cast<size_t>(kBulk));
    if (c.walked) {
      EXPECT_GT(visited, left.size());
    } else {
      EXPECT_EQ(visited, left.size()) << "a small origin's close looks up its own names only";
    }
  }
  directory_->connectionClosed(kHostA.connection);
  EXPECT_EQ(directory_->size(), 0u);
}

TEST_F(DirectoryTest, LogsOneLinePerChange) {
  ASSERT_EQ(directory_->add(String16("sample.echo"), object_, Caller{123, kOwner, 7}), OK);
  ASSERT_EQ(directory_->add(String16(u"bad\n\u001b[31m\u00e9\\"), object_, kRoot), OK);
  ASSERT_EQ(directory_->remove(String16("sample.echo"), Caller{123, kOwner, 7}), OK);
  // Adds no line to the log: a refusal is logged when it comes through the protocol, and this
  // calls add directly.
  EXPECT_EQ(directory_->add(String16("sample.echo"), object_, kStranger), PERMISSION_DENIED);
  EXPECT_EQ(log_.text_,
            "zyvel-directoryd: added sample.echo (pid 123, uid 1000)\n"
            "zyvel-directoryd: added bad\\u000a\\u001b[31m\\u00e9\\\\ (pid 300, uid 0)\n"
            "zyvel-directoryd: removed sample.echo\n");
}

TEST(LogSafeName, CutsLongNames) {
  std::u16string longName(1000, u'n');
  String8 safe = logSafeName(String16(longName));
  // A thousand plain characters would pass unescaped, so the length can only come down by cutting,
  // which the three dots at the end show.
  EXPECT_LT(safe.size(), 300u);
  EXPECT_THAT(std::string(safe.view()), testing::EndsWith("..."));
  // The length is given explicitly because a string built from the bare literal would end at the
  // null character and be empty.
  EXPECT_EQ(std::string(logSafeName(String16(std::u16string(u"\0", 1))).view()), "\\u0000");
}

// Requests that the directory must refuse, each with the status it answers.
struct BadRequest {
  const char* name;
  uint32_t code;
  std::function<void(Parcel*)> build;
  status_t status;
};

// Prints the case by name; a std::function has no readable form in a failure message.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class DirectoryRefuses : public testing::TestWithParam<BadRequest> {};

// The caller has the owner's uid, so permission is never the reason. Whatever the refusal, the
// reply stays empty, nothing is registered and nothing is logged.
TEST_P(DirectoryRefuses, WithTheRightStatus) {
  CaptureOutput log;
  sp<Directory> directory = make<Directory>(kOwner, log);
  Parcel request, reply;
  GetParam().build(&request);
  EXPECT_EQ(directory->handleCall(GetParam().code, request, &reply, kHostA), GetParam().status);
  EXPECT_EQ(reply.byteCount(), 0u);
  EXPECT_EQ(directory->size(), 0u);
  EXPECT_EQ(log.text_, "");
}

// A missing or mistyped argument is BAD_PARCEL, and an argument that can be read but not accepted
// is BAD_VALUE. Code 9 is the first one after the eight calls of the protocol.
INSTANTIATE_TEST_SUITE_P(
    Requests, DirectoryRefuses,
    testing::Values(
        BadRequest{"UnknownCode", 9,
                   [](Parcel* p) { EXPECT_EQ(p->writeInterfaceToken(kToken), OK); }, UNKNOWN_CODE},
        BadRequest{"CodeZero", 0, [](Parcel* p) { EXPECT_EQ(p->writeInterfaceToken(kToken), OK); },
                   UNKNOWN_CODE},
        BadRequest{"NoToken", kDirectoryFind,
                   [](Parcel* p) { EXPECT_EQ(p->writeString16("x"), OK); }, BAD_INTERFACE_TOKEN},
        BadRequest{"EmptyRequest", kDirectoryList, [](Parcel*) {}, BAD_INTERFACE_TOKEN},
        BadRequest{"OtherInterface", kDirectoryFind,
                   [](Parcel* p) {
                     // A token is there but names another interface, which is answered in the same
                     // way as no token at all.
                     EXPECT_EQ(p->writeInterfaceToken(String16("zyvel.os.IOther")), OK);
                     EXPECT_EQ(p->writeString16("x"), OK);
                   },
                   BAD_INTERFACE_TOKEN},
        BadRequest{"FindWithoutName", kDirectoryFind,
                   [](Parcel* p) { EXPECT_EQ(p->writeInterfaceToken(kToken), OK); }, BAD_PARCEL},
        BadRequest{"FindWithNumber", kDirectoryFind,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     // An integer where the name should be: the kind is checked, not just whether
                     // data remains.
                     EXPECT_EQ(p->writeInt32(3), OK);
                   },
                   BAD_PARCEL},
        BadRequest{"ListWithoutMax", kDirectoryList,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16(""), OK);
                   },
                   BAD_PARCEL},
        BadRequest{"ListMaxZero", kDirectoryList,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16(""), OK);
                     EXPECT_EQ(p->writeInt32(0), OK);
                   },
                   BAD_VALUE},
        BadRequest{"ListMaxNegative", kDirectoryList,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16(""), OK);
                     EXPECT_EQ(p->writeInt32(-5), OK);
                   },
                   BAD_VALUE},
        BadRequest{"AddWithoutReference", kDirectoryRegister,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16("x"), OK);
                   },
                   BAD_PARCEL},
        BadRequest{"AddNullReference", kDirectoryRegister,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16("x"), OK);
                     // A null reference is a proper value in a parcel, so reading it succeeds and
                     // the answer is BAD_VALUE. In the case before, nothing was written and it is
                     // BAD_PARCEL.
                     EXPECT_EQ(p->writeStrongVorrel(nullptr), OK);
                   },
                   BAD_VALUE},
        BadRequest{"AddEmptyName", kDirectoryRegister,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16(""), OK);
                     EXPECT_EQ(p->writeStrongVorrel(nullptr), OK);
                   },
                   BAD_VALUE},
        BadRequest{"RemoveUnknown", kDirectoryUnregister,
                   [](Parcel* p) {
                     EXPECT_EQ(p->writeInterfaceToken(kToken), OK);
                     EXPECT_EQ(p->writeString16("x"), OK);
                   },
                   NOT_FOUND},
        BadRequest{"RemoveWithoutName", kDirectoryUnregister,
                   [](Parcel* p) { EXPECT_EQ(p->writeInterfaceToken(kToken), OK); }, BAD_PARCEL}),
    [](const auto& info) { return info.param.name; });

TEST_F(DirectoryTest, FindsNothingAsANullReference) {
  Parcel request, reply;
  EXPECT_EQ(request.writeInterfaceToken(kToken), OK);
  EXPECT_EQ(request.writeString16("nobody"), OK);
  // An unknown name is not an error. The call succeeds and the reply carries a null reference, so
  // callers must look at the reference and not at the status.
  ASSERT_EQ(directory_->handleCall(kDirectoryFind, request, &reply, kStranger), OK);
  Parcel::Kind kind;
  ASSERT_EQ(reply.nextKind(&kind), OK);
  EXPECT_EQ(kind, Parcel::Kind::kNullVorrel);
}

TEST_F(DirectoryTest, AnswersTheDescriptorQuery) {
  Parcel request, reply;
  // Sent with an empty request: this query needs no interface token, as a client may use it to
  // learn which interface it has.
  ASSERT_EQ(directory_->invoke(DESCRIPTOR_QUERY_CODE, request, &reply), OK);
  EXPECT_EQ(reply.readString16(), kToken);
}

// A reference written into a request comes back out of find as the same object. Exporting a
// local object needs a folder for this process's socket, beside a (here absent) directory.
TEST_F(DirectoryTest, AddAndFindThroughParcels) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  std::string socketPath = folder.file("service-manager");
  // Set, not left to the environment, which an earlier test of this process may have read.
  setDirectorySocketPath(socketPath.c_str());

  Parcel add, addReply;
  EXPECT_EQ(add.writeInterfaceToken(kToken), OK);
  EXPECT_EQ(add.writeString16("svc"), OK);
  ASSERT_EQ(add.writeStrongVorrel(object_), OK);
  EXPECT_EQ(directory_->handleCall(kDirectoryRegister, add, &addReply, kHostA), OK);

  Parcel find, findReply;
  EXPECT_EQ(find.writeInterfaceToken(kToken), OK);
  EXPECT_EQ(find.writeString16("svc"), OK);
  ASSERT_EQ(directory_->handleCall(kDirectoryFind, find, &findReply, kStranger), OK);
  sp<IVorrel> found;
  ASSERT_EQ(findReply.readStrongVorrel(&found), OK);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->asLocal(), object_->asLocal());
}

TEST_F(DirectoryTest, ServesHostsFromManyThreads) {
  constexpr int kThreads = 4, kNames = 500;
  std::vector<std::thread> threads;
  // Four connections compete for the same 500 names, so most names are asked for while another
  // thread may hold them.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Caller caller{t + 1, kOwner, static_cast<uint64_t>(t + 1)};
      for (int i = 0; i < kNames; ++i) {
        String16 name(("n." + std::to_string(i)).c_str());
        status_t status = directory_->add(name, object_, caller);
        // Which thread gets a name depends on timing, but no other status is possible: the uid is
        // the owner's and the object is not null.
        EXPECT_TRUE(status == OK || status == NAME_TAKEN);
      }
      // Runs while other threads may still be adding, and the names it frees can be taken by them
      // at once.
      directory_->connectionClosed(caller.connection);
    });
  }
  for (auto& t : threads) t.join();
  // Each thread closes its connection after its last add, so once all have ended no name may be
  // left.
  EXPECT_EQ(directory_->size(), 0u);
  // Only the fixture's own handle remains; a higher count would mean that an entry or a replaced
  // reference was not released.
  EXPECT_EQ(object_->strongCount(), 1);
}

}  // namespace
}  // namespace zyvel
