// SPDX-License-Identifier: MIT
// The entry of a run: the options before the verb, the verb table, the exit status.
#include <cstring>

#include "zyvel/version.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

constexpr char kUsageText[] =
    "Usage: zyvelctl [--json] [--timeout SECONDS] VERB [ARGUMENT...]\n"
    "\n"
    "Looks at the services of the zyvel platform and exercises them, for people and scripts.\n"
    "\n"
    "Verbs:\n"
    "  status [--names] [NAME...]   every registered service (or those named): its descriptor,\n"
    "                               the pid, user, command and endpoint of its host, and when it\n"
    "                               registered; --names: the names only\n"
    "  wait NAME...                 returns as soon as every NAME is registered; fails once the\n"
    "                               timeout has passed (by default the call timeout)\n"
    "  describe NAME                the calls the service offers\n"
    "  call NAME CODE [ARGUMENT...] one call; CODE is a number or a name from describe, the\n"
    "                               arguments are olvet's: i32 INT, s16 STR, null,\n"
    "                               intent KEY=VALUE...\n"
    "  monitor [--directory] [--count N] [NAME...]\n"
    "                               the calls the hosts of those services (of all, when none is\n"
    "                               named) serve, one line each, until interrupted\n"
    "\n"
    "Options, before the verb or among its words (not after call's NAME):\n"
    "  --json             one JSON document on standard output; monitor writes one a line\n"
    "  --timeout SECONDS  the deadline of every call, and of wait (0: none)\n"
    "  -h, --help         show this text\n"
    "  --version          show the program's name and version\n"
    "\n"
    "Exit status: 0 done, 1 another failure, 2 a wrong command line, 3 a name not registered,\n"
    "4 a call failed, 5 timed out, 6 no directory, 7 not allowed, 8 the service does not\n"
    "describe itself.\n";

using Handler = int (*)(Context& context, const Words& words);

struct Verb {
  const char* word;
  Handler run;
};

constexpr Verb kVerbs[] = {{"status", runStatus},
                           {"wait", runWait},
                           {"describe", runDescribe},
                           {"call", runCall},
                           {"monitor", runMonitor}};

// Output that never reached standard output makes the run a failure, whatever it did.
int finish(int status) {
  if (!textOut.flush()) {
    error() << "cannot write standard output" << endl;
    return kFailure;
  }
  return status;
}

}  // namespace

TextOutput& error() { return textErr << "zyvelctl: "; }

int usageError(std::string_view message) {
  error() << message << " (see --help)" << endl;
  return kUsage;
}

int directoryFailed(status_t status) {
  switch (status) {
    case TIMED_OUT:
      error() << "the directory did not answer in time" << endl;
      return kTimedOut;
    case PERMISSION_DENIED:
      error() << "the directory does not allow it" << endl;
      return kRefused;
    case UNKNOWN_CODE:
      error() << "the directory does not know this request (is it an older one?)" << endl;
      return kNoDirectory;
    default:
      error() << "the directory failed: " << statusText(status) << endl;
      return kNoDirectory;
  }
}

int notRegistered(const char* name) {
  error() << "no service " << displayText(name) << " is registered" << endl;
  return kNotFound;
}

int findNamed(Context& context, const char* name, sp<IVorrel>* service) {
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;
  if (status_t found = directory->findService(String16(name), service); found != OK) {
    return found == NOT_FOUND ? notRegistered(name) : directoryFailed(found);
  }
  return kOk;
}

int callExit(status_t status) {
  switch (status) {
    case OK:
      return kOk;
    case TIMED_OUT:
      return kTimedOut;
    case PERMISSION_DENIED:
      return kRefused;
    default:
      return kCallFailed;
  }
}

std::optional<std::chrono::milliseconds> parseSeconds(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::chrono::milliseconds timeout{0};
  if (!parseCallTimeout(text, &timeout)) return std::nullopt;
  return timeout;
}

std::string secondsText(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  if (const int64_t rest = ms.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

int takeCommonOption(Context& context, const Words& words, size_t* i) {
  const char* word = words[*i];
  if (strcmp(word, "--json") == 0) {
    context.json = true;
    ++*i;
    return kOk;
  }
  const char* value = nullptr;
  if (strcmp(word, "--timeout") == 0) {
    if (*i + 1 >= words.size()) return usageError("--timeout needs a number of seconds");
    value = words[*i + 1];
    *i += 2;
  } else if (strncmp(word, "--timeout=", 10) == 0) {
    value = word + 10;
    ++*i;
  } else {
    return -1;
  }
  std::optional<std::chrono::milliseconds> timeout = parseSeconds(value);
  if (!timeout) {
    return usageError(std::string("--timeout '") + value + "' is not a number of seconds");
  }
  context.timeout = timeout;
  return kOk;
}

std::chrono::milliseconds Context::callTimeout() const {
  return timeout ? *timeout : defaultCallTimeout();
}

sp<ServiceDirectory> Context::directory() {
  if (asked_) return directory_;
  asked_ = true;
  if (timeout) scope_.emplace(*timeout);
  directory_ = defaultServiceManager();
  if (!directory_) error() << "no directory answers at " << directorySocketPath() << endl;
  return directory_;
}

int runZyvelctl(int argc, char** argv) {
  Context context;
  Words words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  size_t i = 0;
  while (i < words.size() && words[i][0] == '-') {
    const char* word = words[i];
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) {
      textOut << kUsageText;
      return finish(kOk);
    }
    if (strcmp(word, "--version") == 0) {
      textOut << "zyvelctl " ZYVEL_VERSION_STRING << endl;
      return finish(kOk);
    }
    if (strcmp(word, "--") == 0) {
      ++i;
      break;
    }
    const int taken = takeCommonOption(context, words, &i);
    if (taken == -1) return finish(usageError(std::string("unknown option '") + word + "'"));
    if (taken != kOk) return finish(taken);
  }
  if (i >= words.size()) return finish(usageError("no verb given"));
  const char* verb = words[i];
  for (const Verb& candidate : kVerbs) {
    if (strcmp(verb, candidate.word) == 0) {
      return finish(
          candidate.run(context, Words(words.begin() + static_cast<long>(i) + 1, words.end())));
    }
  }
  return finish(usageError(std::string("unknown verb '") + verb + "'"));
}

}  // namespace zyvel::ctl
