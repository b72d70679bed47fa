// SPDX-License-Identifier: MIT
// A directory restarted under its hosts, end to end: a name stays with its host while another
// user asks for it the whole time, lookups across restarts never hear NOT_FOUND for a name whose
// host lives, a host gone across the restart loses its names, and a state file the directory
// cannot trust is ignored with one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace zyvel::test {
namespace {

constexpr uid_t kNobody = 65534;
// Far beyond what a restart takes on a loaded machine: a bound, not a measure.
constexpr int kBackWithinMs = 20000;

// What one lookup at the directory at `socket` answered.
enum class Lookup { kFound, kNotFound, kNoAnswer };

Lookup lookUp(const std::string& socket, const std::u16string& name, std::string* endpoint) {
  RawClient client;
  if (!client.connect(socket)) return Lookup::kNoAnswer;
  if (!client.send(directoryRequest(kDirectoryFind, pString16(name)))) return Lookup::kNoAnswer;
  int32_t status = -1;
  std::string parcel;
  uint64_t id = 0;
  if (!client.readReply(&status, &parcel, 30000) || status != OK) return Lookup::kNoAnswer;
  if (parcel == pNull()) return Lookup::kNotFound;
  return readObject(parcel, endpoint, &id) ? Lookup::kFound : Lookup::kNoAnswer;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --- Another user asks for a held name all along ---------------------------------------------

// The directory is root's, the victim host too; nobody is allowed probe.*, and asks for
// probe.victim every half millisecond while the directory is killed and started again.
TEST(HeldName, StaysWithItsHostThroughTenRestartsUnderAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the other user (nobody) with setpriv";
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);  // nobody reaches the socket
  const std::string socket = folder.file("service-manager");
  const std::string env = std::string(kServiceManagerEnv) + "=" + socket;
  const std::vector<std::string> directoryArgv = {bin("zyvel-directoryd"), "--socket", socket,
                                                  "--socket-mode",         "0666",     "--allow",
                                                  "nobody:probe.*"};
  Background directory, victim, attacker;
  ASSERT_TRUE(
      directory.start(directoryArgv, {env}, folder.file("directory.log"), Background::Ready::kFlag))
      << directory.log();
  ASSERT_TRUE(victim.start({testBin("service_helper"), "busy-host", "probe.victim"}, {env},
                           folder.file("victim.log"), Background::Ready::kLine))
      << victim.log();
  const std::string victimEndpoint = hostEndpointIn(folder.path(), victim.pid());
  if (!attacker.start({testBin("restart_helper"), "grab", "probe.victim"}, {env},
                      folder.file("attacker.log"), Background::Ready::kLine, 30000,
                      User::kNobody)) {
    GTEST_SKIP() << "nobody cannot run the helper: " << attacker.log();
  }
  int kept = 0;
  for (int round = 1; round <= 10; ++round) {
    ASSERT_EQ(directory.stop(round % 2 == 0 ? SIGTERM : SIGKILL) >= 0, true);
    ASSERT_TRUE(directory.start(directoryArgv, {env}, folder.file("directory.log"),
                                Background::Ready::kFlag))
        << directory.log();
    std::string endpoint;
    // Whoever has the name once the hosts are back: only the victim may.
    const bool back = eventually(
        [&] {
          endpoint.clear();
          return lookUp(socket, u"probe.victim", &endpoint) == Lookup::kFound &&
                 endpoint == victimEndpoint;
        },
        kBackWithinMs);
    if (back) ++kept;
    EXPECT_TRUE(back) << "round " << round << ": probe.victim is at '" << endpoint << "'\n"
                      << directory.log();
  }
  EXPECT_EQ(kept, 10);
  std::string line;
  EXPECT_FALSE(attacker.readLine(&line, 0)) << "the other user took the name: " << line;
  EXPECT_EQ(countOf(directory.log(), "added probe.victim (pid " + std::to_string(attacker.pid())),
            0)
      << directory.log();
}

// --- Lookups across restarts -----------------------------------------------------------------

// Lookups go on while the directory is killed and started again, three times: each answer is
// the name's object or no answer at all (no directory), never NOT_FOUND while its host lives.
TEST(Lookups, NeverMissANameWhoseHostLivesAcrossRestarts) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  const std::vector<std::u16string> names = {u"sample.echo", u"sample.wide", u"sample.counter"};
  int missed = 0;
  int found = 0;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(session.directory().stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(session.startDirectory()) << session.log();
    // From the first moment the new directory answers, until every name was found many times.
    int foundThisRound = 0;
    const long long deadline = monotonicMs() + kBackWithinMs;
    while (foundThisRound < 300 && monotonicMs() < deadline) {
      for (const std::u16string& name : names) {
        std::string endpoint;
        switch (lookUp(session.socket(), name, &endpoint)) {
          case Lookup::kFound:
            ++foundThisRound;
            break;
          case Lookup::kNotFound:
            ++missed;
            break;
          case Lookup::kNoAnswer:
            break;
        }
      }
    }
    EXPECT_GE(foundThisRound, 300) << "round " << round << session.log();
    found += foundThisRound;
  }
  EXPECT_EQ(missed, 0) << "of " << missed + found << " lookups\n" << session.log();
}

// --- A host gone across the restart -----------------------------------------------------------

// The host dies while no directory runs: its names are not held for it, and leave at the latest
// with the grace; a lookup that waited is told NOT_FOUND then.
TEST(GoneHost, LosesItsNamesByTheEndOfTheGrace) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  ASSERT_EQ(session.directory().stop(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(session.samples().stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(session.startDirectory()) << session.log();
  std::string endpoint;
  EXPECT_EQ(lookUp(session.socket(), u"sample.echo", &endpoint), Lookup::kNotFound);
  RunResult list;
  EXPECT_TRUE(eventually(
      [&] {
        list = session.olvet({"list"});
        return list.status == 0 && list.out.find("sample.") == std::string::npos;
      },
      kBackWithinMs))
      << list.out << list.err << session.log();
  EXPECT_THAT(session.directory().log(), testing::HasSubstr("removed sample.echo\n"));
  // Free again for a new host.
  ASSERT_TRUE(session.startSamples()) << session.log();
  EXPECT_EQ(session.olvet({"list"}).out, kSamplesListing);
}

// --- State files it must not trust ------------------------------------------------------------

struct Untrusted {
  const char* name;
  // Makes the state file beside the socket in `folder`; false when this machine cannot.
  bool (*make)(const Folder& folder, const std::string& state);
  const char* said;  // part of the one line it writes about the file
};

void PrintTo(const Untrusted& c, std::ostream* os) { *os << c.name; }

// The state file of a session that ran the samples, for the cases to spoil.
std::string recordedState() {
  Session session;
  if (!session.start()) return "";
  session.directory().stop(SIGKILL);
  return readFile(session.socket() + ".state");
}

class UntrustedStateFile : public testing::TestWithParam<Untrusted> {};

TEST_P(UntrustedStateFile, IsIgnoredWithOneLine) {
  const Untrusted& c = GetParam();
  Session session;
  const std::string state = session.socket() + ".state";
  if (!c.make(session.folder(), state)) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_TRUE(session.startDirectory()) << session.log();
  const std::string log = session.directory().log();
  EXPECT_EQ(countOf(log, ".state"), 1) << log;
  EXPECT_THAT(log, testing::HasSubstr(c.said));
  // Nothing of it is held: the samples take their names at once, and the file is the
  // directory's own again.
  ASSERT_TRUE(session.startSamples()) << session.log();
  EXPECT_EQ(session.olvet({"list"}).out, kSamplesListing);
  struct stat st;
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedStateFile,
    testing::Values(Untrusted{"Torn",
                              [](const Folder&, const std::string& state) {
                                const std::string whole = recordedState();
                                // Cut inside its first record: nothing of it is read.
                                return whole.size() > 40 &&
                                       writeFile(state, whole.substr(0, 40), 0600);
                              },
                              "in part: a torn or damaged record at byte "},
                    Untrusted{"Foreign",
                              [](const Folder&, const std::string& state) {
                                return writeFile(state, "not a state file at all\n", 0600);
                              },
                              "not a state file of this version"},
                    Untrusted{"OtherOwner",
                              [](const Folder&, const std::string& state) {
                                const std::string whole = recordedState();
                                return geteuid() == 0 && !whole.empty() &&
                                       writeFile(state, whole, 0600) &&
                                       chown(state.c_str(), kNobody, kNobody) == 0;
                              },
                              "owned by uid 65534"},
                    Untrusted{"WritableByOthers",
                              [](const Folder&, const std::string& state) {
                                const std::string whole = recordedState();
                                return !whole.empty() && writeFile(state, whole, 0600) &&
                                       chmod(state.c_str(), 0666) == 0;
                              },
                              "writable by others"},
                    Untrusted{"SymbolicLink",
                              [](const Folder& folder, const std::string& state) {
                                const std::string whole = recordedState();
                                const std::string real = folder.file("elsewhere");
                                return !whole.empty() && writeFile(real, whole, 0600) &&
                                       symlink(real.c_str(), state.c_str()) == 0;
                              },
                              "a symbolic link"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zyvel::test
