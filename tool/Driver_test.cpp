// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeServices.h"
#include "olvet.h"

namespace zyvel {
namespace {

using test::Args;
using test::capture;
using test::Captured;
using test::FakeDirectory;
using test::FakeService;
using test::printed;

// Runs whole command lines through runOlvet against a directory of fakes and compares standard
// output, standard error and exit status exactly. The tables cover option parsing, check, call and
// the request that call builds; the single tests cover list, repeated runs and limits. The fakes
// record lookups, queries, codes and requests, and their reference counts show whether a run gave
// back what it took. The usage text is repeated here in full, so a change to the driver's wording
// has to be made in both places.
const std::string kUsage =
    "Usage: olvet [-h|-?]\n"
    "       olvet list\n"
    "       olvet check SERVICE\n"
    "       olvet call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Six entries come from five services and one ghost, in name order rather than the order of
// registration. "gone" and "mute" look alike for different reasons: the first resolves to no
// service, the second refuses the descriptor query. In the last name the e-acute gives one '?' and
// the emoji, two code units, gives two.
const std::string kListing =
    "Found 6 services:\n"
    "0\ta.svc: [x.IA]\n"
    "1\tb.svc: [x.IB]\n"
    "2\tfailing: [x.IFailing]\n"
    "3\tgone: []\n"
    "4\tmute: []\n"
    "5\tn?me\?\?: [x.IN?me]\n";

// A directory of fakes: two plain services, one whose calls fail, one that will not say what it
// is, one with non-ASCII in its name and descriptor, and a name that no longer resolves.
class OlvetTest : public testing::Test {
 protected:
  // The listing, the lookup counts and the reference counts in the tests below all depend on this
  // set, so a service added here changes them as well.
  OlvetTest() {
    add("a.svc", a_);
    add("b.svc", b_);
    add("failing", failing_);
    add("mute", mute_);
    // Registered from a UTF-16 literal, while the check test passes the same name as UTF-8 bytes;
    // the two meet only if the command converts its argument properly.
    directory_->registerService(String16(u"n\u00e9me\U0001F600"), wide_);
    directory_->addGhost(String16("gone"));
    EXPECT_EQ(a_->reply.writeInt32(42), OK);
    // A failing call still fills its reply, which lets the tests show that call prints the reply
    // before it reports the failure.
    EXPECT_EQ(failing_->reply.writeString16(String16("no")), OK);
    failing_->callStatus = CALL_FAILED;
    // Only the descriptor query fails, so x.IMute must not show up in any output.
    mute_->queryStatus = UNKNOWN_CODE;
  }

  void add(const char* name, const sp<FakeService>& service) {
    directory_->registerService(String16(name), service);
  }

  // Puts the program name in front, since option parsing starts at the word after it. The words
  // stay alive in args until capture has returned, because the run works on pointers into them.
  Captured run(std::vector<std::string> words) {
    words.insert(words.begin(), "olvet");
    Args args(std::move(words));
    sp<ServiceDirectory> manager = directory_;
    return capture([&] { return runOlvet(manager, args.argc(), args.argv()); });
  }

  // Every reference a run took has been given back.
  void expectReleased() {
    // One reference is the fixture's own; the copy that run() hands to the driver must be gone by
    // now.
    EXPECT_EQ(directory_->strongCount(), 1);
    // Two references remain for each service: the fixture's member and the directory's
    // registration.
    for (FakeService* s : {a_.get(), b_.get(), failing_.get(), mute_.get(), wide_.get()})
      EXPECT_EQ(s->strongCount(), 2);
  }

  sp<FakeDirectory> directory_ = make<FakeDirectory>();
  sp<FakeService> a_ = make<FakeService>(String16("x.IA"));
  sp<FakeService> b_ = make<FakeService>(String16("x.IB"));
  sp<FakeService> failing_ = make<FakeService>(String16("x.IFailing"));
  sp<FakeService> mute_ = make<FakeService>(String16("x.IMute"));
  sp<FakeService> wide_ = make<FakeService>(String16(u"x.IN\u00e9me"));
};

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// gtest finds this by its name and prints the case name on a failure instead of the raw bytes of
// the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The parameter is mixed in here rather than in OlvetTest, so that plain TEST_F tests can share
// the same fixture.
class Runs : public OlvetTest, public testing::WithParamInterface<RunCase> {};

TEST_P(Runs, WriteExactlyAndReleaseEverything) {
  const RunCase& c = GetParam();
  Captured got = run(c.args);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  EXPECT_EQ(got.status, c.status);
  expectReleased();
}

// Help exits with 0 and an unknown letter with 10, though both print the usage, and either one
// keeps a following command from running. In "-hx" the valid h does not hide the bad x. Parsing
// stops at the first word that is not an option, so the -h after list is left alone, and a lone
// hyphen counts as a command word.
INSTANTIATE_TEST_SUITE_P(
    Driver, Runs,
    testing::Values(
        RunCase{"NoArguments", {}, kUsage, "", 0}, RunCase{"Help", {"-h"}, kUsage, "", 0},
        RunCase{"QuestionMark", {"-?"}, kUsage, "", 0},
        RunCase{"HelpBeforeCommand", {"-h", "list"}, kUsage, "", 0},
        RunCase{"UnknownLetter", {"-x"}, kUsage, "olvet: invalid option -- 'x'\n", 10},
        RunCase{
            "UnknownLetterGrouped", {"-hx", "list"}, kUsage, "olvet: invalid option -- 'x'\n", 10},
        RunCase{"Colon", {"-:"}, kUsage, "olvet: invalid option -- ':'\n", 10},
        RunCase{"OptionAfterCommand", {"list", "-h"}, kListing, "", 0},
        RunCase{"DoubleHyphen", {"--", "list"}, kListing, "", 0},
        RunCase{"UnknownCommand", {"LIST"}, kUsage, "olvet: Unknown command LIST\n", 10},
        RunCase{"LoneHyphen", {"-"}, kUsage, "olvet: Unknown command -\n", 10},
        RunCase{"EmptyCommand", {""}, kUsage, "olvet: Unknown command \n", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing service is a valid answer with status 0; only a missing name is an error. Words after
// the first name are ignored.
INSTANTIATE_TEST_SUITE_P(
    Check, Runs,
    testing::Values(
        RunCase{"Found", {"check", "a.svc"}, "Service a.svc: found\n", "", 0},
        RunCase{"NotFound", {"check", "foo"}, "Service foo: not found\n", "", 0},
        RunCase{"Ghost", {"check", "gone"}, "Service gone: not found\n", "", 0},
        RunCase{"OnlyFirstName", {"check", "foo", "a.svc"}, "Service foo: not found\n", "", 0},
        RunCase{"NameAsTyped",
                {"check", "n\xc3\xa9me\xf0\x9f\x98\x80"},
                "Service n\xc3\xa9me\xf0\x9f\x98\x80: found\n",
                "",
                0},
        RunCase{"NoName", {"check"}, kUsage, "olvet: No service specified for check\n", 10}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Call, Runs,
    testing::Values(
        RunCase{"Plain", {"call", "a.svc", "1"}, "Result: Parcel(i32 42)\n", "", 0},
        RunCase{"NoService", {"call"}, kUsage, "olvet: No service specified for call\n", 10},
        RunCase{"NoCode", {"call", "a.svc"}, kUsage, "olvet: No code specified for call\n", 10},
        RunCase{
            "Unregistered", {"call", "nope", "1"}, "", "olvet: Service nope does not exist\n", 10},
        RunCase{"Ghost", {"call", "gone", "1"}, "", "olvet: Service gone does not exist\n", 10},
        RunCase{
            "NoDescriptor", {"call", "mute", "1"}, "", "olvet: Service mute does not exist\n", 10},
        RunCase{"Failing",
                {"call", "failing", "3"},
                "Result: Parcel(s16 \"no\")\n",
                "olvet: Call to failing failed with status -10 (call failed)\n",
                10},
        RunCase{"MissingIntegerNoFailure",
                {"call", "failing", "3", "i32"},
                kUsage,
                "olvet: no integer supplied for 'i32'\n",
                10},
        RunCase{"MissingString",
                {"call", "a.svc", "1", "s16"},
                kUsage,
                "olvet: no string supplied for 's16'\n",
                10},
        RunCase{"UnknownWord",
                {"call", "a.svc", "1", "I32", "5"},
                kUsage,
                "olvet: unknown option I32\n",
                10},
        RunCase{"StoppedIntent",
                {"call", "a.svc", "1", "intent", "action=x", "="},
                kUsage,
                "olvet: unknown option =\n",
                10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlvetTest, ListLooksUpEachNameOnceAndQueriesOnlyWhatResolves) {
  Captured got = run({"list"});
  EXPECT_EQ(got.out, kListing);
  // One lookup for each of the six names, the ghost included.
  EXPECT_EQ(directory_->lookups, 6);
  for (FakeService* s : {a_.get(), b_.get(), failing_.get(), mute_.get(), wide_.get()}) {
    EXPECT_EQ(s->queries, 1);
    // Descriptor queries count as calls too, so 1 here means that nothing beyond the query was
    // sent.
    EXPECT_EQ(s->calls, 1);
  }
}

TEST_F(OlvetTest, ListLooksUpBeforeTheLineAndQueriesAfterItsStart) {
  directory_->lookupMark = "<find>";
  for (FakeService* s : {a_.get(), b_.get(), failing_.get(), mute_.get(), wide_.get()})
    s->queryMark = "<query>";
  Captured got = run({"list"});
  // The marks show when the fakes were reached. Each lookup comes before the index, so a directory
  // failure would leave no half-written line, and each query comes after the opening bracket.
  // "gone" has no query mark because there is no service to ask, while "mute" was asked and gave
  // nothing.
  EXPECT_EQ(got.out,
            "Found 6 services:\n"
            "<find>0\ta.svc: [<query>x.IA]\n"
            "<find>1\tb.svc: [<query>x.IB]\n"
            "<find>2\tfailing: [<query>x.IFailing]\n"
            "<find>3\tgone: []\n"
            "<find>4\tmute: [<query>]\n"
            "<find>5\tn?me\?\?: [<query>x.IN?me]\n");
}

TEST_F(OlvetTest, ListOfAnEmptyDirectory) {
  // Replaces the filled directory; the heading must still appear, with a count of 0.
  directory_ = make<FakeDirectory>();
  Captured got = run({"list"});
  EXPECT_EQ(got.out, "Found 0 services:\n");
  EXPECT_EQ(got.status, 0);
}

// The check for a directory comes before option parsing, so even -h prints no usage and -x draws
// no complaint about the letter.
TEST_F(OlvetTest, NoDirectoryIsStatus20WithOneMessage) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"olvet"}, {"olvet", "-h"}, {"olvet", "list"}, {"olvet", "-x"}}) {
    Args args(std::move(words));
    Captured got = capture([&] { return runOlvet(nullptr, args.argc(), args.argv()); });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "olvet: Unable to get default service manager!\n");
    EXPECT_EQ(got.status, 20);
  }
}

// With argc 0 no index can be below argc, so there is no command word to read and the run ends
// with the usage and status 0.
TEST_F(OlvetTest, EmptyArgumentVectorShowsTheUsage) {
  char* none[] = {nullptr};
  sp<ServiceDirectory> manager = directory_;
  Captured got = capture([&] { return runOlvet(manager, 0, none); });
  EXPECT_EQ(got.out, kUsage);
  EXPECT_EQ(got.status, 0);
}

TEST_F(OlvetTest, RepeatedRunsStartOptionParsingAfresh) {
  EXPECT_EQ(run({"-h"}).out, kUsage);
  EXPECT_EQ(run({"check", "a.svc"}).out, "Service a.svc: found\n");
  // Leaves the parser's global state behind after a grouped option with an error; the next run
  // must still find its command.
  EXPECT_EQ(run({"-hx", "list"}).status, 10);
  EXPECT_EQ(run({"list"}).out, kListing);
  EXPECT_EQ(run({"-x"}).status, 10);
  // An unknown letter in an earlier run does not make -? one.
  EXPECT_EQ(run({"-?"}).status, 0);
  // One bad letter is enough for status 10 wherever it stands in the group, and a later -? does
  // not clear it.
  EXPECT_EQ(run({"-?x"}).status, 10);
  EXPECT_EQ(run({"-x?"}).status, 10);
  EXPECT_EQ(run({"-??"}).status, 0);
  EXPECT_EQ(run({"check", "b.svc"}).out, "Service b.svc: found\n");
}

struct RequestCase {
  const char* name;
  std::vector<std::string> args;  // after "call a.svc CODE"
  // What is expected after the token, with its leading comma, or empty if nothing follows.
  std::string request;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Requests : public OlvetTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, StartWithTheTokenAndFollowTheWords) {
  const RequestCase& c = GetParam();
  // The negative code must stay an argument instead of being read as an option; it reaches the
  // service as 4294967289, the same 32 bits as -7.
  std::vector<std::string> words = {"call", "a.svc", "-7"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  run(words);
  ASSERT_EQ(a_->calls, 2);  // the descriptor query, then the call itself
  EXPECT_EQ(a_->lastCode, static_cast<uint32_t>(-7));
  EXPECT_EQ(a_->lastFlags, 0u);
  EXPECT_EQ(printed(a_->request), "Parcel(token \"x.IA\"" + c.request + ")");
  expectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Words, Requests,
    testing::Values(
        RequestCase{"TokenAlone", {}, ""},
        RequestCase{"InOrder", {"i32", "1", "s16", "hi", "null"}, ", i32 1, s16 \"hi\", null"},
        RequestCase{"NegativeStaysAnArgument", {"i32", "-1", "s16", "-h"}, ", i32 -1, s16 \"-h\""},
        RequestCase{"KeywordsAsOperands", {"s16", "i32", "i32", "s16"}, ", s16 \"i32\", i32 0"},
        RequestCase{"EmptyString", {"s16", ""}, ", s16 \"\""},
        RequestCase{"IntentThenNothingMore",
                    {"i32", "2", "intent", "data=d", "i32", "9"},
                    ", i32 2, i32 -1, s16 \"d\", i32 -1, i32 0, i32 -1, i32 0, i32 -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The code goes through parseInt32 and is then cast, so 4294967296 wraps to 0, "12abc" stops at 12
// and text without digits gives 0.
TEST_F(OlvetTest, CodeWrapsToThirtyTwoBits) {
  for (const auto& [text, code] : std::vector<std::pair<std::string, uint32_t>>{
           {"4294967295", 0xFFFFFFFFu}, {"x", 0}, {"12abc", 12}, {"4294967296", 0}, {"-1", ~0u}}) {
    run({"call", "a.svc", text});
    EXPECT_EQ(a_->lastCode, code) << text;
  }
}

TEST_F(OlvetTest, RequestBeyondTheLargestParcelEndsTheWords) {
  // In process an argument has no length limit; 9 Mi code units are 18 MiB in a parcel.
  Captured got =
      run({"call", "a.svc", "1", "i32", "5", "s16", std::string(9u << 20, 'a'), "i32", "6"});
  // The call is still made with what fitted. The usage is not shown, because the words themselves
  // were well formed.
  EXPECT_EQ(got.out, "Result: Parcel(i32 42)\n");
  EXPECT_EQ(got.err, "olvet: Unable to write s16 into the send parcel (too large)\n");
  EXPECT_EQ(got.status, 10);
  // The failed string leaves nothing behind, and the 6 after it is missing because the first
  // failed write ends the words.
  EXPECT_EQ(printed(a_->request), "Parcel(token \"x.IA\", i32 5)");
  expectReleased();
}

// The line is read whole first: after an argument error the service sees only the descriptor
// query, however many good values came before the error.
TEST_F(OlvetTest, NoCallAfterAnArgumentError) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"i32", "3", "bogus", "i32", "4"},
                                             {"null", "i32"},
                                             {"s16", "a", "s16"},
                                             {"intent", "data=d", ""},
                                             {"int", "5"}}) {
    a_->calls = 0;
    std::vector<std::string> line = {"call", "a.svc", "1"};
    line.insert(line.end(), words.begin(), words.end());
    Captured got = run(line);
    EXPECT_EQ(got.out, kUsage) << words.front();
    EXPECT_EQ(got.status, 10) << words.front();
    EXPECT_EQ(a_->calls, 1) << words.front();
  }
  expectReleased();
}

TEST_F(OlvetTest, NoCallWithoutADescriptor) {
  run({"call", "mute", "1", "i32", "5"});
  // The single call is the descriptor query; the request with code 1 was not sent.
  EXPECT_EQ(mute_->calls, 1);
  EXPECT_EQ(mute_->queries, 1);
}

}  // namespace
}  // namespace zyvel
