// SPDX-License-Identifier: MIT
// "call NAME CODE ARGUMENT..." or "call NAME CODE --json-args JSON": one call, its request built
// as olvet builds it (or of the JSON values, in the shapes the output has), its reply printed as
// olvet prints it or as JSON with the call's status. With --oneway it is sent one-way and nothing
// is printed: the run ends once the request went out.
#include <cstring>

#include "zyvelctl.h"

namespace zyvel::ctl {

int runCall(Context& context, const Words& words) {
  // Options only before the name: after it every word is the call's.
  size_t i = 0;
  bool checked = true;
  bool oneWay = false;
  while (i < words.size()) {
    if (strcmp(words[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(words[i], "--no-check") == 0) {
      checked = false;
      ++i;
      continue;
    }
    if (strcmp(words[i], "--oneway") == 0) {
      oneWay = true;
      ++i;
      continue;
    }
    const int taken = takeCommonOption(context, words, &i);
    if (taken == -1) break;
    if (taken != kOk) return taken;
  }
  if (i >= words.size()) return usageError("call needs the name of a service and a code");
  if (i + 1 >= words.size()) return usageError("call needs a code after the name");
  const char* name = words[i];
  const char* codeWord = words[i + 1];
  uint32_t code = 0;
  const bool numeric = parseCode(codeWord, &code);
  if (!numeric && (codeWord[0] == '\0' || (codeWord[0] >= '0' && codeWord[0] <= '9') ||
                   codeWord[0] == '-' || codeWord[0] == '+')) {
    return usageError(std::string("code '") + codeWord + "' is not a number from 0 to 4294967295");
  }
  // The arguments are words, or one JSON array after --json-args.
  const char* jsonArgs = nullptr;
  if (i + 2 < words.size()) {
    const char* word = words[i + 2];
    if (strcmp(word, "--json-args") == 0) {
      if (i + 3 >= words.size()) return usageError("--json-args needs a JSON array of values");
      if (i + 4 < words.size()) {
        return usageError(std::string("--json-args takes the arguments as one word; '") +
                          words[i + 4] + "' is one too many");
      }
      jsonArgs = words[i + 3];
    } else if (strncmp(word, "--json-args=", 12) == 0) {
      if (i + 3 < words.size()) {
        return usageError(std::string("--json-args takes the arguments as one word; '") +
                          words[i + 3] + "' is one too many");
      }
      jsonArgs = word + 12;
    }
  }
  auto writeArguments = [&](Parcel* request, std::string* wrong) {
    return jsonArgs != nullptr ? writeJsonArguments(request, jsonArgs, wrong)
                               : writeArgumentWords(request, words, i + 2, wrong);
  };
  // Every argument is checked before anything is asked of anyone.
  Parcel check;
  std::string wrong;
  if (!writeArguments(&check, &wrong)) return usageError(wrong);

  sp<IVorrel> service;
  if (int found = findNamed(context, name, &service); found != kOk) return found;
  String16 descriptor;
  if (status_t told = askDescriptor(service, &descriptor); told != OK) {
    error() << displayText(name) << " does not tell its interface descriptor (" << statusText(told)
            << ")" << endl;
    return callExit(told);
  }
  std::vector<CallEntry> calls;
  const status_t listed = !numeric || checked ? askCallTable(service, &calls) : UNKNOWN_CODE;
  if (!numeric) {
    bool found = false;
    for (const CallEntry& call : calls) {
      if (call.name == String16(codeWord)) {
        code = call.code;
        found = true;
        break;
      }
    }
    if (!found) {
      error() << displayText(name)
              << (listed == OK ? " describes no call named "
                               : " does not describe its calls, so no ")
              << displayText(codeWord) << (listed == OK ? "" : " is known") << endl;
      return listed == OK ? kUsage : kNotDescribed;
    }
  }
  // Against what the service says the call takes, before anything is sent.
  for (const CallEntry& call : calls) {
    if (!checked || call.code != code) continue;
    const bool fits = jsonArgs != nullptr ? checkArgumentValues(check, call, &wrong)
                                          : checkArgumentWords(words, i + 2, call, &wrong);
    if (!fits) {
      error() << displayText(name) << ": " << displayText(wrong) << " (--no-check sends it anyway)"
              << endl;
      return kUsage;
    }
    break;
  }

  Parcel request;
  Parcel reply;
  status_t status = request.writeInterfaceToken(descriptor);
  if (status == OK && !writeArguments(&request, &wrong)) {
    error() << wrong << endl;
    return kFailure;
  }
  const bool made = status == OK;
  if (made) status = service->invoke(code, request, &reply, oneWay ? FLAG_ONEWAY : 0);
  if (oneWay && status == OK) {
    // Sent; no reply comes, and there is no status of the call's own to tell.
    if (context.json) {
      Json json;
      json.beginObject().key("sent").value(true);
      context.result(std::move(json.endObject()));
    }
    return kOk;
  }
  // What the service replied is shown even when the call failed: it may say why. In JSON the
  // call's status goes with it, and an empty reply is shown too: the call was made.
  if (context.json && made) {
    Json json;
    json.beginObject().key("status").value(statusWord(status));
    json.key("statusCode").value(int64_t{status}).key("reply");
    appendParcelJson(json, reply.bytes(), reply.byteCount());
    context.result(std::move(json.endObject()));
  } else if (!context.json && (status == OK || reply.byteCount() != 0)) {
    textOut << "Result: " << printedParcel(reply.bytes(), reply.byteCount()) << endl;
  }
  if (status != OK) {
    error() << "call to " << displayText(name) << " failed with status " << static_cast<int>(status)
            << " (" << statusText(status) << ")" << endl;
    return callExit(status);
  }
  return kOk;
}

}  // namespace zyvel::ctl
