// SPDX-License-Identifier: MIT
// zyvelctl: status, waiting, descriptions, calls and a monitor of the zyvel platform's services,
// for people and for scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArgumentWords.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel::ctl {

// Exit statuses.
enum Exit : int {
  kOk = 0,
  kFailure = 1,       // anything else: output lost, resources, a directory that speaks otherwise
  kUsage = 2,         // a wrong command line; nothing was asked of anyone
  kNotFound = 3,      // a name that is not registered
  kCallFailed = 4,    // the service answered with a failure, or could not be reached
  kTimedOut = 5,      // a call's deadline, or the wait's, passed
  kNoDirectory = 6,   // no directory answers, or it failed
  kRefused = 7,       // the directory or a host does not allow it
  kNotDescribed = 8,  // the service does not describe its calls
};

class Json;

// What every verb gets: the options and the directory, once asked for; and, with --json, the
// one document the run prints, which the entry completes with the error when the run fails.
class Context {
 public:
  bool json = false;
  // --json=pretty: the document indented by two spaces; short (one line) otherwise.
  bool pretty = false;
  // The call deadline; unset: the process's default.
  std::optional<std::chrono::milliseconds> timeout;
  // Set by a verb that ended because standard output's reader went away (monitor): what could
  // not be written then is not a failure.
  bool readerLeft = false;

  // Sets the call deadline for the rest of the run and asks for the directory: null, with the
  // message said, when none answers.
  sp<ServiceDirectory> directory();
  // The deadline calls keep to now; zero for none.
  std::chrono::milliseconds callTimeout() const;

  // The verb's result, a complete JSON object, kept to be printed at the end of the run (with
  // an "error" member added when the run fails). A verb that has nothing to show leaves none.
  void result(Json&& json);
  const std::optional<std::string>& result() const { return result_; }
  // A verb whose JSON is a stream of objects, one a line (monitor): it prints them itself, and a
  // failure is one more line {"type":"error","error":{...}}.
  bool stream = false;
  // The option that chose the directory, for the hint of a "no directory" message; null for the
  // environment or the default.
  const char* chosenBy = nullptr;

 private:
  std::optional<std::string> result_;
  std::optional<CallTimeout> scope_;
  sp<ServiceDirectory> directory_;
  bool asked_ = false;
};

// The words a verb gets, after the verb itself.
using Words = std::vector<const char*>;

// Runs one command line; the exit status.
int runZyvelctl(int argc, char** argv);

// -H [USER@]HOST (Remote.cpp): starts the relay to HOST's directory, with `bridgeOptions` (the
// directory chosen there), before anything reaches the platform. kOk, a usage error for a bad
// target, or kNoDirectory when HOST's bridge does not answer (said).
int useRemote(std::string_view target, const std::vector<std::string>& bridgeOptions);
// Whether the run goes to another machine, and which ([USER@]HOST as given).
bool remote();
const std::string& remoteHost();

// Verbs.
int runStatus(Context& context, const Words& words);
int runWait(Context& context, const Words& words);
int runDescribe(Context& context, const Words& words);
int runCall(Context& context, const Words& words);
int runMonitor(Context& context, const Words& words);

// Messages: "zyvelctl: ..." on standard error; the stream for the rest of the line. What is said
// there is kept for the error object of the JSON document too.
TextOutput& error();
// The error object of a run that ends with `exit`: {"status":N,"name":"...","message":"..."},
// the message being every line said by error() so far, without the program's name, one a line.
std::string errorObject(int exit);
// A usage error: the message and kUsage.
int usageError(std::string_view message);
// The exit status and message for a directory that answered `status` to a lookup or listing.
int directoryFailed(status_t status);
// "no directory answers at PATH: CAUSE" and a line "try: ..." on standard error, for a directory
// socket path at which none answered.
// `chosenBy` is the option that chose the path (--system, --user, --address), or null for
// ZYVEL_SERVICE_MANAGER and the default: the hint names what to change.
void tellNoDirectory(const char* path, const char* chosenBy);
// "no service NAME is registered", and kNotFound.
int notRegistered(const char* name);
// The service registered as `name`, in *service: kOk, or the exit status once the reason is
// told (no directory, none such, the directory failed).
int findNamed(Context& context, const char* name, sp<IVorrel>* service);
// The exit status for a call to a service that returned `status`.
int callExit(status_t status);
// Takes the option at words[*i] when it is one of the context's (--json[=short|pretty],
// --timeout S), moving
// *i past it. kOk when it was taken, -1 when it is no such option, or the status of a bad value.
int takeCommonOption(Context& context, const Words& words, size_t* i);
// A timeout in seconds ("2", "0.5"); empty for anything else.
std::optional<std::chrono::milliseconds> parseSeconds(const char* text);
// "2 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds ms);

// ---------------------------------------------------------------------------------------------
// Text: what other processes send, made safe for a terminal, and JSON.

// UTF-8 of `text` with every character that could move the cursor, end a line or change the
// terminal written as \uXXXX: control characters, lone surrogates, line and paragraph
// separators, bidirectional controls; a backslash as \\.
std::string displayText(const String16& text);
std::string displayText(std::string_view utf8);
inline std::string displayText(const char* utf8) { return displayText(std::string_view(utf8)); }

// `text` narrowed as olvet's list narrows it, for status's table: printable ASCII kept, a NUL
// dropped, every other UTF-16 unit a '?'.
std::string asciiText(const String16& text);
std::string asciiText(std::string_view utf8);

// A JSON document, written as it is built.
class Json {
 public:
  Json& beginObject();
  Json& endObject();
  Json& beginArray();
  Json& endArray();
  Json& key(std::string_view name);
  Json& value(const String16& text);
  Json& value(std::string_view utf8);
  Json& value(const char* utf8) { return value(std::string_view(utf8)); }
  Json& value(int64_t number);
  Json& value(bool flag);
  Json& number(double real);  // finite only
  Json& null();
  // Takes a complete document written as it is (another Json's text) in the place of a value.
  Json& raw(std::string_view json);
  // Opens the object just closed at the outermost level again, to add members to it.
  Json& reopenObject();
  const std::string& text() const { return text_; }

 private:
  void separate();
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// A JSON string literal of UTF-16 text: quotes, backslashes and every control character escaped,
// a lone surrogate as its \uXXXX, everything else as UTF-8.
void appendJsonString(std::string* out, std::u16string_view text);

// Short JSON (no space outside strings, as Json writes it) indented by two spaces a level, a
// member's value after ": ", an empty object or array kept as {} or [].
std::string prettyJson(std::string_view json);

// The values of parcel bytes as a JSON array of {"type": ..., ...}; bytes that do not decode end
// it as {"type":"undecoded","value":"HEX"}.
void appendParcelJson(Json& json, const uint8_t* bytes, size_t size);
// A status's name ("OK", "TIMED_OUT"), or its number when it has none.
std::string statusWord(status_t status);
// The bytes rendered as Parcel::print renders a parcel.
std::string printedParcel(const uint8_t* bytes, size_t size);

// Microseconds or milliseconds since the epoch, as "2026-12-18T20:00:00.123456Z" or
// "2026-12-18T20:00:00.123Z" (UTC) and as "2026-12-18 21:00:00" or "21:00:00.123" (local).
std::string isoTime(int64_t us);
std::string isoTimeMs(int64_t ms);
std::string localDateTime(int64_t ms);
std::string localTimeOfDay(int64_t us);

// ---------------------------------------------------------------------------------------------
// Calls.

// The request values of argument words, as olvet writes them: i32 INT, s16 STR, null, and intent
// KEY=VALUE... to the end. Unlike olvet, a wrong word is an error: false, with *error saying why.
// The words' reading, and the strict numbers the other verbs read too (parseInt32Strict,
// parseCode), are ArgumentWords.h's, shared with olvet.
bool writeArgumentWords(Parcel* request, const Words& words, size_t from, std::string* error);

// The request values of a JSON array of {"type": ..., ...}, in the shapes appendParcelJson
// writes: i32, i64, s16, token and null (a reference cannot be named from outside; "bytes" is no
// value). Strict: anything else, a value out of range, a duplicate or missing member, trailing
// text, more than kMaxJsonArgumentsBytes or nesting past kMaxJsonDepth is refused: false, with
// *error saying why and at which byte offset.
constexpr size_t kMaxJsonArgumentsBytes = 1 << 20;
constexpr size_t kMaxJsonDepth = 16;
bool writeJsonArguments(Parcel* request, std::string_view json, std::string* error);

// The service's interface descriptor; a status when it does not tell it.
status_t askDescriptor(const sp<IVorrel>& service, String16* descriptor);

// One call a service describes.
struct CallEntry {
  uint32_t code = 0;
  String16 name;
  String16 arguments;
  String16 reply;
  String16 help;
  // The kinds as data (see kOptionalKind), when the service gives them.
  bool kindsGiven = false;
  std::vector<uint8_t> argumentKinds;
  std::vector<uint8_t> replyKinds;
};
// Whether the argument words from words[from] on fit what `call` says it takes: its kinds, or
// without them the count of values its argument text names (no check when it names none). False
// with the call's arguments and the words' in *expected.
bool checkArgumentWords(const Words& words, size_t from, const CallEntry& call,
                        std::string* expected);
// The same for values already written (from --json-args), each counted as one.
bool checkArgumentValues(const Parcel& values, const CallEntry& call, std::string* expected);
// The calls the service describes (CALL_TABLE_QUERY_CODE); UNKNOWN_CODE when it does not.
status_t askCallTable(const sp<IVorrel>& service, std::vector<CallEntry>* calls);

}  // namespace zyvel::ctl
