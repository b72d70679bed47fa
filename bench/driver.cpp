// SPDX-License-Identifier: MIT
// Runs every benchmark, times the programs as whole processes, and prints one table of figures
// and their ratios to the floors measured in the same run; rewrites the results file with it.
//
//   zyvel-bench-driver --bin DIR --bench DIR --results FILE --logs DIR
//                      [--quick] [--whole-only] [--olvet PATH]
//   zyvel-bench-driver --rss PROGRAM [ARG...]      (the peak RSS of one run)
//   zyvel-bench-driver --notices-only --bin DIR --bench DIR --results FILE --logs DIR
//                                                  (the row of notices under a stalling user)
//
// --quick: fewer repetitions; --whole-only: no Google Benchmark programs; --olvet: time another
// build of the tool. The three are for trying out a change, not for the results file.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "Background.h"
#include "BenchSupport.h"
#include "Folder.h"
#include "Session.h"
#include "Subprocess.h"
#include "zyvel/ipc.h"

// Measures the project's programs and turns the figures into one table with goals. main fills
// Options and calls run, which first runs the Google Benchmark programs and reads their CSV, then
// counts system calls, then times whole processes against sessions of growing size, and at last
// fills a Table, prints it and rewrites the results file. Programs are run by spawnTimed for time
// and by peakRssKiB for memory; both bound their wait with the one process-wide alarm and gAlarm,
// so they must not overlap. A figure that could not be taken travels as an empty optional or a
// Timing with ok false and is shown as n/a.
extern char** environ;

namespace zyvel::bench {
namespace {

struct Options {
  std::string bin;
  std::string bench;
  std::string results;
  std::string logs;
  std::string olvet;  // another build of the tool to measure, when set
  bool quick = false;
  bool wholeOnly = false;    // skip the Google Benchmark programs
  bool noticesOnly = false;  // only the notices under another user's stalled watchers
};

// Written by the signal handler, hence volatile sig_atomic_t. Each wait clears it before arming
// the alarm, so a leftover flag cannot kill the next program.
volatile sig_atomic_t gAlarm = 0;
// The flag is only half of the effect: the signal also makes a blocked waitpid return EINTR, which
// is when the flag is looked at.
void onAlarm(int) { gAlarm = 1; }

// status is the exit status, or 128 plus the signal number for a killed program; -1 stays when the
// program was never started or reaped. ok means status 0.
struct Run {
  bool ok = false;
  int64_t ns = 0;
  int status = -1;
};

// Finds the line by its prefix and lets atol skip the blanks and stop at the unit, so "VmHWM:
// 1234 kB" gives 1234. Returns 0 when the process or the line is not there.
long vmHwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return 0;
}

// This process's environment with ZYVEL_SERVICE_MANAGER set to `manager` (left out when empty),
// so that programs of two sessions can take turns.
class Environment {
 public:
  // Works in two passes: every string is stored first and the pointers are taken afterwards,
  // because a growing vector moves its strings and would leave earlier pointers dangling.
  explicit Environment(const std::string& manager) {
    static constexpr std::string_view kName = "ZYVEL_SERVICE_MANAGER=";
    for (char** e = environ; *e; ++e) {
      // The compared name includes the '=', so a variable whose name merely starts the same way is
      // kept.
      if (std::string_view(*e).substr(0, kName.size()) != kName) entries_.emplace_back(*e);
    }
    if (!manager.empty()) entries_.push_back(std::string(kName) + manager);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    // The exec calls find the end of the environment by this null pointer.
    pointers_.push_back(nullptr);
  }
  // A copy's pointers would still lead into the strings of the object it was copied from.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  // Valid as long as this object lives, so callers keep it in a local variable across the spawn.
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// One whole process, timed from posix_spawn to its reaping. Standard output goes to `out` (a
// path), standard error is appended to `err`. Killed after `timeoutS`.
Run spawnTimed(const std::vector<std::string>& args, const std::string& out, const std::string& err,
               unsigned timeoutS, const std::string& manager = "") {
  Run run;
  // Built before the clock starts, so copying the environment is not part of the measured time.
  Environment env(manager);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated on each run, so the file holds the last run's output, while standard error below
  // gathers that of all runs.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  // The pointers lead into the caller's strings, which outlive the spawn; posix_spawn wants char*
  // but does not write through them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int64_t start = nowNs();
  // No PATH search takes place here, so args[0] has to be a path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  // Nothing was started, so there is no child to reap; the result keeps ok false and status -1.
  if (rc != 0) return run;
  gAlarm = 0;
  alarm(timeoutS);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    // Past the time limit: kill the program, then go round once more to reap it. It comes out with
    // status 137 (128 + 9) and ok false.
    if (r < 0 && errno == EINTR && gAlarm) {
      kill(pid, SIGKILL);
      gAlarm = 0;
      continue;
    }
    // Any error but an interruption ends the wait; an interruption without the alarm flag just
    // repeats it.
    if (r < 0 && errno != EINTR) return run;
  }
  // Read before the alarm is cancelled, so that the extra system call is not counted.
  int64_t end = nowNs();
  alarm(0);
  run.ns = end - start;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.ok = run.status == 0;
  return run;
}

// The peak RSS of one run of a program, in KiB: VmHWM of its own address space, read while it
// is stopped at its exit. (ru_maxrss would also count the spawner's address space before exec.)
long peakRssKiB(const std::vector<std::string>& args, const std::string& out,
                const std::string& manager = "") {
  // Made before the fork, so the child inherits it ready for execve.
  Environment env(manager);
  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open("/dev/null", O_WRONLY);
    // Status 127 stands for any failure before the program runs. The parent then sees a plain exit
    // and returns 0.
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // With this request a successful execve stops the child with SIGTRAP, the first stop the
    // parent waits for below.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), env.get());
    _exit(127);
  }
  // Stays 0 unless the exit stop is reached and VmHWM could be read there.
  long hwm = 0;
  bool first = true;
  gAlarm = 0;
  alarm(300);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, 0);
    if (r < 0) {
      // The same bound as in spawnTimed: kill on the alarm, then keep waiting so that the child is
      // reaped.
      if (errno == EINTR && gAlarm) {
        kill(pid, SIGKILL);
        gAlarm = 0;
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    // The program is gone, so no further stop will come.
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    if (first && sig == SIGTRAP) {
      // Stopped after exec: from here on, stop it once more as it exits.
      first = false;
      // TRACEEXIT stops the program early in its exit, while its address space and so its VmHWM
      // still exist. EXITKILL ends it should the driver die first.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // An event stop carries SIGTRAP in the low byte of status >> 8 and the event above it: 5 |
      // (6 << 8) = 0x605 for the exit event.
      hwm = vmHwmKiB(pid);
      // Where the pages went, for finding what to trim.
      if (getenv("ZYVEL_BENCH_SMAPS")) {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::string line;
        while (std::getline(smaps, line)) fprintf(stderr, "%s\n", line.c_str());
      }
      // Lets the exit finish; the next waitpid then reports the end and leaves the loop.
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      // Any other stop is a signal on its way to the program. Passing its number on delivers it; a
      // 0 here would swallow it and change how the program behaves.
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
  alarm(0);
  return hwm;
}

struct Timing {
  bool ok = false;
  double medianNs = 0;
  int64_t lowNs = 0, highNs = 0;  // the range of the timed runs
  // Peak RSS over separate runs: the median and the range. It varies from run to run with how
  // many pages of the shared libraries the kernel maps around each fault.
  long rssKiB = 0;
  long rssMinKiB = 0;
  long rssMaxKiB = 0;
  int runs = 0;
  int status = 0;
  std::vector<int64_t> rounds;  // each timed run, in the order of the rounds
};

// What timeWhole needs to run one competitor; args[0] is the path to execute.
struct Program {
  std::vector<std::string> args;
  std::string out = "/dev/null";
  std::string manager = "";  // the directory's socket, for ZYVEL_SERVICE_MANAGER
};

// Takes a copy to sort. The list must not be empty, as an even count reads the element before the
// middle. {10, 20, 40, 80} gives (20 + 40) / 2.0 = 30, and {10, 20, 80} gives 20.
double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Times the programs in turn, one run of each per round, so that a machine growing busier or
// quieter during the rounds weighs on all of them alike.
// `beforeEach`, when given, runs before every round (to take a floor beside the timed runs).
std::vector<Timing> timeWhole(const std::vector<Program>& programs, int warmups, int runs,
                              const Options& o, int rssRuns = 5,
                              const std::function<void()>& beforeEach = {}) {
  std::vector<Timing> timings(programs.size());
  std::vector<std::vector<int64_t>> ns(programs.size());
  std::string err = o.logs + "/whole-process.stderr";
  for (int round = -warmups; round < runs; ++round) {
    if (beforeEach) beforeEach();
    for (size_t p = 0; p < programs.size(); ++p) {
      Run r = spawnTimed(programs[p].args, programs[p].out, err, 300, programs[p].manager);
      if (!r.ok) timings[p].status = r.status;
      if (round >= 0 && r.ok) ns[p].push_back(r.ns);
    }
  }
  for (size_t p = 0; p < programs.size(); ++p) {
    Timing& t = timings[p];
    if (static_cast<int>(ns[p].size()) != runs) continue;
    std::vector<int64_t> rss;
    for (int i = 0; i < rssRuns; ++i) {
      rss.push_back(peakRssKiB(programs[p].args, programs[p].out, programs[p].manager));
    }
    if (!rss.empty()) {
      t.rssKiB = static_cast<long>(median(rss));
      t.rssMinKiB = *std::min_element(rss.begin(), rss.end());
      t.rssMaxKiB = *std::max_element(rss.begin(), rss.end());
    }
    if (getenv("ZYVEL_BENCH_VERBOSE")) {
      std::vector<int64_t> sorted = ns[p];
      std::sort(sorted.begin(), sorted.end());
      fprintf(stderr, "bench: %s %s:", programs[p].args[0].c_str(),
              programs[p].args.size() > 1 ? programs[p].args[1].c_str() : "");
      for (int64_t v : sorted) fprintf(stderr, " %.3f", v / 1e6);
      fprintf(stderr, " ms\n");
    }
    t.medianNs = median(ns[p]);
    t.lowNs = *std::min_element(ns[p].begin(), ns[p].end());
    t.highNs = *std::max_element(ns[p].begin(), ns[p].end());
    t.runs = runs;
    t.rounds = ns[p];
    t.ok = true;
  }
  return timings;
}

// Raw round trips in pairs, one to each of two raw echo servers, as a list entry makes one to
// the directory and one to the host: the time of a pair for each batch of pairs, appended.
bool rawPairs(const std::string& socketA, const std::string& socketB, std::vector<int64_t>* out) {
  // Both connections last for this call only. Each raw server handles one connection at a time, so
  // one held open between rounds would keep the C client waiting.
  RawCaller a(socketA);
  RawCaller b(socketB);
  // Code 1 with the token and an int32, the smallest request the echo servers answer.
  std::string request = test::requestFrame(1, 0, echoParcel(7, 0));
  bool ok = a.ok() && b.ok();
  constexpr int kPairs = 500;
  // Batch -1 warms the connections up, and the servers' hellos are taken in it. The other 9
  // batches are recorded.
  for (int batch = -1; ok && batch < 9; ++batch) {
    int64_t start = nowNs();
    for (int i = 0; ok && i < kPairs; ++i) ok = a.roundTrip(request) && b.roundTrip(request);
    // Time per pair: a batch of 10 ms gives 10000000 / 500 = 20000 ns. A batch cut short by a
    // failure is appended as well, but the false return makes the callers drop the whole list.
    if (batch >= 0) out->push_back((nowNs() - start) / kPairs);
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Google Benchmark programs and their CSV output.

using Row = std::map<std::string, std::string>;
using Rows = std::map<std::string, Row>;
// Every row of a name, in the order written: the repetitions of a benchmark share one name.
using AllRows = std::map<std::string, std::vector<Row>>;

// Commas inside quotes belong to the field, and the quotes themselves are dropped: "BM_A/1",7,,ns
// gives BM_A/1, 7, an empty field and ns.
std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it. Because of this push even an empty line yields one
  // field, so callers may read fields[0].
  fields.push_back(field);
  return fields;
}

// Maps each row's cells by the column names of the header. `all` may be null when the caller has
// no use for repetitions.
Rows readCsv(const std::string& path, AllRows* all) {
  Rows rows;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = splitCsv(line);
    if (header.empty()) {
      // Google Benchmark writes lines about the machine before the table, so everything is skipped
      // until a line starts with the column "name".
      if (!fields.empty() && fields[0] == "name") header = fields;
      continue;
    }
    Row row;
    // Stops at the shorter of the two, so a row cut short simply lacks its last columns.
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) row[header[i]] = fields[i];
    // Repetitions overwrite one another here and the last one stays; `all` keeps each of them.
    rows[fields[0]] = row;
    if (all != nullptr) (*all)[fields[0]].push_back(row);
  }
  return rows;
}

// Runs one Google Benchmark program with its table going to a CSV file and its console output to a
// log, then reads the table back. True needs both a clean exit and at least one row.
bool runBenchmark(const std::string& name, const Options& o, Rows* rows,
                  const std::vector<std::string>& extra = {}, AllRows* all = nullptr) {
  std::string csv = o.logs + "/" + name + ".csv";
  std::string log = o.logs + "/" + name + ".txt";
  // Removed first, so that a program failing before it writes anything cannot pass off an older
  // run's rows as its own.
  unlink(csv.c_str());
  unlink(log.c_str());
  std::vector<std::string> args = {o.bench + "/" + name, "--benchmark_out=" + csv,
                                   "--benchmark_out_format=csv"};
  if (o.quick) args.push_back("--benchmark_min_time=0.05");
  args.insert(args.end(), extra.begin(), extra.end());
  fprintf(stderr, "bench: running %s\n", name.c_str());
  // A program that fails or runs beyond 1800 s is still followed by reading the CSV, so rows it
  // did write are shown while the false return marks the run.
  Run r = spawnTimed(args, log, log, 1800);
  *rows = readCsv(csv, all);
  if (!r.ok)
    fprintf(stderr, "bench: %s failed (status %d), see %s\n", name.c_str(), r.status, log.c_str());
  return r.ok && !rows->empty();
}

// A median over repetitions, with the lowest and highest of them.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// Sorting a copy gives all three figures at once: {3, 1, 2} becomes median 2, low 1, high 3. No
// values give no spread, so a missing benchmark shows as n/a and not as 0.
std::optional<Spread> spreadOf(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  Spread s;
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

// The real time of each repetition of `name` (in ns), or the value of `column` in each.
std::optional<Spread> repetitions(const AllRows& all, const std::string& name,
                                  const std::string& column = "") {
  // The exact name is looked up. Google Benchmark's aggregate rows have a suffix such as _median
  // after the name, so they do not mix with the repetitions.
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  std::vector<double> values;
  for (const Row& row : it->second) {
    auto e = row.find("error_occurred");
    // A single failed repetition voids the figure instead of shrinking its sample.
    if (e != row.end() && e->second == "true") return std::nullopt;
    if (!column.empty()) {
      auto c = row.find(column);
      // A counter that is absent or blank in any repetition is treated the same way.
      if (c == row.end() || c->second.empty()) return std::nullopt;
      // Counters are taken as they are; only times are converted to nanoseconds.
      values.push_back(atof(c->second.c_str()));
      continue;
    }
    const std::string& unit = row.at("time_unit");
    // A row of 2.5 with unit us becomes 2500. Any unit other than ns, us and ms is taken as
    // seconds.
    double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
    values.push_back(atof(row.at("real_time").c_str()) * scale);
  }
  return spreadOf(values);
}

// The value of each repetition of the first benchmark whose name starts with `prefix` (not its
// aggregates), in the order run: the real time in ns, or `column`.
std::vector<double> repetitionValues(const AllRows& all, const std::string& prefix,
                                     const std::string& column = "") {
  std::vector<double> values;
  for (const auto& [name, rows] : all) {
    if (name.rfind(prefix, 0) != 0 || name.find("_mean") != std::string::npos ||
        name.find("_median") != std::string::npos || name.find("_stddev") != std::string::npos ||
        name.find("_cv") != std::string::npos) {
      continue;
    }
    for (const Row& row : rows) {
      auto e = row.find("error_occurred");
      if (e != row.end() && e->second == "true") return {};
      if (!column.empty()) {
        auto c = row.find(column);
        if (c == row.end() || c->second.empty()) return {};
        values.push_back(atof(c->second.c_str()));
        continue;
      }
      const std::string& unit = row.at("time_unit");
      double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
      values.push_back(atof(row.at("real_time").c_str()) * scale);
    }
    break;
  }
  return values;
}

// Ratios are made from medians alone, while the table cells show the whole Spread.
std::optional<double> medianOf(const std::optional<Spread>& s) {
  if (!s) return std::nullopt;
  return s->median;
}

// The real time of a row, in nanoseconds.
std::optional<double> realNs(const Rows& rows, const std::string& name) {
  // Uses the one row kept per name, so it suits benchmarks run without repetitions; others go
  // through repetitions().
  auto it = rows.find(name);
  if (it == rows.end()) return std::nullopt;
  const Row& row = it->second;
  auto e = row.find("error_occurred");
  if (e != row.end() && e->second == "true") return std::nullopt;
  double v = atof(row.at("real_time").c_str());
  const std::string& unit = row.at("time_unit");
  double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
  return v * scale;
}

// Finds a row by the two ends of its name, since the middle holds iteration and repetition
// settings. The first match in name order with a value wins. A prefix has to end in '/', or
// "clients:1" would match "clients:16" as well.
std::optional<double> counter(const Rows& rows, const std::string& prefix,
                              const std::string& suffix, const std::string& column) {
  for (const auto& [name, row] : rows) {
    if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    auto it = row.find(column);
    if (it != row.end() && !it->second.empty()) return atof(it->second.c_str());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// A private directory and sample host, with BULK bulk services; their logs go to
// LOGS/session-BULK, and the time the samples took to register is kept.
class BenchSession {
 public:
  // The label names the log folder, and without one the bulk count does. Two sessions of the same
  // size need different labels to keep their logs apart.
  BenchSession(const Options& o, long bulk, const std::string& label = "")
      : session_(o.bin, logFolder(o, label.empty() ? std::to_string(bulk) : label)) {
    // The samples register at the directory, so they are not started without it; ok_ stays false.
    if (!session_.startDirectory(10000)) return;
    std::vector<std::string> args;
    // Without bulk services the option is left out altogether rather than given as 0.
    if (bulk > 0) args = {"--bulk", std::to_string(bulk)};
    int64_t start = nowNs();
    // The bound is far larger than the directory's, as up to 100000 services register before the
    // host is ready.
    ok_ = session_.startSamples(args, 600000);
    // Covers starting the host process as well as its registrations.
    registerNs_ = nowNs() - start;
  }
  ~BenchSession() {
    // The host goes first, so the directory it is registered at is still there while it ends.
    session_.samples().stop(SIGTERM);
    session_.directory().stop(SIGTERM);
  }
  bool ok() const { return ok_; }
  // Process ids, for reading CPU time and memory from /proc while the session lives.
  pid_t directory() { return session_.directory().pid(); }
  pid_t samples() { return session_.samples().pid(); }
  int64_t registerNs() const { return registerNs_; }
  const std::string& manager() const { return session_.socket(); }

 private:
  static std::string logFolder(const Options& o, const std::string& label) {
    std::string folder = o.logs + "/session-" + label;
    // The result is not checked, because the folder may well be there from an earlier run.
    mkdir(folder.c_str(), 0755);
    return folder;
  }

  // Constructed first, and its argument calls logFolder, so the log folder exists before the
  // session uses it.
  test::Session session_;
  bool ok_ = false;
  int64_t registerNs_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Programs beside ours: strace for counting system calls, and the peer bus.

// `name` on the system's PATH; empty when it is not there.
std::string systemProgram(const std::string& name) {
  // A result without a slash is no path and counts as not found, as does a file that may not be
  // executed.
  std::string found = test::findProgram(name, test::childEnvironment({}));
  return found.find('/') != std::string::npos && access(found.c_str(), X_OK) == 0 ? found : "";
}

// The pids of every thread of `pid`.
std::vector<pid_t> threadsOf(pid_t pid) {
  // Each thread has a folder named by its id under /proc/PID/task; the dot entries are skipped.
  // The list is empty once the process is gone, and threads may come and go right after it is
  // read.
  std::vector<pid_t> tids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atol(e->d_name)));
    }
    closedir(d);
  }
  return tids;
}

// Reads one numeric field of a /proc status file. The name must start the line and be followed by
// a colon, so "voluntary_ctxt_switches" does not match the nonvoluntary line. -1 means not found,
// which keeps it apart from a real 0.
long statusField(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  size_t n = strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// The calls counted in the summary `strace -c` wrote: the count column of its total line.
long straceTotal(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    // The columns are share of time, seconds, microseconds per call, calls, errors and name.
    // Errors may be blank, so the count is taken from the front: "100.00 0.012345 1 11000 3 total"
    // gives 11000.
    if (f.size() >= 5 && f.back() == "total") total = atol(f[3].c_str());
  }
  return total;
}

// Averages over many round trips, so fractions are normal, for instance when a server waits in an
// extra call only now and then.
struct SyscallsPerCall {
  double client = 0;
  double server = 0;
};

// The system calls per round trip of `bench_peer MODE SOCKET N` and of the server `server`
// answering it, each counted by strace -c -f: the difference between a run of kMore + kBase
// calls and one of kBase, over kMore, so that connecting, starting and ending cancel out.
std::optional<SyscallsPerCall> countSyscalls(const Options& o, const std::string& strace,
                                             pid_t server, const std::string& mode,
                                             const std::string& socket) {
  // If 1000 calls cost 2100 system calls and 11000 cost 22100, the result is (22100 - 2100) /
  // 10000 = 2.00, and the 100 for starting and ending drop out.
  constexpr long kBase = 1000, kMore = 10000;
  long client[2] = {}, served[2] = {};
  for (int run = 0; run < 2; ++run) {
    long calls = run == 0 ? kBase : kBase + kMore;
    std::string base = o.logs + "/syscalls-" + mode + "-" + std::to_string(calls);
    std::string log = o.logs + "/syscalls.log";
    test::Background tracer;
    // strace attaches to a server that is already running and gives no sign when it has done so,
    // hence Ready::kNone and the look at TracerPid below.
    if (!tracer.start(
            {strace, "-c", "-f", "-q", "-o", base + "-server.txt", "-p", std::to_string(server)},
            {}, log, test::Background::Ready::kNone)) {
      return std::nullopt;
    }
    // Every thread of the server traced before the first call.
    bool attached = false;
    // Looks up to 1000 times, 10 ms apart, which bounds the wait at about 10 s.
    for (int i = 0; i < 1000 && !attached; ++i) {
      attached = true;
      for (pid_t tid : threadsOf(server)) {
        std::string status =
            "/proc/" + std::to_string(server) + "/task/" + std::to_string(tid) + "/status";
        // 0 means not traced yet and -1 that the thread's file could not be read; in both cases
        // the whole list is looked at again.
        if (statusField(status, "TracerPid") <= 0) attached = false;
      }
      if (!attached) usleep(10000);
    }
    if (!attached) return std::nullopt;
    // The client is started by strace itself, so its counts include its start and end. The
    // subtraction at the end removes them.
    Run r = spawnTimed({strace, "-c", "-f", "-q", "-o", base + "-client.txt",
                        o.bench + "/bench_peer", mode, socket, std::to_string(calls)},
                       "/dev/null", log, 300);
    // On SIGINT strace lets go of the server and writes its summary, so the server's file can be
    // read only after this, and the server goes on for the next run.
    tracer.stop(SIGINT, 20000);
    client[run] = straceTotal(base + "-client.txt");
    served[run] = straceTotal(base + "-server.txt");
    // Either side missing makes the pair useless, since the table shows their sum against the raw
    // one.
    if (!r.ok || client[run] < 0 || served[run] < 0) return std::nullopt;
  }
  SyscallsPerCall per;
  per.client = static_cast<double>(client[1] - client[0]) / kMore;
  per.server = static_cast<double>(served[1] - served[0]) / kMore;
  return per;
}

// CPU time a process has used (utime + stime of /proc/PID/stat, in clock ticks, its threads'
// that ended included) and how often its live threads have been switched off a CPU.
struct CpuUse {
  // Running totals since the process started; a single reading means little, and usedSince takes
  // the difference of two.
  long ticks = 0;
  long switches = 0;
};

std::optional<CpuUse> cpuUse(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program's name stands in parentheses and may itself contain blanks or parentheses, so
  // fields are counted only from the last ')'.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3, utime field 14, stime field 15.
  if (f.size() < 13) return std::nullopt;
  CpuUse use;
  // The first word after the name is field 3, so field k is at f[k - 3]: utime 14 at f[11] and
  // stime 15 at f[12].
  use.ticks = atol(f[11].c_str()) + atol(f[12].c_str());
  // The kernel keeps the switch counts per thread, so they are added up over the threads alive
  // now.
  for (pid_t tid : threadsOf(pid)) {
    std::string status =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
    long v = statusField(status, "voluntary_ctxt_switches");
    long nv = statusField(status, "nonvoluntary_ctxt_switches");
    // A thread that ended since it was listed reads as -1, which must not be subtracted from the
    // sum.
    if (v > 0) use.switches += v;
    if (nv > 0) use.switches += nv;
  }
  return use;
}

// With 100 ticks a second, 3 ticks are 3e9 / 100 = 30000000 ns. Anything shorter than a tick
// cannot be seen, so CPU figures need long spans.
double ticksToNs(long ticks) { return static_cast<double>(ticks) * 1e9 / sysconf(_SC_CLK_TCK); }

// The peer bus: a private bus daemon with a configuration of its own in a scratch folder (no
// system bus, no activation), and the test service owning `names` well-known names on it.
class PeerBus {
 public:
  // Full paths, since the programs are started without a PATH search.
  struct Programs {
    std::string daemon, send, ctl, service;
  };

  // The programs it needs, or a line saying which are missing.
  static std::optional<Programs> find(const Options& o, std::string* missing) {
    // The first three come from the system, the test service from the benchmarks' own build
    // folder. All four are needed, as the service has to own the names the other programs ask for.
    Programs p{systemProgram("dbus-daemon"), systemProgram("dbus-send"), systemProgram("busctl"),
               o.bench + "/peer_service"};
    std::string lacking;
    if (p.daemon.empty()) lacking += " dbus-daemon (package dbus-daemon),";
    if (p.send.empty()) lacking += " dbus-send (dbus-bin),";
    if (p.ctl.empty()) lacking += " busctl (systemd),";
    if (access(p.service.c_str(), X_OK) != 0) lacking += " the test service (libdbus-1-dev),";
    if (lacking.empty()) return p;
    // Drops the comma after the last entry. The blank at the front stays and separates the list
    // from "missing:" in the caller's message.
    lacking.pop_back();
    *missing = lacking;
    return std::nullopt;
  }

  // Brings the bus up in order: write the configuration, start the daemon, learn its address,
  // start the service with it. Any step that fails leaves ok_ false, and the destructor still
  // runs.
  PeerBus(const Options& o, const Programs& programs, long names) {
    if (folder_.path().empty()) return;
    std::string config = folder_.file("bus.conf");
    // Ends inside the open listen element, so the socket's path in the scratch folder can be put
    // between the two halves.
    static constexpr char kHead[] =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=";
    // One connection owns all the test names, so the limit of names per connection lies far above
    // the 10000 asked for.
    static constexpr char kTail[] =
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "  <limit name=\"max_names_per_connection\">200000</limit>\n"
        "  <limit name=\"max_replies_per_connection\">200000</limit>\n"
        "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
        "</busconfig>\n";
    std::string text = kHead + folder_.file("bus") + kTail;
    std::string log = o.logs + "/peer-bus.log";
    if (!test::writeFile(config, text) ||
        !daemon_.start({programs.daemon, "--config-file=" + config, "--nofork", "--nopidfile",
                        "--print-address=1"},
                       {}, log, test::Background::Ready::kLine, 20000)) {
      return;
    }
    // The daemon prints its address as its first line, which is also what Ready::kLine waits for.
    address_ = daemon_.firstLine();
    ok_ = !address_.empty() && service_.start({programs.service, address_, std::to_string(names)},
                                              {}, log, test::Background::Ready::kFlag, 120000);
  }
  ~PeerBus() {
    // The service first, while the bus it is connected to still runs.
    service_.stop(SIGTERM, 10000);
    daemon_.stop(SIGTERM, 10000);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  // Declared first and so destroyed last: the bus's configuration and socket lie in this folder.
  test::Folder folder_;
  test::Background daemon_;
  test::Background service_;
  std::string address_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------------------------
// The table.

// How long the polling sessions' serving threads keep looking for the next call, in µs.
constexpr char kPollUs[] = "50";

// Directory finds from 16 clients against 1 scale with the cores there are to run them: 0.6
// times the cores, at most 16 (9 on 15).
double findsGoal() {
  const double cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  return std::round(0.6 * std::clamp(cores, 1.0, 16.0) * 10.0) / 10.0;
}

// The format must take exactly one double. Text beyond 63 characters is cut off.
std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}
// The three helpers take the unit they are measured in, nanoseconds or KiB, and turn a missing
// value into n/a, so a row can be built without checking first.
std::string us(std::optional<double> ns) { return ns ? fmt("%.2f µs", *ns / 1e3) : "n/a"; }
std::string ms(std::optional<double> ns) { return ns ? fmt("%.3f ms", *ns / 1e6) : "n/a"; }
std::string mib(std::optional<double> kib) { return kib ? fmt("%.2f MiB", *kib / 1024) : "n/a"; }

// One cell per column, in the order of the header. An empty cell means the column does not apply,
// while n/a and ? mean it could not be filled.
struct Line {
  std::string figure, measured, reference, ratio, goal, met;
};

// How long the owner waited for its notices.
struct Notices {
  double medianNs = 0;
  double maxNs = 0;
};
constexpr int kToldNames = 20;

// Collects the rows in the order they are to be printed and counts how the goals came out. goal
// and limit each add to exactly one of the three counts; info adds to none.
class Table {
 public:
  // A goal of the form ratio <= limit (or >= when `atLeast`).
  void goal(const std::string& figure, std::optional<double> value, std::string shownValue,
            std::optional<double> ref, std::string shownRef, double limit, bool atLeast = false) {
    Line l{figure, shownValue, shownRef, "n/a", (atLeast ? "≥ " : "≤ ") + fmt("%g", limit), "?"};
    // Without both figures, or with a floor of 0, no ratio can be made; the row then stays at "?"
    // and counts as not measured, not as missed.
    if (value && ref && *ref > 0) {
      // The unrounded ratio is compared: 22 µs against a floor of 20 µs is 1.10 and meets a limit
      // of 1.15.
      double r = *value / *ref;
      l.ratio = fmt("%.2f", r);
      bool met = atLeast ? r >= limit : r <= limit;
      l.met = met ? "yes" : "no";
      met ? ++met_ : ++missed_;
    } else {
      ++unmeasured_;
    }
    lines_.push_back(l);
  }
  // An absolute limit.
  void limit(const std::string& figure, std::optional<double> value, std::string shown,
             double limit, std::string shownLimit) {
    // The value and the limit must be in the same unit; the shown texts are only printed. 800 KiB
    // against 0.86 * 1024 = 880.64 KiB reads "0.91 of goal" and is met.
    Line l{figure, shown, "", "", "≤ " + shownLimit, "?"};
    if (value) {
      bool met = *value <= limit;
      l.met = met ? "yes" : "no";
      l.ratio = fmt("%.2f", *value / limit) + " of goal";
      met ? ++met_ : ++missed_;
    } else {
      ++unmeasured_;
    }
    lines_.push_back(l);
  }
  void info(const std::string& figure, std::string shown, std::string ref = "",
            std::string ratio = "") {
    lines_.push_back({figure, shown, ref, ratio, "", ""});
  }

  std::string render() const {
    // The header is an ordinary row in front, so that it takes part in the column widths.
    std::vector<Line> all = {{"figure", "measured", "reference (floor)", "ratio", "goal", "met"}};
    all.insert(all.end(), lines_.begin(), lines_.end());
    auto width = [](const std::string& s) {
      size_t n = 0;
      // Counts characters rather than bytes by leaving out UTF-8 continuation bytes (10xxxxxx). "≤
      // 1.15" is 8 bytes but 6 wide, and padding by bytes would push the columns out of line.
      for (unsigned char c : s) n += (c & 0xC0) != 0x80;
      return n;
    };
    size_t w[6] = {};
    for (const Line& l : all) {
      const std::string* f[6] = {&l.figure, &l.measured, &l.reference, &l.ratio, &l.goal, &l.met};
      // First pass: the widest cell of each column. The rows are written only after all widths are
      // known.
      for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], width(*f[i]));
    }
    std::string out;
    auto row = [&](const Line& l) {
      const std::string* f[6] = {&l.figure, &l.measured, &l.reference, &l.ratio, &l.goal, &l.met};
      out += "|";
      for (int i = 0; i < 6; ++i) out += " " + *f[i] + std::string(w[i] - width(*f[i]), ' ') + " |";
      out += "\n";
    };
    row(all[0]);
    out += "|";
    // Two more than the width, for the blank on each side of a cell.
    for (int i = 0; i < 6; ++i) out += std::string(w[i] + 2, '-') + "|";
    out += "\n";
    for (size_t i = 1; i < all.size(); ++i) row(all[i]);
    return out;
  }
  int met() const { return met_; }
  int missed() const { return missed_; }
  int unmeasured() const { return unmeasured_; }

 private:
  std::vector<Line> lines_;
  int met_ = 0, missed_ = 0, unmeasured_ = 0;
};

// Root's and the owner's waits are told within 100 ms whatever another user's watchers do: the
// slowest of the owner's notices, with the median beside it.
void addNoticesRow(Table* table, const std::optional<Notices>& notices) {
  std::optional<double> worst;
  std::string median = "n/a";
  if (notices) {
    worst = notices->maxNs;
    median = ms(notices->medianNs) + " median";
  }
  table->limit("owner's notice, another user's watchers stalled (slowest of " +
                   std::to_string(kToldNames) + ")",
               worst, ms(worst) + ", " + median, 100e6, "100 ms");
}

// The goals the whole run is judged by: each a ratio (or a size) of this run, with the range
// its rounds gave. A goal is met when the run's figure (the ratio of the medians) meets it; the
// range says how far single rounds strayed.
class GoalTable {
 public:
  struct Ratios {
    std::optional<double> value;   // the ratio of the medians, or the figure itself
    std::optional<Spread> rounds;  // the same ratio round by round
  };
  void add(const std::string& figure, const Ratios& ratios, double limit, bool atLeast,
           const std::string& shownLimit, const std::string& unit = "") {
    Row r{figure, (atLeast ? "≥ " : "≤ ") + shownLimit, "n/a", "?"};
    if (ratios.value) {
      r.run = fmt("%.2f", *ratios.value) + unit;
      if (ratios.rounds && ratios.rounds->low != ratios.rounds->high) {
        r.run += fmt(" (%.2f", ratios.rounds->low) + fmt("-%.2f)", ratios.rounds->high);
      }
      const bool met = atLeast ? *ratios.value >= limit : *ratios.value <= limit;
      r.met = met ? "met" : "missed";
      met ? ++met_ : ++missed_;
    } else {
      ++unmeasured_;
    }
    rows_.push_back(r);
  }

  std::string render() const {
    std::vector<Row> all = {{"goal", "limit", "this run (range of its rounds)", "met"}};
    all.insert(all.end(), rows_.begin(), rows_.end());
    auto width = [](const std::string& s) {
      size_t n = 0;
      for (unsigned char c : s) n += (c & 0xC0) != 0x80;
      return n;
    };
    size_t w[4] = {};
    for (const Row& r : all) {
      const std::string* f[4] = {&r.figure, &r.limit, &r.run, &r.met};
      for (int i = 0; i < 4; ++i) w[i] = std::max(w[i], width(*f[i]));
    }
    std::string out;
    for (size_t k = 0; k < all.size(); ++k) {
      const std::string* f[4] = {&all[k].figure, &all[k].limit, &all[k].run, &all[k].met};
      out += "|";
      for (int i = 0; i < 4; ++i) out += " " + *f[i] + std::string(w[i] - width(*f[i]), ' ') + " |";
      out += "\n";
      if (k == 0) {
        out += "|";
        for (int i = 0; i < 4; ++i) out += std::string(w[i] + 2, '-') + "|";
        out += "\n";
      }
    }
    char summary[96];
    snprintf(summary, sizeof summary, "\nGoals met: %d, missed: %d, not measured: %d.\n", met_,
             missed_, unmeasured_);
    return out + summary;
  }

 private:
  struct Row {
    std::string figure, limit, run, met;
  };
  std::vector<Row> rows_;
  int met_ = 0, missed_ = 0, unmeasured_ = 0;
};

// a[i] / b[i] for each round both have, their spread.
std::optional<Spread> roundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  }
  return spreadOf(r);
}

std::vector<double> asDoubles(const std::vector<int64_t>& v) {
  return std::vector<double>(v.begin(), v.end());
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // The line reads "model name : NAME", so the name starts two characters after the colon.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Everything after this line in the results file is kept across runs.
constexpr char kNotesMarker[] = "<!-- notes: kept by the driver across runs -->";

// Only the first three fields of the file are the averages; the rest is left unread.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The run a results file holds at its top, as an earlier run to keep: from its date to the
// tables' end, without the paragraph on how to run it again and the method that follows the
// tables (the current run says it). Empty when the file holds none.
std::string earlierRun(const std::string& head) {
  constexpr std::string_view kLatest = "Latest run: ";
  const size_t from = head.find(kLatest);
  if (from == std::string::npos) return "";
  size_t to = head.find("\nHow the figures are taken:", from);
  if (to == std::string::npos) to = head.size();
  std::string run = "Run of " + head.substr(from + kLatest.size(), to - from - kLatest.size());
  const size_t rerun = run.find("Rerun with `make bench`");
  if (rerun != std::string::npos) {
    const size_t end = run.find("\n\n", rerun);
    run.erase(rerun, end == std::string::npos ? std::string::npos : end + 2 - rerun);
  }
  while (!run.empty() && run.back() == '\n') run.pop_back();
  return run + "\n";
}

void writeResults(const Options& o, const std::string& table, const std::string& goals,
                  const std::string& method, const std::string& loadBefore,
                  const std::string& loadAfter) {
  std::string notes;
  std::string earlier;
  {
    std::ifstream in(o.results);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string old = ss.str();
    size_t at = old.find(kNotesMarker);
    if (at != std::string::npos) {
      notes = old.substr(at + std::strlen(kNotesMarker));
      earlier = earlierRun(old.substr(0, at));
    }
  }
  // The run this one replaces at the top is kept below the marker, newest first.
  notes.erase(0, notes.find_first_not_of('\n') == std::string::npos
                     ? notes.size()
                     : notes.find_first_not_of('\n'));
  notes =
      std::string(kNotesMarker) + "\n\n" +
      (earlier.empty() ? "" : "## An earlier run (moved here by the driver)\n\n" + earlier + "\n") +
      notes;
  time_t now = time(nullptr);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  utsname u{};
  uname(&u);
  std::ofstream out(o.results, std::ios::trunc);
  out << "# Benchmark results\n\n"
      << "Latest run: " << date << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " cores (nproc), "
      << cpuModel() << ", Linux " << u.release << (o.quick ? ", QUICK run (fewer repetitions)" : "")
      << ".\nLoad average (1, 5, 15 min) " << loadBefore << " at the start, " << loadAfter
      << " at the end:\nother work on the machine shows in every figure, less in the ratios.\n\n"
      << "Rerun with `make bench` (it builds everything first and rewrites this file; the raw\n"
      << "Google Benchmark output lands in `build/bench-logs/`). Needs the Debian package\n"
      << "`libbenchmark-dev`. Bench-only, each left out with one line when missing: `strace`\n"
      << "for the system call counts, and for the D-Bus rows `dbus-daemon`, `dbus-bin`\n"
      << "(dbus-send), `systemd` (busctl) and `libdbus-1-dev` (the test service); `make bench`\n"
      << "installs them when run as root.\n\n"
      << table << "\n"
      << "The goals of the run, each a ratio of this run's figures, with the range its rounds\n"
      << "gave:\n\n"
      << goals << "\n"
      << method << "\n"
      << notes;
}

// Sleeps `seconds`, whatever signals come meanwhile.
void sleepFor(int seconds) {
  timespec left{seconds, 0};
  // An interrupted nanosleep stores the time that is left, so the loop sleeps the remainder and
  // not the whole span again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// What `pid` used since `before` was read from it.
std::optional<CpuUse> usedSince(pid_t pid, const std::optional<CpuUse>& before) {
  // Either reading may be missing, for example when the process has ended; there is no difference
  // to give then.
  auto after = cpuUse(pid);
  if (!before || !after) return std::nullopt;
  // Ticks and switches both grow, but switches cover living threads only, so a thread that ended
  // in between takes its share out of the difference.
  return CpuUse{after->ticks - before->ticks, after->switches - before->switches};
}

// What `pid` uses over `seconds` while nothing calls it.
std::optional<CpuUse> idleUse(pid_t pid, int seconds) {
  // Blocks the driver for the whole span, so nothing of its own runs beside the process being
  // watched.
  auto before = cpuUse(pid);
  sleepFor(seconds);
  return usedSince(pid, before);
}

// How long the owner waits for its notices while another user's watchers never answer theirs:
// a directory of its own, nobody's bench_peer stall watching the same names 64 times, then the
// owner's bench_peer told registering and being told of each. Another user needs root (setpriv);
// otherwise nothing is measured.

std::optional<Notices> noticesUnderStall(const Options& o) {
  if (geteuid() != 0) {
    fprintf(stderr, "bench: not root, so no other user: the notices under a stall are left out\n");
    return std::nullopt;
  }
  test::Folder folder;
  if (folder.path().empty() || chmod(folder.path().c_str(), 0755) != 0) return std::nullopt;
  const std::string socket = folder.file("service-manager");
  const std::string env = std::string(kServiceManagerEnv) + "=" + socket;
  const std::string log = o.logs + "/notices.log";
  test::Background directory;
  if (!directory.start({o.bin + "/zyvel-directoryd", "--socket", socket}, {env}, log,
                       test::Background::Ready::kFlag, 20000)) {
    return std::nullopt;
  }
  std::vector<std::string> stall = {"setpriv",        "--reuid=65534",         "--regid=65534",
                                    "--clear-groups", o.bench + "/bench_peer", "stall"};
  for (int i = 0; i < kToldNames; ++i) stall.push_back("told." + std::to_string(i));
  test::Background attacker;
  if (!attacker.start(stall, {env}, log, test::Background::Ready::kLine, 60000) ||
      attacker.firstLine() != "ready watches=64") {
    fprintf(stderr, "bench: the stalling watchers did not start (see %s)\n", log.c_str());
    return std::nullopt;
  }
  test::RunResult r = test::run({o.bench + "/bench_peer", "told", std::to_string(kToldNames)},
                                {.setEnv = {env}, .timeoutMs = 300000});
  long long median = 0, max = 0;
  if (r.status != 0 ||
      sscanf(r.out.c_str(), "told median_ns=%lld max_ns=%lld", &median, &max) != 2) {
    fprintf(stderr, "bench: bench_peer told failed: %s\n", r.err.c_str());
    return std::nullopt;
  }
  return Notices{static_cast<double>(median), static_cast<double>(max)};
}

int run(const Options& o) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: a wait past its bound returns EINTR
  mkdir(o.logs.c_str(), 0755);
  bool allOk = true;
  std::string loadBefore = loadAverage();
  fprintf(stderr, "bench: the owner's notices while another user's watchers stall\n");
  std::optional<Notices> notices = noticesUnderStall(o);
  if (o.noticesOnly) {
    Table table;
    addNoticesRow(&table, notices);
    printf("%s", table.render().c_str());
    return notices ? 0 : 1;
  }

  Rows ipcRows, parcelRows, dirRows, hostRows, monitorRows;
  AllRows ipcAll, hostAll, dirAll;
  if (!o.wholeOnly) {
    // Raw and invoke round trips interleave at random over the repetitions; the medians count.
    allOk &= runBenchmark(
        "ipc_bench", o, &ipcRows,
        {o.quick ? "--benchmark_repetitions=3" : "--benchmark_repetitions=7",
         "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"},
        &ipcAll);
    allOk &= runBenchmark("parcel_bench", o, &parcelRows);
    allOk &= runBenchmark("monitor_bench", o, &monitorRows);
    setenv("ZYVEL_BENCH_BIN", o.bin.c_str(), 1);
    allOk &= runBenchmark("directory_bench", o, &dirRows, {}, &dirAll);
    allOk &= runBenchmark(
        "host_bench", o, &hostRows,
        {"--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"},
        &hostAll);
  }

  auto ipc = [&](const std::string& name) { return repetitions(ipcAll, name + "/real_time"); };
  auto raw = ipc("BM_RawRoundTrip/0");
  auto raw4k = ipc("BM_RawRoundTrip/4096");
  auto raw64k = ipc("BM_RawRoundTrip/65536");
  auto raw1m = ipc("BM_RawRoundTrip/1048576");
  auto rawEpoll = ipc("BM_RawEpollRoundTrip/0");
  auto inv = ipc("BM_InvokeRoundTrip/0");
  auto inv4k = ipc("BM_InvokeRoundTrip/4096");
  auto inv64k = ipc("BM_InvokeRoundTrip/65536");
  auto inv1m = ipc("BM_InvokeRoundTrip/1048576");
  auto bytes1m = ipc("BM_InvokeBytesRoundTrip/1048576");
  auto invPolling = ipc("BM_InvokePollingRoundTrip/0");
  auto fresh = ipc("BM_FreshReference");
  // The largest string a request carries is a little under 16 MiB; its row is found by prefix.
  std::optional<Spread> raw16m, inv16m, bytes16m;
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  for (const auto& entry : ipcAll) {
    const std::string& name = entry.first;
    if (!endsWith(name, "/real_time")) continue;
    if (name.rfind("BM_RawRoundTrip/167", 0) == 0) raw16m = repetitions(ipcAll, name);
    if (name.rfind("BM_InvokeRoundTrip/167", 0) == 0) inv16m = repetitions(ipcAll, name);
    if (name.rfind("BM_InvokeBytesRoundTrip/167", 0) == 0) bytes16m = repetitions(ipcAll, name);
  }
  auto finds1 = counter(dirRows, "BM_DirectoryFind/clients:1/", "_median", "finds_per_s");
  auto finds4 = counter(dirRows, "BM_DirectoryFind/clients:4/", "_median", "finds_per_s");
  auto finds16 = counter(dirRows, "BM_DirectoryFind/clients:16/", "_median", "finds_per_s");
  std::map<int, std::optional<Spread>> echoThreads;
  for (int threads : {1, 2, 4, 8, 16}) {
    echoThreads[threads] = repetitions(
        hostAll,
        "BM_EchoThreads/threads:" + std::to_string(threads) + "/iterations:1/repeats:7/manual_time",
        "calls_per_s");
  }

  int shortWarm = o.quick ? 1 : 3, shortRuns = o.quick ? 5 : 21;

  // The raw echo server answers the minimal C client and the raw round trips taken beside each
  // list, for the whole of the whole-process part.
  test::Folder rawDir;
  std::string rawSocket = rawDir.file("raw-echo");
  std::string rawSocketB = rawDir.file("raw-echo-b");
  pid_t rawServer = startRawEchoServer(rawSocket);
  pid_t rawServerB = startRawEchoServer(rawSocketB);
  if (rawServer < 0 || rawServerB < 0) allOk = false;

  // System calls per round trip on each side, counted apart from every timed figure.
  std::optional<SyscallsPerCall> invokeCalls, rawCalls;
  std::string strace = systemProgram("strace");
  if (strace.empty()) {
    fprintf(stderr, "bench: strace is not installed (package strace): no system call counts\n");
  } else if (rawServer > 0) {
    fprintf(stderr, "bench: counting system calls\n");
    test::Background echoHost;
    std::string echoSocket = rawDir.file("bench-echo");
    if (echoHost.start({o.bench + "/bench_peer", "serve", echoSocket}, {}, o.logs + "/syscalls.log",
                       test::Background::Ready::kFlag, 10000)) {
      invokeCalls = countSyscalls(o, strace, echoHost.pid(), "calls", echoSocket);
    }
    echoHost.stop(SIGTERM);
    rawCalls = countSyscalls(o, strace, rawServer, "raw-calls", rawSocket);
    if (!invokeCalls || !rawCalls) {
      fprintf(stderr, "bench: the system calls could not be counted (see %s)\n", o.logs.c_str());
      allOk = false;
    }
  }

  // The peer bus, when its programs are there: started first, as owning its names takes a while.
  std::string missing;
  std::optional<PeerBus::Programs> peerPrograms = PeerBus::find(o, &missing);
  std::unique_ptr<PeerBus> bus;
  if (!peerPrograms) {
    fprintf(stderr, "bench: the D-Bus peers are left out, missing:%s\n", missing.c_str());
  } else {
    fprintf(stderr, "bench: the peer bus with 10000 names\n");
    bus = std::make_unique<PeerBus>(o, *peerPrograms, 10000);
    if (!bus->ok()) {
      fprintf(stderr, "bench: the peer bus did not start (see %s/peer-bus.log)\n", o.logs.c_str());
      bus.reset();
      allOk = false;
    }
  }

  std::string olvet = o.olvet.empty() ? o.bin + "/olvet" : o.olvet;
  std::map<long, Timing> list;      // olvet list at N bulk services
  std::map<long, Timing> listBase;  // olvet list of the base session, taking turns with it
  std::map<long, std::optional<double>> rawBeside;
  std::map<long, std::vector<int64_t>> pairsOf;  // the raw pairs of each N, 9 batches a round
  std::map<long, int> warmOf;                    // the warm-up rounds of each N
  Timing call, check, floorClient, peerSend, callBesideSend, peerList, listBesidePeer;
  std::optional<double> dirHwm, hostHwm, registerNs;
  std::optional<CpuUse> idleHost, listHost, listDirectory;
  int idleSeconds = 10;
  int listsServed = 0;
  // The base session (the sample services only) lives through every N, so that the list of N
  // services and the list without bulk ones take turns run by run.
  fprintf(stderr, "bench: session with the sample services only\n");
  BenchSession base(o, 0);
  if (!base.ok()) {
    fprintf(stderr, "bench: the base session did not start (see %s)\n", o.logs.c_str());
    allOk = false;
  } else {
    // A host with nothing to do: what it spends on its own.
    fprintf(stderr, "bench: the sample host idle for %d s\n", idleSeconds);
    idleHost = idleUse(base.samples(), idleSeconds);
    // The C client, call and check take turns run by run.
    std::vector<Timing> t =
        timeWhole({{{o.bench + "/floor_client", rawSocket}},
                   {{olvet, "call", "sample.echo", "1", "i32", "7", "s16", "hi"},
                    o.logs + "/olvet-call.out",
                    base.manager()},
                   {{olvet, "check", "sample.echo"}, "/dev/null", base.manager()}},
                  shortWarm, shortRuns, o);
    floorClient = t[0];
    call = t[1];
    check = t[2];
    allOk &= floorClient.ok && call.ok && check.ok;
    list[0] =
        timeWhole({{{olvet, "list"}, "/dev/null", base.manager()}}, shortWarm, shortRuns, o, 0)[0];
    allOk &= list[0].ok;
    if (bus) {
      // One call each way, taking turns: the peer's to its test service's echo method.
      Program send{
          {peerPrograms->send, "--bus=" + bus->address(), "--print-reply", "--dest=zyvel.bench.n0",
           "/zyvel/bench", "zyvel.bench.Echo.Echo", "int32:7", "string:hi"},
          o.logs + "/dbus-send.out"};
      Program ours{{olvet, "call", "sample.echo", "1", "i32", "7", "s16", "hi"},
                   "/dev/null",
                   base.manager()};
      t = timeWhole({send, ours}, shortWarm, shortRuns, o, 0);
      peerSend = t[0];
      callBesideSend = t[1];
      allOk &= peerSend.ok && callBesideSend.ok;
    }
  }
  for (long n : {100L, 1000L, 10000L, 100000L}) {
    if (!base.ok()) break;
    fprintf(stderr, "bench: session with %ld bulk services\n", n);
    BenchSession session(o, n);
    if (!session.ok()) {
      fprintf(stderr, "bench: the session with --bulk %ld did not start (see %s)\n", n,
              o.logs.c_str());
      allOk = false;
      continue;
    }
    int warm = n >= 10000 ? 1 : shortWarm;
    int runs = n >= 100000 ? 5 : n >= 10000 ? 7 : shortRuns;
    // The floor is taken before every round of this N's lists, so that it sees the same machine.
    std::vector<int64_t> pairs;
    bool pairsOk = true;
    auto hostBefore = cpuUse(session.samples());
    auto directoryBefore = cpuUse(session.directory());
    std::vector<Timing> t = timeWhole({{{olvet, "list"}, "/dev/null", session.manager()},
                                       {{olvet, "list"}, "/dev/null", base.manager()}},
                                      warm, runs, o, n == 100000 ? 3 : 0,
                                      [&] { pairsOk &= rawPairs(rawSocket, rawSocketB, &pairs); });
    list[n] = t[0];
    listBase[n] = t[1];
    if (pairsOk) rawBeside[n] = median(pairs);
    pairsOf[n] = pairs;
    warmOf[n] = warm;
    allOk &= list[n].ok && listBase[n].ok && pairsOk;
    if (n == 10000) {
      // Only this N's lists reach this session's host and directory in those rounds.
      listsServed = warm + runs;
      listHost = usedSince(session.samples(), hostBefore);
      listDirectory = usedSince(session.directory(), directoryBefore);
      if (bus) {
        Program peer{{peerPrograms->ctl, "--address=" + bus->address(), "list"},
                     o.logs + "/busctl-list.out"};
        Program ours{{olvet, "list"}, "/dev/null", session.manager()};
        t = timeWhole({peer, ours}, warm, runs, o, 0);
        peerList = t[0];
        listBesidePeer = t[1];
        allOk &= peerList.ok && listBesidePeer.ok;
      }
    }
    if (n == 100000) {
      dirHwm = vmHwmKiB(session.directory());
      hostHwm = vmHwmKiB(session.samples());
      registerNs = session.registerNs();
    }
  }
  bus.reset();

  // The same whole processes against a directory and host whose serving threads keep looking
  // for the next call a while after each one (off unless set), with what that costs them.
  Timing polledCall, polledFloor, polledList, polledListBase;
  std::optional<double> polledRaw;
  std::optional<CpuUse> polledIdleHost, polledListHost, polledListDirectory;
  int polledListsServed = 0;
  if (base.ok()) {
    fprintf(stderr, "bench: sessions whose servers poll %s µs after a call\n", kPollUs);
    setenv(kPollAfterCallEnv, kPollUs, 1);
    BenchSession polledBase(o, 0, "polling-0");
    BenchSession polled(o, 10000, "polling-10000");
    unsetenv(kPollAfterCallEnv);
    if (!polledBase.ok() || !polled.ok()) {
      fprintf(stderr, "bench: the polling sessions did not start (see %s)\n", o.logs.c_str());
      allOk = false;
    } else {
      polledIdleHost = idleUse(polledBase.samples(), idleSeconds);
      std::vector<Timing> t =
          timeWhole({{{o.bench + "/floor_client", rawSocket}},
                     {{olvet, "call", "sample.echo", "1", "i32", "7", "s16", "hi"},
                      "/dev/null",
                      polledBase.manager()}},
                    shortWarm, shortRuns, o, 0);
      polledFloor = t[0];
      polledCall = t[1];
      std::vector<int64_t> pairs;
      bool pairsOk = true;
      auto hostBefore = cpuUse(polled.samples());
      auto directoryBefore = cpuUse(polled.directory());
      const int warm = 1, runs = o.quick ? 3 : 7;
      t = timeWhole({{{olvet, "list"}, "/dev/null", polled.manager()},
                     {{olvet, "list"}, "/dev/null", polledBase.manager()}},
                    warm, runs, o, 0, [&] { pairsOk &= rawPairs(rawSocket, rawSocketB, &pairs); });
      polledList = t[0];
      polledListBase = t[1];
      if (pairsOk) polledRaw = median(pairs);
      polledListsServed = warm + runs;
      polledListHost = usedSince(polled.samples(), hostBefore);
      polledListDirectory = usedSince(polled.directory(), directoryBefore);
      allOk &= polledFloor.ok && polledCall.ok && polledList.ok && polledListBase.ok && pairsOk;
    }
  }
  stopChild(rawServer);
  stopChild(rawServerB);

  auto listNs = [&](long n) -> std::optional<double> {
    auto it = list.find(n);
    if (it == list.end() || !it->second.ok) return std::nullopt;
    return it->second.medianNs;
  };
  // Less the list without bulk services, timed in the same rounds.
  auto perEntry = [&](long n) -> std::optional<double> {
    auto t = listNs(n);
    auto it = listBase.find(n);
    if (!t || it == listBase.end() || !it->second.ok) return std::nullopt;
    return (*t - it->second.medianNs) / static_cast<double>(n);
  };
  auto opt = [](const Timing& t) -> std::optional<double> {
    if (!t.ok) return std::nullopt;
    return t.medianNs;
  };
  // A whole process's median time with the range of its runs.
  auto msSpread = [](const Timing& t) {
    if (!t.ok) return std::string("n/a");
    return fmt("%.3f ms", t.medianNs / 1e6) + fmt(" (%.3f", t.lowNs / 1e6) +
           fmt("-%.3f)", t.highNs / 1e6);
  };
  auto listShown = [&](long n) {
    auto it = list.find(n);
    return it == list.end() ? std::string("n/a") : msSpread(it->second);
  };
  auto rss = [](const Timing& t) -> std::optional<double> {
    if (!t.ok) return std::nullopt;
    return static_cast<double>(t.rssKiB);
  };
  auto rssShown = [](const Timing& t) {
    if (!t.ok) return std::string("n/a");
    return fmt("%.2f MiB", t.rssKiB / 1024.0) + fmt(" (%.2f", t.rssMinKiB / 1024.0) +
           fmt("-%.2f)", t.rssMaxKiB / 1024.0);
  };
  auto ratio = [](std::optional<double> a, std::optional<double> b) {
    return a && b && *b > 0 ? fmt("%.2f", *a / *b) : std::string("n/a");
  };
  // A time with the range of its repetitions, in µs or ms.
  auto spreadTime = [](const std::optional<Spread>& s) {
    if (!s) return std::string("n/a");
    if (s->median < 1e6) {
      return fmt("%.2f µs", s->median / 1e3) + fmt(" (%.2f", s->low / 1e3) +
             fmt("-%.2f)", s->high / 1e3);
    }
    return fmt("%.3f ms", s->median / 1e6) + fmt(" (%.3f", s->low / 1e6) +
           fmt("-%.3f)", s->high / 1e6);
  };
  auto spreadRate = [](const std::optional<Spread>& s) {
    if (!s) return std::string("n/a");
    return fmt("%.0f /s", s->median) + fmt(" (%.0f", s->low) + fmt("-%.0f)", s->high);
  };

  // The least a process's peak RSS can be on this machine, measured the same way.
  std::optional<double> trueRss;
  {
    std::vector<long> kib;
    for (int i = 0; i < 5; ++i) {
      long k = peakRssKiB({"/bin/true"}, "/dev/null");
      if (k > 0) kib.push_back(k);
    }
    if (!kib.empty()) {
      std::sort(kib.begin(), kib.end());
      trueRss = static_cast<double>(kib[kib.size() / 2]);
    }
  }

  Table table;
  table.goal("invoke round trip, token + int32", medianOf(inv), spreadTime(inv), medianOf(raw),
             spreadTime(raw) + " raw", 1.15);
  table.info("invoke round trip, server polling " + std::string(kPollUs) + " µs",
             spreadTime(invPolling), spreadTime(raw) + " raw",
             ratio(medianOf(invPolling), medianOf(raw)));
  table.info("raw round trip, server waiting in epoll", spreadTime(rawEpoll),
             spreadTime(raw) + " raw", ratio(medianOf(rawEpoll), medianOf(raw)));
  table.info("invoke round trip, 4 KiB string", spreadTime(inv4k), spreadTime(raw4k) + " raw",
             ratio(medianOf(inv4k), medianOf(raw4k)));
  table.goal("invoke round trip, 64 KiB string", medianOf(inv64k), spreadTime(inv64k),
             medianOf(raw64k), spreadTime(raw64k) + " raw", 1.3);
  table.goal("invoke round trip, 1 MiB, bytes copied once", medianOf(bytes1m), spreadTime(bytes1m),
             medianOf(raw1m), spreadTime(raw1m) + " raw", 1.3);
  table.goal("invoke round trip, 16 MiB, bytes copied once", medianOf(bytes16m),
             spreadTime(bytes16m), medianOf(raw16m), spreadTime(raw16m) + " raw", 1.3);
  table.info("invoke round trip, 1 MiB string", spreadTime(inv1m), spreadTime(raw1m) + " raw",
             ratio(medianOf(inv1m), medianOf(raw1m)));
  table.info("invoke round trip, 16 MiB string (largest)", spreadTime(inv16m),
             spreadTime(raw16m) + " raw", ratio(medianOf(inv16m), medianOf(raw16m)));
  table.info("invoke returning a fresh reference, dropped", spreadTime(fresh),
             spreadTime(inv) + " plain", ratio(medianOf(fresh), medianOf(inv)));
  auto perCall = [](const std::optional<SyscallsPerCall>& c) {
    return c ? fmt("%.2f client + ", c->client) + fmt("%.2f server", c->server) : "n/a";
  };
  table.info("system calls per call, invoke", perCall(invokeCalls), perCall(rawCalls) + " raw",
             invokeCalls && rawCalls ? ratio(invokeCalls->client + invokeCalls->server,
                                             rawCalls->client + rawCalls->server)
                                     : "n/a");
  table.info("olvet list, the 6 sample services only", listShown(0));
  for (long n : {100L, 1000L, 10000L, 100000L}) {
    auto pe = perEntry(n);
    auto floor = rawBeside[n];
    const std::string figure = "olvet list per entry, N=" + std::to_string(n);
    // At 1000 and 10000 the goal is against one raw round trip: the goals' table below.
    if (n == 1000 || n == 10000) {
      table.info(figure, us(pe) + ", total " + listShown(n), us(floor) + " 2 raw",
                 ratio(pe, floor));
    } else {
      table.goal(figure, pe, us(pe) + ", total " + listShown(n), floor, us(floor) + " 2 raw", 1.0);
    }
  }
  table.info("list per entry N=100000 / N=1000", us(perEntry(100000)),
             us(perEntry(1000)) + " at 1000", ratio(perEntry(100000), perEntry(1000)));
  std::optional<double> polledPerEntry;
  if (polledList.ok && polledListBase.ok) {
    polledPerEntry = (polledList.medianNs - polledListBase.medianNs) / 10000.0;
  }
  table.info("olvet list per entry, N=10000, servers polling",
             us(polledPerEntry) + ", total " + msSpread(polledList), us(polledRaw) + " 2 raw",
             ratio(polledPerEntry, polledRaw));
  table.goal("olvet call sample.echo 1 i32 7 s16 hi", opt(call), msSpread(call), opt(floorClient),
             msSpread(floorClient) + " C client", 1.0);
  table.info("olvet call, servers polling", msSpread(polledCall),
             msSpread(polledFloor) + " C client", ratio(opt(polledCall), opt(polledFloor)));
  table.info("olvet check sample.echo", msSpread(check), msSpread(floorClient) + " C client",
             ratio(opt(check), opt(floorClient)));
  if (peerPrograms) {
    table.goal("dbus-send --print-reply, one call", opt(peerSend), msSpread(peerSend),
               opt(callBesideSend), msSpread(callBesideSend) + " olvet call", 2.5, true);
    table.goal("busctl list, 10000 names", opt(peerList), msSpread(peerList), opt(listBesidePeer),
               msSpread(listBesidePeer) + " olvet list", 8, true);
  }
  auto perSec = [](std::optional<double> v) { return v ? fmt("%.0f /s", *v) : "n/a"; };
  table.info("directory finds, 1 client", perSec(finds1));
  table.info("directory finds, 4 clients", perSec(finds4), perSec(finds1) + " 1 client",
             ratio(finds4, finds1));
  table.goal("directory finds, 16 clients", finds16, perSec(finds16), finds1,
             perSec(finds1) + " 1 client", findsGoal(), true);
  for (int threads : {1, 2, 4, 8, 16}) {
    std::string figure = "echo calls, 1 process, " + std::to_string(threads) +
                         (threads == 1 ? " thread" : " threads");
    if (threads == 1) {
      table.info(figure, spreadRate(echoThreads[1]));
    } else if (threads < 16) {
      table.info(figure, spreadRate(echoThreads[threads]), spreadRate(echoThreads[1]) + " 1 thread",
                 ratio(medianOf(echoThreads[threads]), medianOf(echoThreads[1])));
    } else {
      table.goal(figure, medianOf(echoThreads[16]), spreadRate(echoThreads[16]),
                 medianOf(echoThreads[1]), spreadRate(echoThreads[1]) + " 1 thread", 8, true);
    }
  }
  auto cpuShown = [](const std::optional<CpuUse>& c, int per) {
    if (!c || per <= 0) return std::string("n/a");
    return fmt("%.1f ms", ticksToNs(c->ticks) / 1e6 / per);
  };
  table.info("CPU of the idle sample host over 10 s",
             idleHost ? cpuShown(idleHost, 1) +
                            fmt(" (%.0f switches)", static_cast<double>(idleHost->switches))
                      : "n/a");
  table.info("CPU of the host per olvet list of 10000", cpuShown(listHost, listsServed),
             cpuShown(listDirectory, listsServed) + " directory");
  table.info("CPU of the idle sample host over 10 s, polling",
             polledIdleHost
                 ? cpuShown(polledIdleHost, 1) +
                       fmt(" (%.0f switches)", static_cast<double>(polledIdleHost->switches))
                 : "n/a");
  table.info("CPU of the host per olvet list of 10000, polling",
             cpuShown(polledListHost, polledListsServed),
             cpuShown(polledListDirectory, polledListsServed) + " directory");
  // No worse than before the IPC core was rewritten.
  table.limit("peak RSS, olvet call", rss(call), rssShown(call), 0.86 * 1024, "0.86 MiB");
  table.info("peak RSS, minimal C client", rssShown(floorClient));
  table.info("peak RSS, /bin/true", mib(trueRss), "the least a process costs here");
  table.limit("peak RSS, olvet list at 100000", rss(list[100000]), rssShown(list[100000]),
              6.22 * 1024, "6.22 MiB");
  table.limit("peak RSS, directory with 100000", dirHwm, mib(dirHwm), 25 * 1024, "25 MiB");
  table.info("peak RSS, sample host with 100000", mib(hostHwm));
  // The directory keeps every registration in its state file; registering may cost no more
  // than half as much again as without it (4383 ms, the run before the file).
  table.limit("registering 100000 bulk services", registerNs, ms(registerNs), 1.5 * 4383.457e6,
              "6575 ms");
  addNoticesRow(&table, notices);
  for (const char* name : {"BM_ParcelWrite", "BM_ParcelRead", "BM_ParcelPrint"}) {
    auto v = realNs(parcelRows, name);
    table.info(std::string("parcel: ") + (name + 9) + " token, i32, s16",
               v ? fmt("%.1f ns", *v) : "n/a");
  }

  // With no monitor attached, a served call pays the observer's one atomic load and no more.
  auto served = realNs(monitorRows, "BM_ServedCall/0");
  auto observer = realNs(monitorRows, "BM_ObserverCheck");
  auto ns = [](std::optional<double> v) { return v ? fmt("%.1f ns", *v) : "n/a"; };
  table.info("served call in process, no monitor", ns(served), ns(observer) + " observer check");
  for (const auto& [arg, what] :
       {std::pair{"1", "a monitor of another object"}, std::pair{"2", "the call watched"}}) {
    auto v = realNs(monitorRows, std::string("BM_ServedCall/") + arg);
    table.info(std::string("served call in process, ") + what, ns(v), ns(served) + " none",
               v && served ? fmt("%.2f", *v / *served) : "n/a");
  }

  // The goals of the run, each a ratio of this run's figures with the range of its rounds.
  GoalTable goals;
  auto timed = [](const Timing& a, const Timing& b) {
    GoalTable::Ratios r;
    if (!a.ok || !b.ok || b.medianNs <= 0) return r;
    r.value = a.medianNs / b.medianNs;
    r.rounds = roundRatios(asDoubles(a.rounds), asDoubles(b.rounds));
    return r;
  };
  auto repeated = [](std::optional<double> a, std::optional<double> b, std::vector<double> ra,
                     std::vector<double> rb) {
    GoalTable::Ratios r;
    if (!a || !b || *b <= 0) return r;
    r.value = *a / *b;
    r.rounds = roundRatios(ra, rb);
    return r;
  };
  goals.add("busctl list / olvet list, 10,000 names", timed(peerList, listBesidePeer), 8, true,
            "8 in every run");
  for (long n : {1000L, 10000L}) {
    // One raw round trip is half a pair; each round's own pairs are its floor.
    GoalTable::Ratios r;
    auto pe = perEntry(n);
    if (pe && rawBeside[n] && *rawBeside[n] > 0) {
      r.value = *pe / (*rawBeside[n] / 2);
      const Timing& at = list[n];
      const Timing& base = listBase[n];
      const std::vector<int64_t>& pairs = pairsOf[n];
      std::vector<double> entries, floors;
      for (size_t round = 0; round < at.rounds.size() && round < base.rounds.size(); ++round) {
        const size_t from = (static_cast<size_t>(warmOf[n]) + round) * 9;
        if (from + 9 > pairs.size()) break;
        entries.push_back(static_cast<double>(at.rounds[round] - base.rounds[round]) / n);
        floors.push_back(
            median(std::vector<int64_t>(pairs.begin() + from, pairs.begin() + from + 9)) / 2);
      }
      r.rounds = roundRatios(entries, floors);
    }
    goals.add("olvet list per entry / one raw round trip, N=" + std::to_string(n), r, 1.0, false,
              "1.0");
  }
  goals.add("olvet call / the minimal C client", timed(call, floorClient), 1.0, false, "1.0");
  goals.add("dbus-send / olvet call", timed(peerSend, callBesideSend), 2.5, true,
            "2.5 in every run");
  auto echo = [&](int threads) {
    return repetitionValues(hostAll, "BM_EchoThreads/threads:" + std::to_string(threads) + "/",
                            "calls_per_s");
  };
  goals.add("one host, 16 threads / 1 thread",
            repeated(medianOf(echoThreads[16]), medianOf(echoThreads[1]), echo(16), echo(1)), 8,
            true, "8 in every run");
  auto finds = [&](int clients) {
    return repetitionValues(dirAll, "BM_DirectoryFind/clients:" + std::to_string(clients) + "/",
                            "finds_per_s");
  };
  goals.add("directory lookups, 16 threads / 1 thread",
            repeated(finds16, finds1, finds(16), finds(1)), findsGoal(), true,
            fmt("%g", findsGoal()) + " (0.6 × the cores)");
  GoalTable::Ratios dirMib;
  if (dirHwm) dirMib.value = *dirHwm / 1024;
  goals.add("directory peak RSS with 100,000 names", dirMib, 25, false, "25 MiB", " MiB");
  auto ipcValues = [&](const std::string& name) {
    return repetitionValues(ipcAll, name + "/real_time");
  };
  goals.add("invoke round trip / raw",
            repeated(medianOf(inv), medianOf(raw), ipcValues("BM_InvokeRoundTrip/0"),
                     ipcValues("BM_RawRoundTrip/0")),
            1.15, false, "1.15");
  goals.add("invoke round trip, 64 KiB / raw",
            repeated(medianOf(inv64k), medianOf(raw64k), ipcValues("BM_InvokeRoundTrip/65536"),
                     ipcValues("BM_RawRoundTrip/65536")),
            1.3, false, "1.3 in every run");

  std::string rendered = table.render();
  char summary[160];
  snprintf(summary, sizeof summary, "Rows with a goal met: %d, missed: %d, not measured: %d.\n",
           table.met(), table.missed(), table.unmeasured());
  const std::string goalTable = goals.render();
  printf("%s%s\nThe goals of the run:\n\n%s", rendered.c_str(), summary, goalTable.c_str());
  fflush(stdout);

  std::string method =
      std::string(summary) + "\n" +
      "How the figures are taken:\n"
      "- Round trips: Google Benchmark, real time per call between two processes; the median (and\n"
      "  range) of " +
      (o.quick ? "3" : "7") +
      " repetitions, raw and invoke interleaved at random. The raw\n"
      "  floor sends the platform's own frames (a hello, then requests of token + int32 or\n"
      "  string, each with its call id) with plain send/read calls, to a raw server that\n"
      "  answers the same way. The 16 MiB rows carry the largest string a request can: 16 MiB\n"
      "  less the token. In the rows of bytes copied once, the echo object copies the request's\n"
      "  bytes into its reply, as the raw server copies them; in the string rows it reads the\n"
      "  string and writes it again.\n"
      "- Servers polling: ipc_bench's second echo server, and a directory and host started\n"
      "  with " +
      std::string(kPollAfterCallEnv) + "=" + kPollUs +
      " (a pair with the sample services only and one\n"
      "  with 10000), timed as the others: olvet call beside the C client, olvet list of 10000\n"
      "  beside the first pair's list (7 runs after 1 warm-up), the host's and directory's CPU\n"
      "  over those lists, the idle host's over 10 s.\n"
      "- Whole processes: posix_spawn to waitpid, clock_gettime around both; the median (and\n"
      "  range) of " +
      std::to_string(shortRuns) + " runs after " + std::to_string(shortWarm) +
      " warm-ups, the C client, call and check taking turns run\n"
      "  by run (olvet list: the same at N <= 1000, 7 runs at 10000, 5 at 100000). dbus-send\n"
      "  and olvet call take turns the same way, as do busctl list and olvet list at 10000 (7\n"
      "  runs after 1 warm-up).\n"
      "- Peak RSS of a program: VmHWM of its own address space, read from /proc while it is\n"
      "  stopped at exit (ptrace); the median (and range) of 5 separate runs, 3 for the list at\n"
      "  100000. ru_maxrss or time -v would also count the spawning process's pages from before\n"
      "  exec. The daemons': VmHWM after the lists ran.\n"
      "- The directory and sample host are started as a session starts them (--ready-fd), one\n"
      "  fresh pair per N, beside a base pair with the 6 sample services only that lives through\n"
      "  the whole run. List per entry = (median at N - median of the base list) / N, the two\n"
      "  lists taking turns run by run. Its floor, 2 raw round trips (a list entry costs a find\n"
      "  at the directory and a descriptor query at the host), is one raw round trip to each of\n"
      "  two raw echo servers, taken before each round of that N's lists: the median of 9\n"
      "  batches of 500 such pairs per round.\n"
      "- The minimal C client connects to a raw echo server of the driver's, says hello and\n"
      "  makes three round trips, then prints one line.\n"
      "- Directory finds: 1, 4 or 16 client processes, each with its own connection, find one\n"
      "  registered name for 1 s; the median of 5 repetitions of the summed rate. Its goal scales\n"
      "  with the cores: 0.6 times their number, at most 16 (" +
      fmt("%g", findsGoal()) +
      " here).\n"
      "- Echo calls: 1 to 16 threads of one process call sample.echo of a session's sample host\n"
      "  for 1 s each; the median (and range) of 7 repetitions of the summed rate, the thread\n"
      "  counts interleaved at random.\n"
      "- System calls: strace -c -f on each side, a run of 11000 round trips less one of 1000.\n"
      "- The goals: each ratio is that of the two medians of the rows above; the range is\n"
      "  the same ratio round by round (the runs or repetitions that took turns), and a goal\n"
      "  is met when the median ratio meets it. The list's floor there is one raw round trip,\n"
      "  half a pair; the directory's memory is one figure, taken once.\n"
      "- CPU: utime + stime from /proc/PID/stat (clock ticks of 10 ms), the idle host's over 10 s\n"
      "  after it started, the list's over the " +
      std::to_string(listsServed) + " lists of 10000 timed above.\n";
  writeResults(o, rendered, goalTable, method, loadBefore, loadAverage());
  fprintf(stderr, "bench: table written to %s\n", o.results.c_str());
  return allOk ? 0 : 1;
}

}  // namespace
}  // namespace zyvel::bench

int main(int argc, char** argv) {
  zyvel::bench::Options o;
  // --rss PROGRAM [ARG...]: the peak RSS of one run of PROGRAM, for trying out a change.
  if (argc > 2 && std::string(argv[1]) == "--rss") {
    std::vector<std::string> args(argv + 2, argv + argc);
    printf("%ld KiB\n", zyvel::bench::peakRssKiB(args, "/dev/null"));
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 < argc) *out = argv[++i];
    };
    if (a == "--bin") {
      value(&o.bin);
    } else if (a == "--bench") {
      value(&o.bench);
    } else if (a == "--results") {
      value(&o.results);
    } else if (a == "--logs") {
      value(&o.logs);
    } else if (a == "--olvet") {
      value(&o.olvet);
    } else if (a == "--whole-only") {
      o.wholeOnly = true;
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--notices-only") {
      o.noticesOnly = true;
    } else {
      fprintf(stderr,
              "usage: %s --bin DIR --bench DIR --results FILE --logs DIR [--quick] [--whole-only] "
              "[--olvet PATH] [--notices-only]\n",
              argv[0]);
      return 2;
    }
  }
  if (o.bin.empty() || o.bench.empty() || o.results.empty() || o.logs.empty()) {
    fprintf(stderr,
            "usage: %s --bin DIR --bench DIR --results FILE --logs DIR [--quick] [--whole-only] "
            "[--olvet PATH]\n",
            argv[0]);
    return 2;
  }
  return zyvel::bench::run(o);
}
