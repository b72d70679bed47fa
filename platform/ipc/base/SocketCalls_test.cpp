// SPDX-License-Identifier: MIT
#include "ipc/base/SocketCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ipc/base/UniqueFd.h"

namespace zyvel::ipc {
namespace {

int openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the folder's own
}

struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    a.reset(ends[0]);
    b.reset(ends[1]);
  }
  UniqueFd a;
  UniqueFd b;
};

TEST(SocketCalls, DescriptorsGoWithTheFirstBytesAndArriveCloseOnExec) {
  Pair pair;
  const int sent[] = {0, 1, 2};
  char bytes[] = "abcdef";
  iovec iov{bytes, 6};
  ASSERT_EQ(sendSome(pair.a.get(), &iov, 1, sent, 0), 6);
  char got[8] = {};
  ReceivedFds received;
  ASSERT_EQ(receiveSome(pair.b.get(), got, sizeof got, 0, &received), 6);
  ASSERT_EQ(received.count, 3u);
  for (size_t i = 0; i < 3; ++i) {
    UniqueFd fd(received.fds[i]);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat mine, theirs;
    ASSERT_EQ(fstat(sent[i], &mine), 0);
    ASSERT_EQ(fstat(fd.get(), &theirs), 0);
    EXPECT_EQ(mine.st_ino, theirs.st_ino);
  }
  // Bytes sent without any bring none.
  ASSERT_EQ(sendSome(pair.a.get(), &iov, 1, {}, 0), 6);
  ASSERT_EQ(receiveSome(pair.b.get(), got, sizeof got, 0, &received), 6);
  EXPECT_EQ(received.count, 0u);
}

// More than a parcel carries, by a peer that does not keep to the limit: the control message is
// cut short, a protocol error, and none of what came stays open.
TEST(SocketCalls, MoreThanAParcelCarriesIsAnErrorAndLeavesNothingOpen) {
  Pair pair;
  std::vector<int> fds(Parcel::kMaxDescriptors + 1, 0);
  char byte = 'x';
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  ASSERT_EQ(sendmsg(pair.a.get(), &message, 0), 1);
  // Beyond a parcel's limit, sendSome refuses before sending.
  EXPECT_EQ(sendSome(pair.a.get(), &iov, 1, fds, 0), -1);

  const int before = openFds();
  char got = 0;
  ReceivedFds received;
  errno = 0;
  EXPECT_EQ(receiveSome(pair.b.get(), &got, 1, 0, &received), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(received.count, 0u);
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace zyvel::ipc
