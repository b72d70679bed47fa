// SPDX-License-Identifier: MIT
// What a monitor takes from hosts: any bytes as the values of a batch of call reports, read as
// zyvelctl's sink reads them and rendered as it prints them. Every report read must render to
// JSON a strict reader takes and to text with no character a terminal would act on; the raw
// bytes must render too, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "Json.h"
#include "zyvel/protocol/monitor.h"
#include "zyvelctl.h"

namespace {

void check(bool ok, const char* what, const std::string& text) {
  if (!ok) {
    fprintf(stderr, "reports fuzz: %s: %s\n", what, text.c_str());
    abort();
  }
}

void checkJson(const zyvel::ctl::Json& json) {
  std::string error;
  check(zyvel::test::JsonValue::parse(json.text(), &error) != nullptr, error.c_str(), json.text());
  for (unsigned char c : json.text()) check(c >= 0x20, "a raw control character", json.text());
}

void checkText(const std::string& text) {
  for (unsigned char c : text) check(c >= 0x20 && c != 0x7F, "a control character shown", text);
}

void render(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  zyvel::ctl::Json json;
  zyvel::ctl::appendParcelJson(json, p, bytes.size());
  checkJson(json);
  checkText(zyvel::ctl::printedParcel(p, bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  if (size > (1u << 20)) return 0;
  render(std::string(reinterpret_cast<const char*>(data), size));
  zyvel::Parcel parcel;
  if (parcel.setBytes(data, size) != zyvel::OK) return 0;
  for (int i = 0; i < 64 && parcel.remaining() > 0; ++i) {
    zyvel::CallReport report;
    if (zyvel::readReport(parcel, &report) != zyvel::OK) break;
    check(report.request.size() <= report.requestBytes, "more kept than sent", "");
    check(report.reply.size() <= report.replyBytes, "more kept than sent", "");
    render(report.request);
    render(report.reply);
    checkText(zyvel::ctl::displayText(report.name));
    checkText(zyvel::ctl::displayText(report.endpoint));
    zyvel::ctl::Json json;
    json.beginObject().key("service").value(report.name).key("endpoint").value(report.endpoint);
    json.key("time").value(zyvel::ctl::isoTime(report.startUs)).endObject();
    checkJson(json);
    checkText(zyvel::ctl::localTimeOfDay(report.startUs));
  }
  return 0;
}
