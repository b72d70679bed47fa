// SPDX-License-Identifier: MIT
// "wait NAME...": returns as soon as every name is registered, as the directory tells it.
#include <cstring>

#include "zyvelctl.h"

namespace zyvel::ctl {

// Sorts the words into options and names, waits in one directory call until all the names are
// registered or the deadline passes, then reports which are there. After a timeout each name is
// looked up once more, and the exit status follows that second answer. With --json both lists are
// printed whether or not a name is missing.
int runWait(Context& context, const Words& words) {
  Words names;
  for (size_t i = 0; i < words.size();) {
    // -1 means the word is no common option and `i` has not moved; kOk means `i` is already past
    // it.
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    // A lone "-" counts as a name.
    if (words[i][0] == '-' && words[i][1] != '\0') {
      return usageError(std::string("unknown option '") + words[i] + "' of wait");
    }
    names.push_back(words[i++]);
  }
  if (names.empty()) return usageError("wait needs the names to wait for");
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;

  Vector<String16> wanted;
  for (const char* name : names) wanted.add(String16(name));
  // Read after directory(), which is what puts the --timeout value into effect.
  const std::chrono::milliseconds timeout = context.callTimeout();
  const status_t status = directory->waitForServices(wanted, timeout);
  if (status == OUT_OF_RESOURCES) {
    error() << "the directory takes no more waits of this user now" << endl;
    return kFailure;
  }
  if (status != OK && status != TIMED_OUT) return directoryFailed(status);

  // Which are there now, for the answer: a name may have come as the time ran out.
  std::vector<const char*> registered;
  std::vector<const char*> missing;
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IVorrel> service;
    // A wait that ended with OK covers every name, so no lookup is made.
    const status_t found = status == OK ? OK : directory->findService(wanted[i], &service);
    (found == OK ? registered : missing).push_back(names[i]);
  }
  if (context.json) {
    Json json;
    json.beginObject().key("registered").beginArray();
    for (const char* name : registered) json.value(name);
    json.endArray().key("missing").beginArray();
    for (const char* name : missing) json.value(name);
    json.endArray().endObject();
    textOut << json.text() << endl;
  }
  // Reached with TIMED_OUT too: if the last names came in time for the lookup, the wait still
  // succeeds.
  if (missing.empty()) return kOk;
  std::string list;
  for (const char* name : missing) list.append(" ").append(displayText(name));
  error() << "not registered within " << secondsText(timeout) << ":" << list << endl;
  return kTimedOut;
}

}  // namespace zyvel::ctl
