// SPDX-License-Identifier: MIT
// Which names users other than the directory's own and root may register.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "zyvel/ipc.h"

namespace zyvel {

// Rules of the form USER:PATTERN, each letting one user register the names its pattern matches:
// the name itself, or every name that begins with the pattern's prefix when it ends in '*'. A
// user no rule names may register nothing.
class RegistrationPolicy {
 public:
  struct Rule {
    uid_t uid = 0;
    String16 pattern;     // without the '*'
    bool prefix = false;  // the pattern ended in '*'
  };

  void allow(Rule rule);
  bool allows(uid_t uid, const String16& name) const;
  bool empty() const { return rules_.empty(); }

 private:
  std::multimap<uid_t, Rule> rules_;
};

// The uid of the user called `name`; false when there is none.
using UserLookup = std::function<bool(const char* name, uid_t* uid)>;
// The system's users.
bool lookUpUser(const char* name, uid_t* uid);

// An --allow word, USER:PATTERN, where USER is a user name or a uid in decimal. False, with why
// not in `why` (a phrase: "no user named bob"), for a word that is no rule; `rule` is then left
// as it was.
bool parseAllowRule(const char* word, const UserLookup& lookup, RegistrationPolicy::Rule* rule,
                    std::string* why);

}  // namespace zyvel
