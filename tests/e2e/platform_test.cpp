// SPDX-License-Identifier: MIT
// The directory, the sample host and the client library, each in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "RawClient.h"
#include "Session.h"
#include "Subprocess.h"
#include "Wire.h"
#include "zyvel/ipc.h"
#include "zyvel/version.h"

namespace zyvel::test {
namespace {

using ::testing::HasSubstr;

// Drives the built programs from outside and judges them by exit status, printed text and the
// directory's log. The Platform fixture starts a directory for each test; startSamples adds the
// sample host when a test wants it, and clientLine boils one client run down to a string to
// compare. Tests that send raw frames go around the client program, straight to the session's
// socket. The paging, help and start-up tests at the end use no Platform state and launch what
// they need themselves.
const std::string kSampleList =
    "sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide\n";

// Counts newlines, not pieces of text: "a\nb" gives 1. An error message expected to be one line
// must therefore end with its newline to pass.
int countLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string client() { return testBin("platform_client"); }

// A directory and, once asked, the sample host, in a folder of their own.
class Platform : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The folder and the programs are checked
  // before the directory starts, so a wrong setup is reported as such and not as a directory that
  // fails to come up.
  void SetUp() override {
    ASSERT_FALSE(session_.folder().path().empty());
    ASSERT_FALSE(binDir().empty()) << "ZYVEL_BIN_DIR is not set";
    ASSERT_EQ(access(client().c_str(), X_OK), 0) << client();
    ASSERT_TRUE(session_.startDirectory()) << session_.log();
  }

  // The assertion returns from this helper alone; the test that called it is marked failed but
  // carries on with its next statement.
  void startSamples() { ASSERT_TRUE(session_.startSamples()) << session_.log(); }

  std::vector<std::string> env() const { return {session_.env()}; }

  // The program's path goes in front, so callers pass just the arguments after it.
  RunResult runClient(std::vector<std::string> args, int timeoutMs = 30000) {
    args.insert(args.begin(), client());
    RunOptions options;
    options.setEnv = env();
    options.timeoutMs = timeoutMs;
    return run(args, options);
  }

  // The client's one line of output, or what went wrong instead.
  std::string clientLine(std::vector<std::string> args) {
    RunResult r = runClient(std::move(args));
    // A failed run yields text no expected line matches, so the comparison itself shows the status
    // and the error output. It also means that lines such as "BAD_INTERFACE_TOKEN" are expected
    // from a client that exits with 0.
    if (r.status != 0 || r.timedOut) {
      return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out) " : " ") + r.err;
    }
    // Without a newline find gives npos and substr keeps the whole text, so empty output becomes
    // an empty string.
    return r.out.substr(0, r.out.find('\n'));
  }

  // Only the output comes back; a test that needs the exit status too calls runClient itself.
  std::string list() { return runClient({"list"}).out; }
  std::string directoryLog() { return session_.directory().log(); }

  // GoogleTest builds a new fixture object for each test, so no names, counters or log lines carry
  // over from one test to the next.
  Session session_;
};

TEST_F(Platform, FindsListsAndCallsAcrossProcesses) {
  startSamples();
  RunResult listed = runClient({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kSampleList);
  EXPECT_EQ(clientLine({"find", "sample.echo"}), "found");
  EXPECT_EQ(clientLine({"find", "sample.nothing"}), "none");
  EXPECT_EQ(clientLine({"find", ""}), "none");

  struct Call {
    std::vector<std::string> args;
    std::string line;
  };
  // The rows run in order against one host, and the counter rows build on each other: code 1 with
  // 5 answers 5, code 1 with no number answers 6, and code 2 reads 6 back without changing it. The
  // sample.wide description holds a non-ASCII letter, a NUL and a control character, which the
  // client is expected to print as escapes on its one line.
  const Call calls[] = {
      {{"call", "sample.echo", "5", "token", "i32:7", "s16:hi", "null", "s16:"},
       "OK i32 7 s16 \"hi\" null s16 \"\""},
      {{"call", "sample.echo", "1", "token:zyvel.sample.IOther", "i32:1"}, "BAD_INTERFACE_TOKEN"},
      {{"call", "sample.counter", "1", "token", "i32:5"}, "OK i32 5"},
      {{"call", "sample.counter", "1", "token"}, "OK i32 6"},
      {{"call", "sample.counter", "2", "token"}, "OK i32 6"},
      {{"call", "sample.counter", "9", "token"}, "UNKNOWN_CODE"},
      {{"call", "sample.failing", "1", "token"}, "CALL_FAILED s16 \"this call always fails\""},
      {{"call", "sample.mute", "desc"}, "UNKNOWN_CODE"},
      {{"call", "sample.wide", "desc"}, "OK s16 \"zyvel.sample.IWide\\u00e9\\u0000\\u001bx\""},
      {{"call", "sample.wide", "3", "i32:1"}, "OK"},
      {{"call", "sample.slow", "1", "token", "i32:0"}, "OK"},
      {{"call", "sample.slow", "1", "token", "i32:60001"}, "BAD_VALUE"},
      {{"call", "sample.echo", "desc"}, "OK s16 \"zyvel.sample.IEcho\""},
  };
  for (const Call& c : calls) EXPECT_EQ(clientLine(c.args), c.line) << c.args[1];

  std::string log = directoryLog();
  EXPECT_THAT(log, HasSubstr("zyvel-directoryd: added sample.echo (pid " +
                             std::to_string(session_.samples().pid()) + ", uid " +
                             std::to_string(getuid()) + ")\n"));
  // One line for each of the six names in kSampleList, and nothing for the lookups and failed
  // calls above. A sample added to the host changes this number as well as the list.
  EXPECT_EQ(countLines(log), 6) << log;
}

// No samples are started, so an empty list can only be reached once the visitor's name is gone.
// The wait is a polled one because the directory notices the closed connection in its own time.
TEST_F(Platform, ClientRegistersAndItsNameLeavesWithIt) {
  EXPECT_EQ(clientLine({"add", "test.visitor"}), "OK");
  // The client has exited: its connection closed, and the name went with it.
  EXPECT_TRUE(eventually([&] { return list().empty(); }, 30000)) << list();
  EXPECT_THAT(directoryLog(), HasSubstr("zyvel-directoryd: removed test.visitor\n"));
}

TEST_F(Platform, ASlowCallHoldsUpNoOtherClient) {
  startSamples();
  Background slow;
  ASSERT_TRUE(slow.start({client(), "slow-after-echo", "60000"}, env(),
                         session_.folder().file("slow.log"), Background::Ready::kLine));
  std::string line;
  ASSERT_TRUE(slow.readLine(&line));
  // Waiting for this line puts the slow call ahead of the calls below; without it they could be
  // answered before it began and prove nothing.
  EXPECT_EQ(line, "calling");
  // The slow call holds one of the host's threads for a minute; these are answered meanwhile.
  EXPECT_EQ(clientLine({"call", "sample.echo", "1", "token", "i32:3"}), "OK i32 3");
  // The counter reads 0 because this test's host is new and nothing has called its code 1.
  EXPECT_EQ(clientLine({"call", "sample.counter", "2", "token"}), "OK i32 0");
  EXPECT_EQ(list(), kSampleList);
}

TEST_F(Platform, AHostKilledDuringACallGivesDeadObjectAndLosesItsNames) {
  startSamples();
  Background caller;
  ASSERT_TRUE(caller.start({client(), "slow-after-echo", "60000"}, env(),
                           session_.folder().file("caller.log"), Background::Ready::kLine));
  std::string line;
  ASSERT_TRUE(caller.readLine(&line));
  ASSERT_EQ(line, "calling");
  // SIGKILL cannot be caught, so the host gets no chance to answer the call or give its names
  // back. The status is 128 + 9 = 137.
  EXPECT_EQ(session_.samples().stop(SIGKILL), 128 + SIGKILL);

  // The call would last a minute; the bound is far shorter, so only a dead peer noticed ends it.
  ASSERT_TRUE(caller.readLine(&line, 20000)) << "the caller hung";
  EXPECT_EQ(line, "UNREACHABLE");
  // The lost host is a result the client reports, not a failure of the client, so it still exits
  // with 0.
  EXPECT_EQ(caller.wait(20000), 0);

  EXPECT_TRUE(eventually([&] { return list().empty(); }, 30000)) << list();
  EXPECT_EQ(clientLine({"find", "sample.echo"}), "none");
  EXPECT_THAT(directoryLog(), HasSubstr("zyvel-directoryd: removed sample.wide\n"));

  // A new host may take the names again.
  startSamples();
  EXPECT_EQ(list(), kSampleList);
}

TEST_F(Platform, ASecondHostIsRefusedALiveName) {
  startSamples();
  RunOptions options;
  // The same environment as the client's, which leads the second host to the directory where the
  // names are already held.
  options.setEnv = env();
  options.timeoutMs = 30000;
  RunResult second = run({bin("zyvel-samples")}, options);
  EXPECT_NE(second.status, 0);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.err, "zyvel-samples: cannot register sample.counter with the directory at " +
                            session_.socket() + ": another host holds the name\n");
  EXPECT_EQ(list(), kSampleList);
  // A new counter starts at 0 and code 1 without a number adds one, so 1 shows that the host still
  // answers and that nothing had moved its counter.
  EXPECT_EQ(clientLine({"call", "sample.counter", "1", "token"}), "OK i32 1");
}

TEST_F(Platform, GarbageAndHalfFramesLeaveTheOthersServed) {
  startSamples();
  struct Bad {
    const char* name;
    std::string bytes;
    bool closedByDirectory;  // malformed: the directory drops it; incomplete: it waits
  };
  const std::string request(1, static_cast<char>(kRequestType));
  // A frame is a four-byte little-endian length and then its body. OverMaximum announces one byte
  // more than the largest request; HalfLength stops after two of the four length bytes, and
  // HalfBody after five bytes of the body. In Text, "GET " reads as the length 0x20544547, about
  // 542 million. ShortRequest gives its string an explicit size because the literal holds a NUL,
  // where it would otherwise end.
  const Bad bad[] = {
      {"HugeLength", u32le(0xFFFFFFFFu) + "junk", true},
      {"OverMaximum", u32le(kMaxParcelBytes + kRequestHeaderBytes + 1) + request, true},
      {"ZeroLength", u32le(0), true},
      {"ReplyAsRequest", replyFrame(0, ""), true},
      {"UnknownType", frame("\x09garbage"), true},
      {"ShortRequest", frame(request + std::string("\x01\x00", 2)), true},
      {"HalfLength", u32le(16).substr(0, 2), false},
      {"HalfBody", requestFrame(1, 0, std::string(83, 'x')).substr(0, kLengthBytes + 5), false},
      {"Text", "GET / HTTP/1.0\r\n\r\n", true},
  };
  std::vector<RawClient> held;
  for (const Bad& b : bad) {
    RawClient client;
    ASSERT_TRUE(client.connect(session_.socket())) << b.name;
    ASSERT_TRUE(client.send(b.bytes)) << b.name;
    if (b.closedByDirectory) {
      EXPECT_TRUE(client.closedByPeer()) << b.name;
    } else {
      // Moved out so that the connection outlives this turn of the loop; the checks below need the
      // unfinished frames to be pending still.
      held.push_back(std::move(client));
    }
  }
  // A client that sends half a frame and goes away, after a good one.
  {
    RawClient quitter;
    ASSERT_TRUE(quitter.connect(session_.socket()));
    // Announces 200 bytes and delivers one, the request type.
    ASSERT_TRUE(quitter.send(u32le(200) + request));
  }

  // With the half-sent frames still open, everyone else is served.
  EXPECT_EQ(list(), kSampleList);
  EXPECT_EQ(clientLine({"call", "sample.echo", "1", "token", "s16:still"}), "OK s16 \"still\"");
  // A well-formed frame around a parcel that is not: an answer, and the connection stays.
  RawClient odd;
  ASSERT_TRUE(odd.connect(session_.socket()));
  ASSERT_TRUE(odd.send(requestFrame(kDirectoryFind, 0, std::string("\xff\x07\x00", 3))));
  // Both start with values the answer must not have, so a reply that leaves either one unset fails
  // the checks below.
  int32_t status = OK;
  std::string parcel = "unread";
  EXPECT_TRUE(odd.readReply(&status, &parcel));
  EXPECT_EQ(status, BAD_INTERFACE_TOKEN);
  EXPECT_EQ(parcel, "") << "a bad interface token";
  odd.close();

  // Drops the unfinished frames all at once; the directory must get over their ends as it did over
  // their silence.
  held.clear();
  EXPECT_EQ(list(), kSampleList);
  // A timeout of 0 looks once without waiting, and -1 means there was no exit to report.
  EXPECT_EQ(session_.directory().wait(0), -1) << "the directory is still running";
}

// A host that registers and is gone before the answer comes takes its name along all the same.
TEST_F(Platform, ANameAddedByAHostGoneBeforeTheAnswerLeavesWithIt) {
  {
    // The block ends without reading a reply, which is what makes the host vanish before its
    // answer.
    RawClient host;
    ASSERT_TRUE(host.connect(session_.socket()));
    ASSERT_TRUE(host.send(
        directoryRequest(kDirectoryRegister, pString16(u"test.gone") + pObject("host-1", 1))));
  }

  // Polls the log and not the list: the list is also empty before the registration has been
  // handled, so it could pass too early. The "removed" line can only follow the name's arrival.
  EXPECT_TRUE(eventually(
      [&] {
        return directoryLog().find("zyvel-directoryd: removed test.gone\n") != std::string::npos;
      },
      30000))
      << directoryLog();
  EXPECT_THAT(directoryLog(), HasSubstr("zyvel-directoryd: added test.gone (pid "));
  EXPECT_EQ(clientLine({"find", "test.gone"}), "none");
}

TEST_F(Platform, ASecondDirectoryIsRefusedAndStopsClean) {
  RunResult second =
      run({bin("zyvel-directoryd"), "--socket", session_.socket()}, {.timeoutMs = 30000});
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.err,
            "zyvel-directoryd: a directory already answers at " + session_.socket() + "\n");
  EXPECT_EQ(clientLine({"find", "x"}), "none") << "the first one still answers";

  // Status 0 means the directory ended by its own exit; death by the signal would give 128 + 15 =
  // 143. The socket check below relies on that orderly end.
  EXPECT_EQ(session_.directory().stop(SIGTERM), 0);
  EXPECT_EQ(access(session_.socket().c_str(), F_OK), -1) << "the socket was removed";
  RunResult none = runClient({"list"});
  // The client's exit status when there is no directory to ask, unlike a refused call, which it
  // reports with 0.
  EXPECT_EQ(none.status, 20);
}

TEST_F(Platform, AStaleSocketIsReplaced) {
  Folder other;
  std::string path = other.file("service-manager");
  ASSERT_TRUE(makeStaleSocket(path));  // the file stays, with nobody behind it

  Background replacement;
  ASSERT_TRUE(replacement.start({bin("zyvel-directoryd"), "--socket", path}, {}, other.file("log"),
                                Background::Ready::kFlag))
      << readFile(other.file("log"));
  // Points the client at the replacement; the fixture's own directory is running too, at another
  // socket, and must not be the one that answers.
  RunResult r = run({client(), "find", "x"}, {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + path}});
  EXPECT_EQ(r.out, "none\n") << r.err;
  EXPECT_EQ(replacement.stop(SIGINT), 0);
}

TEST_F(Platform, OnlyTheDirectorysUserMayRegister) {
  // Only root can switch to another user, which the client's --uid option below calls for.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  // The stranger must reach the socket and make its own beside it.
  ASSERT_EQ(chmod(session_.folder().path().c_str(), 01777), 0);
  // Connecting to a Unix socket takes write permission on it. With that granted, the refusal below
  // has to come from the directory itself and not from the file system.
  ASSERT_EQ(chmod(session_.socket().c_str(), 0666), 0);
  EXPECT_EQ(clientLine({"--uid", "65534", "add", "test.stranger"}), "PERMISSION_DENIED");
  // "none" and not an error: another user may still look names up, and the refused registration
  // left nothing behind.
  EXPECT_EQ(clientLine({"--uid", "65534", "find", "test.stranger"}), "none");
  EXPECT_EQ(clientLine({"add", "test.owner"}), "OK");
}

// However the directory cuts its list into pages, the client library gets every name, in order,
// and a directory that always promises more does not keep it listing.
struct Paging {
  const char* name;
  int page;  // names per page at most; 0: as many as the client asks for
  bool endless;
};

// Without this, GoogleTest would describe the parameter by its raw bytes. It is found through the
// type's namespace, so it has to stay in the same one.
void PrintTo(const Paging& c, std::ostream* os) { *os << c.name; }

class DirectoryPaging : public testing::TestWithParam<Paging> {};

TEST_P(DirectoryPaging, EveryNameArrivesInOrder) {
  // More names than the client asks for in one page.
  constexpr int kNames = 5000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("n." + std::to_string(i));
  // Sorted as text, not by number: "n.10" comes before "n.2". The client's list is expected in
  // this same order.
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const std::string& n : names) expected += n + "\n";

  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  std::vector<std::string> argv = {client(), "paged-directory", socket,
                                   std::to_string(GetParam().page), std::to_string(kNames)};
  if (GetParam().endless) argv.push_back("endless");
  Background directory;
  // The listing may start only after the directory has printed its line; a client run sooner could
  // find no socket yet.
  ASSERT_TRUE(directory.start(argv, {}, folder.file("directory.log"), Background::Ready::kLine))
      << directory.log();

  // With seven names a page, 5000 names take 714 full pages and one of 2; with one a page, 5000
  // pages. The endless case has to end by the client's own decision, as the timeout check below
  // would fail otherwise.
  RunResult r = run({client(), "list"}, {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + socket}});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  // A plain truth check keeps a failure from printing two lists of 5000 lines; the count and the
  // first name usually tell enough.
  EXPECT_TRUE(r.out == expected) << "got " << countLines(r.out) << " names, the first "
                                 << r.out.substr(0, r.out.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(Pages, DirectoryPaging,
                         testing::Values(Paging{"AsAsked", 0, false}, Paging{"OneAPage", 1, false},
                                         Paging{"SevenAPage", 7, false},
                                         Paging{"AlwaysMore", 7, true}),
                         [](const auto& info) { return info.param.name; });

struct ProgramHelp {
  const char* program;
  const char* badOption;
};

void PrintTo(const ProgramHelp& c, std::ostream* os) { *os << c.program; }

class Help : public testing::TestWithParam<ProgramHelp> {};

TEST_P(Help, UsageAndOneLineErrors) {
  RunResult help = run({bin(GetParam().program), "--help"}, {.timeoutMs = 30000});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::StartsWith(std::string("Usage: ") + GetParam().program));
  EXPECT_THAT(help.out, HasSubstr("--version"));
  EXPECT_EQ(help.err, "");

  // "--sockets" is the real option "--socket" with a letter added, so that row also shows that an
  // option must match in full.
  RunResult bad = run({bin(GetParam().program), GetParam().badOption, "x"}, {.timeoutMs = 30000});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(countLines(bad.err), 1) << bad.err;
  EXPECT_THAT(bad.err, HasSubstr(GetParam().badOption));
  EXPECT_EQ(bad.out, "");
}

TEST_P(Help, VersionIsOneLine) {
  RunResult version = run({bin(GetParam().program), "--version"}, {.timeoutMs = 30000});
  EXPECT_EQ(version.status, 0);
  // The version is the one these tests were compiled with, so programs left over from a build of
  // another version fail here.
  EXPECT_EQ(version.out, std::string(GetParam().program) + " " ZYVEL_VERSION_STRING "\n");
  EXPECT_EQ(version.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Help,
                         testing::Values(ProgramHelp{"zyvel-directoryd", "--sockets"},
                                         ProgramHelp{"zyvel-samples", "--bulky"},
                                         ProgramHelp{"zyvel-session", "--frobnicate"}),
                         [](const auto& info) {
                           std::string n = info.param.program;
                           // Test names may not hold a hyphen, so "zyvel-directoryd" becomes
                           // "directoryd".
                           return n.substr(n.find('-') + 1);
                         });

TEST(Programs, SamplesWithoutADirectorySaySo) {
  // The folder exists but holds no socket, so the host's failure is about the missing directory
  // process and not about a bad path.
  Folder empty;
  std::string path = empty.file("service-manager");
  RunResult r = run({bin("zyvel-samples")},
                    {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + path}, .timeoutMs = 30000});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zyvel-samples: no service directory answers at " + path + "\n");
}

// Paths the directory cannot or must not take; each is one line naming the path, and nothing
// already there is touched.
TEST(Programs, DirectoryNamesAPathItCannotUse) {
  Folder folder;
  std::string file = folder.file("notes");
  ASSERT_TRUE(writeFile(file, "keep\n"));
  struct Bad {
    std::string path;
    std::string why;
  };
  // The 120 letters alone exceed the 108 bytes Linux has for a socket path, however short the
  // folder's name is. The file and the folder share one message, as neither is a socket.
  const Bad bad[] = {
      {folder.file("missing/service-manager"), "its folder does not exist"},
      {file, "exists and is not a socket"},
      {folder.path(), "exists and is not a socket"},
      {folder.file(std::string(120, 'x')), "longer than a Unix socket allows"},
  };
  for (const Bad& b : bad) {
    RunResult r = run({bin("zyvel-directoryd"), "--socket", b.path}, {.timeoutMs = 30000});
    EXPECT_EQ(r.status, 1) << b.path;
    EXPECT_EQ(countLines(r.err), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(b.path));
    EXPECT_THAT(r.err, HasSubstr(b.why));
  }
  // Read after all the rows, so it also covers the one that named this very file as the socket.
  EXPECT_EQ(readFile(file), "keep\n");
}

}  // namespace
}  // namespace zyvel::test
