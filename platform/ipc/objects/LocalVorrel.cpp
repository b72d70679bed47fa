// SPDX-License-Identifier: MIT
// The base of local objects: the descriptor and call table queries answered for every object, the
// rest handed to its onInvoke.
#include <string_view>
#include <vector>

#include "ipc/objects/ReferenceTables.h"
#include "zyvel/ipc.h"

namespace zyvel {

namespace {

// The kind bytes of kind words ("i32 s16?", "any..."); false for a word of no kind.
bool kindsOf(const char* words, std::vector<uint8_t>* kinds) {
  constexpr struct {
    std::string_view word;
    Parcel::Kind kind;
  } kWords[] = {{"token", Parcel::Kind::kToken},     {"i32", Parcel::Kind::kInt32},
                {"i64", Parcel::Kind::kInt64},       {"s16", Parcel::Kind::kString16},
                {"bool", Parcel::Kind::kBool},       {"f64", Parcel::Kind::kDouble},
                {"bytes", Parcel::Kind::kByteArray}, {"fd", Parcel::Kind::kFileDescriptor},
                {"vorrel", Parcel::Kind::kVorrel}};
  std::string_view rest(words);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty()) continue;
    if (word == "any...") {
      kinds->push_back(kAnyValues);
      continue;
    }
    uint8_t optional = 0;
    if (word.back() == '?') {
      optional = kOptionalKind;
      word.remove_suffix(1);
    }
    bool known = false;
    for (const auto& w : kWords) {
      if (w.word == word) {
        kinds->push_back(static_cast<uint8_t>(w.kind) | optional);
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

status_t writeCallTable(std::span<const CallDescription> calls, Parcel* reply) {
  if (calls.empty()) return UNKNOWN_CODE;
  status_t status = reply->writeInt32(static_cast<int32_t>(calls.size()));
  for (const CallDescription& call : calls) {
    if (status == OK) status = reply->writeInt32(static_cast<int32_t>(call.code));
    for (const char* text : {call.name, call.arguments, call.reply, call.help}) {
      if (status == OK) status = reply->writeString16(String16(text != nullptr ? text : ""));
    }
  }
  // The kinds come after everything an older reader takes.
  if (status == OK) status = reply->writeInt32(static_cast<int32_t>(calls.size()));
  for (const CallDescription& call : calls) {
    std::vector<uint8_t> arguments;
    std::vector<uint8_t> replies;
    const bool given = call.argumentKinds != nullptr && call.replyKinds != nullptr &&
                       kindsOf(call.argumentKinds, &arguments) &&
                       kindsOf(call.replyKinds, &replies);
    if (!given) {
      arguments.clear();
      replies.clear();
    }
    if (status == OK) status = reply->writeBool(given);
    if (status == OK) status = reply->writeByteArray(arguments);
    if (status == OK) status = reply->writeByteArray(replies);
  }
  return status;
}

}  // namespace

LocalVorrel::~LocalVorrel() { ipc::forgetExport(this); }

// The descriptor query is answered here, whatever the request holds, so that every object can
// be asked what it is without knowing its interface; so is the call table.
status_t LocalVorrel::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (reply == nullptr) return BAD_VALUE;
  if (code == DESCRIPTOR_QUERY_CODE) {
    reply->clear();
    return reply->writeString16(descriptor_);
  }
  if (code == CALL_TABLE_QUERY_CODE) {
    reply->clear();
    return writeCallTable(calls_, reply);
  }
  return onInvoke(code, data, reply, flags);
}

}  // namespace zyvel
