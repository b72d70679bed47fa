// SPDX-License-Identifier: MIT
// zyvel-directoryd: the service directory daemon.
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Directory.h"
#include "HostCheck.h"
#include "Policy.h"
#include "Program.h"
#include "StateFile.h"
#include "SystemService.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

constexpr char kUsage[] =
    "Usage: zyvel-directoryd [--socket PATH] [--socket-mode MODE]\n"
    "                        [--allow USER:PATTERN]... [--budget BYTES] [--grace SECONDS]\n"
    "                        [--state PATH] [--ready-fd N]\n"
    "\n"
    "The service directory: keeps the names under which services are registered and hands\n"
    "out their object references.\n"
    "\n"
    "  --socket PATH         listen at PATH (default: $ZYVEL_SERVICE_MANAGER, or\n"
    "                        /run/zyvel/service-manager when that is unset)\n"
    "  --socket-mode MODE    the socket's mode, in octal, whatever the umask (default 0666:\n"
    "                        anyone may find and list)\n"
    "  --allow USER:PATTERN  let USER (a user name or a uid) register the names PATTERN\n"
    "                        matches: that name, or with a '*' at its end every name that\n"
    "                        begins with what comes before; may be repeated\n"
    "  --budget BYTES        what the directory keeps for one user's watches and monitors,\n"
    "                        their names and the notices queued for them, in bytes, or with\n"
    "                        K or M after the number (default 4M)\n"
    "  --grace SECONDS       after a restart, hold the names it kept for their owners this\n"
    "                        long (0 to 30, default 5; 0 keeps none)\n"
    "  --state PATH          keep the registrations in PATH (default: the socket's path\n"
    "                        with .state after it)\n"
    "  --ready-fd N          write one byte to descriptor N and close it once listening\n"
    "  -h, --help            show this text\n"
    "  --version             show the program's name and version\n"
    "\n"
    "It serves up to 4096 connections at once; beyond that, newcomers wait in the socket's\n"
    "queue. A user other than its own and root has at most 256 of them, and all such users\n"
    "together 2048; beyond its share a user's connection is closed at once. Its own user and\n"
    "root may register any name, other users what --allow gives them; anyone who can reach\n"
    "the socket may find and list. When a host's connection closes, its names leave the\n"
    "directory. A name has at most 255 UTF-16 code units. A user's watches (64 at most)\n"
    "and monitors (8 at most) are held to its budget, and users other than its own and\n"
    "root together to 16 budgets; beyond, the request is refused. Each registration and\n"
    "removal is logged on standard error, and each refusal for up to 5 lines per user per\n"
    "second, then one line with how many more.\n"
    "The registrations are kept in the state file; a directory started again with it holds\n"
    "them for their hosts through the grace, and serves those whose hosts still answer.\n"
    "Started by a service manager with a listening socket (LISTEN_PID, LISTEN_FDS), it\n"
    "serves that one; it tells $NOTIFY_SOCKET when it is ready. SIGTERM or SIGINT stops it\n"
    "and removes the socket it made. It refuses to start when a directory already answers\n"
    "at PATH.\n";

constexpr program::Program kProgram{"zyvel-directoryd", 2};
constexpr int kFailure = 1;
// Anyone may find and list in a directory that serves the whole machine; what they may
// register is the policy's to say.
constexpr mode_t kDefaultSocketMode = 0666;
// Long enough for every host to notice the restart and register again (they try every 100 ms),
// short enough that a name whose host went with the old directory is not missed for long.
constexpr std::chrono::milliseconds kDefaultGrace{5000};
constexpr unsigned kMaxGraceSeconds = 30;
// The C library gives each serving thread an arena of its own, up to eight per core, and what a
// thread frees there serves no other: the lists and lookups that many threads take turns at
// leave each arena as large as its busiest moment. A few arenas keep that bounded; the threads
// still allocate mostly from their own caches, so the lookups scale as before.
constexpr int kMallocArenas = 2;

// The value of --grace: whole seconds from 0 to kMaxGraceSeconds.
bool takeGrace(const char* word, std::chrono::milliseconds* grace) {
  unsigned value = 0;
  const char* p = word;
  for (; *p >= '0' && *p <= '9' && value <= kMaxGraceSeconds; ++p) value = value * 10 + (*p - '0');
  if (p == word || *p != '\0' || value > kMaxGraceSeconds) {
    program::error(kProgram) << "--grace '" << word << "' is not a number of seconds from 0 to "
                             << kMaxGraceSeconds << endl;
    return false;
  }
  *grace = std::chrono::seconds(value);
  return true;
}

// The registrations a directory kept at `path` before, held in `directory` for their owners.
// False when there were none to hold.
bool reload(Directory& directory, const std::string& path, std::chrono::milliseconds grace) {
  std::map<String16, StateRecord> records;
  std::string why;
  switch (loadStateFile(path, geteuid(), &records, &why)) {
    case StateLoad::kNone:
      return false;
    case StateLoad::kIgnored:
      program::error(kProgram) << "ignored the state file " << path.c_str() << ": " << why.c_str()
                               << endl;
      return false;
    case StateLoad::kPartly:
      program::error(kProgram) << "read the state file " << path.c_str()
                               << " in part: " << why.c_str() << endl;
      break;
    case StateLoad::kLoaded:
      break;
  }
  if (records.empty() || grace.count() == 0) return false;
  const size_t count = records.size();
  directory.restore(std::move(records), grace);
  textErr << "zyvel-directoryd: holding " << static_cast<unsigned long long>(count)
          << " names of the last run for their owners for "
          << static_cast<long long>(grace.count() / 1000) << " s" << endl;
  return true;
}

// The value of --socket-mode: octal digits up to 0777.
bool takeSocketMode(const char* word, mode_t* mode) {
  // For "0666" value goes 0, 6, 54, 438. The loop stops once value passes 511 (0777), so it never
  // exceeds 511 * 8 + 7 = 4095 and cannot overflow, however long the word is.
  unsigned value = 0;
  const char* p = word;
  for (; *p >= '0' && *p <= '7' && value <= 0777; ++p) value = value * 8 + (*p - '0');
  // An empty word leaves p at its start, "68" stops at the 8 with text left over, and "1000"
  // reaches 512. All three are refused before *mode is written.
  if (p == word || *p != '\0' || value > 0777) {
    program::error(kProgram) << "--socket-mode '" << word << "' is not an octal mode from 0 to 0777"
                             << endl;
    return false;
  }
  *mode = static_cast<mode_t>(value);
  return true;
}

// The value of --budget: a count of bytes, or of KiB or MiB with K or M after it, from 4K to
// 1024M.
bool takeBudget(const char* word, size_t* bytes) {
  unsigned long long value = 0;
  const char* p = word;
  for (; *p >= '0' && *p <= '9' && value <= (1ull << 40); ++p) value = value * 10 + (*p - '0');
  if (p != word && (*p == 'K' || *p == 'M') && value <= (1ull << 30)) {
    value <<= *p == 'K' ? 10 : 20;
    ++p;
  }
  if (p == word || *p != '\0' || value < (4u << 10) || value > (1ull << 30)) {
    program::error(kProgram) << "--budget '" << word
                             << "' is not a count of bytes from 4K to 1024M (K and M may follow)"
                             << endl;
    return false;
  }
  *bytes = static_cast<size_t>(value);
  return true;
}

bool takeAllowRule(const char* word, RegistrationPolicy* policy) {
  // Added to the policy only once the whole word has parsed, so a bad word leaves the policy as it
  // was. Each --allow adds one rule.
  RegistrationPolicy::Rule rule;
  std::string why;
  if (!parseAllowRule(word, lookUpUser, &rule, &why)) {
    program::error(kProgram) << "--allow '" << word << "': " << why.c_str() << endl;
    return false;
  }
  policy->allow(std::move(rule));
  return true;
}

// The socket a service manager handed over, when it did: its descriptor in *fd (else -1) and
// its path in *path. False, with the reason told, when what it handed over cannot be served, or
// lies elsewhere than the --socket given.
bool takeHandedSocket(const char* socketOption, int* fd, std::string* path) {
  *fd = -1;
  const int count = takeHandedSockets();
  if (count == 0) return true;
  if (count != 1) {
    if (count < 0) {
      program::error(kProgram) << "LISTEN_FDS is not a count of sockets" << endl;
    } else {
      program::error(kProgram) << "the service manager handed over " << count
                               << " sockets; it serves one" << endl;
    }
    return false;
  }
  if (!boundPath(kFirstHandedFd, path)) {
    program::error(kProgram)
        << "the service manager handed over no Unix socket at a path (descriptor " << kFirstHandedFd
        << ")" << endl;
    return false;
  }
  if (socketOption != nullptr && *path != socketOption) {
    program::error(kProgram) << "the service manager handed over a socket at " << path->c_str()
                             << ", not at " << socketOption << " (--socket)" << endl;
    return false;
  }
  // Hosts take a monitor's request only from the process their connection to this socket says
  // is listening, which would be the service manager otherwise.
  if (int error = listenAsOwn(kFirstHandedFd); error != 0) {
    program::error(kProgram) << "cannot listen on the socket the service manager handed over at "
                             << path->c_str() << ": " << strerror(error) << endl;
    return false;
  }
  *fd = kFirstHandedFd;
  return true;
}

// Whoever waits for the directory to answer: the --ready-fd pipe, the service manager.
void tellReady(int readyFd) {
  if (readyFd >= 0) program::signalReady(readyFd);
  // A failure is only reported: the directory is already listening and goes on to serve.
  if (int error = notifyReady(); error != 0) {
    program::error(kProgram) << "cannot tell NOTIFY_SOCKET that it is ready: " << strerror(error)
                             << endl;
  }
}

// Why listenAt() refused `path`, as the daemon says it.
void tellListenFailure(const char* path, status_t status) {
  switch (status) {
    case NAME_TAKEN:
      program::error(kProgram) << "a directory already answers at " << path << endl;
      return;
    case NOT_A_SOCKET:
      program::error(kProgram) << path << " exists and is not a socket" << endl;
      return;
    case BAD_VALUE:
      // BAD_VALUE covers both a path that is too long and one that is malformed, so the length is
      // measured here to say which it was.
      if (strlen(path) > kMaxSocketPathBytes) {
        program::error(kProgram) << "the socket path is longer than a Unix socket allows ("
                                 << static_cast<unsigned>(kMaxSocketPathBytes)
                                 << " bytes): " << path << endl;
      } else {
        program::error(kProgram)
            << "cannot listen at " << path
            << ": not a socket path (its file name may hold letters, digits, '.', '_' and '-')"
            << endl;
      }
      return;
    case NOT_FOUND:
      program::error(kProgram) << "cannot listen at " << path << ": its folder does not exist"
                               << endl;
      return;
    default:
      program::error(kProgram) << "cannot listen at " << path << ": " << statusText(status) << endl;
  }
}

int run(int argc, char** argv) {
  (void)mallopt(M_ARENA_MAX, kMallocArenas);  // before any thread allocates
  const char* socketPath = directorySocketPath();
  const char* socketOption = nullptr;
  mode_t socketMode = kDefaultSocketMode;
  RegistrationPolicy policy;
  size_t budget = UserBudgets::kDefaultPerUser;
  std::chrono::milliseconds grace = kDefaultGrace;
  const char* stateOption = nullptr;
  int readyFd = -1;

  static const option kOptions[] = {{"socket", required_argument, nullptr, 's'},
                                    {"socket-mode", required_argument, nullptr, 'm'},
                                    {"allow", required_argument, nullptr, 'a'},
                                    {"budget", required_argument, nullptr, 'b'},
                                    {"grace", required_argument, nullptr, 'g'},
                                    {"state", required_argument, nullptr, 'S'},
                                    {"ready-fd", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (!*optarg) {
          program::error(kProgram) << "--socket needs a path" << endl;
          return kProgram.commandLineStatus;
        }
        socketPath = socketOption = optarg;
        break;
      case 'm':
        if (!takeSocketMode(optarg, &socketMode)) return kProgram.commandLineStatus;
        break;
      case 'a':
        if (!takeAllowRule(optarg, &policy)) return kProgram.commandLineStatus;
        break;
      case 'b':
        if (!takeBudget(optarg, &budget)) return kProgram.commandLineStatus;
        break;
      case 'g':
        if (!takeGrace(optarg, &grace)) return kProgram.commandLineStatus;
        break;
      case 'S':
        if (!*optarg) {
          program::error(kProgram) << "--state needs a path" << endl;
          return kProgram.commandLineStatus;
        }
        stateOption = optarg;
        break;
      case 'r':
        if (!program::takeReadyFd(kProgram, optarg, &readyFd)) return kProgram.commandLineStatus;
        break;
      case 'h':
        textOut << kUsage;
        return 0;
      case 'V':
        return program::printVersion(kProgram);
      default:
        return program::optionError(kProgram, c, argv);
    }
  }
  if (optind < argc) return program::unexpectedArgument(kProgram, argv[optind]);
  int handedFd = -1;
  std::string handedPath;
  if (!takeHandedSocket(socketOption, &handedFd, &handedPath)) return kFailure;
  if (handedFd >= 0) socketPath = handedPath.c_str();
  // Where it answers is the directory's path for the library too: abstract endpoint names and
  // which peer is the directory follow it, whatever the environment says.
  setDirectorySocketPath(socketPath);
  program::stopServingOnSignals();

  // Names of a host whose connection closes leave with it. Set before the first connection can
  // come; the handler outlives no directory.
  sp<Directory> directory = make<Directory>(getuid(), textErr, std::move(policy), budget);
  Directory* raw = directory.get();
  setConnectionClosedHandler([raw](uint64_t connection) {
    // A stop closes every connection: their names stay in the file for the next directory.
    if (program::stopRequested()) raw->stopKeepingState();
    raw->connectionClosed(connection);
  });
  // Read before listening, so that no registration comes before the names it might take; written
  // only once this directory is the one at the socket.
  const std::string statePath = stateOption != nullptr ? stateOption : stateFilePath(socketPath);
  const bool reloaded = reload(*directory, statePath, grace);

  // Its hellos say it is the directory: that is how clients tell it from a stranger at the path.
  ServeOptions served;
  served.asDirectory = true;
  setServeOptions(served);
  // The library checks the path, replaces only a stale socket, serves from now on, and removes
  // its socket again when serving ends or the process exits. A socket handed over is the
  // service manager's: it keeps its mode and its file.
  status_t status =
      handedFd >= 0 ? listenOn(handedFd, directory) : listenAt(socketPath, directory, socketMode);
  if (status != OK) {
    setConnectionClosedHandler(nullptr);
    if (handedFd >= 0) {
      program::error(kProgram) << "cannot serve the socket the service manager handed over at "
                               << socketPath << ": " << statusText(status) << endl;
    } else {
      tellListenFailure(socketPath, status);
    }
    return kFailure;
  }
  std::string why;
  if (directory->keepState(std::make_unique<StateLog>(statePath), &why) != OK) {
    program::error(kProgram) << "cannot keep the registrations in " << statePath.c_str() << " ("
                             << why.c_str() << "): they will not outlast a restart" << endl;
  }
  std::optional<HostCheck> check;
  if (reloaded) check.emplace(*directory);
  tellReady(readyFd);

  if (!program::stopRequested()) status = serveForever();
  check.reset();
  setConnectionClosedHandler(nullptr);
  if (status != OK) {
    program::error(kProgram) << "serving at " << socketPath << " failed: " << statusText(status)
                             << endl;
    return kFailure;
  }
  return 0;
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  int status = zyvel::run(argc, argv);
  // run() returns from many places, --help among them, so the output is flushed here once for all
  // of them.
  zyvel::textOut.flush();
  return status;
}
