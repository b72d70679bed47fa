// SPDX-License-Identifier: MIT
// "describe NAME": the calls a service offers, as it describes them.
#include <cstring>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// More calls than any service has: a reply that says more is not believed.
constexpr int32_t kMaxCalls = 4096;

// Each part goes through displayText on its own, and an empty one leaves out its separator too:
// "add", "i32 i32" and "i32" give "add i32 i32 -> i32", while a call with neither arguments nor
// reply is its bare name.
std::string signature(const CallEntry& call) {
  std::string text = displayText(call.name);
  if (!call.arguments.empty()) text.append(" ").append(displayText(call.arguments));
  if (!call.reply.empty()) text.append(" -> ").append(displayText(call.reply));
  return text;
}

}  // namespace

// Writes *descriptor only after the reply has been read, so a failure leaves the caller's string
// as it was. A reply without a readable string is BAD_PARCEL, not an empty descriptor.
status_t askDescriptor(const sp<IVorrel>& service, String16* descriptor) {
  const Parcel request;
  Parcel reply;
  if (status_t status = service->invoke(DESCRIPTOR_QUERY_CODE, request, &reply); status != OK) {
    return status;
  }
  String16 text;
  if (reply.readString16(&text) != OK) return BAD_PARCEL;
  *descriptor = std::move(text);
  return OK;
}

status_t askCallTable(const sp<IVorrel>& service, std::vector<CallEntry>* calls) {
  const Parcel request;
  Parcel reply;
  if (status_t status = service->invoke(CALL_TABLE_QUERY_CODE, request, &reply); status != OK) {
    return status;
  }
  int32_t count = 0;
  if (reply.readInt32(&count) != OK || count < 0 || count > kMaxCalls) return BAD_PARCEL;
  std::vector<CallEntry> table;
  for (int32_t i = 0; i < count; ++i) {
    CallEntry call;
    int32_t code = 0;
    if (reply.readInt32(&code) != OK || reply.readString16(&call.name) != OK ||
        reply.readString16(&call.arguments) != OK || reply.readString16(&call.reply) != OK ||
        reply.readString16(&call.help) != OK) {
      return BAD_PARCEL;
    }
    call.code = static_cast<uint32_t>(code);
    table.push_back(std::move(call));
  }
  // The kinds, from a service that gives them: for every call, or for none.
  int32_t kinds = 0;
  if (reply.remaining() != 0 && reply.readInt32(&kinds) == OK && kinds == count) {
    std::vector<CallEntry> typed = table;
    bool whole = true;
    for (CallEntry& call : typed) {
      if (reply.readBool(&call.kindsGiven) != OK ||
          reply.readByteArray(&call.argumentKinds) != OK ||
          reply.readByteArray(&call.replyKinds) != OK) {
        whole = false;
        break;
      }
    }
    if (whole) table = std::move(typed);
  }
  *calls = std::move(table);
  return OK;
}

int runDescribe(Context& context, const Words& words) {
  const char* name = nullptr;
  for (size_t i = 0; i < words.size();) {
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    if (name != nullptr) return usageError("describe takes one name");
    name = words[i++];
  }
  if (name == nullptr) return usageError("describe needs the name of a service");
  sp<IVorrel> service;
  if (int found = findNamed(context, name, &service); found != kOk) return found;
  String16 descriptor;
  const status_t told = askDescriptor(service, &descriptor);
  std::vector<CallEntry> calls;
  const status_t status = askCallTable(service, &calls);
  if (status != OK && status != UNKNOWN_CODE) {
    error() << displayText(name) << " did not answer: " << statusText(status) << endl;
    return callExit(status);
  }

  if (context.json && (told == OK || status == OK)) {
    // A service that tells neither its descriptor nor its calls has no result: the error alone.
    Json json;
    json.beginObject().key("service").value(name).key("descriptor");
    if (told == OK) {
      json.value(descriptor);
    } else {
      json.null();
    }
    json.key("calls");
    if (status == OK) {
      json.beginArray();
      for (const CallEntry& call : calls) {
        json.beginObject().key("code").value(int64_t{call.code}).key("name").value(call.name);
        json.key("arguments").value(call.arguments).key("reply").value(call.reply);
        json.key("help").value(call.help).endObject();
      }
      json.endArray();
    } else {
      json.null();
    }
    json.endObject();
    context.result(std::move(json));
  } else if (!context.json) {
    textOut << displayText(name) << " [" << (told == OK ? displayText(descriptor) : "") << "]"
            << endl;
    for (const CallEntry& call : calls) {
      textOut << static_cast<unsigned long long>(call.code) << "\t" << signature(call) << "\t"
              << displayText(call.help) << endl;
    }
  }
  if (status == UNKNOWN_CODE) {
    error() << displayText(name) << " does not describe itself" << endl;
    return kNotDescribed;
  }
  return kOk;
}

}  // namespace zyvel::ctl
