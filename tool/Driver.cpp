// SPDX-License-Identifier: MIT
// The entry of a run: options, the command word, the usage text and the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "olvet.h"

namespace zyvel {

namespace {

#ifdef __GLIBC__
// '+' keeps glibc to the POSIX rules: no reordering, so "call S 1 i32 -5" keeps its -5.
constexpr char kOptions[] = "+h?";
// 0 makes glibc start afresh, also in the middle of a grouped option left by an earlier run.
constexpr int kFirstScan = 0;
#else
constexpr char kOptions[] = "h?";
constexpr int kFirstScan = 1;
#endif

// getopt answers both -? and an unknown letter with '?' and only the latter sets optopt. glibc,
// though, hands out the letter of its last error as optopt on every call, so a second run in
// one process (a test, a fuzz target) would take -? for an earlier -x. A silent parse of "-?"
// against no options leaves '?' there instead.
void forgetLastOptionError() {
#ifdef __GLIBC__
  char program[] = "olvet";
  char option[] = "-?";
  char* words[] = {program, option, nullptr};
  const int savedOpterr = opterr;
  opterr = 0;
  optind = 0;
  (void)getopt(2, words, "+");
  opterr = savedOpterr;
#endif
}

constexpr char kUsage[] =
    "Usage: olvet [-h|-?]\n"
    "       olvet list\n"
    "       olvet check SERVICE\n"
    "       olvet call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

using Handler = void (*)(const sp<ServiceDirectory>& manager, const sp<IVorrel>& directoryObject,
                         int argc, char** argv, int32_t& exitStatus, bool& showUsage);

struct Command {
  const char* word;
  Handler run;
};

constexpr Command kCommands[] = {{"check", runCheck}, {"list", runList}, {"call", runCall}};

// Output that never reached standard output makes the run a failure, whatever it did.
int32_t finish(int32_t exitStatus) {
  if (!textOut.flush()) {
    textErr << "olvet: Unable to write standard output" << endl;
    return kErrorStatus;
  }
  return exitStatus;
}

}  // namespace

void directoryFailed(status_t status, int32_t& exitStatus) {
  textErr << "olvet: Unable to reach the service manager (" << statusText(status) << ")" << endl;
  exitStatus = kNoDirectoryStatus;
}

int runOlvet(const sp<ServiceDirectory>& manager, int argc, char** argv,
             const sp<IVorrel>& directoryObject) {
  fflush(stdout);
  if (manager == nullptr) {
    textErr << "olvet: Unable to get default service manager!" << endl;
    return finish(kNoDirectoryStatus);
  }

  int32_t exitStatus = 0;
  bool showUsage = false;
  forgetLastOptionError();
  optind = kFirstScan;
  for (;;) {
    optopt = 0;
    const int option = getopt(argc, argv, kOptions);
    if (option == -1) break;
    showUsage = true;
    if (option == '?' && optopt != 0 && optopt != '?') exitStatus = kErrorStatus;
  }

  const bool haveCommand = optind >= 1 && optind < argc;
  if (haveCommand && !showUsage) {
    const char* word = argv[optind];
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
      if (strcmp(word, candidate.word) == 0) {
        command = &candidate;
        break;
      }
    }
    if (command != nullptr) {
      command->run(manager, directoryObject, argc, argv, exitStatus, showUsage);
    } else {
      textErr << "olvet: Unknown command " << word << endl;
      exitStatus = kErrorStatus;
      showUsage = true;
    }
  }

  if (showUsage || !haveCommand) textOut << kUsage;
  return finish(exitStatus);
}

}  // namespace zyvel
