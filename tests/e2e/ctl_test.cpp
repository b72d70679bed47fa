// SPDX-License-Identifier: MIT
// zyvelctl end to end: the real program against a private session of the real directory and
// samples; its JSON is parsed, its text compared exactly where it does not depend on the run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "Json.h"
#include "Session.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

// Runs the zyvelctl program as a child process and checks its exit status, standard output and
// standard error, for the most part against a directory and sample host that the fixture starts
// anew for each test. The fixture's helper adds the session's environment to each run, and JSON
// output goes through parsed, whose result is checked for null before it is indexed. Where
// something must live beside the command, such as a monitor, a wait or a late service, it is
// started in the background, given time to show that it is ready, and then stopped or awaited. The
// CtlAlone tests do without a session.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// "2026-12-18T20:00:00.123Z" as milliseconds since the epoch; -1 when it is not that form.
int64_t isoMs(const std::string& text) {
  tm parts{};
  int ms = 0;
  char zone = 0;
  // The form is exactly 24 characters and fills eight fields. Both checks are needed: sscanf alone
  // would accept shorter numbers or text after the zone letter, and the length alone says nothing
  // about the digits.
  if (text.size() != 24 ||
      sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
             &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms, &zone) != 8 ||
      zone != 'Z') {
    return -1;
  }
  // tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone and shift the
  // result. For example, 1970-01-01T00:00:01.500Z gives 1 * 1000 + 500 = 1500.
  return static_cast<int64_t>(timegm(&parts)) * 1000 + ms;
}

// A parse failure is recorded with EXPECT and the null pointer is still returned, because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value. Callers therefore
// assert the pointer themselves before they dereference it.
std::unique_ptr<JsonValue> parsed(const std::string& text) {
  std::string error;
  std::unique_ptr<JsonValue> value = JsonValue::parse(text, &error);
  EXPECT_TRUE(value) << error << " in: " << text;
  return value;
}

// Every test gets a session of its own, so the sample counter starts at 0 each time. Several tests
// rely on that when they expect a total of exactly 5 after adding 5.
class Ctl : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start()) << session_.log(); }

  // The options are taken by value, so the session's address can be appended to whatever
  // environment the caller asked for, such as TZ=UTC, without changing the caller's copy. The
  // program's path goes in front, so args holds only what a user would type after it.
  RunResult ctl(const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    options.setEnv.push_back(session_.env());
    return run(argv, options);
  }

  std::vector<std::string> env() const { return {session_.env()}; }

  Session session_;
};

TEST_F(Ctl, StatusShowsTheSamplesWithTheHostsPid) {
  const int64_t ranAt = nowMs();
  RunResult r = ctl({"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::unique_ptr<JsonValue> doc = parsed(r.out);
  ASSERT_TRUE(doc);
  const JsonValue& services = (*doc)["services"];
  ASSERT_EQ(services.size(), 6u);
  const std::string endpoint = session_.hostEndpoint();
  // The endpoint is checked once against the samples' pid here; the loop below then only has to
  // compare each service with this one string, since all six live in the same host process.
  ASSERT_TRUE(isHostEndpoint(endpoint, session_.samples().pid())) << endpoint;
  const char* const names[] = {"sample.counter", "sample.echo", "sample.failing",
                               "sample.mute",    "sample.slow", "sample.wide"};
  for (size_t i = 0; i < 6; ++i) {
    const JsonValue& s = services[i];
    EXPECT_EQ(s["name"].str(), names[i]);
    EXPECT_EQ(s["pid"].number(), session_.samples().pid()) << names[i];
    EXPECT_EQ(s["uid"].number(), geteuid());
    EXPECT_EQ(s["command"].str(), "zyvel-samples");
    EXPECT_EQ(s["endpoint"].str(), endpoint);
    const int64_t registered = isoMs(s["registered"].str());
    // The samples registered at some moment before this run, so the lower bound is loose: ten
    // minutes, or 600000 ms, before it began. The upper bound reads the clock again and leaves one
    // second of slack.
    EXPECT_GT(registered, ranAt - 10 * 60 * 1000) << s["registered"].str();
    EXPECT_LE(registered, nowMs() + 1000);
  }
  EXPECT_EQ(services[0]["descriptor"].str(), "zyvel.sample.ICounter");
  EXPECT_TRUE(services[3]["descriptor"].isNull()) << "the mute service tells none";
  // The descriptor holds a zero unit in the middle, so the expected text needs its length spelled
  // out: 18 units up to IWide, then the accented letter, the zero, the escape and the x make 22.
  // Without the count the string would end at the zero, after 19. Comparing UTF-16 units checks
  // each of them exactly.
  EXPECT_EQ(services[5]["descriptor"].units(),
            std::u16string(u"zyvel.sample.IWide\u00e9\0\u001bx", 22));

  // The table: a line of titles, then one line per service with the host's pid.
  RunResult text = ctl({"status"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The spaces on both sides make this match a whole cell: pid 412 must not be found inside 14123.
  const std::string pid = " " + std::to_string(session_.samples().pid()) + " ";
  size_t lines = 0;
  // Counts newlines. The ++at steps past the newline just found; without it the search would find
  // the same one for ever. Six services and the titles make seven lines.
  for (size_t at = 0; (at = text.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 7u) << text.out;
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with these words. The same idiom is used wherever a test checks only the beginning of
  // an output.
  EXPECT_EQ(text.out.rfind("NAME ", 0), 0u) << text.out;
  for (const char* name : names) {
    // The leading newline pins the name to the first column, and the trailing space keeps a longer
    // name from matching. Even the first service has a newline before it, because the titles come
    // first.
    const size_t line = text.out.find(std::string("\n") + name + " ");
    ASSERT_NE(line, std::string::npos) << name;
    // line is the index of the newline before the row, so the search for the row's end starts one
    // further on; starting at line itself would find that same newline and leave an empty row.
    const std::string rest = text.out.substr(line, text.out.find('\n', line + 1) - line);
    EXPECT_NE(rest.find(pid), std::string::npos) << rest;
    EXPECT_NE(rest.find(" zyvel-samples "), std::string::npos) << rest;
  }
  // Control characters from a service never reach the terminal as they are: the table shows
  // what olvet's list shows.
  EXPECT_NE(text.out.find(" zyvel.sample.IWide??x "), std::string::npos) << text.out;
}

// Columns two spaces apart, each padded to `widths`, the last not padded.
std::string tableLine(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  // A cell is filled up to its width and then two spaces follow: hello in a column of 13 gets 13 -
  // 5 + 2 = 10. A cell wider than its column gets just the two, which also keeps the unsigned
  // subtraction from wrapping. The width of the last column is not read, so widths may be one
  // entry shorter than cells.
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) {
      line.append(widths[i] > cells[i].size() ? widths[i] - cells[i].size() + 2 : 2, ' ');
    }
  }
  return line + "\n";
}

// The table narrows text as olvet's list does and cuts a cell wider than 60 columns off a
// terminal; --full shows it whole without padding the other rows to it.
TEST_F(Ctl, StatusTableNarrowsAndCutsWideCells) {
  const std::string longName = "hello." + std::string(94, 'x');  // 100 characters
  Background hello;
  ASSERT_TRUE(hello.start({testBin("hello"), longName}, env(), session_.folder().file("h.log"),
                          Background::Ready::kLine))
      << hello.log();
  // The table shows the time of registration in the local zone while the JSON gives it in UTC.
  // Fixing the zone to UTC lets the expected cell be cut out of the JSON text instead of being
  // converted.
  RunOptions utc;
  utc.setEnv = {"TZ=UTC"};
  // The JSON run comes first because it supplies the registration times, which the test cannot
  // know in advance. Both table runs are then compared as whole strings.
  RunResult json = ctl({"--json", "status", "sample.wide", longName}, utc);
  ASSERT_EQ(json.status, 0) << json.err;
  std::unique_ptr<JsonValue> doc = parsed(json.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["services"].size(), 2u);
  EXPECT_EQ((*doc)["services"][1]["name"].str(), longName) << "JSON keeps the exact text";
  // The USER cell is the number followed by the name in parentheses, as in 0(root), or the bare
  // number when the user has no entry in the password database, as can happen in a container.
  std::string user = std::to_string(geteuid());
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr) {
    user += std::string("(") + entry->pw_name + ")";
  }
  // "2026-12-18T20:00:00.123Z" as the table shows it in UTC.
  auto registered = [&](size_t i) {
    // Takes the ten characters of the date and the eight of the time, skipping the T between them
    // and dropping the milliseconds and the Z: 2026-12-18 20:00:00.
    const std::string iso = (*doc)["services"][i]["registered"].str();
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
  };
  const std::string samplesPid = std::to_string(session_.samples().pid());
  const std::string helloPid = std::to_string(hello.pid());
  const std::vector<std::string> titles = {"NAME",    "DESCRIPTOR", "PID",       "USER",
                                           "COMMAND", "ENDPOINT",   "REGISTERED"};
  const std::vector<std::string> wide = {
      "sample.wide",   "zyvel.sample.IWide??x", samplesPid,   user,
      "zyvel-samples", session_.hostEndpoint(), registered(0)};
  // The long name keeps its first 57 characters, and three dots bring it to the limit of 60
  // columns.
  std::vector<std::string> cut = {longName.substr(0, 57) + "...",
                                  "zyvel.example.IHello",
                                  helloPid,
                                  user,
                                  "hello",
                                  hostEndpointIn(session_.folder().path(), hello.pid()),
                                  registered(1)};
  const std::vector<size_t> widths = {60,
                                      21,
                                      std::max(samplesPid.size(), helloPid.size()),
                                      std::max<size_t>(user.size(), 4),
                                      13,
                                      std::max(wide[5].size(), cut[5].size())};

  RunResult table = ctl({"status", "sample.wide", longName}, utc);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out,
            tableLine(titles, widths) + tableLine(wide, widths) + tableLine(cut, widths));

  // Only the name cell changes and widths stays as it was. The full name overruns its column of 60
  // and is followed by two spaces, so that row's descriptor starts after 102 characters while the
  // other rows keep theirs after 62.
  cut[0] = longName;
  RunResult full = ctl({"status", "--full", "sample.wide", longName}, utc);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, tableLine(titles, widths) + tableLine(wide, widths) + tableLine(cut, widths));
  EXPECT_EQ(hello.stop(SIGTERM), 0);
}

TEST_F(Ctl, StatusOfNamesTellsTheMissingOnes) {
  RunResult r = ctl({"--json", "status", "sample.echo", "no.such", "sample.counter"});
  // The status is 3 although two of the three names were found: one missing name is enough. The
  // found services are still printed, in the order they were asked for rather than sorted, which
  // is why sample.echo comes before sample.counter below.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zyvelctl: no service no.such is registered\n");
  std::unique_ptr<JsonValue> doc = parsed(r.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["services"].size(), 2u);
  EXPECT_EQ((*doc)["services"][0]["name"].str(), "sample.echo");
  EXPECT_EQ((*doc)["services"][1]["name"].str(), "sample.counter");

  RunResult names = ctl({"status", "--names"});
  EXPECT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out,
            "sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide\n");
  // Here --json stands after the verb, and in the run above before it; both places are accepted.
  RunResult one = ctl({"status", "--json", "--names", "sample.slow"});
  EXPECT_EQ(one.out, "{\"names\":[\"sample.slow\"]}\n");
}

// The wait is pushed by the directory: it returns when the name appears, which here is only
// once the wait is under way.
TEST_F(Ctl, WaitReturnsWhenANameAppearsLater) {
  Background waiting;
  ASSERT_TRUE(
      waiting.start({bin("zyvelctl"), "--timeout", "60", "wait", "sample.echo", "hello.late"},
                    env(), session_.folder().file("wait.log"), Background::Ready::kNone));
  // A wait of zero milliseconds only looks: -1 means that the process is still running.
  EXPECT_EQ(waiting.wait(0), -1) << "it returned before the name was there";
  Background hello;
  ASSERT_TRUE(hello.start({testBin("hello"), "hello.late"}, env(), session_.folder().file("h.log"),
                          Background::Ready::kLine))
      << hello.log();
  EXPECT_EQ(hello.firstLine(), "hello: serving hello.late");
  EXPECT_EQ(waiting.wait(30000), 0) << waiting.log();
  EXPECT_EQ(hello.stop(SIGTERM), 0);

  // Both names are registered already, so this wait has nothing to wait for. It shows the document
  // of a complete success, where missing is present and empty.
  RunResult there = ctl({"--json", "wait", "sample.echo", "sample.slow"});
  EXPECT_EQ(there.status, 0) << there.err;
  std::unique_ptr<JsonValue> doc = parsed(there.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["registered"].size(), 2u);
  EXPECT_EQ((*doc)["missing"].size(), 0u);
}

TEST_F(Ctl, WaitTimesOutOtherwise) {
  // Only the name that is still absent is reported; sample.echo was found and is left out of the
  // message. The two runs put --timeout after and before the verb, and both spellings must work.
  RunResult r = ctl({"wait", "--timeout", "0.3", "sample.echo", "never.there"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zyvelctl: not registered within 0.3 s: never.there\n");
  // The timeout bounds the directory's first answer too: as short as a tenth of a second, a
  // loaded machine under the sanitizers made that a "no directory" now and then.
  RunResult json = ctl({"--json", "--timeout", "0.3", "wait", "never.there"});
  EXPECT_EQ(json.status, 5);
  std::unique_ptr<JsonValue> doc = parsed(json.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["registered"].size(), 0u);
  ASSERT_EQ((*doc)["missing"].size(), 1u);
  EXPECT_EQ((*doc)["missing"][0].str(), "never.there");
  // A wait for no names at all is a wrong command line with status 2, not a wait that succeeds at
  // once.
  EXPECT_EQ(ctl({"wait"}).status, 2);
}

TEST_F(Ctl, DescribeListsAddAndGet) {
  RunResult r = ctl({"describe", "sample.counter"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected text has one line for the service and then one for each call, with tabs between
  // code, signature and help. A call without arguments, such as get, has no brackets before its
  // arrow.
  EXPECT_EQ(r.out,
            "sample.counter [zyvel.sample.ICounter]\n"
            "1\tadd [i32] -> i32\tadds N (1 when absent); replies the total\n"
            "2\tget -> i32\treplies the total\n");
  RunResult json = ctl({"describe", "--json", "sample.counter"});
  std::unique_ptr<JsonValue> doc = parsed(json.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["service"].str(), "sample.counter");
  EXPECT_EQ((*doc)["descriptor"].str(), "zyvel.sample.ICounter");
  const JsonValue& calls = (*doc)["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["code"].number(), 1);
  EXPECT_EQ(calls[0]["name"].str(), "add");
  EXPECT_EQ(calls[0]["arguments"].str(), "[i32]");
  EXPECT_EQ(calls[0]["reply"].str(), "i32");
  EXPECT_EQ(calls[1]["name"].str(), "get");

  RunResult wide = ctl({"--json", "describe", "sample.wide"});
  // sample.wide has a descriptor but does not describe its calls, which is a different outcome
  // from an unknown name: 8 here, 3 below. In the JSON this shows as calls being null, so a reader
  // can tell it from a service that describes an empty list.
  EXPECT_EQ(wide.status, 8);
  EXPECT_EQ(wide.err, "zyvelctl: sample.wide does not describe itself\n");
  std::unique_ptr<JsonValue> none = parsed(wide.out);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["calls"].isNull());
  RunResult missing = ctl({"describe", "no.such"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "zyvelctl: no service no.such is registered\n");
}

// Every kind a reply can carry from the echo service, read back from the JSON.
TEST_F(Ctl, CallJsonCarriesEveryValueKind) {
  // The text mixes what JSON must escape (quote, backslash, tab, newline and an escape character)
  // with a two-byte and a four-byte UTF-8 sequence. The final byte 0xff is not valid UTF-8
  // anywhere.
  const std::string awkward = "q\"b\\t\tn\ne\x1b\xc3\xa9\xf0\x9f\x98\x80\xff";
  RunResult r = ctl({"--json", "call", "sample.echo", "echo", "i32", "-2147483648", "s16", awkward,
                     "null", "s16", "", "intent", "action=view", "launchFlags=16"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::unique_ptr<JsonValue> doc = parsed(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"].str(), "OK");
  EXPECT_EQ((*doc)["statusCode"].number(), 0);
  const JsonValue* values = &(*doc)["reply"];
  // The first four arguments make one value each, and the intent expands into seven, which gives 4
  // + 7 = 11. Entries 4 to 10 therefore belong to the intent: the action is the first of them, the
  // launch flags are entry 7, and the remaining ones are -1 or 0 because the command line did not
  // set them.
  ASSERT_EQ(values->size(), 11u) << r.out;
  EXPECT_EQ((*values)[0]["type"].str(), "i32");
  EXPECT_EQ((*values)[0]["value"].number(), -2147483648.0);
  EXPECT_EQ((*values)[1]["type"].str(), "s16");
  // Invalid UTF-8 became U+FFFD on its way into the request, as olvet makes it.
  EXPECT_EQ((*values)[1]["value"].units(), u"q\"b\\t\tn\ne\x1b\u00e9\U0001F600\uFFFD");
  EXPECT_EQ((*values)[2]["type"].str(), "null");
  // A null entry has a type and nothing else. Comparing the whole list of keys catches a value
  // member that should not be there, which indexing alone would not show.
  EXPECT_EQ((*values)[2].keys(), std::vector<std::string>{"type"});
  EXPECT_EQ((*values)[3]["value"].str(), "");
  EXPECT_EQ((*values)[4]["value"].str(), "view");
  for (size_t i : {5u, 6u, 8u, 10u}) EXPECT_EQ((*values)[i]["value"].number(), -1) << i;
  EXPECT_EQ((*values)[7]["value"].number(), 16);
  EXPECT_EQ((*values)[9]["value"].number(), 0);
  // Raw control bytes never appear in the document itself.
  for (char c : r.out.substr(0, r.out.size() - 1)) {
    // The loop leaves out the last character, the newline that ends the document and the one
    // control byte expected in it. The cast is needed because char may be signed: the UTF-8 bytes
    // from 0x80 up would otherwise compare as negative numbers and fail.
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "in " << r.out;
  }

  RunResult text = ctl({"call", "sample.counter", "add", "i32", "5"});
  EXPECT_EQ(text.out, "Result: Parcel(i32 5)\n");
  EXPECT_EQ(text.status, 0);
}

// One command line with the whole of what it must produce. The name becomes part of the test's
// name, so it has to be unique in the list and made of letters, digits or underscores, as
// GoogleTest demands.
struct CallCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints the
// parameter. Without it, a failure would show the struct as a dump of its bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// Ctl supplies the session and WithParamInterface only adds GetParam, so each case runs against
// fresh samples and cannot see what another case did to the counter.
class CallOutcomes : public Ctl, public testing::WithParamInterface<CallCase> {};

TEST_P(CallOutcomes, HaveTheirOwnStatus) {
  const CallCase& c = GetParam();
  RunResult r = ctl(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  // A refused command line made no call: the counter is where it was.
  EXPECT_EQ(ctl({"call", "sample.counter", "get"}).out, "Result: Parcel(i32 0)\n");
}

// The expected statuses fall into groups: 2 for a wrong command line, 3 for an unknown service, 4
// for a failed call, 5 for a deadline and 8 for a service that does not describe its calls. Byte
// positions in the messages count from zero within the array's text: in the trailing-text case the
// closing bracket is byte 25, a space follows, and the stray x is byte 27. The value 2147483648 is
// one more than an i32 can hold.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallOutcomes,
    testing::Values(
        CallCase{"BadInteger",
                 {"call", "sample.counter", "add", "i32", "5x"},
                 2,
                 "",
                 "zyvelctl: i32 '5x' is not a 32-bit integer (see --help)\n"},
        CallCase{"UnknownWord",
                 {"call", "sample.counter", "1", "i128", "5"},
                 2,
                 "",
                 "zyvelctl: unknown argument word 'i128' (i32, i64, s16, bool, f64, bytes, fd, "
                 "null, intent) (see --help)\n"},
        CallCase{"MissingValue",
                 {"call", "sample.counter", "1", "i32"},
                 2,
                 "",
                 "zyvelctl: i32 needs a value (see --help)\n"},
        CallCase{
            "JsonArgsTrailing",
            {"call", "sample.counter", "add", "--json-args", "[{\"type\":\"i32\",\"value\":1}] x"},
            2,
            "",
            "zyvelctl: --json-args at byte 27: text after the array (see --help)\n"},
        CallCase{"JsonArgsOutOfRange",
                 {"call", "sample.counter", "add",
                  "--json-args=[{\"type\":\"i32\",\"value\":2147483648}]"},
                 2,
                 "",
                 "zyvelctl: --json-args at byte 23: an i32's value is a whole number from "
                 "-2147483648 to 2147483647 (see --help)\n"},
        CallCase{
            "JsonArgsUnknownType",
            {"call", "sample.counter", "add", "--json-args", "[{\"type\":\"u8\",\"value\":1}]"},
            2,
            "",
            "zyvelctl: --json-args at byte 9: unknown type u8 (i32, i64, s16, token, null, bool, "
            "f64, bytes, fd) (see --help)\n"},
        CallCase{"JsonArgsNotJson",
                 {"call", "sample.counter", "add", "--json-args", "[{type:i32}]"},
                 2,
                 "",
                 "zyvelctl: --json-args at byte 2: a member's name expected (see --help)\n"},
        CallCase{"JsonArgsAndWords",
                 {"call", "sample.counter", "add", "--json-args", "[]", "i32", "5"},
                 2,
                 "",
                 "zyvelctl: --json-args takes the arguments as one word; 'i32' is one too many "
                 "(see --help)\n"},
        CallCase{"JsonArgsMissing",
                 {"call", "sample.counter", "add", "--json-args"},
                 2,
                 "",
                 "zyvelctl: --json-args needs a JSON array of values (see --help)\n"},
        CallCase{"BadCode",
                 {"call", "sample.counter", "-1"},
                 2,
                 "",
                 "zyvelctl: code '-1' is not a number from 0 to 4294967295 (see --help)\n"},
        CallCase{"NoCode",
                 {"call", "sample.counter"},
                 2,
                 "",
                 "zyvelctl: call needs a code after the name (see --help)\n"},
        CallCase{"UnknownCallName",
                 {"call", "sample.counter", "reset"},
                 2,
                 "",
                 "zyvelctl: sample.counter describes no call named reset\n"},
        CallCase{"NotDescribed",
                 {"call", "sample.wide", "anything"},
                 8,
                 "",
                 "zyvelctl: sample.wide does not describe its calls, so no anything is known\n"},
        CallCase{"NotRegistered",
                 {"call", "no.such", "1"},
                 3,
                 "",
                 "zyvelctl: no service no.such is registered\n"},
        CallCase{"NoDescriptor",
                 {"call", "sample.mute", "1"},
                 4,
                 "",
                 "zyvelctl: sample.mute does not tell its interface descriptor (unknown code)\n"},
        CallCase{"FailedWithReply",
                 {"call", "sample.failing", "fail"},
                 4,
                 "Result: Parcel(s16 \"this call always fails\")\n",
                 "zyvelctl: call to sample.failing failed with status -10 (call failed)\n"},
        CallCase{"FailedWithout",
                 {"call", "sample.counter", "9"},
                 4,
                 "",
                 "zyvelctl: call to sample.counter failed with status -1 (unknown code)\n"},
        CallCase{"TimedOut",
                 // Long enough for the lookups before the call on a loaded machine; the call
                 // sleeps 3 s.
                 {"--timeout", "1", "call", "sample.slow", "sleep", "i32", "3000"},
                 5,
                 "",
                 "zyvelctl: call to sample.slow failed with status -12 (timed out)\n"}),
    [](const auto& info) { return info.param.name; });

// The values of a reply's JSON, given back as --json-args, make the same call: the echo service
// answers them alike; and JSON arguments reach the service as the words do.
TEST_F(Ctl, JsonArgsRoundTripThroughTheEcho) {
  const std::string awkward = "q\"b\\t\tn\ne\x1b\xc3\xa9\xf0\x9f\x98\x80";
  // The arguments cover a plain integer at its lower limit, awkward text, a null and an intent, so
  // the array fed back below has entries of different shapes, among them one with no value member.
  RunResult words = ctl({"--json", "call", "sample.echo", "echo", "i32", "-2147483648", "s16",
                         awkward, "null", "intent", "action=view", "launchFlags=16"});
  ASSERT_EQ(words.status, 0) << words.err;
  std::unique_ptr<JsonValue> doc = parsed(words.out);
  ASSERT_TRUE(doc);
  // The reply array as the output wrote it, cut out of the document.
  const size_t from = words.out.find("\"reply\":") + 8;
  // The document ends with the closing brace and a newline, so leaving off two characters ends the
  // cut at the array's own bracket. This holds only while reply is the last member of a successful
  // document; the next line checks the front of the cut but not its end.
  const std::string reply = words.out.substr(from, words.out.size() - 2 - from);
  ASSERT_EQ(reply.front(), '[');
  RunResult back = ctl({"--json", "call", "sample.echo", "echo", "--json-args", reply});
  EXPECT_EQ(back.status, 0) << back.err;
  // The whole documents are compared byte for byte. The echo returns what it was sent, so a value
  // that changed its type, its text or its order on the way through the JSON would show here.
  EXPECT_EQ(back.out, words.out);

  RunResult add =
      ctl({"call", "sample.counter", "add", "--json-args", R"([{"type":"i32","value":5}])"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Result: Parcel(i32 5)\n");
  // The value is written as a string in the JSON and has to come back digit for digit. A number
  // read as a double is exact for all integers only up to 2 to the 53rd, far below this lowest
  // i64. This run also uses the form with an equals sign, where the one above gives the array as a
  // separate word.
  RunResult i64 = ctl({"call", "sample.echo", "echo",
                       R"(--json-args=[{"type":"i64","value":"-9223372036854775808"}])"});
  EXPECT_EQ(i64.out, "Result: Parcel(i64 -9223372036854775808)\n") << i64.err;
}

// Like CallCase, but without an expected standard error: the test derives that text from the
// document itself, so the two cannot drift apart in the list of cases.
struct ShapeCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // exactly
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Each case gets its own session through Ctl, so the expected counter value of 0 in the plain call
// holds whatever order the cases run in.
class JsonShapes : public Ctl, public testing::WithParamInterface<ShapeCase> {};

// Every verb's JSON, success or failure: one object, its "error" there exactly when the run
// fails, its message what standard error said, line for line.
TEST_P(JsonShapes, AreOneDocument) {
  const ShapeCase& c = GetParam();
  RunResult r = ctl(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  std::unique_ptr<JsonValue> doc = parsed(r.out);
  ASSERT_TRUE(doc);
  const JsonValue& error = (*doc)["error"];
  // Checks both directions at once: a failed run must have the member, and a successful one must
  // not. After a success the test goes on to require a silent standard error and returns, because
  // there is no message left to compare.
  EXPECT_EQ(doc->has("error"), c.status != 0);
  if (!doc->has("error")) {
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(error.keys(), (std::vector<std::string>{"status", "name", "message"}));
  EXPECT_EQ(error["status"].number(), c.status);
  std::string said;
  const std::string message = error["message"].str();
  // Rebuilds standard error from the message, one prefixed line for each line in it. For a message
  // of a, newline, b, the first pass takes a and moves to index 2, and the second finds no
  // newline, so min turns npos into the length 3 and it takes b. Then at is 4 and the loop ends.
  // An empty message still gives one line with the bare prefix.
  for (size_t at = 0; at <= message.size();) {
    const size_t end = std::min(message.find('\n', at), message.size());
    said += "zyvelctl: " + message.substr(at, end - at) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(r.err, said);
}

// Builds the error member alone, without the outer braces, so that a case can put it after other
// members or use it as the whole document. The message is pasted in as it is: text with a quote or
// a backslash would have to be escaped by the caller.
std::string errorJson(int status, const char* name, const std::string& message) {
  return "\"error\":{\"status\":" + std::to_string(status) + ",\"name\":\"" + name +
         "\",\"message\":\"" + message + "\"}";
}

// What was learned before the failure stays in the document, ahead of the error: the names found,
// the names registered, or the reply of a failed call. A call that was made and failed has status,
// statusCode and reply, even when the reply is empty, while one that could not be made has the
// error alone. The monitor's document starts with a type, as the lines of its stream do. Accented
// letters appear as raw UTF-8 and control characters as escapes.
INSTANTIATE_TEST_SUITE_P(
    Verbs, JsonShapes,
    testing::Values(
        ShapeCase{"StatusNames",
                  {"--json", "status", "--names", "sample.slow"},
                  0,
                  "{\"names\":[\"sample.slow\"]}\n"},
        ShapeCase{"StatusMissing",
                  {"--json", "status", "nope"},
                  3,
                  "{" + errorJson(3, "not-found", "no service nope is registered") + "}\n"},
        ShapeCase{"StatusNamesMissing",
                  {"status", "--json", "--names", "nope"},
                  3,
                  "{" + errorJson(3, "not-found", "no service nope is registered") + "}\n"},
        ShapeCase{"StatusSomeMissing",
                  {"--json", "status", "--names", "sample.echo", "nope"},
                  3,
                  "{\"names\":[\"sample.echo\"]," +
                      errorJson(3, "not-found", "no service nope is registered") + "}\n"},
        ShapeCase{
            "StatusBadOption",
            {"--json", "status", "--frob"},
            2,
            "{" + errorJson(2, "usage", "unknown option '--frob' of status (see --help)") + "}\n"},
        ShapeCase{"Wait",
                  {"--json", "wait", "sample.echo"},
                  0,
                  "{\"registered\":[\"sample.echo\"],\"missing\":[]}\n"},
        ShapeCase{"WaitTimedOut",
                  {"--json", "--timeout", "0.3", "wait", "sample.echo", "never"},
                  5,
                  "{\"registered\":[\"sample.echo\"],\"missing\":[\"never\"]," +
                      errorJson(5, "timed-out", "not registered within 0.3 s: never") + "}\n"},
        ShapeCase{
            "WaitNoNames",
            {"--json", "wait"},
            2,
            "{" + errorJson(2, "usage", "wait needs the names to wait for (see --help)") + "}\n"},
        ShapeCase{
            "Describe",
            {"--json", "describe", "sample.failing"},
            0,
            "{\"service\":\"sample.failing\",\"descriptor\":\"zyvel.sample.IFailing\","
            "\"calls\":[{\"code\":1,\"name\":\"fail\",\"arguments\":\"\",\"reply\":\"s16\","
            "\"help\":\"replies \\\"this call always fails\\\" with the call-failed status\"}]}\n"},
        ShapeCase{
            "DescribeMute",
            {"--json", "describe", "sample.mute"},
            8,
            "{" + errorJson(8, "not-described", "sample.mute does not describe itself") + "}\n"},
        ShapeCase{"DescribeWide",
                  {"--json", "describe", "sample.wide"},
                  8,
                  "{\"service\":\"sample.wide\",\"descriptor\":\"zyvel.sample.IWide\xc3\xa9"
                  "\\u0000\\u001bx\",\"calls\":null," +
                      errorJson(8, "not-described", "sample.wide does not describe itself") +
                      "}\n"},
        ShapeCase{"DescribeMissing",
                  {"--json", "describe", "nope"},
                  3,
                  "{" + errorJson(3, "not-found", "no service nope is registered") + "}\n"},
        ShapeCase{"Call",
                  {"--json", "call", "sample.counter", "get"},
                  0,
                  "{\"status\":\"OK\",\"statusCode\":0,\"reply\":[{\"type\":\"i32\",\"value\":0}]}"
                  "\n"},
        ShapeCase{"CallFailedWithReply",
                  {"--json", "call", "sample.failing", "fail"},
                  4,
                  "{\"status\":\"CALL_FAILED\",\"statusCode\":-10,\"reply\":[{\"type\":\"s16\","
                  "\"value\":\"this call always fails\"}]," +
                      errorJson(4, "call-failed",
                                "call to sample.failing failed with status -10 (call failed)") +
                      "}\n"},
        ShapeCase{"CallFailedWithout",
                  {"--json", "call", "sample.counter", "9"},
                  4,
                  "{\"status\":\"UNKNOWN_CODE\",\"statusCode\":-1,\"reply\":[]," +
                      errorJson(4, "call-failed",
                                "call to sample.counter failed with status -1 (unknown code)") +
                      "}\n"},
        ShapeCase{"CallNotMade",
                  {"--json", "call", "sample.mute", "1"},
                  4,
                  "{" +
                      errorJson(4, "call-failed",
                                "sample.mute does not tell its interface descriptor (unknown "
                                "code)") +
                      "}\n"},
        ShapeCase{"CallMissing",
                  {"--json", "call", "nope", "1"},
                  3,
                  "{" + errorJson(3, "not-found", "no service nope is registered") + "}\n"},
        ShapeCase{
            "CallBadWord",
            {"--json", "call", "sample.counter", "add", "i32", "5x"},
            2,
            "{" + errorJson(2, "usage", "i32 '5x' is not a 32-bit integer (see --help)") + "}\n"},
        ShapeCase{"CallTimedOut",
                  {"--json", "--timeout", "1", "call", "sample.slow", "sleep", "i32", "3000"},
                  5,
                  "{\"status\":\"TIMED_OUT\",\"statusCode\":-12,\"reply\":[]," +
                      errorJson(5, "timed-out",
                                "call to sample.slow failed with status -12 (timed out)") +
                      "}\n"},
        ShapeCase{"MonitorBadCount",
                  {"--json", "monitor", "--count", "0"},
                  2,
                  "{\"type\":\"error\"," +
                      errorJson(2, "usage",
                                "--count needs a number of calls, 1 or more (see "
                                "--help)") +
                      "}\n"},
        ShapeCase{"UnknownVerb",
                  {"--json", "frobnicate"},
                  2,
                  "{" + errorJson(2, "usage", "unknown verb 'frobnicate' (see --help)") + "}\n"},
        ShapeCase{
            "WrongForm",
            {"--json=long", "status"},
            2,
            "{" + errorJson(2, "usage", "--json takes short or pretty, not 'long' (see --help)") +
                "}\n"}),
    [](const auto& info) { return info.param.name; });

// --json=pretty is the same document indented by two spaces; --json=short is --json.
TEST_F(Ctl, JsonPrettyAndShort) {
  // A failing call is used because its document has both an array of objects and a nested object,
  // so the indentation is seen at every depth. The status stays 4: the form changes the layout and
  // nothing else.
  RunResult pretty = ctl({"--json=pretty", "call", "sample.failing", "fail"});
  EXPECT_EQ(pretty.status, 4);
  EXPECT_EQ(pretty.out,
            "{\n"
            "  \"status\": \"CALL_FAILED\",\n"
            "  \"statusCode\": -10,\n"
            "  \"reply\": [\n"
            "    {\n"
            "      \"type\": \"s16\",\n"
            "      \"value\": \"this call always fails\"\n"
            "    }\n"
            "  ],\n"
            "  \"error\": {\n"
            "    \"status\": 4,\n"
            "    \"name\": \"call-failed\",\n"
            "    \"message\": \"call to sample.failing failed with status -10 (call failed)\"\n"
            "  }\n"
            "}\n");
  RunResult empty = ctl({"status", "--json=pretty", "--names", "sample.echo"});
  EXPECT_EQ(empty.out, "{\n  \"names\": [\n    \"sample.echo\"\n  ]\n}\n");
  // Two verbs with unlike documents are compared between the default and the short form. The last
  // check counts newlines: a single one means that the whole document stands on one line.
  for (const char* verb : {"status", "describe"}) {
    RunResult plain = ctl({"--json", verb, "sample.counter"});
    RunResult short_ = ctl({"--json=short", verb, "sample.counter"});
    EXPECT_EQ(short_.status, plain.status) << verb;
    EXPECT_EQ(short_.out, plain.out) << verb;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
  }
}

// A monitor ends its stream with the error as a line of its own when no directory answers.
TEST(CtlAlone, MonitorStreamEndsWithTheError) {
  Folder folder;
  RunOptions options;
  // The fresh folder has no entry called none, so the path is certain to have no directory behind
  // it, and the result does not depend on what runs on the machine.
  options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + folder.file("none")};
  RunResult r = run({bin("zyvelctl"), "--json", "monitor"}, options);
  EXPECT_EQ(r.status, 6);
  // The whole output is parsed as one document, which works because the stream has a single line
  // here; the newline count at the end of the test confirms it.
  std::unique_ptr<JsonValue> line = parsed(r.out);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->keys(), (std::vector<std::string>{"type", "error"}));
  EXPECT_EQ((*line)["type"].str(), "error");
  EXPECT_EQ((*line)["error"]["name"].str(), "no-directory");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// A monitor sees a call made while it runs, with the caller, the code and both parcels; the
// first line says it is attached.
TEST_F(Ctl, MonitorSeesAnOlvetCall) {
  Background monitor;
  // Waiting for the first line matters: the monitor prints it once it is attached, so a call made
  // afterwards falls within its view. Starting olvet any earlier could lose the call the test is
  // looking for.
  ASSERT_TRUE(monitor.start({bin("zyvelctl"), "--json", "monitor", "sample.counter"}, env(),
                            session_.folder().file("monitor.log"), Background::Ready::kLine))
      << monitor.log();
  std::unique_ptr<JsonValue> ready = parsed(monitor.firstLine());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"].str(), "ready");
  EXPECT_EQ((*ready)["attached"].number(), 1);

  RunOptions options;
  options.setEnv = env();
  // The shell prints its own pid and then execs olvet, which keeps that pid. The first line of the
  // output is therefore the number the monitor should report as the caller.
  RunResult olvet =
      run({"sh", "-c", "echo $$; exec " + bin("olvet") + " call sample.counter 1 i32 5"}, options);
  ASSERT_EQ(olvet.status, 0) << olvet.err;
  const std::string pid = olvet.out.substr(0, olvet.out.find('\n'));

  std::unique_ptr<JsonValue> call;
  // olvet makes other calls, such as the descriptor query, before the one it was asked for, so
  // lines are read until one has code 1. Five is a bound that makes the test fail instead of
  // reading on for ever. Each line on the way must also name olvet as the caller.
  for (int i = 0; i < 5 && !call; ++i) {
    std::string line;
    ASSERT_TRUE(monitor.readLine(&line)) << monitor.log();
    std::unique_ptr<JsonValue> v = parsed(line);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["pid"].number(), std::stod(pid)) << "another caller: " << line;
    if ((*v)["code"].number() == 1) call = std::move(v);
  }
  ASSERT_TRUE(call);
  const JsonValue& c = *call;
  EXPECT_EQ(c["type"].str(), "call");
  EXPECT_EQ(c["uid"].number(), geteuid());
  EXPECT_EQ(c["service"].str(), "sample.counter");
  EXPECT_EQ(c["endpoint"].str(), session_.hostEndpoint());
  EXPECT_EQ(c["name"].str(), "add");
  EXPECT_EQ(c["status"].str(), "OK");
  EXPECT_EQ(c["statusCode"].number(), 0);
  EXPECT_GE(c["durationNs"].number(), 0);
  // A request has one value more than the command line gave: the interface token comes first,
  // holding the service's descriptor, and the i32 follows it.
  ASSERT_EQ(c["request"].size(), 2u);
  EXPECT_EQ(c["request"][0]["type"].str(), "token");
  EXPECT_EQ(c["request"][0]["value"].str(), "zyvel.sample.ICounter");
  EXPECT_EQ(c["request"][1]["type"].str(), "i32");
  EXPECT_EQ(c["request"][1]["value"].number(), 5);
  ASSERT_EQ(c["reply"].size(), 1u);
  EXPECT_EQ(c["reply"][0]["value"].number(), 5);
  // The two fives are unrelated: the line above checks the counter's total, this one the size of
  // the reply in bytes.
  EXPECT_EQ(c["replyBytes"].number(), 5);
  // An interrupt is the normal way to end a monitor, so it exits with 0 rather than dying from the
  // signal.
  EXPECT_EQ(monitor.stop(SIGINT), 0);
}

TEST_F(Ctl, MonitorLinesShowTheCallAsOlvetRendersParcels) {
  Background monitor;
  // A count of 2 fits this exchange exactly: olvet's descriptor query, then the echo call. The
  // monitor ends by itself after the second, so the test needs no signal.
  ASSERT_TRUE(monitor.start({bin("zyvelctl"), "monitor", "--count", "2", "sample.echo"}, env(),
                            session_.folder().file("monitor.log"), Background::Ready::kLine))
      << monitor.log();
  EXPECT_EQ(monitor.firstLine(), "-- monitoring 1 service");
  RunResult olvet = run({bin("olvet"), "call", "sample.echo", "1", "s16", "hi"}, {.setEnv = env()});
  ASSERT_EQ(olvet.status, 0) << olvet.err;
  std::string query, line;
  ASSERT_TRUE(monitor.readLine(&query));
  ASSERT_TRUE(monitor.readLine(&line));
  EXPECT_NE(query.find(" sample.echo code=1598968902(descriptor) status=OK "), std::string::npos)
      << query;
  EXPECT_NE(line.find(" uid=" + std::to_string(geteuid()) + " sample.echo code=1(echo) status=OK "),
            std::string::npos)
      << line;
  const std::string parcels =
      " Parcel(token \"zyvel.sample.IEcho\", s16 \"hi\") -> Parcel(s16 \"hi\")";
  // Only the end of the line is compared, because its beginning varies from run to run. Lining up
  // the tail also shows that nothing follows the reply.
  EXPECT_EQ(line.substr(line.size() - parcels.size()), parcels) << line;
  EXPECT_EQ(monitor.wait(30000), 0) << "it ends after its count";
}

// The directory's own calls: a lookup's reply carries a reference, shown with its endpoint.
TEST_F(Ctl, MonitorOfTheDirectory) {
  Background monitor;
  // The service named here is not registered, so with --directory the monitor has the directory's
  // calls to show and none of the sample host's. The loop below holds every line to that.
  ASSERT_TRUE(monitor.start({bin("zyvelctl"), "--json", "monitor", "--directory", "no.service"},
                            env(), session_.folder().file("monitor.log"), Background::Ready::kLine))
      << monitor.log();
  RunResult check = run({bin("olvet"), "check", "sample.echo"}, {.setEnv = env()});
  ASSERT_EQ(check.status, 0);
  std::unique_ptr<JsonValue> find;
  for (int i = 0; i < 5 && !find; ++i) {
    std::string line;
    ASSERT_TRUE(monitor.readLine(&line)) << monitor.log();
    std::unique_ptr<JsonValue> v = parsed(line);
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["directory"].boolean()) << line;
    // Code 1 is the directory's find here; codes belong to an object, and the same number means
    // add on the counter. The move comes last because it empties v.
    if ((*v)["code"].number() == 1) find = std::move(v);
  }
  ASSERT_TRUE(find);
  EXPECT_EQ((*find)["name"].str(), "find");
  EXPECT_TRUE((*find)["service"].isNull());
  EXPECT_EQ((*find)["request"][1]["value"].str(), "sample.echo");
  // The reply to find is a single reference saying where the service lives, so its endpoint must
  // be that of the samples' host and not the directory's own. The id is only required to be there.
  ASSERT_EQ((*find)["reply"].size(), 1u);
  EXPECT_EQ((*find)["reply"][0]["type"].str(), "vorrel");
  EXPECT_EQ((*find)["reply"][0]["endpoint"].str(), session_.hostEndpoint());
  EXPECT_FALSE((*find)["reply"][0]["id"].str().empty());
  EXPECT_EQ(monitor.stop(SIGTERM), 0);
}

// Only root and a host's own user may watch its calls: the samples here are root's, and nobody
// is refused whatever it asks for, though it may still see who registered what.
TEST_F(Ctl, AnotherUserMayNotMonitor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  // Nobody must reach the sockets and make its own beside them.
  ASSERT_EQ(chmod(session_.folder().path().c_str(), 01777), 0);
  ASSERT_EQ(chmod(session_.socket().c_str(), 0666), 0);
  ASSERT_EQ(chmod(session_.hostSocket().c_str(), 0666), 0);
  auto asNobody = [&](std::vector<std::string> args) {
    // Changing the user and group ids alone would leave root's supplementary groups in place, so
    // these are cleared as well.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     bin("zyvelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.setEnv = env()});
  };
  // Asking for the version needs no directory, so a failure here means that this user cannot reach
  // or run the program at all, for instance because the build folder is private. That says nothing
  // about monitoring, so the test is skipped.
  RunResult probe = asNobody({"--version"});
  if (probe.status != 0)
    GTEST_SKIP() << "nobody cannot run " << bin("zyvelctl") << ": " << probe.err;
  const std::string refused =
      "zyvelctl: not allowed: only root and a host's own user may watch its calls, and only root "
      "and the directory's user the directory's\n";
  // Three ways to ask: every service, one by name, and the directory itself. All must be refused
  // with the same message, and with nothing on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"monitor"}, {"monitor", "sample.counter"}, {"monitor", "--directory", "no.service"}}) {
    RunResult r = asNobody(args);
    EXPECT_EQ(r.status, 7) << args.back() << ": " << r.err;
    EXPECT_EQ(r.err, refused) << args.back();
    EXPECT_EQ(r.out, "");
  }
  RunResult status = asNobody({"--json", "status", "sample.echo"});
  EXPECT_EQ(status.status, 0) << status.err;
  std::unique_ptr<JsonValue> doc = parsed(status.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["services"][0]["pid"].number(), session_.samples().pid());
}

// A reader that closes the pipe has had enough: the monitor ends with status 0 and says nothing,
// whether it was idle then or had calls to print.
TEST_F(Ctl, MonitorEndsQuietlyWhenItsReaderGoesAway) {
  // In both scripts the monitor writes into a pipe and its exit status is echoed to standard
  // error, since standard output is the pipe itself. In the first, head leaves after one line and
  // no call follows, so the monitor must notice the closed pipe without trying to write. In the
  // second, the reading group takes one line, closes its standard input and only then makes two
  // calls, so the monitor has lines to print and nobody to read them.
  const struct {
    const char* name;
    const char* script;
    const char* out;
  } cases[] = {
      {"Idle", "{ \"$0\" monitor; echo \"status $?\" >&2; } | head -1",
       "-- monitoring 6 services\n"},
      {"WithCalls",
       "{ \"$0\" monitor sample.counter; echo \"status $?\" >&2; } | "
       "{ head -1; exec 0<&-; \"$1\" call sample.counter 2 >/dev/null; "
       "\"$1\" call sample.counter 2 >/dev/null; }",
       "-- monitoring 1 service\n"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.setEnv = env();
    // Far beyond what a slow machine needs; a monitor that does not notice runs into it.
    options.timeoutMs = 30000;
    // The words after the script become its $0 and $1: the monitor program and olvet.
    RunResult r = run({"sh", "-c", c.script, bin("zyvelctl"), bin("olvet")}, options);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // The echoed status is all there may be on standard error, so a complaint about a broken pipe
    // would fail this comparison as well.
    EXPECT_EQ(r.err, "status 0\n") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// A wait ended by a signal leaves no endpoint of its own in the directory's folder, and still
// ends as the signal ends a process.
TEST_F(Ctl, WaitEndedBySignalRemovesItsEndpoint) {
  const std::string folder = session_.socket().substr(0, session_.socket().rfind('/'));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Background wait;
    // A timeout of 0 sets no deadline, so nothing but the signal can end this wait.
    ASSERT_TRUE(wait.start({bin("zyvelctl"), "--timeout", "0", "wait", "never.there"}, env(),
                           session_.folder().file("wait.log"), Background::Ready::kNone))
        << wait.log();
    std::string endpoint;
    struct stat st;
    // The signal must not come before the socket exists: a wait stopped that early would have
    // nothing to remove, and the last check would pass without proving anything.
    ASSERT_TRUE(eventually([&] {
      endpoint = folder + "/" + hostEndpointIn(folder, wait.pid());
      return ::stat(endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << strsignal(sig)
        << ": the wait made no endpoint; " << wait.log();
    // Death by a signal is reported as 128 plus its number, so SIGINT gives 130, SIGTERM 143 and
    // SIGHUP 129. A wait that cleaned up and then exited with an ordinary status would fail here.
    EXPECT_EQ(wait.stop(sig), 128 + sig) << strsignal(sig) << ": " << wait.log();
    EXPECT_NE(::stat(endpoint.c_str(), &st), 0) << strsignal(sig) << ": " << endpoint << " is left";
  }
}

// A directory that restarts, cleanly or killed, forgets the watch; the wait watches again at the
// new one and returns once the name registers there.
TEST_F(Ctl, WaitKeepsWaitingAcrossADirectoryRestart) {
  const std::string folder = session_.socket().substr(0, session_.socket().rfind('/'));
  for (int sig : {SIGTERM, SIGKILL}) {
    // Each round waits for a name of its own, ending in TERM or KILL, so the second round cannot
    // be satisfied by anything the first one registered.
    const std::string name = std::string("rewatched.") + sigabbrev_np(sig);
    Background wait;
    ASSERT_TRUE(wait.start({bin("zyvelctl"), "--timeout", "0", "wait", name}, env(),
                           session_.folder().file("wait.log"), Background::Ready::kNone))
        << wait.log();
    // The endpoint is made just before the watch is asked for.
    struct stat st;
    ASSERT_TRUE(eventually([&] {
      const std::string endpoint = folder + "/" + hostEndpointIn(folder, wait.pid());
      return ::stat(endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << wait.log();
    // The directory ends with 0 on SIGTERM, as a clean stop, and with 137 on SIGKILL, which it
    // cannot handle.
    EXPECT_EQ(session_.directory().stop(sig), sig == SIGTERM ? 0 : 128 + sig) << session_.log();
    ASSERT_TRUE(session_.startDirectory()) << session_.log();
    EXPECT_EQ(wait.wait(0), -1) << strsignal(sig) << ": it returned before the name was there; "
                                << wait.log();
    Background hello;
    // The service starts only after the new directory is up, so the name is known there and was
    // not known to the old one. The wait can therefore succeed only if it asked the new directory
    // to watch.
    ASSERT_TRUE(hello.start({testBin("hello"), name}, env(), session_.folder().file("h.log"),
                            Background::Ready::kLine))
        << hello.log();
    EXPECT_EQ(wait.wait(30000), 0) << strsignal(sig) << ": " << wait.log();
    EXPECT_EQ(hello.stop(SIGTERM), 0);
  }
}

// --address reaches every verb, whatever ZYVEL_SERVICE_MANAGER names (here nothing at all):
// the lookups, wait's endpoint beside the directory, and monitor's attachment.
TEST_F(Ctl, AddressReachesEveryVerb) {
  const std::string nowhere = session_.folder().file("nowhere");
  const std::vector<std::string> kNowhere = {"ZYVEL_SERVICE_MANAGER=" + nowhere};
  RunOptions options;
  options.setEnv = kNowhere;
  // The option goes before the verb, because that is where the choice of directory is accepted.
  // The environment still names a path where nothing exists, so any step that looked at the
  // variable would fail.
  auto ctlAt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {bin("zyvelctl"), "--address", session_.socket()});
    return run(args, options);
  };
  RunResult names = ctlAt({"status", "--names"});
  EXPECT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out,
            "sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide\n");
  RunResult wait = ctlAt({"wait", "sample.echo"});
  EXPECT_EQ(wait.status, 0) << wait.err;
  RunResult describe = ctlAt({"describe", "sample.counter"});
  EXPECT_EQ(describe.status, 0) << describe.err;
  EXPECT_EQ(describe.out.rfind("sample.counter [zyvel.sample.ICounter]\n", 0), 0u) << describe.out;

  Background monitor;
  // This run gives the address joined with an equals sign, and the helper gives it as a separate
  // word. The count of 3 matches the three calls that the one command below makes, so the monitor
  // ends without a signal.
  ASSERT_TRUE(monitor.start({bin("zyvelctl"), "--address=" + session_.socket(), "--json", "monitor",
                             "--count", "3", "sample.counter"},
                            kNowhere, session_.folder().file("monitor.log"),
                            Background::Ready::kLine))
      << monitor.log();
  std::unique_ptr<JsonValue> ready = parsed(monitor.firstLine());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["attached"].number(), 1);
  RunResult call = ctlAt({"call", "sample.counter", "1", "i32", "5"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "Result: Parcel(i32 5)\n");
  // The call asks the descriptor first (its token), then the calls (to check the words against),
  // then adds.
  for (const char* name : {"descriptor", "calls", "add"}) {
    std::string line;
    ASSERT_TRUE(monitor.readLine(&line)) << monitor.log();
    std::unique_ptr<JsonValue> seen = parsed(line);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["name"].str(), name) << line;
  }
  EXPECT_EQ(monitor.wait(30000), 0) << monitor.log();

  // Without --address the same run finds nothing, at the path it names.
  RunResult none = run({bin("zyvelctl"), "status"}, options);
  EXPECT_EQ(none.status, 6);
  EXPECT_EQ(none.err.rfind("zyvelctl: no directory answers at " + nowhere + ": ", 0), 0u)
      << none.err;
}

// --user finds the user's own directory in XDG_RUNTIME_DIR, whatever ZYVEL_SERVICE_MANAGER says.
TEST_F(Ctl, UserFindsTheDirectoryInTheRuntimeFolder) {
  Folder runtime;
  ASSERT_EQ(::mkdir(runtime.file("zyvel").c_str(), 0700), 0);
  // The link stands at zyvel/service-manager below the runtime folder and points to the session's
  // socket. Connecting follows it, so the running directory answers at the user's own path and no
  // second one has to be started.
  ASSERT_EQ(::symlink(session_.socket().c_str(), runtime.file("zyvel/service-manager").c_str()), 0);
  RunOptions options;
  options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + session_.folder().file("nowhere"),
                    "XDG_RUNTIME_DIR=" + runtime.path()};
  RunResult r = run({bin("zyvelctl"), "--user", "status", "--names", "sample.echo"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sample.echo\n");
}

// The "no directory" message names the path chosen on the command line.
TEST(CtlAlone, NoDirectoryNamesTheChosenPath) {
  Folder folder;
  RunOptions options;
  options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + folder.file("elsewhere"),
                    "XDG_RUNTIME_DIR=" + folder.path()};
  struct stat st;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"--address=" + folder.file("given"), folder.file("given")},
      {"--user", folder.file("zyvel/service-manager")}};
  // The machine's own is told only where this machine has none.
  if (::stat("/run/zyvel/service-manager", &st) != 0) {
    cases.emplace_back("--system", "/run/zyvel/service-manager");
  }
  // The variable names a fourth path, elsewhere, which must not turn up in any message. Only the
  // beginning is compared, because the cause and the advice that follow are covered by tests of
  // their own.
  for (const auto& [option, path] : cases) {
    RunResult r = run({bin("zyvelctl"), option, "status"}, options);
    EXPECT_EQ(r.status, 6) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err.rfind("zyvelctl: no directory answers at " + path + ": ", 0), 0u)
        << option << ": " << r.err;
  }
}

// A wrong choice of directory is a usage error, and nothing is asked of anyone.
TEST(CtlAlone, DirectoryChoiceUsageErrors) {
  const std::string kOne = "give at most one of --system, --user and --address (see --help)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> setEnv;
    std::string err;
  };
  // The option that came second is named first in the message: --system followed by --user reads
  // as --user and --system. Repeating the same option is refused too. The last case puts the
  // choice after the verb, where it is read as an option of status and is unknown there.
  const Case cases[] = {
      {{"--system", "--user", "status"},
       {},
       "zyvelctl: --user and --system each choose the directory: " + kOne},
      {{"--address", "/x", "--system", "status"},
       {},
       "zyvelctl: --system and --address each choose the directory: " + kOne},
      {{"--user", "--address=/x", "wait", "a"},
       {},
       "zyvelctl: --address and --user each choose the directory: " + kOne},
      {{"--system", "--system", "status"},
       {},
       "zyvelctl: --system and --system each choose the directory: " + kOne},
      {{"--address"}, {}, "zyvelctl: --address needs a socket path (see --help)\n"},
      {{"--address=", "status"}, {}, "zyvelctl: --address needs a socket path (see --help)\n"},
      {{"--user", "status"},
       {},
       "zyvelctl: --user needs XDG_RUNTIME_DIR, the user's runtime folder, and it is not set "
       "(see --help)\n"},
      {{"--user", "describe", "x"},
       {"XDG_RUNTIME_DIR="},
       "zyvelctl: --user needs XDG_RUNTIME_DIR, the user's runtime folder, and it is not set "
       "(see --help)\n"},
      {{"status", "--system"}, {}, "zyvelctl: unknown option '--system' of status (see --help)\n"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.setEnv = c.setEnv;
    // XDG_RUNTIME_DIR is commonly set in a login session, so it is removed for the cases that
    // expect it to be absent. The one case that sets it to nothing clears the removal list on the
    // next line, so that the program meets a variable that is set but empty and must answer just
    // as if it were missing.
    options.unsetEnv = {"XDG_RUNTIME_DIR"};
    if (!c.setEnv.empty()) options.unsetEnv.clear();
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv, options);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CtlAlone, WithoutADirectory) {
  Folder folder;
  const std::string socket = folder.file("service-manager");
  RunOptions options;
  options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + socket};
  RunResult r = run({bin("zyvelctl"), "status"}, options);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "");
  // The message has two lines, each with the program's prefix: the path with the system's reason,
  // then what to try.
  EXPECT_EQ(r.err, "zyvelctl: no directory answers at " + socket +
                       ": No such file or directory\nzyvelctl: try: set ZYVEL_SERVICE_MANAGER to "
                       "the directory's socket, or run the command under zyvel-session, which "
                       "starts a private directory\n");
  RunResult help = run({bin("zyvelctl"), "--help"}, options);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: zyvelctl ", 0), 0u);
  // A wrong verb or a bad timeout gives 2 rather than 6 although no directory exists here, so the
  // command line is judged before anyone is contacted. Help and version work for the same reason.
  RunResult bad = run({bin("zyvelctl"), "frobnicate"}, options);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "zyvelctl: unknown verb 'frobnicate' (see --help)\n");
  EXPECT_EQ(run({bin("zyvelctl"), "--timeout", "soon", "status"}, options).status, 2);
  RunResult version = run({bin("zyvelctl"), "--version"}, options);
  EXPECT_EQ(version.out.rfind("zyvelctl ", 0), 0u);
}

// Where no directory answers, the message says why, in the system's words, and what to try; the
// exit status stays 6.
TEST(CtlAlone, NoDirectoryTellsTheCause) {
  Folder folder;
  ASSERT_TRUE(writeFile(folder.file("file"), ""));
  ASSERT_TRUE(makeStaleSocket(folder.file("stale")));
  ASSERT_EQ(::mkdir(folder.file("locked").c_str(), 0700), 0);
  // Root passes every folder's permissions: a folder of its own shuts out nobody instead.
  const bool asNobody = geteuid() == 0;
  // Another user can be shut out by 0700, but for the user running the test the folder has to lose
  // its permissions altogether. The case list below picks the matching user for each situation.
  if (!asNobody) {
    ASSERT_EQ(::chmod(folder.file("locked").c_str(), 0), 0);
  }
  const std::string kTryElsewhere =
      "set ZYVEL_SERVICE_MANAGER to the directory's socket, or run the command under "
      "zyvel-session, which starts a private directory";
  struct Case {
    const char* name;
    std::string path;
    std::string cause;
    std::string hint;
    User user = User::kSelf;
  };
  // Each path fails in a way of its own: nothing there, a file used as a folder, a file that is no
  // socket, a socket without a listener, a name too long and a folder that may not be entered. On
  // Linux a Unix socket address holds 108 bytes, one of them for the terminating zero, which
  // leaves 107; the name of 120 letters exceeds that by itself.
  const Case cases[] = {
      {"Missing", folder.file("none"), "No such file or directory", kTryElsewhere},
      {"UnderAFile", folder.file("file/x"), "Not a directory", kTryElsewhere},
      {"RegularFile", folder.file("file"), "Socket operation on non-socket",
       "set ZYVEL_SERVICE_MANAGER to the directory's socket; this file is none"},
      {"NobodyListens", folder.file("stale"), "Connection refused",
       "start its directory again (nothing listens at that socket), or run the command under "
       "zyvel-session, which starts a private directory"},
      {"TooLong", folder.file(std::string(120, 'a')), "File name too long",
       "set ZYVEL_SERVICE_MANAGER to a path of at most 107 bytes (a shorter folder, or a link to "
       "it)"},
      {"FolderShut", folder.file("locked/service-manager"), "Permission denied",
       "a folder on the way that this user may enter (see its permissions), or set "
       "ZYVEL_SERVICE_MANAGER to a socket this user may reach",
       asNobody ? User::kNobody : User::kSelf},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + c.path};
    options.user = c.user;
    if (c.user == User::kNobody) {
      // The folder must let nobody reach the program for this case to mean anything.
      RunResult probe = run({bin("zyvelctl"), "--version"}, options);
      if (probe.status != 0) {
        std::cout << "skipping " << c.name << ": nobody cannot run " << bin("zyvelctl") << "\n";
        // Only this case is passed over. GTEST_SKIP would leave the whole test and mark it as
        // skipped, along with any cases still to come.
        continue;
      }
    }
    RunResult r = run({bin("zyvelctl"), "status"}, options);
    EXPECT_EQ(r.status, 6) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "zyvelctl: no directory answers at " + c.path + ": " + c.cause +
                         "\nzyvelctl: try: " + c.hint + "\n")
        << c.name;
  }
}

// The hint names what chose the path: the variable, or the option before the verb.
TEST(CtlAlone, NoDirectoryHintNamesWhatChoseThePath) {
  Folder folder;
  const std::string missing = folder.file("none");
  const std::string tooLong = folder.file(std::string(120, 'a'));
  const std::string kPrivate =
      ", or run the command under zyvel-session, which starts a private directory";
  struct Case {
    std::vector<std::string> options;
    std::string path;
    std::string cause;
    std::string hint;
  };
  // The path and the advice belong together: the variable is mentioned only when it made the
  // choice, and --address or --user otherwise. A path that is too long gets no offer of a private
  // session, because a shorter path is what helps there.
  std::vector<Case> cases = {
      {{},
       missing,
       "No such file or directory",
       "set ZYVEL_SERVICE_MANAGER to the directory's socket" + kPrivate},
      {{"--address", missing},
       missing,
       "No such file or directory",
       "give --address the directory's socket" + kPrivate},
      {{"--address=" + tooLong},
       tooLong,
       "File name too long",
       "give --address a path of at most 107 bytes (a shorter folder, or a link to it)"},
      {{"--user"},
       folder.file("zyvel/service-manager"),
       "No such file or directory",
       "start the user's own directory (systemctl --user start zyvel-directoryd.socket), or "
       "choose another with --address" +
           kPrivate},
  };
  struct stat st;
  // Besides the socket being absent, the reason must be ENOENT, because this case expects that
  // very cause in the message. A folder that may not be entered would also make stat fail, but
  // with another text.
  if (::stat("/run/zyvel/service-manager", &st) != 0 && errno == ENOENT) {
    cases.push_back({{"--system"},
                     "/run/zyvel/service-manager",
                     "No such file or directory",
                     "start the machine's directory (systemctl start zyvel-directoryd.socket), or "
                     "choose another with --user or --address" +
                         kPrivate});
  }
  for (const Case& c : cases) {
    RunOptions options;
    // The variable is set in every case, also where an option chooses the path, so a hint that
    // went by the variable alone would be caught.
    options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + missing, "XDG_RUNTIME_DIR=" + folder.path()};
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("status");
    RunResult r = run(argv, options);
    EXPECT_EQ(r.status, 6) << c.hint;
    EXPECT_EQ(r.err, "zyvelctl: no directory answers at " + c.path + ": " + c.cause +
                         "\nzyvelctl: try: " + c.hint + "\n");
  }
}

// Help needs no directory, and every way of asking for a verb's says the same.
TEST(CtlAlone, HelpForEachVerb) {
  Folder folder;
  RunOptions options;
  options.setEnv = {"ZYVEL_SERVICE_MANAGER=" + folder.file("service-manager")};
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin("zyvelctl"));
    return run(args, options);
  };
  RunResult describe = ctl({"help", "describe"});
  EXPECT_EQ(describe.status, 0);
  EXPECT_EQ(describe.err, "");
  // One verb's help is compared in full, which pins the wording, the order of the options and the
  // line breaks. The others are checked below by their first words and by comparing the ways of
  // asking with each other.
  EXPECT_EQ(describe.out,
            "Usage: zyvelctl [OPTION...] describe NAME\n"
            "\n"
            "The calls the service offers, as it describes them.\n"
            "\n"
            "Options:\n"
            "  --json[=FORM]      one JSON document on standard output, short or pretty\n"
            "  --timeout SECONDS  the deadline of every call (0: none; by default\n"
            "                     ZYVEL_CALL_TIMEOUT or 25)\n"
            "  --system           the machine's directory, before the verb\n"
            "  --user             the user's own directory, before the verb\n"
            "  --address PATH     the directory at socket PATH, before the verb\n"
            "  -H [USER@]HOST     the directory of HOST, over ssh, before the verb\n"
            "  -h, --help         show this text\n"
            "\n"
            "Output: a line with the name and the descriptor in brackets, then one line a call:\n"
            "CODE<tab>NAME ARGUMENTS -> REPLY<tab>HELP; with --json\n"
            "{\"service\":...,\"descriptor\":...,\"calls\":[...]}, calls null and \"error\" for a\n"
            "service that does not describe them, the error alone for one that tells nothing.\n"
            "\n"
            "Exit status: 0 done, 1 another failure, 2 a wrong command line, 3 NAME not "
            "registered,\n"
            "5 timed out, 6 no directory, 8 the service does not describe itself.\n");

  // Help among the verb's options wins over whatever else they hold, up to call's NAME.
  const std::vector<std::vector<std::string>> verbs = {
      {"status", "--names", "-x"}, {"wait"}, {"describe", "a", "b"}, {"call", "--timeout", "1"},
      {"monitor", "--count", "2"}, {"help"}};
  // Most of these word lists would be refused without the help flag: an unknown option, no names
  // to wait for, two names to describe, or a call without a name. The verb is the first word, and
  // its text from the help verb is the reference for both flags.
  for (const std::vector<std::string>& words : verbs) {
    const std::string& verb = words.front();
    RunResult byHelp = ctl({"help", verb});
    EXPECT_EQ(byHelp.status, 0) << verb;
    EXPECT_EQ(byHelp.err, "") << verb;
    EXPECT_EQ(byHelp.out.rfind("Usage: zyvelctl ", 0), 0u) << verb;
    EXPECT_NE(byHelp.out.find("\nExit status: "), std::string::npos) << verb;
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> asked = words;
      asked.push_back(flag);
      RunResult r = ctl(asked);
      EXPECT_EQ(r.status, 0) << verb << " " << flag << ": " << r.err;
      EXPECT_EQ(r.out, byHelp.out) << verb << " " << flag;
    }
  }
  // Without this check, one common text for all verbs would satisfy the loop above.
  EXPECT_NE(ctl({"help", "status"}).out, ctl({"help", "monitor"}).out);

  RunResult overview = ctl({"help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_EQ(overview.out, ctl({"--help"}).out);
  EXPECT_NE(overview.out.find("\n  help [VERB] "), std::string::npos);

  // After call's NAME the words belong to the call: -h is read as the code and --help as an
  // argument word, so both are refused with the message for a bad word instead of showing help.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"help", "frobnicate"}, "unknown verb 'frobnicate'"},
           {{"help", "status", "wait"}, "help takes one verb"},
           {{"call", "sample.echo", "-h"}, "code '-h' is not a number from 0 to 4294967295"},
           {{"call", "sample.echo", "1", "--help"},
            "unknown argument word '--help' (i32, i64, s16, bool, f64, bytes, fd, null, "
            "intent)"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, "zyvelctl: " + message + " (see --help)\n");
  }
}

// A CI job's line: a service of its own, and its command once the service is registered.
TEST(CtlSession, StartsAServiceAndWaitsForIt) {
  // With --bare the session has none of the samples, so the service given here is the one to
  // answer. Status and output are those of the command after the double dash, and the greeting is
  // all that appears: the line hello prints when it starts must not be mixed in.
  RunResult r =
      run({bin("zyvel-session"), "--bare", "--service", testBin("hello") + " hello.ci", "--wait",
           "hello.ci", "--", bin("zyvelctl"), "call", "hello.ci", "hello", "s16", "world"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Result: Parcel(s16 \"Hello, world!\")\n");
  EXPECT_EQ(r.err, "");

  // Beside the samples, two services and a wait for both, then nothing of them is left: also
  // of one whose shell waits for it rather than becoming it, and goes first when stopped. The
  // name is this run's own, so that a run of the same test elsewhere on the machine is not seen.
  const std::string a = "hello.a" + std::to_string(::getpid());
  // The session's --service value is a shell command line, which is why a second command can
  // follow the first after a semicolon. That keeps a shell alive as the parent of hello, so ending
  // the session has two processes to deal with for this service.
  RunResult two = run({bin("zyvel-session"), "--service", testBin("hello") + " " + a + "; true",
                       "--service", testBin("hello") + " hello.b", "--wait", a, "--wait", "hello.b",
                       "--wait", "sample.echo", "--", bin("zyvelctl"), "status", "--names"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, a + "\nhello.b\nsample.counter\nsample.echo\nsample.failing\nsample.mute\n"
                         "sample.slow\nsample.wide\n");
  // The name is on the command line of both the shell and hello, so either one left behind would
  // be found.
  EXPECT_TRUE(processesMentioning(a).empty());
}

TEST(CtlSession, AServiceThatEndsFirstFailsTheSession) {
  // The service ends with status 3 while its name is still awaited. The session gives up at once
  // with 125, its own failure status, and names the 3 in the message; the command is not run, as
  // the empty output shows.
  RunResult r = run({bin("zyvel-session"), "--bare", "--service", "exit 3", "--wait", "never.there",
                     "--", "echo", "not run"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zyvel-session: the service exit 3 ended before never.there was registered: exited "
            "with status 3\n");
  // A service without a command is refused before the session's command runs, with the same
  // status.
  RunResult empty = run({bin("zyvel-session"), "--service", "", "true"});
  EXPECT_EQ(empty.status, 125);
  EXPECT_EQ(empty.err, "zyvel-session: --service needs a command\n");
}

}  // namespace
}  // namespace zyvel::test
