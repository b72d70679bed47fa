// SPDX-License-Identifier: MIT
#include "Policy.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

namespace zyvel {

// Turns USER:PATTERN words into rules and answers whether a uid may register a name under them.
// parseAllowRule splits a word, reads the user as a uid or asks the given lookup for it, and fills
// a rule; allow files that rule under its uid, and allows scans just that uid's entries.
// lookUpUser fits the lookup parameter and asks the system's user database.
void RegistrationPolicy::allow(Rule rule) { rules_.emplace(rule.uid, std::move(rule)); }

bool RegistrationPolicy::allows(uid_t uid, const String16& name) const {
  const std::u16string_view wanted = name.view();
  auto [it, end] = rules_.equal_range(uid);
  for (; it != end; ++it) {
    const std::u16string_view pattern = it->second.pattern.view();
    // substr stops at the name's end, so a name shorter than the prefix compares unequal. An empty
    // prefix matches every name.
    if (it->second.prefix ? wanted.substr(0, pattern.size()) == pattern : wanted == pattern) {
      return true;
    }
  }
  return false;
}

bool lookUpUser(const char* name, uid_t* uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the starting size of 1024.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // Some entries need more room than the system's hint; a bound keeps a broken one finite.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown user comes back as error 0 with found still null; *uid is left alone.
    if (error != 0 || found == nullptr) return false;
    *uid = found->pw_uid;
    return true;
  }
}

namespace {

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Digits as a uid; (uid_t)-1 is no one's, as chown(2) takes it for "unchanged".
bool parseUid(std::string_view text, uid_t* uid) {
  constexpr unsigned long long kNoOne = std::numeric_limits<uid_t>::max();
  unsigned long long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit stops long before value can overflow, however many digits follow.
    if (value >= kNoOne) return false;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool parseAllowRule(const char* word, const UserLookup& lookup, RegistrationPolicy::Rule* rule,
                    std::string* why) {
  const std::string_view text(word);
  // The first colon splits, so "alice:a:b" has the pattern "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    *why = "not USER:PATTERN";
    return false;
  }
  const std::string user(text.substr(0, colon));
  std::string_view pattern = text.substr(colon + 1);
  uid_t uid = 0;
  // Digits are taken as a uid without asking lookup, so a user name made only of digits is never
  // looked up.
  if (allDigits(user)) {
    if (!parseUid(user, &uid)) {
      *why = "the uid " + user + " is out of range";
      return false;
    }
  } else if (!lookup(user.c_str(), &uid)) {
    *why = "no user named " + user;
    return false;
  }
  const bool prefix = !pattern.empty() && pattern.back() == '*';
  // One star goes: "a**" becomes "a*", which the next check refuses.
  if (prefix) pattern.remove_suffix(1);
  if (pattern.find('*') != std::string_view::npos) {
    *why = "a '*' may only end the pattern";
    return false;
  }
  if (pattern.empty() && !prefix) {
    *why = "no pattern after the ':'";
    return false;
  }
  *rule = RegistrationPolicy::Rule{uid, String16(pattern.data(), pattern.size()), prefix};
  return true;
}

}  // namespace zyvel
