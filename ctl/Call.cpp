// SPDX-License-Identifier: MIT
// "call NAME CODE ARGUMENT...": one call, its request built as olvet builds it, its reply printed
// as olvet prints it or as JSON.
#include <cstring>

#include "zyvelctl.h"

namespace zyvel::ctl {

int runCall(Context& context, const Words& words) {
  // Options only before the name: after it every word is the call's.
  size_t i = 0;
  bool check = true;
  while (i < words.size()) {
    if (strcmp(words[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(words[i], "--no-check") == 0) {
      check = false;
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
  // Every word is checked before anything is asked of anyone.
  Parcel written;
  std::string wrong;
  if (!writeArgumentWords(&written, words, i + 2, &wrong)) return usageError(wrong);

  sp<IVorrel> service;
  if (int found = findNamed(context, name, &service); found != kOk) return found;
  String16 descriptor;
  if (status_t told = askDescriptor(service, &descriptor); told != OK) {
    error() << displayText(name) << " does not tell its interface descriptor (" << statusText(told)
            << ")" << endl;
    return callExit(told);
  }
  std::vector<CallEntry> calls;
  const status_t listed = !numeric || check ? askCallTable(service, &calls) : UNKNOWN_CODE;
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
    if (!check || call.code != code) continue;
    if (!checkArgumentWords(words, i + 2, call, &wrong)) {
      error() << displayText(name) << ": " << displayText(wrong) << " (--no-check sends it anyway)"
              << endl;
      return kUsage;
    }
    break;
  }

  Parcel request;
  Parcel reply;
  status_t status = request.writeInterfaceToken(descriptor);
  if (status == OK && !writeArgumentWords(&request, words, i + 2, &wrong)) {
    error() << wrong << endl;
    return kFailure;
  }
  if (status == OK) status = service->invoke(code, request, &reply, 0);
  // What the service replied is shown even when the call failed: it may say why.
  if (status == OK || reply.byteCount() != 0) {
    if (context.json) {
      Json json;
      appendParcelJson(json, reply.bytes(), reply.byteCount());
      textOut << json.text() << endl;
    } else {
      textOut << "Result: " << printedParcel(reply.bytes(), reply.byteCount()) << endl;
    }
  }
  if (status != OK) {
    error() << "call to " << displayText(name) << " failed with status " << static_cast<int>(status)
            << " (" << statusText(status) << ")" << endl;
    return callExit(status);
  }
  return kOk;
}

}  // namespace zyvel::ctl
