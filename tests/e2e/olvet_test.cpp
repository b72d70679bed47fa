// SPDX-License-Identifier: MIT
// olvet end to end: the real program in a private session of the real directory and samples,
// compared on exact standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Folder.h"
#include "Session.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

// Expected on standard output, not standard error, both for help and for mistakes on the command
// line; in the latter case the message itself goes to standard error. The text names i32 and s16,
// while the words null and intent are accepted as well and have cases of their own below.
const std::string kUsage =
    "Usage: olvet [-h|-?]\n"
    "       olvet list\n"
    "       olvet check SERVICE\n"
    "       olvet call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Binding a reference does not read the string, so this stays valid even if kSamplesListing is
// initialised later, in another translation unit.
const std::string& kListing = kSamplesListing;

const std::string kNoDirectory = "olvet: Unable to get default service manager!\n";
const std::string kLostOutput = "olvet: Unable to write standard output\n";
// What an intent with nothing set looks like in the echoed reply: action, data, type, flags,
// component, then two fixed integers. An absent string shows as i32 -1, so this equals record()
// with four null pointers and flags 0.
const std::string kNoRecord = "i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1";

// kSamples is a directory with the sample services registered; kBare starts the session with an
// empty one.
enum class Session { kSamples, kBare };

// The getopt diagnostic names the program as it was started.
std::string withProgram(std::string text) {
  // The path is put in when a case is checked, so the tables can stay plain text. Messages that
  // begin with a literal "olvet:" do not carry the mark, since they do not depend on how the
  // program was started.
  const std::string mark = "@OLVET@";
  // The search restarts from the beginning after each replacement, which handles several marks in
  // one text, such as the four in LongOption. It ends only because the path put in does not
  // contain the mark itself.
  for (size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), bin("olvet"));
  return text;
}

// Runs olvet in a session started for this one call, so nothing a service remembers carries over
// from one case to the next. Tests that need state across calls run several commands inside one
// session through a shell instead.
RunResult olvet(const std::vector<std::string>& args, Session session = Session::kSamples,
                const RunOptions& options = {}) {
  std::vector<std::string> argv = {bin("zyvel-session")};
  if (session == Session::kBare) argv.push_back("--bare");
  // Ends the session program's own options; without it, an argument such as -h meant for olvet
  // could be taken by zyvel-session.
  argv.push_back("--");
  argv.push_back(bin("olvet"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// One row of a table: the arguments after the program name and the exact outcome. An empty out or
// err means that nothing at all may be written there. The name becomes part of the test name, so
// it must be made of letters, digits or underscores and be unique within its instantiation.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it, a parameter would be printed as a dump of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Gives readable names such as Driver/Samples.Run/NoArguments instead of an index. The
// instantiation prefix is part of the name, which is why EmptyWord can appear in both Driver and
// CallErrors.
std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Uses EXPECT rather than ASSERT so that one failing run reports the timeout flag, both streams
// and the status together.
void expectRun(const RunResult& got, const Case& c) {
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.out, withProgram(c.out));
  EXPECT_EQ(got.err, withProgram(c.err));
  EXPECT_EQ(got.status, c.status);
}

// ---------------------------------------------------------------------------------------------
// The driver, "check" and "list", with the samples.

class Samples : public testing::TestWithParam<Case> {};

// Shared by the instantiations on Samples further down, so a new group of cases needs only a new
// table.
TEST_P(Samples, Run) { expectRun(olvet(GetParam().args), GetParam()); }

// Option scanning goes on after a known letter: in -hx, h asks for help, x is still diagnosed, and
// the status is 10 instead of 0. Either outcome keeps a following command from running. Scanning
// stops at the first word that is not an option, so in "list -h" the -h is just an ignored
// argument of list. An empty command word is reported like any other, leaving a space before the
// line end.
INSTANTIATE_TEST_SUITE_P(
    Driver, Samples,
    testing::Values(
        Case{"NoArguments", {}, kUsage, "", 0}, Case{"Help", {"-h"}, kUsage, "", 0},
        Case{"QuestionMark", {"-?"}, kUsage, "", 0},
        Case{"HelpStopsTheCommand", {"-h", "list"}, kUsage, "", 0},
        Case{"HelpTwice", {"-h", "-?"}, kUsage, "", 0},
        Case{"UnknownLetter", {"-x"}, kUsage, "@OLVET@: invalid option -- 'x'\n", 10},
        Case{"UnknownLetterBeforeCommand",
             {"-x", "list"},
             kUsage,
             "@OLVET@: invalid option -- 'x'\n",
             10},
        Case{"UnknownLetterAfterHelp", {"-hx"}, kUsage, "@OLVET@: invalid option -- 'x'\n", 10},
        // Letters only: "--help" is -, h, e, l, p, and h is known.
        Case{"LongOption",
             {"--help"},
             kUsage,
             "@OLVET@: invalid option -- '-'\n@OLVET@: invalid option -- 'e'\n"
             "@OLVET@: invalid option -- 'l'\n@OLVET@: invalid option -- 'p'\n",
             10},
        Case{"OptionAfterCommandIgnored", {"list", "-h"}, kListing, "", 0},
        Case{"DoubleHyphen", {"--", "list"}, kListing, "", 0},
        Case{"DoubleHyphenAlone", {"--"}, kUsage, "", 0},
        Case{"UnknownCommand", {"LIST"}, kUsage, "olvet: Unknown command LIST\n", 10},
        Case{"LoneHyphenIsAWord", {"-"}, kUsage, "olvet: Unknown command -\n", 10},
        Case{"EmptyWord", {""}, kUsage, "olvet: Unknown command \n", 10}),
    caseName);

// A missing service is an answer, not a failure: the text says "not found" and the status stays 0.
// Only a missing name gives 10. NameAsTyped uses a byte that is not valid UTF-8 to show that the
// name is printed from the original argument and not from a converted copy. sample.mute is found
// here although "call" reports it as nonexistent.
INSTANTIATE_TEST_SUITE_P(
    Check, Samples,
    testing::Values(
        Case{"Found", {"check", "sample.echo"}, "Service sample.echo: found\n", "", 0},
        Case{"FoundWithoutDescriptor",
             {"check", "sample.mute"},
             "Service sample.mute: found\n",
             "",
             0},
        Case{"NotFound", {"check", "foo"}, "Service foo: not found\n", "", 0},
        Case{"CaseMatters", {"check", "SAMPLE.ECHO"}, "Service SAMPLE.ECHO: not found\n", "", 0},
        Case{"OnlyTheFirstName",
             {"check", "sample.echo", "foo"},
             "Service sample.echo: found\n",
             "",
             0},
        Case{
            "NameAsTyped", {"check", "n\xff\xc3\xa9"}, "Service n\xff\xc3\xa9: not found\n", "", 0},
        Case{"EmptyName", {"check", ""}, "Service : not found\n", "", 0},
        Case{"NoName", {"check"}, kUsage, "olvet: No service specified for check\n", 10}),
    caseName);

// Extra words after list change neither the output nor the status.
INSTANTIATE_TEST_SUITE_P(
    List, Samples,
    testing::Values(Case{"TheSamples", {"list"}, kListing, "", 0},
                    Case{"ArgumentsIgnored", {"list", "x", "y"}, kListing, "", 0}),
    caseName);

// A separate fixture because the session differs: the same kind of table runs against a directory
// with no services.
class Bare : public testing::TestWithParam<Case> {};

TEST_P(Bare, Run) { expectRun(olvet(GetParam().args, Session::kBare), GetParam()); }

// With the same absent service, check exits with 0 and call with 10, since call cannot do its work
// without it.
INSTANTIATE_TEST_SUITE_P(
    Empty, Bare,
    testing::Values(
        Case{"List", {"list"}, "Found 0 services:\n", "", 0},
        Case{"Check", {"check", "sample.echo"}, "Service sample.echo: not found\n", "", 0},
        Case{"Call",
             {"call", "sample.echo", "1"},
             "",
             "olvet: Service sample.echo does not exist\n",
             10}),
    caseName);

// Long outputs are compared whole but reported by their first difference.
std::string firstDifference(const std::string& got, const std::string& expected) {
  // The empty string means equal, so callers compare the result with "" and a failure prints just
  // the short report.
  if (got == expected) return "";
  // If one text is a prefix of the other, the loop ends at the length of the shorter one, and that
  // is the position reported.
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  // Starts up to 40 bytes before the difference to give some context: a difference at byte 100
  // shows bytes 60 to 179 of both texts. The start cannot lie past the end of either string, so
  // substr does not throw.
  const size_t from = at < 40 ? 0 : at - 40;
  return "differs at byte " + std::to_string(at) + ": got \"" + got.substr(from, 120) +
         "\", expected \"" + expected.substr(from, 120) + "\"";
}

TEST(Bulk, ListsAThousandAndSixInCodeUnitOrder) {
  // Pairs of name and descriptor. The names are distinct, so the sort below is decided by the name
  // alone.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 1000; ++i)
    entries.emplace_back("bulk." + std::to_string(i), "zyvel.sample.IBulk");
  // The sample services are registered next to the bulk ones, which makes 1006. sample.mute has no
  // descriptor, so its line ends in empty brackets.
  entries.insert(entries.end(), {{"sample.counter", "zyvel.sample.ICounter"},
                                 {"sample.echo", "zyvel.sample.IEcho"},
                                 {"sample.failing", "zyvel.sample.IFailing"},
                                 {"sample.mute", ""},
                                 {"sample.slow", "zyvel.sample.ISlow"},
                                 {"sample.wide", "zyvel.sample.IWide??x"}});
  // Order is by character, not by number: bulk.0, bulk.1, bulk.10, bulk.100 and so on, with bulk.2
  // much later. The names are plain ASCII, so comparing bytes gives the same order as comparing
  // UTF-16 code units.
  std::sort(entries.begin(), entries.end());
  std::string expected = "Found 1006 services:\n";
  // The index is assigned after sorting, so bulk.10 gets 2 and the six sample services get 1000 to
  // 1005.
  for (size_t i = 0; i < entries.size(); ++i)
    expected += std::to_string(i) + "\t" + entries[i].first + ": [" + entries[i].second + "]\n";

  // Built by hand because olvet() has no way to pass --bulk to the session program.
  RunResult got = run({bin("zyvel-session"), "--bulk", "1000", "--", bin("olvet"), "list"});
  EXPECT_EQ(firstDifference(got.out, expected), "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

// ---------------------------------------------------------------------------------------------
// No directory: nothing listening at the socket, or a socket file nobody answers.

class NoDirectory : public testing::TestWithParam<Case> {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a folder that could not be made
  // is not mistaken for an unreachable directory.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  // Starts olvet directly, without a session program around it, and points it at the given socket
  // through the environment. No directory is started for these runs.
  RunResult olvetAt(const std::string& socketPath) {
    std::vector<std::string> argv = {bin("olvet")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    return run(argv, {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + socketPath}});
  }
  // GoogleTest builds a new fixture object for each test, so the absent and stale sockets of
  // different cases do not share a folder object.
  Folder folder_;
};

// The socket file does not exist, so connecting fails for want of a file; the stale case below has
// a file but no listener. Both must look the same to the user, hence one shared table.
TEST_P(NoDirectory, NothingListening) { expectRun(olvetAt(folder_.file("absent")), GetParam()); }

TEST_P(NoDirectory, StaleSocketFile) {
  const std::string path = folder_.file("stale");
  ASSERT_TRUE(makeStaleSocket(path));  // bound, never listening: the file stays, nobody answers
  expectRun(olvetAt(path), GetParam());
}

// The directory is needed before the arguments are looked at: even -h and -x give just this one
// message, with no usage text and no getopt diagnostic. Status 20 sets this apart from the 10 used
// for other failures.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoDirectory,
    testing::Values(Case{"NoArguments", {}, "", kNoDirectory, 20},
                    Case{"Help", {"-h"}, "", kNoDirectory, 20},
                    Case{"UnknownLetter", {"-x"}, "", kNoDirectory, 20},
                    Case{"List", {"list"}, "", kNoDirectory, 20},
                    Case{"Check", {"check", "sample.echo"}, "", kNoDirectory, 20},
                    Case{"Call", {"call", "sample.echo", "1"}, "", kNoDirectory, 20},
                    Case{"UnknownCommand", {"LIST"}, "", kNoDirectory, 20}),
    caseName);

// ---------------------------------------------------------------------------------------------
// Standard output that cannot be written: a full disk, closed from the start, a pipe nobody reads.

class FullOutput : public testing::TestWithParam<Case> {};

// /dev/full accepts being opened but fails writes with "no space left", so the error shows up only
// when output is really written or flushed.
TEST_P(FullOutput, IsAFailure) {
  expectRun(olvet(GetParam().args, Session::kSamples, {.stdoutPath = "/dev/full"}), GetParam());
}

// olvet started by a shell script that ends in exec "$@", in a session with the samples.
RunResult olvetFromShell(const std::string& script, const std::vector<std::string>& args) {
  // The second "sh" becomes $0 of the script, which leaves olvet and its arguments as "$@".
  // Without this filler, olvet itself would be taken as $0 and the exec would start the first
  // argument instead.
  std::vector<std::string> argv = {bin("zyvel-session"), "--", "sh", "-c", script, "sh",
                                   bin("olvet")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Closed from the start, standard output must not pass to the first socket opened.
TEST_P(FullOutput, ClosedAtStart) {
  // A newly opened descriptor takes the lowest free number, so with 1 closed the first socket
  // could become standard output and printed text would go to the directory.
  expectRun(olvetFromShell("exec \"$@\" >&-", GetParam().args), GetParam());
}

// The pipe's only reader has exited before the run starts, so every write meets a broken pipe.
TEST_P(FullOutput, PipeWithoutReader) {
  // Opening a FIFO for one end blocks until the other end is opened, so the background reader and
  // "exec 4>" meet and both continue. The reader then exits, "wait" makes sure it is gone, and the
  // folder can be removed because descriptor 4 stays usable. Status 99 marks a failed setup, apart
  // from the statuses expected of olvet. The expected 10 also means that olvet must not be killed
  // by SIGPIPE.
  const std::string script =
      "d=$(mktemp -d) || exit 99; mkfifo \"$d/f\" || exit 99; (exec 3<\"$d/f\") & "
      "exec 4>\"$d/f\"; wait $!; rm -r \"$d\"; exec \"$@\" >&4 4>&-";
  expectRun(olvetFromShell(script, GetParam().args), GetParam());
}

// Used by the three tests above, so a lost output must look the same whatever its cause. Commands
// that would otherwise exit with 0 must give 10, and an earlier error message comes before the one
// about the output. NothingToWrite has no second message: nothing was meant for standard output,
// so nothing was lost.
INSTANTIATE_TEST_SUITE_P(
    DevFull, FullOutput,
    testing::Values(
        Case{"List", {"list"}, "", kLostOutput, 10},
        Case{"Check", {"check", "sample.echo"}, "", kLostOutput, 10},
        Case{"Usage", {"-h"}, "", kLostOutput, 10},
        Case{"UsageAfterError", {"LIST"}, "", "olvet: Unknown command LIST\n" + kLostOutput, 10},
        Case{"Call", {"call", "sample.echo", "1", "i32", "5"}, "", kLostOutput, 10},
        Case{"FailedCall",
             {"call", "sample.failing", "1"},
             "",
             "olvet: Call to sample.failing failed with status -10 (call failed)\n" + kLostOutput,
             10},
        Case{"NothingToWrite",
             {"call", "sample.mute", "1"},
             "",
             "olvet: Service sample.mute does not exist\n",
             10}),
    caseName);

// ---------------------------------------------------------------------------------------------
// "call": errors of the call line, values, numbers, strings, and failed calls.

std::string result(const std::string& values) { return "Result: Parcel(" + values + ")\n"; }

// The cases fix the order of the checks: service given, code given, service exists, and then the
// words. So "no.such.service 1 bogus" complains about the service and not about bogus. Mistakes on
// the line print the usage text, a missing service does not. The first bad word ends the parsing,
// so just one error is reported. A -h after the command is a word like any other.
INSTANTIATE_TEST_SUITE_P(
    CallErrors, Samples,
    testing::Values(
        Case{"NoService", {"call"}, kUsage, "olvet: No service specified for call\n", 10},
        Case{"NoCode", {"call", "sample.echo"}, kUsage, "olvet: No code specified for call\n", 10},
        Case{"NotRegistered",
             {"call", "no.such.service", "1"},
             "",
             "olvet: Service no.such.service does not exist\n",
             10},
        Case{"NotRegisteredWithBadWords",
             {"call", "no.such.service", "1", "bogus"},
             "",
             "olvet: Service no.such.service does not exist\n",
             10},
        Case{"NoDescriptor",
             {"call", "sample.mute", "1", "i32", "1"},
             "",
             "olvet: Service sample.mute does not exist\n",
             10},
        Case{"IntegerMissing",
             {"call", "sample.echo", "1", "i32", "7", "i32"},
             kUsage,
             "olvet: no integer supplied for 'i32'\n",
             10},
        Case{"StringMissing",
             {"call", "sample.echo", "1", "s16", "a", "s16"},
             kUsage,
             "olvet: no string supplied for 's16'\n",
             10},
        Case{"UpperCaseWord",
             {"call", "sample.echo", "1", "I32", "5"},
             kUsage,
             "olvet: unknown option I32\n",
             10},
        Case{"UnknownWordEndsTheWords",
             {"call", "sample.echo", "1", "i32", "1", "bogus", "i32", "2"},
             kUsage,
             "olvet: unknown option bogus\n",
             10},
        Case{"EmptyWord",
             {"call", "sample.echo", "1", ""},
             kUsage,
             "olvet: unknown option \n",
             10},
        Case{"OptionLikeWord",
             {"call", "sample.echo", "1", "-h"},
             kUsage,
             "olvet: unknown option -h\n",
             10}),
    caseName);

// sample.echo replies with the values it was sent, which makes the parcel visible in order. A word
// that takes an operand takes the next argument as it stands: "s16 i32 i32 null" is the string
// "i32" followed by the integer read from "null", which is 0. A code without digits is accepted
// too. Code 1598968902 is answered with the descriptor instead of an echo.
INSTANTIATE_TEST_SUITE_P(
    CallValues, Samples,
    testing::Values(
        Case{"TokenAlone", {"call", "sample.echo", "1"}, result(""), "", 0},
        Case{"EveryKindInOrder",
             {"call", "sample.echo", "1", "i32", "1", "s16", "hi", "null"},
             result("i32 1, s16 \"hi\", null"),
             "",
             0},
        Case{"OtherOrder",
             {"call", "sample.echo", "1", "null", "s16", "b", "null", "i32", "2", "s16", "a"},
             result("null, s16 \"b\", null, i32 2, s16 \"a\""),
             "",
             0},
        Case{"WordsAsOperands",
             {"call", "sample.echo", "1", "s16", "i32", "i32", "null"},
             result("s16 \"i32\", i32 0"),
             "",
             0},
        Case{"NegativeNumbersStayArguments",
             {"call", "sample.echo", "1", "i32", "-1", "s16", "-x", "s16", "--"},
             result("i32 -1, s16 \"-x\", s16 \"--\""),
             "",
             0},
        Case{"ValuesAfterARecord",
             {"call", "sample.echo", "1", "i32", "3", "intent"},
             result("i32 3, " + kNoRecord),
             "",
             0},
        Case{"AnyCode", {"call", "sample.echo", "4294967295", "i32", "9"}, result("i32 9"), "", 0},
        Case{"CodeWithoutDigits", {"call", "sample.echo", "x", "i32", "9"}, result("i32 9"), "", 0},
        Case{"CodeOfTheDescriptorQuery",
             {"call", "sample.echo", "1598968902", "i32", "9"},
             result("s16 \"zyvel.sample.IEcho\""),
             "",
             0},
        Case{"ServiceWithAWideDescriptor",
             {"call", "sample.wide", "1", "i32", "1"},
             result(""),
             "",
             0},
        Case{"Slow", {"call", "sample.slow", "1", "i32", "20"}, result(""), "", 0}),
    caseName);

// Integers are read as white space, one optional sign and decimal digits up to the first other
// character; no digits give 0, so "+-1" and "x" are not errors. Too large values wrap modulo 2^32
// and do not saturate: 2147483648 becomes -2147483648, and 99999999999999999999 becomes
// 1661992959. Clamping the latter to 64 bits first would give -1 instead.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Samples,
    testing::Values(Case{"Signs",
                         {"call", "sample.echo", "1", "i32", "-5", "i32", "+5", "i32", "-0"},
                         result("i32 -5, i32 5, i32 0"),
                         "",
                         0},
                    Case{"LeadingWhiteSpace",
                         {"call", "sample.echo", "1", "i32", " \t\n42", "i32", " -3"},
                         result("i32 42, i32 -3"),
                         "",
                         0},
                    Case{"TrailingText",
                         {"call", "sample.echo", "1", "i32", "12abc", "i32", "7 8"},
                         result("i32 12, i32 7"),
                         "",
                         0},
                    Case{"NoDigits",
                         {"call", "sample.echo", "1", "i32", "x", "i32", "", "i32", "-", "i32",
                          "+-1", "i32", " "},
                         result("i32 0, i32 0, i32 0, i32 0, i32 0"),
                         "",
                         0},
                    Case{"Prefixes",
                         {"call", "sample.echo", "1", "i32", "0x10", "i32", "010", "i32", "1e3"},
                         result("i32 0, i32 10, i32 1"),
                         "",
                         0},
                    Case{"Limits",
                         {"call", "sample.echo", "1", "i32", "2147483647", "i32", "-2147483648"},
                         result("i32 2147483647, i32 -2147483648"),
                         "",
                         0},
                    Case{"WrapAround",
                         {"call", "sample.echo", "1", "i32", "2147483648", "i32", "4294967295",
                          "i32", "4294967296", "i32", "-2147483649", "i32", "99999999999999999999"},
                         result("i32 -2147483648, i32 -1, i32 0, i32 2147483647, i32 1661992959"),
                         "",
                         0}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Strings, Samples,
    testing::Values(
        Case{"Quotes",
             {"call", "sample.echo", "1", "s16", "say \"hi\""},
             result("s16 \"say \\\"hi\\\"\""),
             "",
             0},
        Case{"Backslashes",
             {"call", "sample.echo", "1", "s16", "a\\b\\\\"},
             result("s16 \"a\\\\b\\\\\\\\\""),
             "",
             0},
        Case{"NonAscii",
             {"call", "sample.echo", "1", "s16", "caf\xc3\xa9 \xe2\x82\xac"},
             result("s16 \"caf\\u00e9 \\u20ac\""),
             "",
             0},
        Case{"BeyondTheBasicPlane",
             {"call", "sample.echo", "1", "s16", "\xf0\x9f\x98\x80"},
             result("s16 \"\\ud83d\\ude00\""),
             "",
             0},
        Case{"InvalidUtf8",
             {"call", "sample.echo", "1", "s16",
              "a\xff"
              "b"},
             result("s16 \"a\\ufffdb\""),
             "",
             0},
        Case{"Controls",
             {"call", "sample.echo", "1", "s16", "a\tb\nc\x1b"},
             result("s16 \"a\\u0009b\\u000ac\\u001b\""),
             "",
             0},
        Case{"Empty", {"call", "sample.echo", "1", "s16", ""}, result("s16 \"\""), "", 0},
        Case{"Separators",
             {"call", "sample.echo", "1", "s16", "a=b", "s16", "="},
             result("s16 \"a=b\", s16 \"=\""),
             "",
             0},
        Case{"Null", {"call", "sample.echo", "1", "null", "null"}, result("null, null"), "", 0}),
    caseName);

// A failed call still prints the reply on standard output, even an empty one, while the status
// goes to standard error and the exit status is 10. ArgumentErrorMakesNoCall shows the contrast:
// usage text and no Result line. A code of "x" is read as 0, which sample.counter does not know.
INSTANTIATE_TEST_SUITE_P(
    FailedCalls, Samples,
    testing::Values(Case{"Failing",
                         {"call", "sample.failing", "1"},
                         result("s16 \"this call always fails\""),
                         "olvet: Call to sample.failing failed with status -10 (call failed)\n",
                         10},
                    Case{"FailingWithValues",
                         {"call", "sample.failing", "7", "i32", "1", "null"},
                         result("s16 \"this call always fails\""),
                         "olvet: Call to sample.failing failed with status -10 (call failed)\n",
                         10},
                    Case{"ArgumentErrorMakesNoCall",
                         {"call", "sample.failing", "1", "s16"},
                         kUsage,
                         "olvet: no string supplied for 's16'\n",
                         10},
                    Case{"UnknownCode",
                         {"call", "sample.counter", "3"},
                         result(""),
                         "olvet: Call to sample.counter failed with status -1 (unknown code)\n",
                         10},
                    Case{"CodeZero",
                         {"call", "sample.counter", "x"},
                         result(""),
                         "olvet: Call to sample.counter failed with status -1 (unknown code)\n",
                         10},
                    Case{"CounterWrongValue",
                         {"call", "sample.counter", "1", "s16", "x"},
                         result(""),
                         "olvet: Call to sample.counter failed with status -3 (bad parcel)\n",
                         10}),
    caseName);

// ---------------------------------------------------------------------------------------------
// The intent record.

std::string record(const char* action, const char* data, const char* type, int flags,
                   const char* component) {
  // An absent string is written as the integer -1, unlike the word null on the call line, which is
  // echoed as null. The text is inserted without escaping, so callers pass it as it will be
  // printed, as NonAsciiValue does.
  auto nullable = [](const char* text) {
    return text ? "s16 \"" + std::string(text) + "\"" : std::string("i32 -1");
  };
  // The two last integers do not depend on the arguments, even when categories are given, as in
  // EveryKey. For example, record("A", nullptr, nullptr, 0, "C") gives s16 "A", i32 -1, i32 -1,
  // i32 0, s16 "C", i32 0, i32 -1.
  return nullable(action) + ", " + nullable(data) + ", " + nullable(type) + ", i32 " +
         std::to_string(flags) + ", " + nullable(component) + ", i32 0, i32 -1";
}

std::vector<std::string> intent(std::vector<std::string> args) {
  // args is a copy owned by this function, so the fixed start of the command can be put in front
  // of it and the whole returned.
  args.insert(args.begin(), {"call", "sample.echo", "1", "intent"});
  return args;
}

// An argument is split at "=" and empty pieces are skipped: "action=X=Y" gives X, while "data="
// and "=type" leave their fields absent, not empty. Later keys replace earlier ones, and unknown
// keys are ignored. That is why "i32 5" after intent disappears: both count as unknown keys. An
// argument with no key at all, "=" or an empty one, ends the record and is then rejected as an
// unknown word.
INSTANTIATE_TEST_SUITE_P(
    Intent, Samples,
    testing::Values(
        Case{"Alone", intent({}), result(kNoRecord), "", 0},
        Case{"EveryKey",
             intent({"action=view", "data=content://x", "type=text/plain", "launchFlags=16",
                     "component=a/.B", "categories=c1,c2"}),
             result(record("view", "content://x", "text/plain", 16, "a/.B")), "", 0},
        Case{"KeysInAnyOrder", intent({"component=C", "action=A"}),
             result(record("A", nullptr, nullptr, 0, "C")), "", 0},
        Case{"SecondSeparatorEndsTheValue", intent({"action=X=Y"}),
             result(record("X", nullptr, nullptr, 0, nullptr)), "", 0},
        Case{"KeysWithoutValues", intent({"action", "data=", "=type", "component=="}),
             result(kNoRecord), "", 0},
        Case{"LaunchFlagsDecimalOnly", intent({"launchFlags=0x10"}), result(kNoRecord), "", 0},
        Case{"LaunchFlagsNegative", intent({"launchFlags=-1"}),
             result(record(nullptr, nullptr, nullptr, -1, nullptr)), "", 0},
        Case{"LaunchFlagsWithoutValue", intent({"launchFlags"}), result(kNoRecord), "", 0},
        Case{"LaunchFlagsWraps", intent({"launchFlags=4294967296"}), result(kNoRecord), "", 0},
        Case{"KeyGivenTwice",
             intent({"action=first", "action=second", "launchFlags=4", "launchFlags=5"}),
             result(record("second", nullptr, nullptr, 5, nullptr)), "", 0},
        Case{"UnknownKeysIgnored", intent({"Action=A", "extra=1", "flags=3"}), result(kNoRecord),
             "", 0},
        Case{"SwallowsLaterWords", intent({"action=X", "i32", "5", "s16", "hi", "intent"}),
             result(record("X", nullptr, nullptr, 0, nullptr)), "", 0},
        Case{"StoppedBySeparator", intent({"action=X", "=", "i32", "5"}),
             kUsage, "olvet: unknown option =\n", 10},
        Case{"StoppedByEmptyArgument", intent({"data=D", ""}),
             kUsage, "olvet: unknown option \n", 10},
        Case{"NonAsciiValue", intent({"action=\xc3\xa9"}),
             result(record("\\u00e9", nullptr, nullptr, 0, nullptr)), "", 0}),
    caseName);

// ---------------------------------------------------------------------------------------------
// State kept by a service between calls, and requests of some size.

TEST(Counter, AddsAcrossRuns) {
  // The olvet path follows the script on the command line, so it is $0 here. The five calls share
  // one session, which is what lets the counter keep its value: 1, then 42 after adding 41, 42
  // again when code 2 reads it, -8 after adding -50. Code 4294967297 is 2^32 + 1 and wraps to code
  // 1, so the last call adds one and gives -7.
  const std::string script =
      "\"$0\" call sample.counter 1; \"$0\" call sample.counter 1 i32 41; "
      "\"$0\" call sample.counter 2; \"$0\" call sample.counter 1 i32 -50; "
      "\"$0\" call sample.counter 4294967297";
  RunResult got = run({bin("zyvel-session"), "--", "sh", "-c", script, bin("olvet")});
  EXPECT_EQ(got.out, result("i32 1") + result("i32 42") + result("i32 42") + result("i32 -8") +
                         result("i32 -7"));
  EXPECT_EQ(got.err, "");
  // The shell's status is that of its last command, so the earlier calls are judged by their
  // output and the empty standard error.
  EXPECT_EQ(got.status, 0);
}

// A typo in a state-changing call sends nothing: the counter reads as it was, so the corrected
// retry adds once.
TEST(Counter, ArgumentErrorLeavesItAsItWas) {
  // Each bad call is followed by an echo of $?, because the shell's own status would show just
  // that of the final read.
  const std::string script =
      "\"$0\" call sample.counter 1 i32 3; \"$0\" call sample.counter 1 int 5; echo \"status $?\"; "
      "\"$0\" call sample.counter 1 i32; echo \"status $?\"; \"$0\" call sample.counter 2";
  RunResult got = run({bin("zyvel-session"), "--", "sh", "-c", script, bin("olvet")});
  // Both rejected calls leave the usage text where a Result line would be, and the final read
  // still gives 3. Had "int 5" been sent in spite of the error, the reading could differ.
  EXPECT_EQ(got.out,
            result("i32 3") + kUsage + "status 10\n" + kUsage + "status 10\n" + result("i32 3"));
  EXPECT_EQ(got.err,
            "olvet: unknown option int\n"
            "olvet: no integer supplied for 'i32'\n");
  EXPECT_EQ(got.status, 0);
}

TEST(Large, LongStringSurvivesTheRoundTrip) {
  std::string text;
  std::string rendered;
  // Just below the kernel's limit for one argument (128 KiB).
  for (int i = 0; i < 26000; ++i) {
    // Five bytes per round: two letters, a two-byte character and a quote. 26000 rounds make
    // 130000 bytes, just under 131072, so raising the count by a few hundred would make the
    // program fail to start.
    text += "ab\xc3\xa9\"";
    // The same piece as printed takes ten characters, since both the accented letter and the quote
    // are escaped.
    rendered += "ab\\u00e9\\\"";
  }
  // The integer after the string shows that reading goes on at the right place once the long
  // string ends.
  RunResult got = olvet({"call", "sample.echo", "1", "s16", text, "i32", "1"});
  EXPECT_EQ(firstDifference(got.out, result("s16 \"" + rendered + "\", i32 1")), "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

TEST(Large, ThousandsOfValuesSurviveTheRoundTrip) {
  std::vector<std::string> args = {"call", "sample.echo", "1"};
  std::string rendered;
  for (int i = 0; i < 5000; ++i) {
    // Gives distinct values from -20000000 to 19587081, so both signs occur and a lost, repeated
    // or swapped value shows up as a difference.
    const std::string n = std::to_string(i * 7919 - 20000000);
    // Five arguments per round, 25000 in all, which covers many small values where the previous
    // test covers one big one.
    args.insert(args.end(), {"i32", n, "s16", "v" + n, "null"});
    // The separator goes between rounds, so the first one must not start with it.
    if (i != 0) rendered += ", ";
    rendered += "i32 " + n + ", s16 \"v" + n + "\", null";
  }
  RunResult got = olvet(args);
  // The output is far too long for a plain EXPECT_EQ report; just the surroundings of the first
  // difference are shown.
  EXPECT_EQ(firstDifference(got.out, result(rendered)), "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

}  // namespace
}  // namespace zyvel::test
