// SPDX-License-Identifier: MIT
// The entry of a run: the options before the verb, the verb table with each verb's help beside
// its handler, the exit status. Help needs no directory and asks nothing of anyone.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "zyvel/version.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Printed whole by "help" without a verb and by -h or --help before the verb; after a verb the
// same options print that verb's Help. The verbs here are written by hand, apart from kVerbs, so a
// change to a verb has to be made in both places and in its Help.
constexpr char kUsageText[] =
    "Usage: zyvelctl [--json[=short|pretty]] [--timeout SECONDS] [-H [USER@]HOST]\n"
    "                [--system | --user | --address PATH] VERB [ARGUMENT...]\n"
    "\n"
    "Looks at the services of the zyvel platform and exercises them, for people and scripts.\n"
    "\n"
    "Verbs:\n"
    "  status [--names] [--full] [NAME...]\n"
    "                               every registered service (or those named): its descriptor,\n"
    "                               the pid, user, command and endpoint of its host, and when it\n"
    "                               registered; --names: the names only; --full: no cell cut\n"
    "  wait NAME...                 returns as soon as every NAME is registered; fails once the\n"
    "                               timeout has passed (by default the call timeout)\n"
    "  describe NAME                the calls the service offers\n"
    "  call NAME CODE [ARGUMENT...] one call; CODE is a number or a name from describe, the\n"
    "                               arguments are olvet's (i32 INT, s16 STR, null,\n"
    "                               intent KEY=VALUE...) and i64, bool, f64, bytes, fd; or\n"
    "                               --json-args JSON, an array of values as --json shows them\n"
    "  monitor [--directory] [--count N] [NAME...]\n"
    "                               the calls the hosts of those services (of all, when none is\n"
    "                               named) serve, one line each, until interrupted\n"
    "  help [VERB]                  this text, or all about one verb (as VERB --help)\n"
    "\n"
    "Options, before the verb or among its words (not after call's NAME):\n"
    "  --json[=FORM]      one JSON document on standard output, also of a failure: short\n"
    "                     (one line, the default) or pretty; monitor writes one a line\n"
    "  --timeout SECONDS  the deadline of every call, and of wait (0: none)\n"
    "  -h, --help         show this text; after a verb, that verb's\n"
    "  --version          show the program's name and version\n"
    "\n"
    "The directory, chosen before the verb (at most one; by default ZYVEL_SERVICE_MANAGER,\n"
    "else the machine's):\n"
    "  --system           the machine's, at /run/zyvel/service-manager\n"
    "  --user             the user's own, at $XDG_RUNTIME_DIR/zyvel/service-manager\n"
    "  --address PATH     the one whose socket is PATH\n"
    "  -H [USER@]HOST     on HOST, over ssh (ZYVEL_SSH names another program), through\n"
    "                     zyvel-stdio-bridge there; the choice above is then HOST's\n"
    "\n"
    "Exit status: 0 done, 1 another failure, 2 a wrong command line, 3 a name not registered,\n"
    "4 a call failed, 5 timed out, 6 no directory, 7 not allowed, 8 the service does not\n"
    "describe itself.\n";

// The overview names the machine's directory as the library does.
static_assert(std::string_view(kDefaultServiceManagerPath) == "/run/zyvel/service-manager");

// A verb's help, printed in this order: "Usage: " and the synopsis, a blank line, what it does,
// "Options:" with the verb's own and then the common ones, "Output: ...", "Exit status: ...",
// each part after a blank line.
struct Help {
  const char* synopsis;
  const char* about;
  // An empty string, as describe has, still prints the "Options:" part with the common ones; null,
  // as help has, leaves the whole part out.
  const char* options;  // the verb's own option lines, before the common ones
  // This and exits go straight after "Output: " and "Exit status: " on the same line, so they
  // start in mid-sentence and bring their own final newline.
  const char* output;
  const char* exits;
};

// The directory options say "before the verb" because takeCommonOption knows only --json and
// --timeout; the others are read by runZyvelctl's own loop, which stops at the verb.
constexpr char kCommonOptions[] =
    "  --json[=FORM]      one JSON document on standard output, short or pretty\n"
    "  --timeout SECONDS  the deadline of every call (0: none; by default\n"
    "                     ZYVEL_CALL_TIMEOUT or 25)\n"
    "  --system           the machine's directory, before the verb\n"
    "  --user             the user's own directory, before the verb\n"
    "  --address PATH     the directory at socket PATH, before the verb\n"
    "  -H [USER@]HOST     the directory of HOST, over ssh, before the verb\n"
    "  -h, --help         show this text\n";

constexpr Help kStatusHelp = {
    "zyvelctl [OPTION...] status [--names] [--full] [NAME...]\n",
    "Every registered service, or each NAME: its descriptor (asked of the service), and the\n"
    "pid, user, command and endpoint of the host that registered it, and when, as the\n"
    "directory keeps them.\n",
    "  --names            only the names, one a line; no service is asked anything\n"
    "  --full             no cell cut to the terminal's width\n",
    "a table under a line of column titles (NAME DESCRIPTOR PID USER COMMAND\n"
    "ENDPOINT REGISTERED), its text printable ASCII with '?' for any other character, as\n"
    "olvet lists it; a cell wider than the terminal (60 columns off one) is cut, its end\n"
    "\"...\". With --json {\"services\":[...]}, with --names {\"names\":[...]}, the text exact;\n"
    "a NAME not registered adds \"error\", and with none registered it is all there is.\n",
    "0 done, 1 another failure, 2 a wrong command line, 3 a NAME not registered\n"
    "(the others are shown), 5 timed out, 6 no directory.\n"};

constexpr Help kWaitHelp = {
    "zyvelctl [OPTION...] wait [--gone] NAME...\n",
    "Returns as soon as every NAME is registered: the directory calls it back as each one\n"
    "registers, nothing is asked again and again. --timeout is the wait's deadline too.\n"
    "A directory that restarts is watched again, once its socket is made anew.\n"
    "SIGINT, SIGTERM and SIGHUP end it, its endpoint in the directory's folder removed.\n",
    "  --gone             returns as soon as the process serving NAME (one) is gone: it\n"
    "                     is told by the end of its connection, and asks nothing again\n",
    "nothing; with --json {\"registered\":[...],\"missing\":[...]}, and \"error\" when\n"
    "some are missing. The names still missing at the deadline are told on standard error.\n",
    "0 all registered (with --gone: the process is gone), 1 another failure, 2 a wrong\n"
    "command line, 3 with --gone NAME not registered, 5 the timeout passed first, 6 no\n"
    "directory.\n"};

constexpr Help kDescribeHelp = {
    "zyvelctl [OPTION...] describe NAME\n", "The calls the service offers, as it describes them.\n",
    "",
    "a line with the name and the descriptor in brackets, then one line a call:\n"
    "CODE<tab>NAME ARGUMENTS -> REPLY<tab>HELP; with --json\n"
    "{\"service\":...,\"descriptor\":...,\"calls\":[...]}, calls null and \"error\" for a\n"
    "service that does not describe them, the error alone for one that tells nothing.\n",
    "0 done, 1 another failure, 2 a wrong command line, 3 NAME not registered,\n"
    "5 timed out, 6 no directory, 8 the service does not describe itself.\n"};

constexpr Help kCallHelp = {
    "zyvelctl [OPTION...] call [OPTION...] NAME CODE [ARGUMENT...]\n"
    "       zyvelctl [OPTION...] call [OPTION...] NAME CODE --json-args JSON\n",
    "One call, made as olvet makes it: the descriptor as the interface token, one value for\n"
    "each argument word, flags 0. CODE is a number from 0 to 4294967295 or the name of a\n"
    "call the service describes. Every word after NAME is the call's:\n"
    "  i32 INT            a whole 32-bit integer\n"
    "  s16 STR            a string\n"
    "  null               a null value\n"
    "  intent KEY=VALUE...\n"
    "                     an intent record, of every word after it (keys: action, data,\n"
    "                     type, launchFlags, component, categories)\n"
    "  i64 INT            a whole 64-bit integer\n"
    "  bool true|false    a boolean\n"
    "  f64 NUMBER         a double (also nan, inf, -inf, -0)\n"
    "  bytes HEX          a byte array, pairs of hex digits (empty: none)\n"
    "  fd PATH            PATH opened read-only, its descriptor passed\n"
    "Or, after CODE, --json-args JSON: one JSON array of values in the shapes --json\n"
    "shows them, as [{\"type\":\"i32\",\"value\":7},{\"type\":\"s16\",\"value\":\"hi\"}]\n"
    "(i32, i64 as a string, s16, token, null, bool, f64, bytes as hex, fd with its path).\n"
    "A wrong word or JSON text is refused before anything is sent, and so are values the\n"
    "call does not take as the service describes it (its kinds, or the count of its\n"
    "arguments).\n",
    "  --oneway           sends the call one-way: no reply is made, nothing is printed, and\n"
    "                     it ends (0) once the call is sent\n"
    "  --no-check         sends values the call does not take as its service describes it\n",
    "\"Result: \" and the reply's rendering, as olvet prints it; with --json\n"
    "{\"status\":...,\"statusCode\":N,\"reply\":[...]}, the reply's values each with its\n"
    "\"type\", and \"error\" when the call failed; the error alone when none was made.\n",
    "0 done, 1 another failure, 2 a wrong command line, 3 NAME not registered,\n"
    "4 the call failed, 5 timed out, 6 no directory, 7 not allowed, 8 a code's name for a\n"
    "service that does not describe itself.\n"};

constexpr Help kMonitorHelp = {
    "zyvelctl [OPTION...] monitor [--directory] [--count N] [NAME...]\n",
    "The calls the hosts of the services named serve (of every host, also of those that\n"
    "register later, when none is named), as they serve them, until SIGINT or SIGTERM or\n"
    "until the reader of its output goes away.\n"
    "Only root and a host's own user may watch its calls.\n",
    "  --directory        the directory's own calls too\n"
    "  --count N          end after N calls\n",
    "\"-- monitoring N services\" once attached, then one line a call: its time,\n"
    "the caller's pid and uid, the service, the code, the status, how long it took, the\n"
    "request -> the reply; \"-- lost N calls\" for reports a host dropped. With --json one\n"
    "object a line, of \"type\" ready, call, lost or, last when it fails, error.\n",
    "0 interrupted, N calls shown or the reader gone, 1 another\n"
    "failure, 2 a wrong command line, 6 no directory, 7 not allowed.\n"};

constexpr Help kHelpHelp = {
    "zyvelctl help [VERB]\n",
    "The overview of zyvelctl, or all about one verb: its synopsis, options, output and exit\n"
    "statuses. \"zyvelctl VERB --help\" and \"zyvelctl VERB -h\" say the same.\n",
    nullptr, "the text, on standard output.\n", "0 done, 2 an unknown verb.\n"};

void printHelp(const Help& help) {
  // The synopsis already ends its line, so the newline added after it makes the blank line before
  // the description. The parts below start with a newline for the same reason.
  textOut << "Usage: " << help.synopsis << "\n" << help.about;
  // help takes none of the common options.
  if (help.options != nullptr) textOut << "\nOptions:\n" << help.options << kCommonOptions;
  textOut << "\nOutput: " << help.output << "\nExit status: " << help.exits;
}

using Handler = int (*)(Context& context, const Words& words);

// Declared ahead because the two need each other: kVerbs holds a pointer to runHelp, and runHelp
// searches kVerbs through findVerb.
int runHelp(Context& context, const Words& words);

// A verb: its word, its handler and its help. Its own options that take a value are named so
// that a value is not taken for -h; for call, the first other word ends the options.
struct Verb {
  const char* word;
  Handler run;
  const Help& help;
  // Null when the verb has no such option. It serves asksHelp alone, which must know that in
  // "monitor --count -h" the -h is the value of --count.
  const char* valueOption;
  // Set for call, whose later words are arguments to send, and for help, whose first other word is
  // the verb asked about.
  bool operandsEndOptions;
};

// A row here is enough for a verb to be found, run and given its --help. The fourth field has room
// for one option, so a verb with two that take a value needs a wider table and a change in
// asksHelp.
constexpr Verb kVerbs[] = {{"status", runStatus, kStatusHelp, nullptr, false},
                           {"wait", runWait, kWaitHelp, nullptr, false},
                           {"describe", runDescribe, kDescribeHelp, nullptr, false},
                           {"call", runCall, kCallHelp, nullptr, true},
                           {"monitor", runMonitor, kMonitorHelp, "--count", false},
                           {"help", runHelp, kHelpHelp, nullptr, true}};

// The match is exact, with no abbreviations. The pointer leads into the static table and stays
// good for the whole run; null means no such verb, and both callers turn that into unknownVerb.
const Verb* findVerb(const char* word) {
  for (const Verb& candidate : kVerbs) {
    if (strcmp(word, candidate.word) == 0) return &candidate;
  }
  return nullptr;
}

int unknownVerb(const char* word) { return usageError(std::string("unknown verb '") + word + "'"); }

// Whether -h or --help stands among the verb's options, which a verb's words reach up to "--"
// (and for call up to its NAME).
bool asksHelp(const Verb& verb, const Words& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const char* word = words[i];
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) return true;
    if (strcmp(word, "--") == 0) return false;
    // Only the two-word form needs this: "--timeout=5" carries its value in the same word and
    // falls through as an ordinary option.
    if (strcmp(word, "--timeout") == 0 ||
        (verb.valueOption != nullptr && strcmp(word, verb.valueOption) == 0)) {
      // Together with the loop's own step this passes the option and its value. When the option is
      // the last word, i just runs past the end and the loop stops.
      ++i;
    } else if (verb.operandsEndOptions && word[0] != '-') {
      // In "call NAME 1 s16 -h" the search ends at NAME, so -h stays an argument of the call. An
      // empty word counts as an operand too, since it does not start with '-'.
      return false;
    }
  }
  return false;
}

int runHelp(Context&, const Words& words) {
  // No result is set on the context, so even with --json the help comes out as plain text:
  // printDocument adds nothing to a run that went well without a result.
  if (words.empty()) {
    textOut << kUsageText;
    return kOk;
  }
  if (words.size() > 1) return usageError("help takes one verb");
  const Verb* verb = findVerb(words[0]);
  if (verb == nullptr) return unknownVerb(words[0]);
  printHelp(verb->help);
  return kOk;
}

// With --json, the run's one document: the verb's result, with the error object added when the
// run failed, or the error object alone; for a stream, the error as its last line.
void printDocument(int status, const Context& context) {
  if (!context.json) return;
  if (context.stream) {
    // A stream has written its own lines by now, so a good end adds nothing. Once the reader has
    // left there is nobody to write the error line for.
    if (status != kOk && !context.readerLeft) {
      textOut << "{\"type\":\"error\",\"error\":" << errorObject(status) << "}" << endl;
    }
    return;
  }
  if (!context.result() && status == kOk) return;
  Json document;
  if (context.result()) {
    document.raw(*context.result());
    // The result is a finished object, and it has to be opened again for one more member:
    // {"missing":["x"]} becomes {"missing":["x"],"error":{...}}. A verb's result must therefore be
    // an object, not an array or a bare value.
    if (status != kOk) document.reopenObject();
  } else {
    document.beginObject();
  }
  if (status != kOk) document.key("error").raw(errorObject(status));
  // Closes what beginObject or reopenObject left open. The one case left out is a result of a good
  // run, which was closed when the verb made it.
  if (!context.result() || status != kOk) document.endObject();
  textOut << (context.pretty ? prettyJson(document.text()) : document.text()) << endl;
}

// Output that never reached standard output makes the run a failure, whatever it did; unless
// the verb ended because its reader went away, which is how a reader says it has enough.
int finish(int status, const Context& context) {
  // The document goes out before the flush, so that a failure to write it is noticed below. Each
  // return of runZyvelctl passes through here, which is what gives an error in the options a
  // document as well.
  printDocument(status, context);
  // The failure replaces whatever status the verb gave, even another error's. Its message reaches
  // standard error alone, as the document has already been made.
  if (!textOut.flush() && !context.readerLeft) {
    error() << "cannot write standard output" << endl;
    return kFailure;
  }
  return status;
}

// Standard error, with what is said there kept for the error object. Bounded: a run that says
// more than this keeps the first of it.
class Messages final : public TextOutput {
 public:
  void put(const char* text, size_t length) override {
    // Written before the lock is taken and without the bound: the limit applies to the copy kept
    // for the error object, not to what the user sees.
    textErr.put(text, length);
    std::lock_guard lock(mutex_);
    // With 65530 bytes kept and 100 more coming, 65536 - 65530 leaves room for 6, and 6 are
    // appended; once full, 0 are. The inner min keeps the unsigned subtraction from wrapping to a
    // huge length. The cut is by bytes and may fall inside a line or a character.
    said_.append(text, std::min(length, kMaxKeptBytes - std::min(said_.size(), kMaxKeptBytes)));
  }
  std::string said() {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can walk through it while more is being said.
    return said_;
  }

 private:
  static constexpr size_t kMaxKeptBytes = 64 * 1024;
  std::mutex mutex_;
  std::string said_;
};

// One object for the whole process, built at first use: error() writes to it and errorObject reads
// it back, which is how a message said deep inside a verb ends up in the document.
Messages& messages() {
  static Messages kept;
  return kept;
}

// An array and not a pointer, because errorObject takes its length from sizeof: 11 with the ending
// zero, so 10 characters to strip.
constexpr char kPrefix[] = "zyvelctl: ";

// A word for each exit status, for scripts that would rather not keep the numbers.
const char* exitName(int exit) {
  switch (exit) {
    case kOk:
      return "ok";
    case kUsage:
      return "usage";
    case kNotFound:
      return "not-found";
    case kCallFailed:
      return "call-failed";
    case kTimedOut:
      return "timed-out";
    case kNoDirectory:
      return "no-directory";
    case kRefused:
      return "refused";
    case kNotDescribed:
      return "not-described";
    // kFailure lands here, and so does a status without a case of its own. A new exit status needs
    // a word above, or scripts will see it as a plain failure.
    default:
      return "failure";
  }
}

}  // namespace

// Each call writes the prefix, so it starts a new line of output: a message is one chain that ends
// in endl, and a second line takes a second call, as the hints in directoryFailed do.
TextOutput& error() { return messages() << kPrefix; }

// Rebuilds the message from all that was said on standard error so far, not just the last line,
// with the prefix taken off each line. "zyvelctl: a" and "zyvelctl: b" on two lines become "a" and
// "b" joined by a newline; a line without the prefix is kept whole.
std::string errorObject(int exit) {
  const std::string said = messages().said();
  std::string message;
  for (size_t at = 0; at < said.size();) {
    size_t end = said.find('\n', at);
    // A last line without its newline runs to the end of the text; at then becomes one more than
    // the size, which ends the loop.
    if (end == std::string::npos) end = said.size();
    std::string_view line(said.data() + at, end - at);
    if (line.starts_with(kPrefix)) line.remove_prefix(sizeof kPrefix - 1);
    if (!message.empty()) message.push_back('\n');
    message.append(line);
    at = end + 1;
  }
  Json json;
  json.beginObject().key("status").value(int64_t{exit}).key("name").value(exitName(exit));
  return json.key("message").value(message).endObject().text();
}

// Only the text is kept, and a second call replaces the first, so a verb gives its whole result at
// once. Nothing is printed until finish.
void Context::result(Json&& json) { result_ = json.text(); }

// Says the message and hands back kUsage, so that a parser can refuse in a single return
// statement. The message is given without prefix, final stop or newline.
int usageError(std::string_view message) {
  error() << message << " (see --help)" << endl;
  return kUsage;
}

// For a status other than OK, which would fall to the default and be told as a failure. The "try:"
// lines are said through error() too, so they also stand in the JSON message.
int directoryFailed(status_t status) {
  switch (status) {
    case TIMED_OUT:
      error() << "the directory did not answer in time" << endl;
      error() << "try: a longer --timeout (the directory may be busy)" << endl;
      return kTimedOut;
    case PERMISSION_DENIED:
      error() << "the directory does not allow it" << endl;
      error() << "try: as a user the directory allows, or a directory of this user's own "
                 "(--user, or zyvel-session)"
              << endl;
      return kRefused;
    case UNKNOWN_CODE:
      error() << "the directory does not know this request (is it an older one?)" << endl;
      error() << "try: a directory of this version (zyvel-directoryd --version)" << endl;
      // A directory that answers but does not know the request counts as no directory: the run
      // cannot use it, and scripts get the same status for both.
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
  // Context::directory() has already told the reason, so only the status is passed on here;
  // another message would tell it twice.
  if (!directory) return kNoDirectory;
  if (status_t found = directory->findService(String16(name), service); found != OK) {
    // NOT_FOUND is the directory's proper answer about a name it does not hold, and must be set
    // apart before directoryFailed, which would call it a failure of the directory.
    return found == NOT_FOUND ? notRegistered(name) : directoryFailed(found);
  }
  return kOk;
}

// Unlike directoryFailed this says nothing: it only turns the status of a call into an exit
// status, and the message is left to the caller.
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

// No value and a value of zero are different answers: "0" is a valid timeout that means none, so
// callers must test the optional and not the number inside it.
std::optional<std::chrono::milliseconds> parseSeconds(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::chrono::milliseconds timeout{0};
  if (!parseCallTimeout(text, &timeout)) return std::nullopt;
  return timeout;
}

std::string secondsText(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  if (const int64_t rest = ms.count() % 1000; rest != 0) {
    // Adding 1000 and dropping the first digit keeps the leading zeros: 1050 ms has a rest of 50,
    // 1050 gives "050", trimmed to "05", and the text is "1.05 s". The trimming always meets a
    // digit to stop at, as the rest is not 0; 3000 ms skips this and gives "3 s".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Looks at words[*i], which must exist. -1 means the word is not a common option and *i has not
// moved, so the caller may try it otherwise; kOk means it was taken and *i stands after it;
// anything else is an exit status whose message has been said.
int takeCommonOption(Context& context, const Words& words, size_t* i) {
  const char* word = words[*i];
  if (strcmp(word, "--json") == 0 || strncmp(word, "--json=", 7) == 0) {
    // "--json" is 6 characters long, so word[6] is either its ending zero or the '='. "--json="
    // gives an empty form, which is refused below.
    const char* form = word[6] == '=' ? word + 7 : "short";
    // A wrong form still asks for JSON: the error comes as a document too.
    context.json = true;
    if (strcmp(form, "short") != 0 && strcmp(form, "pretty") != 0) {
      return usageError(std::string("--json takes short or pretty, not '") + form + "'");
    }
    // Set on each --json, so the last one counts: "--json=pretty --json" gives the short form.
    context.pretty = strcmp(form, "pretty") == 0;
    ++*i;
    return kOk;
  }
  const char* value = nullptr;
  if (strcmp(word, "--timeout") == 0) {
    if (*i + 1 >= words.size()) return usageError("--timeout needs a number of seconds");
    // The next word is the value whatever it looks like, even when it starts with '-';
    // parseSeconds decides whether it is a number.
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

// The test is whether --timeout was given, not its value, so an explicit 0 is kept and does not
// fall back to the default.
std::chrono::milliseconds Context::callTimeout() const {
  return timeout ? *timeout : defaultCallTimeout();
}

sp<ServiceDirectory> Context::directory() {
  // A failure is remembered as well as a success: later calls return the same null without trying
  // again, and tellNoDirectory speaks only once.
  if (asked_) return directory_;
  asked_ = true;
  // Has to come before defaultServiceManager(), so that reaching the directory already falls under
  // the timeout. It is a member and not a local, so it lasts beyond this call, as long as the
  // Context keeps it.
  if (timeout) scope_.emplace(*timeout);
  directory_ = defaultServiceManager();
  if (!directory_) tellNoDirectory(directorySocketPath(), chosenBy);
  return directory_;
}

namespace {

// The directory chosen on the command line: which option chose it, and its socket path; an
// empty path for the default (the environment, else the machine's).
struct DirectoryChoice {
  // Null when no option chose the directory. It points at a word of argv or at a literal, so it
  // may outlive this struct, as it does in Context::chosenBy.
  const char* option = nullptr;
  std::string path;
};

// Takes --system, --user or --address PATH at words[*i], as takeCommonOption does. The path of
// --user is found only once the line is known good, so that a second choice is told first.
int takeDirectoryOption(DirectoryChoice* choice, const Words& words, size_t* i) {
  const char* word = words[*i];
  const char* option = nullptr;
  std::string path;
  if (strcmp(word, "--system") == 0 || strcmp(word, "--user") == 0) {
    option = word;
    ++*i;
  } else if (strcmp(word, "--address") == 0) {
    option = word;
    if (*i + 1 >= words.size()) return usageError("--address needs a socket path");
    path = words[*i + 1];
    *i += 2;
  } else if (strncmp(word, "--address=", 10) == 0) {
    // The bare name and not the word itself: useDirectory compares it, messages show it, and a
    // remote run passes it on as a word apart from the path.
    option = "--address";
    path = word + 10;
    ++*i;
  } else {
    return -1;
  }
  // Any second choice is refused, also the same option twice. This comes before the test for an
  // empty path, so "--user --address=" is told as two choices.
  if (choice->option != nullptr) {
    return usageError(std::string(option) + " and " + choice->option +
                      " each choose the directory: give at most one of --system, --user and "
                      "--address");
  }
  if (strcmp(option, "--address") == 0 && path.empty()) {
    return usageError("--address needs a socket path");
  }
  choice->option = option;
  choice->path = std::move(path);
  return kOk;
}

// Makes the chosen directory the process's, before anything reaches it or makes an endpoint
// beside it (wait's, monitor's): every verb then uses it. kOk, or a usage error for --user
// without a runtime folder.
int useDirectory(const DirectoryChoice& choice) {
  // Nothing chosen leaves the socket path untouched, and the library's default stands.
  if (choice.option == nullptr) return kOk;
  std::string path = choice.path;
  if (strcmp(choice.option, "--system") == 0) {
    path = kDefaultServiceManagerPath;
  } else if (strcmp(choice.option, "--user") == 0) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
      return usageError(
          "--user needs XDG_RUNTIME_DIR, the user's runtime folder, and it is not set");
    }
    // The slash is added only where it is missing: "/run/user/1000" and "/run/user/1000/" both
    // give "/run/user/1000/zyvel/service-manager".
    path = std::string(runtime) + (std::string_view(runtime).ends_with('/') ? "" : "/") +
           "zyvel/service-manager";
  }
  setDirectorySocketPath(path.c_str());
  return kOk;
}

}  // namespace

// Reads the options up to the verb, finds the verb, looks for a request for help among its words,
// settles which directory the run uses, and only then runs the handler. The order matters: the
// handler reaches the directory through the Context, so timeout, socket path and chosenBy must be
// in place before it starts.
int runZyvelctl(int argc, char** argv) {
  Context context;
  DirectoryChoice choice;
  const char* host = nullptr;
  // An argc of 0 gives an empty list, where argv + 1 would lie past the end; the run then ends
  // with "no verb given".
  Words words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  size_t i = 0;
  while (i < words.size() && words[i][0] == '-') {
    const char* word = words[i];
    if (const int taken = takeDirectoryOption(&choice, words, &i); taken != -1) {
      if (taken != kOk) return finish(taken, context);
      continue;
    }
    if (strcmp(word, "-H") == 0 || strcmp(word, "--host") == 0 ||
        strncmp(word, "--host=", 7) == 0) {
      // The test for 'H' comes first because "-H" is too short to have a word[6]. For "--host"
      // that place holds the ending zero, so the value is the next word; for "--host=" it holds
      // '=' and the value starts at 7.
      const char* value = word[1] == 'H' || word[6] == 0 ? nullptr : word + 7;
      if (value == nullptr) {
        if (i + 1 >= words.size()) return finish(usageError("-H needs [USER@]HOST"), context);
        // Moves onto the value, and the ++i below moves past it, so both forms leave i at the next
        // unread word.
        value = words[++i];
      }
      if (host != nullptr) return finish(usageError("-H is given once"), context);
      host = value;
      ++i;
      continue;
    }
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) {
      textOut << kUsageText;
      return finish(kOk, context);
    }
    if (strcmp(word, "--version") == 0) {
      textOut << "zyvelctl " ZYVEL_VERSION_STRING << endl;
      return finish(kOk, context);
    }
    if (strcmp(word, "--") == 0) {
      // The word after "--" is taken as the verb even when it starts with '-'.
      ++i;
      break;
    }
    const int taken = takeCommonOption(context, words, &i);
    // The last reader in the chain: when takeCommonOption does not know the word either, nobody
    // does.
    if (taken == -1)
      return finish(usageError(std::string("unknown option '") + word + "'"), context);
    if (taken != kOk) return finish(taken, context);
  }
  if (i >= words.size()) return finish(usageError("no verb given"), context);
  const Verb* verb = findVerb(words[i]);
  if (verb == nullptr) return finish(unknownVerb(words[i]), context);
  const Words rest(words.begin() + static_cast<long>(i) + 1, words.end());
  // Help is looked for before the verb reads a word, so that no other word can make it an error.
  if (asksHelp(*verb, rest)) {
    printHelp(verb->help);
    return finish(kOk, context);
  }
  // help runs without a directory, so -H and the directory options before it are read but not
  // acted on: "--user help" works even where XDG_RUNTIME_DIR is not set.
  if (verb->run != runHelp) {
    if (host != nullptr) {
      // The choice names a directory of HOST's, told to the bridge there.
      std::vector<std::string> far;
      // Either nothing, the option alone, or "--address" and its path as two words. Neither --user
      // nor --system is turned into a path here, since the folders meant are those of HOST; for
      // the same reason useDirectory is not called.
      if (choice.option != nullptr) far.emplace_back(choice.option);
      if (!choice.path.empty()) far.push_back(choice.path);
      if (const int reached = useRemote(host, far); reached != kOk) {
        return finish(reached, context);
      }
    } else if (const int chosen = useDirectory(choice); chosen != kOk) {
      return finish(chosen, context);
    }
    // Set before the handler runs, because Context::directory() gives it to tellNoDirectory when
    // the directory cannot be reached.
    context.chosenBy = choice.option;
  }
  const int status = verb->run(context, rest);
  return finish(status, context);
}

}  // namespace zyvel::ctl
