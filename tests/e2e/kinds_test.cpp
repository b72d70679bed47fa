// SPDX-License-Identifier: MIT
// Value kinds and descriptors across real processes: every kind through sample.kinds, descriptors
// each way through sample.files, descriptors nobody reads, 64 at once and a frame cut after its
// descriptors, counted in /proc on both sides; and zyvelctl refusing words the call does not take.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Eventually.h"
#include "RawClient.h"
#include "Session.h"
#include "Subprocess.h"
#include "Wire.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

constexpr char kKindsToken[] = "zyvel.sample.IKinds";
constexpr char kFilesToken[] = "zyvel.sample.IFiles";

// Open descriptors of a process, by its /proc folder.
int openFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the folder's own, for this process
}

// What a host holds beyond its sockets: the files, pipes and memory files it was passed. Its
// connections come and go with its clients' (an idle one retired, another made), and are no
// descriptor anyone passed it.
int passedFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    const ssize_t n = readlink((path + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("socket:")) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

// A descriptor to read `text` from: a memory file, rewound.
int memoryFile(const std::string& text) {
  const int fd = memfd_create("kinds-test", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

class Kinds : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.start({"--kinds"})) << session_.log();
    setDirectorySocketPath(session_.socket().c_str());
    sp<ServiceDirectory> directory = defaultServiceManager();
    ASSERT_TRUE(directory);
    ASSERT_EQ(directory->findService(String16("sample.kinds"), &kinds_), OK);
    ASSERT_EQ(directory->findService(String16("sample.files"), &files_), OK);
    ASSERT_EQ(directory->findService(String16("sample.counter"), &counter_), OK);
  }

  pid_t host() { return session_.samples().pid(); }

  // The host's descriptors once they have settled back to `expected`, or what they were last.
  int hostFdsSettledAt(int expected) {
    int now = -1;
    eventually([&] { return (now = passedFds(host())) == expected; });
    return now;
  }

  RunResult ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.setEnv.push_back(session_.env());
    return run(argv, options);
  }

  Session session_;
  sp<IVorrel> kinds_;
  sp<IVorrel> files_;
  sp<IVorrel> counter_;
};

struct KindCase {
  const char* name;
  std::function<status_t(Parcel*)> write;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class KindsEcho : public Kinds, public testing::WithParamInterface<KindCase> {};

// The values come back as they went, bit for bit: the echo reads each and writes it anew.
TEST_P(KindsEcho, EveryValueComesBackAsItWent) {
  Parcel values;
  ASSERT_EQ(GetParam().write(&values), OK);
  Parcel data, reply;
  ASSERT_EQ(data.writeInterfaceToken(kKindsToken), OK);
  const size_t at = data.byteCount();
  ASSERT_EQ(GetParam().write(&data), OK);
  ASSERT_EQ(kinds_->invoke(1, data, &reply), OK);
  ASSERT_EQ(reply.byteCount(), data.byteCount() - at);
  EXPECT_EQ(std::memcmp(reply.bytes(), data.bytes() + at, reply.byteCount()), 0);
}

constexpr size_t kLargestArray = Parcel::kMaxBytes - (1 + 4 + 2 * (sizeof kKindsToken - 1)) - 5;

INSTANTIATE_TEST_SUITE_P(
    Edges, KindsEcho,
    testing::Values(KindCase{"Int64Min", [](Parcel* p) { return p->writeInt64(INT64_MIN); }},
                    KindCase{"Int64Max", [](Parcel* p) { return p->writeInt64(INT64_MAX); }},
                    KindCase{"Bools",
                             [](Parcel* p) {
                               status_t s = p->writeBool(true);
                               return s == OK ? p->writeBool(false) : s;
                             }},
                    KindCase{"NaNWithPayload",
                             [](Parcel* p) {
                               return p->writeDouble(std::bit_cast<double>(0x7ff800000000abcdull));
                             }},
                    KindCase{"NegativeZero", [](Parcel* p) { return p->writeDouble(-0.0); }},
                    KindCase{"Infinity",
                             [](Parcel* p) {
                               return p->writeDouble(-std::numeric_limits<double>::infinity());
                             }},
                    KindCase{"Denormal",
                             [](Parcel* p) {
                               return p->writeDouble(std::numeric_limits<double>::denorm_min());
                             }},
                    KindCase{"EmptyBytes", [](Parcel* p) { return p->writeByteArray({}); }},
                    KindCase{"LargestBytes",
                             [](Parcel* p) {
                               return p->writeByteArray(std::vector<uint8_t>(kLargestArray, 0xA5));
                             }},
                    KindCase{"EveryKindInOrder",
                             [](Parcel* p) -> status_t {
                               const uint8_t three[] = {0, 0xFF, 7};
                               for (status_t s :
                                    {p->writeInt32(INT32_MIN), p->writeInt64(-1),
                                     p->writeString16(String16("h\xc3\xa9")), p->writeBool(true),
                                     p->writeDouble(0.1), p->writeByteArray(three),
                                     p->writeStrongVorrel(nullptr), p->writeInterfaceToken("t")}) {
                                 if (s != OK) return s;
                               }
                               return OK;
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kinds, ADescriptorTravelsEachWayAndIsReadOnTheOtherSide) {
  // To the host: it reads what the descriptor holds.
  const std::string text(100000, 'z');
  const int mine = memoryFile(text);
  ASSERT_GE(mine, 0);
  Parcel data, reply;
  ASSERT_EQ(data.writeInterfaceToken(kFilesToken), OK);
  ASSERT_EQ(data.writeFileDescriptor(mine), OK);
  ::close(mine);
  ASSERT_EQ(files_->invoke(1, data, &reply), OK);
  EXPECT_EQ(reply.readInt64(), static_cast<int64_t>(text.size()));

  // From the host: this side reads it, close-on-exec.
  Parcel ask, given;
  ASSERT_EQ(ask.writeInterfaceToken(kFilesToken), OK);
  ASSERT_EQ(files_->invoke(2, ask, &given), OK);
  ASSERT_EQ(given.descriptors().size(), 1u);
  int fd = -1;
  ASSERT_EQ(given.readFileDescriptor(&fd), OK);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(readAll(fd), "zyvel\n");
  ::close(fd);
}

// Descriptors nobody reads are closed with their parcel, on both sides, whatever the call's
// outcome; a call the host refuses keeps none either.
TEST_F(Kinds, DescriptorsNobodyReadsAreClosedOnBothSides) {
  Parcel warm, warmReply;
  ASSERT_EQ(warm.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  ASSERT_EQ(counter_->invoke(2, warm, &warmReply), OK);
  const int hostBefore = passedFds(host());
  const int ownBefore = openFds(getpid());
  for (int round = 0; round < 3; ++round) {
    // The counter's get reads no argument: the descriptor reaches the host and is never read.
    Parcel data, reply;
    ASSERT_EQ(data.writeInterfaceToken("zyvel.sample.ICounter"), OK);
    const int fd = memoryFile("unread");
    ASSERT_EQ(data.writeFileDescriptor(fd), OK);
    ::close(fd);
    EXPECT_EQ(counter_->invoke(2, data, &reply), OK);
    // A refused call: another interface's token.
    Parcel wrong, refused;
    ASSERT_EQ(wrong.writeInterfaceToken("zyvel.sample.INone"), OK);
    ASSERT_EQ(wrong.writeFileDescriptor(0), OK);
    EXPECT_EQ(kinds_->invoke(1, wrong, &refused), BAD_INTERFACE_TOKEN);
    // A reply carrying one that this side never reads.
    Parcel ask, given;
    ASSERT_EQ(ask.writeInterfaceToken(kFilesToken), OK);
    ASSERT_EQ(files_->invoke(2, ask, &given), OK);
    EXPECT_EQ(given.descriptors().size(), 1u);
  }
  EXPECT_EQ(openFds(getpid()), ownBefore);
  EXPECT_EQ(hostFdsSettledAt(hostBefore), hostBefore);
}

TEST_F(Kinds, SixtyFourDescriptorsAtOnceComeBackEachWithItsOwnContents) {
  Parcel data, reply;
  ASSERT_EQ(data.writeInterfaceToken(kKindsToken), OK);
  for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) {
    const int fd = memoryFile("file " + std::to_string(i));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(data.writeFileDescriptor(fd), OK);
    ::close(fd);
  }
  EXPECT_EQ(data.writeFileDescriptor(0), TOO_LARGE);
  const int ownBefore = openFds(getpid());
  ASSERT_EQ(kinds_->invoke(1, data, &reply), OK);
  ASSERT_EQ(reply.descriptors().size(), Parcel::kMaxDescriptors);
  for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) {
    int fd = -1;
    ASSERT_EQ(reply.readFileDescriptor(&fd), OK) << i;
    // The memory files are the very ones sent: read from where the echo left them, the start.
    EXPECT_EQ(readAll(fd), "file " + std::to_string(i));
    ::close(fd);
  }
  reply.clear();
  EXPECT_EQ(openFds(getpid()), ownBefore);
}

// Many calls in flight on one connection, each with a descriptor of its own, and a one-way call
// with one: each goes with its own request, and none stays in the host.
TEST_F(Kinds, AsynchronousAndOneWayCallsPassTheirOwnDescriptors) {
  // The connections these calls take are made first: they stay, and are no leak.
  Parcel warm, warmReply;
  ASSERT_EQ(warm.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  ASSERT_EQ(counter_->invoke(2, warm, &warmReply), OK);
  ASSERT_EQ(startCall(counter_, 2, warm)->wait(), OK);
  ASSERT_EQ(counter_->invoke(2, warm, &warmReply, FLAG_ONEWAY), OK);
  const int hostBefore = passedFds(host());
  std::vector<sp<PendingCall>> calls;
  for (int i = 0; i < 16; ++i) {
    Parcel data;
    ASSERT_EQ(data.writeInterfaceToken(kFilesToken), OK);
    const int fd = memoryFile(std::string(static_cast<size_t>(i) * 100, 'a'));
    ASSERT_EQ(data.writeFileDescriptor(fd), OK);
    ::close(fd);
    calls.push_back(startCall(files_, 1, data));
  }
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(calls[static_cast<size_t>(i)]->wait(), OK) << i;
    EXPECT_EQ(calls[static_cast<size_t>(i)]->reply().readInt64(), i * 100) << i;
  }
  Parcel add;
  ASSERT_EQ(add.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  ASSERT_EQ(add.writeInt32(5), OK);
  ASSERT_EQ(add.writeFileDescriptor(0), OK);
  Parcel none;
  ASSERT_EQ(counter_->invoke(1, add, &none, FLAG_ONEWAY), OK);
  Parcel get, total;
  ASSERT_EQ(get.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  ASSERT_TRUE(eventually([&] {
    total.clear();
    return counter_->invoke(2, get, &total) == OK && total.readInt32() == 5;
  }));
  calls.clear();
  EXPECT_EQ(hostFdsSettledAt(hostBefore), hostBefore);
}

// Bytes by hand: a frame whose descriptors came and whose parcel never does, and frames whose
// descriptor count disagrees with what came. Each ends its connection, and the host keeps nothing.
TEST_F(Kinds, AFrameCutAfterItsDescriptorsLeavesNothingInTheHost) {
  Parcel warm, warmReply;
  ASSERT_EQ(warm.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  ASSERT_EQ(counter_->invoke(2, warm, &warmReply), OK);
  const int hostBefore = passedFds(host());
  struct Cut {
    const char* name;
    uint16_t claimed;  // what the frame says
    size_t sent;       // descriptors sent with it
    bool wholeParcel;  // the parcel's bytes all sent
  };
  for (const Cut& c : {Cut{"CutAfterDescriptors", 2, 2, false}, Cut{"NoneCame", 1, 0, true},
                       Cut{"MoreCame", 1, 3, true}, Cut{"NoneClaimed", 0, 2, true}}) {
    RawClient client;
    ASSERT_TRUE(client.connect(session_.hostSocket())) << c.name;
    std::string parcel = pToken(u"zyvel.sample.IKinds");
    for (uint16_t i = 0; i < c.claimed; ++i) parcel += pFd(i);
    std::string frame = requestFrame(1, 0, parcel, 0, 1, 0, c.claimed);
    if (!c.wholeParcel) frame.resize(frame.size() - 3);
    std::vector<int> fds;
    for (size_t i = 0; i < c.sent; ++i) fds.push_back(memoryFile("cut"));
    iovec iov{frame.data(), frame.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (!fds.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(client.fd(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()))
        << c.name;
    for (int fd : fds) ::close(fd);
    if (c.wholeParcel) {
      // The host takes it as the protocol error it is, and closes the connection.
      EXPECT_TRUE(client.closedByPeer()) << c.name;
    } else {
      client.close();  // cut: the rest never comes
    }
    EXPECT_EQ(hostFdsSettledAt(hostBefore), hostBefore) << c.name;
  }
  // The host serves on.
  Parcel again, reply;
  ASSERT_EQ(again.writeInterfaceToken("zyvel.sample.ICounter"), OK);
  EXPECT_EQ(counter_->invoke(2, again, &reply), OK);
}

TEST_F(Kinds, ZyvelctlPassesEveryKindAndShowsIt) {
  const std::string path = session_.folder().file("five");
  {
    RunResult made = run({"/bin/sh", "-c", "printf 12345 > '" + path + "'"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  RunResult sized = ctl({"call", "sample.files", "size", "fd", path});
  EXPECT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(sized.out, "Result: Parcel(i64 5)\n");
  RunResult echoed =
      ctl({"call", "sample.kinds", "1", "i64", "-9223372036854775808", "bool", "true", "f64", "-0",
           "f64", "nan", "bytes", "", "bytes", "00fF", "fd", path});
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out,
            "Result: Parcel(i64 -9223372036854775808, bool true, f64 -0, f64 nan, bytes(0), "
            "bytes(2) 00ff, fd)\n");
  RunResult json = ctl({"--json", "call", "sample.kinds", "1", "f64", "0.1", "f64", "inf", "bool",
                        "false", "bytes", "0a0b", "fd", path});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"status\":\"OK\",\"statusCode\":0,\"reply\":[{\"type\":\"f64\",\"value\":0.1},"
            "{\"type\":\"f64\",\"value\":\"inf\"},{\"type\":\"bool\",\"value\":false},"
            "{\"type\":\"bytes\",\"value\":\"0a0b\"},{\"type\":\"fd\"}]}\n");
  // The same values from --json-args, in the shapes the output has (a descriptor by its path),
  // checked against the call's kinds as words are.
  RunResult fromJson = ctl({"--json", "call", "sample.files", "size", "--json-args",
                            "[{\"type\":\"fd\",\"value\":\"" + path + "\"}]"});
  EXPECT_EQ(fromJson.status, 0) << fromJson.err;
  EXPECT_EQ(
      fromJson.out,
      "{\"status\":\"OK\",\"statusCode\":0,\"reply\":[{\"type\":\"i64\",\"value\":\"5\"}]}\n");
  RunResult wrongJson =
      ctl({"call", "sample.files", "size", "--json-args", "[{\"type\":\"bool\",\"value\":true}]"});
  EXPECT_EQ(wrongJson.status, 2);
  EXPECT_EQ(wrongJson.err,
            "zyvelctl: sample.files: size takes fd, not bool (--no-check sends it anyway)\n");
}

struct Refused {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class CheckRefuses : public Kinds, public testing::WithParamInterface<Refused> {};

// Refused before anything is sent: the counter is where it was.
TEST_P(CheckRefuses, BeforeSendingWithTheExpectedArguments) {
  std::vector<std::string> args = {"call"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  RunResult r = ctl(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(ctl({"call", "sample.counter", "get"}).out, "Result: Parcel(i32 0)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Words, CheckRefuses,
    testing::Values(
        Refused{
            "WrongKind",
            {"sample.counter", "add", "s16", "x"},
            "zyvelctl: sample.counter: add takes [i32], not s16 (--no-check sends it anyway)\n"},
        Refused{"OneTooMany",
                {"sample.counter", "1", "i32", "1", "i32", "2"},
                "zyvelctl: sample.counter: add takes [i32], not i32 i32 (--no-check sends it "
                "anyway)\n"},
        Refused{"Missing",
                {"sample.files", "size"},
                "zyvelctl: sample.files: size takes fd, not none (--no-check sends it anyway)\n"},
        Refused{"NoArguments",
                {"sample.counter", "get", "i64", "1"},
                "zyvelctl: sample.counter: get takes no arguments, not i64 (--no-check sends it "
                "anyway)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kinds, NoCheckSendsWhatTheCheckWouldRefuse) {
  RunResult r = ctl({"call", "--no-check", "sample.counter", "add", "s16", "x"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "zyvelctl: call to sample.counter failed with status -3 (bad parcel)\n");
  // What fits is sent with or without the check.
  EXPECT_EQ(ctl({"call", "sample.counter", "add", "i32", "2"}).out, "Result: Parcel(i32 2)\n");
  EXPECT_EQ(ctl({"call", "sample.counter", "add"}).out, "Result: Parcel(i32 3)\n");
}

}  // namespace
}  // namespace zyvel::test
