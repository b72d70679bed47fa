// SPDX-License-Identifier: MIT
// The UTF-8 forms of the calls that take a String16: each gives what its String16 form gives,
// for texts at the edges of the conversion (empty, a surrogate pair, a cut sequence, a NUL).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

using namespace std::chrono_literals;

// How a text is handed over.
enum class Form { kString16, kView, kPointer };

// A directory that notes the name each call reached it with.
class NotingDirectory final : public ServiceDirectory {
 public:
  using ServiceDirectory::findService;
  using ServiceDirectory::registerService;
  using ServiceDirectory::serviceRecord;
  using ServiceDirectory::unregisterService;
  using ServiceDirectory::waitForServices;

  status_t findService(const String16& name, sp<IVorrel>* service) override {
    return note(name, service == nullptr ? BAD_VALUE : NOT_FOUND);
  }
  status_t serviceNames(Vector<String16>*) override { return OK; }
  status_t registerService(const String16& name, const sp<IVorrel>&) override {
    return note(name, OK);
  }
  status_t unregisterService(const String16& name) override { return note(name, NOT_FOUND); }
  status_t serviceRecord(const String16& name, ServiceRecord*) override { return note(name, OK); }
  status_t waitForServices(const Vector<String16>& names, std::chrono::milliseconds) override {
    noted.clear();
    for (const String16& name : names) noted.append(name.view()).push_back(u'|');
    return OK;
  }

  std::u16string noted;

 private:
  status_t note(const String16& name, status_t status) {
    noted = name.view();
    return status;
  }
};

class Descriptor final : public LocalVorrel {
 public:
  using LocalVorrel::LocalVorrel;

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }
};

constexpr CallDescription kCalls[] = {{1, "one", "", "", "the only call"}};

std::string bytesOf(const Parcel& parcel, status_t status) {
  return std::to_string(status) + ":" +
         std::string(reinterpret_cast<const char*>(parcel.bytes()), parcel.byteCount());
}

// The code units of a text, as bytes to compare.
std::string units(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// What a call on a directory gives: its status and the name the directory was reached with.
std::string withName(const std::function<status_t(NotingDirectory&)>& call) {
  NotingDirectory directory;
  const status_t status = call(directory);
  return std::to_string(status) + ":" + units(directory.noted);
}

struct Overload {
  const char* name;
  std::function<std::string(Form, const std::string&)> result;
};

// Each row hands the text over in the form asked for.
#define ZYVEL_FORMS(call)                                \
  [](Form form, const std::string& text) {               \
    switch (form) {                                      \
      case Form::kString16:                              \
        return call(String16(text.data(), text.size())); \
      case Form::kView:                                  \
        return call(std::string_view(text));             \
      case Form::kPointer:                               \
        break;                                           \
    }                                                    \
    return call(text.c_str());                           \
  }

const Overload kOverloads[] = {
    {"WriteString16", ZYVEL_FORMS([](auto t) {
       Parcel p;
       const status_t s = p.writeString16(t);
       return bytesOf(p, s);
     })},
    {"WriteInterfaceToken", ZYVEL_FORMS([](auto t) {
       Parcel p;
       const status_t s = p.writeInterfaceToken(t);
       return bytesOf(p, s);
     })},
    {"AcceptInterfaceToken", ZYVEL_FORMS([](auto t) {
       Parcel p;
       if (p.writeInterfaceToken(String16("zyvel.IOther")) != OK) return std::string("?");
       const bool other = p.acceptInterfaceToken(t);
       Parcel q;
       if (q.writeInterfaceToken(t) != OK) return std::string("?");
       return std::to_string(other) + std::to_string(q.acceptInterfaceToken(t)) +
              std::to_string(q.readPosition());
     })},
    {"LocalVorrelDescriptor",
     ZYVEL_FORMS([](auto t) { return units(make<Descriptor>(t)->descriptor().view()); })},
    {"LocalVorrelWithCalls", ZYVEL_FORMS([](auto t) {
       sp<Descriptor> object = make<Descriptor>(t, std::span<const CallDescription>(kCalls));
       return units(object->descriptor().view()) + std::to_string(object->calls().size());
     })},
    {"FindService", ZYVEL_FORMS([](auto t) {
       sp<IVorrel> found;
       return withName([&](NotingDirectory& d) { return d.findService(t, &found); });
     })},
    {"FindServiceHandle", ZYVEL_FORMS([](auto t) {
       return withName(
           [&](NotingDirectory& d) { return d.findService(t) == nullptr ? NOT_FOUND : OK; });
     })},
    {"RegisterService", ZYVEL_FORMS([](auto t) {
       return withName([&](NotingDirectory& d) {
         return d.registerService(t, make<Descriptor>("zyvel.IAny"));
       });
     })},
    {"UnregisterService", ZYVEL_FORMS([](auto t) {
       return withName([&](NotingDirectory& d) { return d.unregisterService(t); });
     })},
    {"ServiceRecord", ZYVEL_FORMS([](auto t) {
       ServiceRecord record;
       return withName([&](NotingDirectory& d) { return d.serviceRecord(t, &record); });
     })},
};

#undef ZYVEL_FORMS

// Texts at the edges of UTF-8; the last holds a NUL, which only a view carries whole.
const std::array<std::string, 5> kTexts = {std::string(""), std::string("zyvel.IKeys"),
                                           std::string("\xF0\x90\x90\xB7 pair"),
                                           std::string("cut \xD0"), std::string("nul\0after", 9)};

class Utf8Overloads : public testing::TestWithParam<Overload> {};

TEST_P(Utf8Overloads, GiveWhatTheString16FormGives) {
  for (const std::string& text : kTexts) {
    const std::string expected = GetParam().result(Form::kString16, text);
    EXPECT_EQ(GetParam().result(Form::kView, text), expected) << testing::PrintToString(text);
    if (text.find('\0') == std::string::npos) {
      EXPECT_EQ(GetParam().result(Form::kPointer, text), expected) << testing::PrintToString(text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, Utf8Overloads, testing::ValuesIn(kOverloads),
                         [](const testing::TestParamInfo<Overload>& info) {
                           return std::string(info.param.name);
                         });

TEST(Utf8Overloads, WaitForServicesTakesTheNamesInOrder) {
  NotingDirectory directory;
  const std::string owned = "zyvel.IKeys";
  const std::array<std::string_view, 3> names = {owned, "\xF0\x90\x90\xB7", ""};
  ASSERT_EQ(directory.waitForServices(names, 1ms), OK);
  const std::u16string views = directory.noted;
  ASSERT_EQ(
      directory.waitForServices(
          Vector<String16>{String16("zyvel.IKeys"), String16("\xF0\x90\x90\xB7"), String16()}, 1ms),
      OK);
  EXPECT_EQ(views, directory.noted);
  EXPECT_EQ(views, u"zyvel.IKeys|\xD801\xDC37||");
}

}  // namespace
}  // namespace zyvel
