// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zyvel/text.h"

namespace zyvel {
namespace {

constexpr size_t kBufferBytes = 32 * 1024;

// Keeps every put apart, so that a test sees how an insertion reaches the sink.
class Capture : public TextOutput {
 public:
  void put(const char* text, size_t length) override { puts.emplace_back(text, length); }
  std::string text() const {
    std::string all;
    for (const std::string& p : puts) all += p;
    return all;
  }
  std::vector<std::string> puts;
};

TEST(TextOutput, InsertionsChainIntoPuts) {
  Capture out;
  String8 name("svc");
  out << "name " << name << std::string_view("view!", 4) << 0 << endl;
  EXPECT_EQ(out.puts, (std::vector<std::string>{"name ", "svc", "view", "0", "\n"}));
}

TEST(TextOutput, EmptyAndNullText) {
  Capture out;
  out << static_cast<const char*>(nullptr) << String8() << "" << endl;
  EXPECT_EQ(out.text(), "\n");
}

TEST(TextOutput, TextWithNulGoesWhole) {
  Capture out;
  out << String8("a\0b", 3) << std::string_view("c\0d", 3);
  EXPECT_EQ(out.text(), std::string("a\0bc\0d", 6));
}

template <typename T>
std::string inserted(T value) {
  Capture out;
  out << value;
  EXPECT_EQ(out.puts.size(), 1u);  // a number is one put
  return out.text();
}

TEST(TextOutput, NumbersInDecimal) {
  EXPECT_EQ(inserted(0u), "0");
  EXPECT_EQ(inserted(7u), "7");
  EXPECT_EQ(inserted(10u), "10");
  EXPECT_EQ(inserted(UINT_MAX), "4294967295");
  EXPECT_EQ(inserted(ULONG_MAX), std::to_string(ULONG_MAX));
  EXPECT_EQ(inserted(ULLONG_MAX), "18446744073709551615");
  EXPECT_EQ(inserted(0), "0");
  EXPECT_EQ(inserted(-1), "-1");
  EXPECT_EQ(inserted(-10), "-10");
  EXPECT_EQ(inserted(INT_MAX), "2147483647");
  EXPECT_EQ(inserted(INT_MIN), "-2147483648");
  EXPECT_EQ(inserted(LONG_MAX), std::to_string(LONG_MAX));
  EXPECT_EQ(inserted(LONG_MIN), std::to_string(LONG_MIN));
  EXPECT_EQ(inserted(LLONG_MAX), "9223372036854775807");
  EXPECT_EQ(inserted(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(inserted(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(inserted(uint32_t{1234567890}), "1234567890");
}

// A file in memory: what a stream has written so far can be read back at any time.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("text-output", MFD_CLOEXEC)) {}
  ~MemFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string all;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = pread(fd_, chunk, sizeof(chunk), offset);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
    return all;
  }

 private:
  int fd_;
};

class FdTextOutputTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(file_.fd(), 0); }
  MemFile file_;
};

TEST_F(FdTextOutputTest, BufferedWritesNothingBeforeFlush) {
  FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
  out << "line " << 1u << endl;
  EXPECT_EQ(file_.contents(), "");
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(file_.contents(), "line 1\n");
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(file_.contents(), "line 1\n");
  EXPECT_FALSE(out.failed());
}

TEST_F(FdTextOutputTest, DestructorFlushes) {
  {
    FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
    out << "bye" << endl;
  }
  EXPECT_EQ(file_.contents(), "bye\n");
}

TEST_F(FdTextOutputTest, FullBufferIsWrittenAtOnce) {
  FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
  const std::string a(kBufferBytes - 3, 'a');
  out << a;
  EXPECT_EQ(file_.contents(), "");
  out << "bcdef";
  // The buffer filled up with "bcd"; "ef" waits.
  EXPECT_EQ(file_.contents(), a + "bcd");
  out.flush();
  EXPECT_EQ(file_.contents(), a + "bcdef");
}

TEST_F(FdTextOutputTest, LargePutGoesDirectlyAfterWhatWasBuffered) {
  FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
  std::string big(3 * kBufferBytes + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
  out << "head ";
  out << big;
  EXPECT_EQ(file_.contents(), "head " + big);
  out << "tail";
  EXPECT_EQ(file_.contents(), "head " + big);
  out.flush();
  EXPECT_EQ(file_.contents(), "head " + big + "tail");
}

TEST_F(FdTextOutputTest, ManyLinesArriveInOrder) {
  std::string expected;
  {
    FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
    for (unsigned i = 0; i < 10000; ++i) {
      out << i << ": service.number." << i << endl;
      expected += std::to_string(i) + ": service.number." + std::to_string(i) + "\n";
    }
  }
  EXPECT_EQ(file_.contents(), expected);
}

TEST_F(FdTextOutputTest, UnbufferedWritesAtOnce) {
  FdTextOutput err(file_.fd(), FdTextOutput::Buffering::kUnbuffered, nullptr);
  err << "now";
  EXPECT_EQ(file_.contents(), "now");
}

TEST_F(FdTextOutputTest, WritingTheOtherStreamFlushesFirst) {
  FdTextOutput out(file_.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
  FdTextOutput err(file_.fd(), FdTextOutput::Buffering::kUnbuffered, &out);
  out << "1 out" << endl;
  err << "2 err" << endl;
  out << "3 out" << endl;
  EXPECT_EQ(file_.contents(), "1 out\n2 err\n");
  out.flush();
  EXPECT_EQ(file_.contents(), "1 out\n2 err\n3 out\n");
}

// A packet socket keeps every write() apart: each one arrives as one message.
class Packets {
 public:
  Packets() {
    ok_ = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0;
    if (ok_) reader_ = std::thread([this] { collect(); });
  }
  ~Packets() {
    finish();
    if (ok_) close(fds_[0]);
  }
  bool ok() const { return ok_; }
  int fd() const { return fds_[1]; }
  // Ends the writing side and returns every message received.
  const std::vector<std::string>& finish() {
    if (reader_.joinable()) {
      shutdown(fds_[1], SHUT_WR);
      reader_.join();
      close(fds_[1]);
    }
    return messages_;
  }

 private:
  void collect() {
    std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = recv(fds_[0], chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      messages_.emplace_back(chunk.data(), static_cast<size_t>(n));
    }
  }

  bool ok_ = false;
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::vector<std::string> messages_;
};

TEST(FdTextOutput, UnbufferedIsOneWritePerPut) {
  Packets packets;
  ASSERT_TRUE(packets.ok());
  FdTextOutput out(packets.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
  FdTextOutput err(packets.fd(), FdTextOutput::Buffering::kUnbuffered, &out);
  out << "a"
      << "b";
  err << "tool: "
      << "failed" << endl;
  EXPECT_EQ(packets.finish(), (std::vector<std::string>{"ab", "tool: ", "failed", "\n"}));
}

TEST(FdTextOutput, BufferedWritesOnlyFullBuffers) {
  Packets packets;
  ASSERT_TRUE(packets.ok());
  size_t total = 0;
  {
    FdTextOutput out(packets.fd(), FdTextOutput::Buffering::kBuffered, nullptr);
    for (unsigned i = 0; i < 10000; ++i) {
      out << "service.number." << i << endl;
      total += 16 + std::to_string(i).size();
    }
  }
  const std::vector<std::string>& messages = packets.finish();
  ASSERT_EQ(messages.size(), (total + kBufferBytes - 1) / kBufferBytes);
  for (size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].size(), kBufferBytes);
}

// Ignores SIGPIPE while it lives, as a program that checks failed() would.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

TEST(FdTextOutput, ClosedPipeFails) {
  IgnoreSigpipe ignore;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  FdTextOutput out(fds[1], FdTextOutput::Buffering::kBuffered, nullptr);
  out << "lost" << endl;
  EXPECT_FALSE(out.failed());  // nothing written yet
  EXPECT_FALSE(out.flush());
  EXPECT_TRUE(out.failed());
  // A failure is remembered even once later output is written.
  out << "more";
  EXPECT_FALSE(out.flush());
  close(fds[1]);
}

TEST(FdTextOutput, UnbufferedClosedPipeFails) {
  IgnoreSigpipe ignore;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  FdTextOutput err(fds[1], FdTextOutput::Buffering::kUnbuffered, nullptr);
  errno = 1234;
  err << "lost";
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(errno, 1234);  // a message about errno must not change it
  close(fds[1]);
}

TEST(FdTextOutput, FullDiskFails) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FdTextOutput out(fd, FdTextOutput::Buffering::kBuffered, nullptr);
  out << "lost" << endl;
  EXPECT_FALSE(out.flush());
  EXPECT_TRUE(out.failed());
  close(fd);
}

TEST(FdTextOutput, BadDescriptorFails) {
  FdTextOutput out(-1, FdTextOutput::Buffering::kUnbuffered, nullptr);
  out << "lost";
  EXPECT_TRUE(out.failed());
  EXPECT_FALSE(out.flush());
}

std::atomic<int> signalsHandled{0};
void onSignal(int) { signalsHandled.fetch_add(1); }

// Waits, bounded, until `done` holds; false when it never did.
template <typename Done>
bool waitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// True while thread `tid` sits in write() on `fd`.
bool blockedInWrite(pid_t tid, int fd) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  int procFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (procFd < 0) return false;
  char text[256] = {};
  ssize_t n = read(procFd, text, sizeof(text) - 1);
  close(procFd);
  if (n <= 0) return false;
  long number = -1;
  unsigned long firstArgument = 0;
  return sscanf(text, "%ld %lx", &number, &firstArgument) == 2 && number == SYS_write &&
         firstArgument == static_cast<unsigned long>(fd);
}

// A signal without SA_RESTART makes a write blocked on a full pipe fail with EINTR when it has
// moved no byte yet, and return short when it has: neither may lose, repeat or reorder a byte.
TEST(FdTextOutput, InterruptedAndShortWritesLoseNothing) {
  struct sigaction interrupt = {}, old = {};
  interrupt.sa_handler = onSignal;
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &old), 0);
  signalsHandled = 0;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);

  // Fill the pipe, so that the stream's first write blocks before moving anything.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string expected;
  const std::string page(4096, '.');
  while (write(fds[1], page.data(), page.size()) > 0) expected += page;
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  std::string payload(256 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  expected += payload;

  const pthread_t writer = pthread_self();
  const pid_t writerTid = gettid();
  std::string received;
  bool observed = true;
  std::thread reader([&] {
    char chunk[4096];
    auto readSome = [&]() {
      ssize_t n = read(fds[0], chunk, sizeof(chunk));
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
      return n;
    };
    // First while the pipe is still full (EINTR), then once room was made (a short write).
    for (int round = 0; round < 2 && observed; ++round) {
      observed = waitFor([&] { return blockedInWrite(writerTid, fds[1]); });
      if (!observed) break;
      pthread_kill(writer, SIGUSR1);
      observed = waitFor([&] { return signalsHandled.load() > round; });
      readSome();
    }
    while (readSome() > 0) {
    }
  });
  {
    FdTextOutput out(fds[1], FdTextOutput::Buffering::kUnbuffered, nullptr);
    out << payload;
    EXPECT_FALSE(out.failed());
  }
  close(fds[1]);  // the reader sees the end
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(observed) << "the writer was never seen blocked in write()";
  EXPECT_EQ(signalsHandled.load(), 2);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// The process-wide streams, in a child whose standard output and error share one pipe: textErr
// keeps the order, and a normal exit flushes textOut.
TEST(GlobalStreams, OrderAndFlushAtExit) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fflush(nullptr);  // or the child's exit writes the C library's pending output a second time
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    textOut << "out 1" << endl;
    textErr << "err 2" << endl;
    textOut << "out " << 3 << endl;
    exit(0);  // not _exit: the destructors run
  }
  close(fds[1]);
  std::string got;
  char chunk[256];
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;  // bounded: a stuck child fails the test
    ssize_t n = read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "out 1\nerr 2\nout 3\n");
}

}  // namespace
}  // namespace zyvel
