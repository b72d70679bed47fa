// SPDX-License-Identifier: MIT
// "status [--names] [--full] [NAME...]": what the directory knows of each registration, with the
// descriptor the service tells.
//
// The table's text is narrowed to printable ASCII as olvet's list narrows it, so that the two
// tools show a service alike; JSON keeps the exact text. A cell wider than the terminal (60
// columns off a terminal) is cut to that width, its end "..."; columns are padded to the widest
// cut cell only, so that one huge name costs its own line and no other.
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Gathers the directory's records into rows, asks each service for its descriptor, and only then
// prints, so a directory that fails on the way leaves no half-finished table. With --names,
// printNames takes over after the words are read and asks the directory for its names alone,
// without calling any service. In both modes a name that is not registered gets a message and sets
// the exit status while the others are still shown; another failure of the directory ends the run.
// A row whose service could not be asked keeps described false and shows null in JSON or a dash in
// the table.
struct Row {
  ServiceRecord record;
  bool described = false;
  String16 descriptor;
};

// The user's name; empty when the system knows none.
std::string userName(uid_t uid) {
  // Each uid is looked up once per run, unknown ones included, which are kept as empty names. The
  // map has no lock, so call this from one thread only.
  static std::map<uid_t, std::string> known;
  auto it = known.find(uid);
  if (it != known.end()) return it->second;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  std::string name;
  // Success with a null result means there is no such user, so both are tested. The entry's
  // strings lie in buffer, which is why the name is copied out before it goes.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  return known.emplace(uid, name).first->second;
}

constexpr size_t kOffTerminalWidth = 60;
// Narrower than this, a cut cell would be little but its ellipsis.
constexpr size_t kNarrowestCell = 8;
constexpr char kEllipsis[] = "...";

std::string userText(uid_t uid) {
  const std::string name = userName(uid);
  std::string text = std::to_string(uid);
  if (!name.empty()) text.append("(").append(asciiText(name)).append(")");
  return text;
}

// The widest a cell may be: the terminal's width, or kOffTerminalWidth off a terminal.
size_t cellLimit() {
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::max<size_t>(size.ws_col, kNarrowestCell);
  }
  return kOffTerminalWidth;
}

// Columns of ASCII cells two spaces apart, each padded to its widest cell as cut to `limit`; the
// last one is not padded. Unless `full`, a longer cell is cut to `limit` with an ellipsis; when
// `full`, it is whole and pushes the rest of its own line only.
void printTable(std::vector<std::vector<std::string>>& rows, size_t limit, bool full) {
  std::vector<size_t> widths;
  for (auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      if (!full && row[i].size() > limit) {
        row[i].resize(limit - (sizeof kEllipsis - 1));
        row[i] += kEllipsis;
      }
      widths[i] = std::max(widths[i], std::min(row[i].size(), limit));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) {
        line.append(widths[i] > row[i].size() ? widths[i] - row[i].size() + 2 : 2, ' ');
      }
    }
    textOut << line << endl;
  }
}

int printNames(Context& context, const Words& names) {
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;
  Vector<String16> all;
  if (status_t status = directory->serviceNames(&all); status != OK) {
    return directoryFailed(status);
  }
  std::vector<String16> shown;
  int exit = kOk;
  if (names.empty()) {
    shown.assign(all.begin(), all.end());
  } else {
    for (const char* name : names) {
      const String16 wanted(name);
      bool found = false;
      for (const String16& n : all) found = found || n == wanted;
      if (found) {
        shown.push_back(wanted);
      } else {
        exit = notRegistered(name);
      }
    }
  }
  if (context.json) {
    // Names asked for and none there: the error is all there is to say.
    if (!shown.empty() || names.empty()) {
      Json json;
      json.beginObject().key("names").beginArray();
      for (const String16& name : shown) json.value(name);
      json.endArray().endObject();
      context.result(std::move(json));
    }
  } else {
    for (const String16& name : shown) textOut << asciiText(name) << endl;
  }
  return exit;
}

}  // namespace

int runStatus(Context& context, const Words& words) {
  bool namesOnly = false;
  bool full = false;
  Words names;
  for (size_t i = 0; i < words.size();) {
    if (const int taken = takeCommonOption(context, words, &i); taken != -1) {
      if (taken != kOk) return taken;
      continue;
    }
    if (strcmp(words[i], "--names") == 0) {
      namesOnly = true;
    } else if (strcmp(words[i], "--full") == 0) {
      full = true;
    } else if (words[i][0] == '-' && words[i][1] != '\0') {
      return usageError(std::string("unknown option '") + words[i] + "' of status");
    } else {
      names.push_back(words[i]);
    }
    ++i;
  }
  if (namesOnly) return printNames(context, names);
  sp<ServiceDirectory> directory = context.directory();
  if (!directory) return kNoDirectory;

  std::vector<Row> rows;
  int exit = kOk;
  if (names.empty()) {
    Vector<ServiceRecord> records;
    if (status_t status = directory->serviceRecords(&records); status != OK) {
      return directoryFailed(status);
    }
    for (ServiceRecord& record : records) rows.push_back(Row{std::move(record), false, String16()});
  } else {
    for (const char* name : names) {
      ServiceRecord record;
      const status_t status = directory->serviceRecord(String16(name), &record);
      if (status == NOT_FOUND) {
        exit = notRegistered(name);
        continue;
      }
      if (status != OK) return directoryFailed(status);
      rows.push_back(Row{std::move(record), false, String16()});
    }
  }
  for (Row& row : rows) {
    sp<IVorrel> service;
    const status_t found = directory->findService(row.record.name, &service);
    if (found != OK && found != NOT_FOUND) return directoryFailed(found);
    // A service gone since, or one that does not tell, has no descriptor to show.
    row.described = service && askDescriptor(service, &row.descriptor) == OK;
  }

  // Names asked for and none there: the messages said all there is.
  if (rows.empty() && !names.empty()) return exit;
  if (context.json) {
    Json json;
    json.beginObject().key("services").beginArray();
    for (const Row& row : rows) {
      const ServiceRecord& r = row.record;
      json.beginObject().key("name").value(r.name).key("descriptor");
      if (row.described) {
        json.value(row.descriptor);
      } else {
        json.null();
      }
      json.key("pid").value(int64_t{r.pid}).key("uid").value(int64_t{r.uid}).key("user");
      if (const std::string user = userName(r.uid); !user.empty()) {
        json.value(user);
      } else {
        json.null();
      }
      json.key("command").value(r.command).key("endpoint").value(r.endpoint);
      json.key("registered").value(isoTimeMs(r.registeredMs)).endObject();
    }
    json.endArray().endObject();
    context.result(std::move(json));
    return exit;
  }
  std::vector<std::vector<std::string>> table = {
      {"NAME", "DESCRIPTOR", "PID", "USER", "COMMAND", "ENDPOINT", "REGISTERED"}};
  for (const Row& row : rows) {
    const ServiceRecord& r = row.record;
    table.push_back({asciiText(r.name), row.described ? asciiText(row.descriptor) : "-",
                     std::to_string(r.pid), userText(r.uid),
                     r.command.empty() ? "-" : asciiText(r.command), asciiText(r.endpoint),
                     localDateTime(r.registeredMs)});
  }
  printTable(table, cellLimit(), full);
  return exit;
}

}  // namespace zyvel::ctl
