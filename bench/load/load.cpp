// SPDX-License-Identifier: MIT
// zyvel-load: many client processes against one directory and one host, every answer checked.
//
//   zyvel-load [--clients N] [--calls M] [--bin DIR] [--timeout SECONDS]
//
// Starts a directory and the sample host in a private folder, then N client processes that
// each make M rounds of three calls: find sample.echo at the directory, the descriptor query
// on the handle, and an echo carrying values unique to the round. Prints the calls per second,
// the wrong answers and the peak memory (VmHWM) of the directory and the host. Exits 0 only when
// every answer was right and everything ended within the time allowed.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Session.h"
#include "Subprocess.h"
#include "zyvel/ipc.h"

namespace zyvel {
namespace {

double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct ClientResult {
  uint64_t calls = 0;
  uint64_t wrong = 0;
};

bool echoedRight(const Parcel& reply, int32_t number, const String16& text) {
  int32_t n = 0;
  String16 s;
  return reply.readInt32(&n) == OK && n == number && reply.readString16(&s) == OK && s == text &&
         reply.remaining() == 0;
}

// One client process: waits for the start (the end of `go`), then makes its rounds.
ClientResult runClient(int index, int rounds, int go) {
  ClientResult result;
  const String16 name("sample.echo");
  const String16 descriptor("zyvel.sample.IEcho");
  sp<ServiceDirectory> directory = defaultServiceManager();
  char byte;
  while (read(go, &byte, 1) < 0 && errno == EINTR) {
  }
  if (!directory) {
    result.wrong = static_cast<uint64_t>(rounds) * 3;
    return result;
  }
  for (int i = 0; i < rounds; ++i) {
    result.calls += 3;
    sp<IVorrel> echo = directory->findService(name);
    if (!echo) {
      result.wrong += 3;
      continue;
    }
    Parcel empty, query;
    String16 got;
    if (echo->invoke(DESCRIPTOR_QUERY_CODE, empty, &query) != OK ||
        query.readString16(&got) != OK || got != descriptor) {
      ++result.wrong;
    }
    int32_t number = index * rounds + i;
    char word[32];
    int length = snprintf(word, sizeof word, "c%d-%d", index, i);
    String16 text(word, static_cast<size_t>(length));
    Parcel request, reply;
    (void)request.writeInterfaceToken(descriptor);
    (void)request.writeInt32(number);
    (void)request.writeString16(text);
    if (echo->invoke(1, request, &reply) != OK || !echoedRight(reply, number, text)) {
      ++result.wrong;
    }
  }
  return result;
}

std::string defaultBinDir(const char* argv0) {
  if (std::string dir = test::binDir(); !dir.empty()) return dir;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, n) : argv0;
  std::string dir = path.substr(0, path.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/bin";
}

int run(int argc, char** argv) {
  long clients = 32, rounds = 1000, timeout = 300;
  std::string binDir = defaultBinDir(argv[0]);
  static const option kOptions[] = {{"clients", required_argument, nullptr, 'c'},
                                    {"calls", required_argument, nullptr, 'n'},
                                    {"bin", required_argument, nullptr, 'b'},
                                    {"timeout", required_argument, nullptr, 't'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'c':
        clients = atol(optarg);
        break;
      case 'n':
        rounds = atol(optarg);
        break;
      case 'b':
        binDir = optarg;
        break;
      case 't':
        timeout = atol(optarg);
        break;
      default:
        fprintf(stderr, "usage: zyvel-load [--clients N] [--calls M] [--bin DIR] [--timeout S]\n");
        return 2;
    }
  }
  if (clients < 1 || clients > 1024 || rounds < 1 || rounds > 1000000 || timeout < 1) {
    fprintf(stderr, "zyvel-load: clients 1..1024, calls 1..1000000, timeout >= 1\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  double deadline = nowSeconds() + static_cast<double>(timeout);

  auto msLeft = [&] { return static_cast<int>((deadline - nowSeconds()) * 1000); };

  test::Session session(binDir);
  if (session.folder().path().empty()) {
    fprintf(stderr, "zyvel-load: cannot make a folder for the session\n");
    return 1;
  }
  // The clients are forked from here and find the directory through the environment.
  setenv(kServiceManagerEnv, session.socket().c_str(), 1);

  int status = 1;
  std::vector<pid_t> children;
  if (!session.startDirectory(msLeft())) {
    fprintf(stderr, "zyvel-load: the directory did not start (%s)\n", binDir.c_str());
  } else if (!session.startSamples({}, msLeft())) {
    fprintf(stderr, "zyvel-load: the sample host did not start\n");
  } else {
    const pid_t directory = session.directory().pid();
    const pid_t host = session.samples().pid();
    long directoryStart = test::statusKb(directory, "VmHWM");
    long hostStart = test::statusKb(host, "VmHWM");
    int go[2], results[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) return 1;
    for (long i = 0; i < clients; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(results[0]);
        ClientResult r = runClient(static_cast<int>(i), static_cast<int>(rounds), go[0]);
        ssize_t put = write(results[1], &r, sizeof r);  // atomic: far below PIPE_BUF
        _exit(put == sizeof r ? 0 : 1);
      }
      if (pid > 0) children.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    double start = nowSeconds();
    close(go[1]);  // every client starts now

    ClientResult total;
    size_t reports = 0;
    bool late = false;
    while (reports < children.size()) {
      int left = static_cast<int>((deadline - nowSeconds()) * 1000);
      pollfd pfd = {results[0], POLLIN, 0};
      int n = left > 0 ? poll(&pfd, 1, left) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        late = true;
        break;
      }
      ClientResult r;
      ssize_t got = read(results[0], &r, sizeof r);
      if (got != sizeof r) break;  // every client ended; some without a report
      total.calls += r.calls;
      total.wrong += r.wrong;
      ++reports;
    }
    double seconds = nowSeconds() - start;
    close(results[0]);
    for (pid_t pid : children)
      if (late) kill(pid, SIGKILL);
    int failedClients = 0;
    for (pid_t pid : children) {
      int ws = 0;
      waitpid(pid, &ws, 0);
      if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) ++failedClients;
    }
    long directoryPeak = test::statusKb(directory, "VmHWM");
    long hostPeak = test::statusKb(host, "VmHWM");

    uint64_t expected = static_cast<uint64_t>(clients) * static_cast<uint64_t>(rounds) * 3;
    printf("clients:           %ld processes x %ld rounds (find, descriptor query, echo)\n",
           clients, rounds);
    printf("calls:             %llu of %llu, %llu wrong\n",
           static_cast<unsigned long long>(total.calls), static_cast<unsigned long long>(expected),
           static_cast<unsigned long long>(total.wrong));
    printf("time:              %.3f s, %.0f calls/s\n", seconds, total.calls / seconds);
    printf("directory VmHWM:   %ld kB (%ld kB once ready)\n", directoryPeak, directoryStart);
    printf("host VmHWM:        %ld kB (%ld kB once ready)\n", hostPeak, hostStart);
    if (late) fprintf(stderr, "zyvel-load: the clients did not finish within %ld s\n", timeout);
    if (failedClients) fprintf(stderr, "zyvel-load: %d clients failed\n", failedClients);
    bool ok = !late && failedClients == 0 && total.wrong == 0 && total.calls == expected;
    status = ok ? 0 : 1;
  }
  session.samples().stop(SIGTERM, 20000);
  session.directory().stop(SIGTERM, 20000);
  if (status != 0) fprintf(stderr, "%s", session.log().c_str());
  return status;
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) { return zyvel::run(argc, argv); }
