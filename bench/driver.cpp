// SPDX-License-Identifier: MIT
// Runs every benchmark, times the programs as whole processes, and prints one table of figures
// and their ratios to the floors measured in the same run; rewrites the results file with it.
//
//   zyvel-bench-driver --bin DIR --bench DIR --results FILE --logs DIR
//                      [--quick] [--whole-only] [--olvet PATH]
//   zyvel-bench-driver --rss PROGRAM [ARG...]      (the peak RSS of one run)
//
// --quick: fewer repetitions; --whole-only: no Google Benchmark programs; --olvet: time another
// build of the tool. The three are for trying out a change, not for the results file.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "BenchSupport.h"
#include "Folder.h"
#include "Session.h"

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
  bool wholeOnly = false;  // skip the Google Benchmark programs
};

volatile sig_atomic_t gAlarm = 0;
void onAlarm(int) { gAlarm = 1; }

struct Run {
  bool ok = false;
  int64_t ns = 0;
  int status = -1;
};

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
  explicit Environment(const std::string& manager) {
    static constexpr std::string_view kName = "ZYVEL_SERVICE_MANAGER=";
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).substr(0, kName.size()) != kName) entries_.emplace_back(*e);
    }
    if (!manager.empty()) entries_.push_back(std::string(kName) + manager);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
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
  Environment env(manager);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int64_t start = nowNs();
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  gAlarm = 0;
  alarm(timeoutS);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR && gAlarm) {
      kill(pid, SIGKILL);
      gAlarm = 0;
      continue;
    }
    if (r < 0 && errno != EINTR) return run;
  }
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
  Environment env(manager);
  pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open("/dev/null", O_WRONLY);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), env.get());
    _exit(127);
  }
  long hwm = 0;
  bool first = true;
  gAlarm = 0;
  alarm(300);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, 0);
    if (r < 0) {
      if (errno == EINTR && gAlarm) {
        kill(pid, SIGKILL);
        gAlarm = 0;
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    if (first && sig == SIGTRAP) {
      // Stopped after exec: from here on, stop it once more as it exits.
      first = false;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      hwm = vmHwmKiB(pid);
      // Where the pages went, for finding what to trim.
      if (getenv("ZYVEL_BENCH_SMAPS")) {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::string line;
        while (std::getline(smaps, line)) fprintf(stderr, "%s\n", line.c_str());
      }
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
  alarm(0);
  return hwm;
}

struct Timing {
  bool ok = false;
  double medianNs = 0;
  // Peak RSS over separate runs: the median and the range. It varies from run to run with how
  // many pages of the shared libraries the kernel maps around each fault.
  long rssKiB = 0;
  long rssMinKiB = 0;
  long rssMaxKiB = 0;
  int runs = 0;
  int status = 0;
};

struct Program {
  std::vector<std::string> args;
  std::string out = "/dev/null";
  std::string manager = "";  // the directory's socket, for ZYVEL_SERVICE_MANAGER
};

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
    t.runs = runs;
    t.ok = true;
  }
  return timings;
}

// Raw round trips in pairs, one to each of two raw echo servers, as a list entry makes one to
// the directory and one to the host: the time of a pair for each batch of pairs, appended.
bool rawPairs(const std::string& socketA, const std::string& socketB, std::vector<int64_t>* out) {
  int a = connectRaw(socketA);
  int b = connectRaw(socketB);
  std::string request = test::requestFrame(1, 0, echoParcel(7, 0));
  std::vector<uint8_t> reply(kMaxBenchFrame);
  bool ok = a >= 0 && b >= 0;
  constexpr int kPairs = 500;
  for (int batch = -1; ok && batch < 9; ++batch) {
    int64_t start = nowNs();
    for (int i = 0; ok && i < kPairs; ++i) {
      ok = writeAll(a, request.data(), request.size()) && readFrame(a, &reply) != 0 &&
           writeAll(b, request.data(), request.size()) && readFrame(b, &reply) != 0;
    }
    if (batch >= 0) out->push_back((nowNs() - start) / kPairs);
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Google Benchmark programs and their CSV output.

using Row = std::map<std::string, std::string>;
using Rows = std::map<std::string, Row>;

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
  fields.push_back(field);
  return fields;
}

Rows readCsv(const std::string& path) {
  Rows rows;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = splitCsv(line);
    if (header.empty()) {
      if (!fields.empty() && fields[0] == "name") header = fields;
      continue;
    }
    Row row;
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) row[header[i]] = fields[i];
    rows[fields[0]] = row;
  }
  return rows;
}

bool runBenchmark(const std::string& name, const Options& o, Rows* rows,
                  const std::vector<std::string>& extra = {}) {
  std::string csv = o.logs + "/" + name + ".csv";
  std::string log = o.logs + "/" + name + ".txt";
  unlink(csv.c_str());
  unlink(log.c_str());
  std::vector<std::string> args = {o.bench + "/" + name, "--benchmark_out=" + csv,
                                   "--benchmark_out_format=csv"};
  if (o.quick) args.push_back("--benchmark_min_time=0.05");
  args.insert(args.end(), extra.begin(), extra.end());
  fprintf(stderr, "bench: running %s\n", name.c_str());
  Run r = spawnTimed(args, log, log, 900);
  *rows = readCsv(csv);
  if (!r.ok)
    fprintf(stderr, "bench: %s failed (status %d), see %s\n", name.c_str(), r.status, log.c_str());
  return r.ok && !rows->empty();
}

// The real time of a row, in nanoseconds.
std::optional<double> realNs(const Rows& rows, const std::string& name) {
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
  BenchSession(const Options& o, long bulk) : session_(o.bin, logFolder(o, bulk)) {
    if (!session_.startDirectory(10000)) return;
    std::vector<std::string> args;
    if (bulk > 0) args = {"--bulk", std::to_string(bulk)};
    int64_t start = nowNs();
    ok_ = session_.startSamples(args, 600000);
    registerNs_ = nowNs() - start;
  }
  ~BenchSession() {
    session_.samples().stop(SIGTERM);
    session_.directory().stop(SIGTERM);
  }
  bool ok() const { return ok_; }
  pid_t directory() { return session_.directory().pid(); }
  pid_t samples() { return session_.samples().pid(); }
  int64_t registerNs() const { return registerNs_; }
  const std::string& manager() const { return session_.socket(); }

 private:
  static std::string logFolder(const Options& o, long bulk) {
    std::string folder = o.logs + "/session-" + std::to_string(bulk);
    mkdir(folder.c_str(), 0755);
    return folder;
  }

  test::Session session_;
  bool ok_ = false;
  int64_t registerNs_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The table.

std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}
std::string us(std::optional<double> ns) { return ns ? fmt("%.2f µs", *ns / 1e3) : "n/a"; }
std::string ms(std::optional<double> ns) { return ns ? fmt("%.3f ms", *ns / 1e6) : "n/a"; }
std::string mib(std::optional<double> kib) { return kib ? fmt("%.2f MiB", *kib / 1024) : "n/a"; }

struct Line {
  std::string figure, measured, reference, ratio, goal, met;
};

class Table {
 public:
  // A goal of the form ratio <= limit (or >= when `atLeast`).
  void goal(const std::string& figure, std::optional<double> value, std::string shownValue,
            std::optional<double> ref, std::string shownRef, double limit, bool atLeast = false) {
    Line l{figure, shownValue, shownRef, "n/a", (atLeast ? "≥ " : "≤ ") + fmt("%g", limit), "?"};
    if (value && ref && *ref > 0) {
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
    std::vector<Line> all = {{"figure", "measured", "reference (floor)", "ratio", "goal", "met"}};
    all.insert(all.end(), lines_.begin(), lines_.end());
    auto width = [](const std::string& s) {
      size_t n = 0;
      for (unsigned char c : s) n += (c & 0xC0) != 0x80;
      return n;
    };
    size_t w[6] = {};
    for (const Line& l : all) {
      const std::string* f[6] = {&l.figure, &l.measured, &l.reference, &l.ratio, &l.goal, &l.met};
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

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Everything after this line in the results file is kept across runs.
constexpr char kNotesMarker[] = "<!-- notes: kept by the driver across runs -->";

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void writeResults(const Options& o, const std::string& table, const std::string& method,
                  const std::string& loadBefore, const std::string& loadAfter) {
  std::string notes;
  {
    std::ifstream in(o.results);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string old = ss.str();
    size_t at = old.find(kNotesMarker);
    if (at != std::string::npos) notes = old.substr(at);
  }
  if (notes.empty()) notes = std::string(kNotesMarker) + "\n";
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
      << "`libbenchmark-dev`; nothing else beyond the build's own.\n\n"
      << table << "\n"
      << method << "\n"
      << notes;
}

int run(const Options& o) {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: a wait past its bound returns EINTR
  mkdir(o.logs.c_str(), 0755);
  bool allOk = true;
  std::string loadBefore = loadAverage();

  Rows ipcRows, parcelRows, dirRows, monitorRows;
  if (!o.wholeOnly) {
    // Raw and invoke round trips interleave at random over the repetitions; the medians count.
    allOk &= runBenchmark(
        "ipc_bench", o, &ipcRows,
        {o.quick ? "--benchmark_repetitions=3" : "--benchmark_repetitions=7",
         "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"});
    allOk &= runBenchmark("parcel_bench", o, &parcelRows);
    allOk &= runBenchmark("monitor_bench", o, &monitorRows);
    setenv("ZYVEL_BENCH_BIN", o.bin.c_str(), 1);
    allOk &= runBenchmark("directory_bench", o, &dirRows);
  }

  auto raw = realNs(ipcRows, "BM_RawRoundTrip/0/real_time_median");
  auto raw4k = realNs(ipcRows, "BM_RawRoundTrip/4096/real_time_median");
  auto raw64k = realNs(ipcRows, "BM_RawRoundTrip/65536/real_time_median");
  auto rawEpoll = realNs(ipcRows, "BM_RawEpollRoundTrip/0/real_time_median");
  auto inv = realNs(ipcRows, "BM_InvokeRoundTrip/0/real_time_median");
  auto inv4k = realNs(ipcRows, "BM_InvokeRoundTrip/4096/real_time_median");
  auto inv64k = realNs(ipcRows, "BM_InvokeRoundTrip/65536/real_time_median");
  auto finds1 = counter(dirRows, "BM_DirectoryFind/clients:1/", "_median", "finds_per_s");
  auto finds4 = counter(dirRows, "BM_DirectoryFind/clients:4/", "_median", "finds_per_s");
  auto finds16 = counter(dirRows, "BM_DirectoryFind/clients:16/", "_median", "finds_per_s");

  int shortWarm = o.quick ? 1 : 3, shortRuns = o.quick ? 5 : 21;

  // The raw echo server answers the minimal C client and the raw round trips taken beside each
  // list, for the whole of the whole-process part.
  test::Folder rawDir;
  std::string rawSocket = rawDir.file("raw-echo");
  std::string rawSocketB = rawDir.file("raw-echo-b");
  pid_t rawServer = startRawEchoServer(rawSocket);
  pid_t rawServerB = startRawEchoServer(rawSocketB);
  if (rawServer < 0 || rawServerB < 0) allOk = false;

  std::string olvet = o.olvet.empty() ? o.bin + "/olvet" : o.olvet;
  std::map<long, Timing> list;      // olvet list at N bulk services
  std::map<long, Timing> listBase;  // olvet list of the base session, taking turns with it
  std::map<long, std::optional<double>> rawBeside;
  Timing call, check, floorClient;
  std::optional<double> dirHwm, hostHwm, registerNs;
  // The base session (the sample services only) lives through every N, so that the list of N
  // services and the list without bulk ones take turns run by run.
  fprintf(stderr, "bench: session with the sample services only\n");
  BenchSession base(o, 0);
  if (!base.ok()) {
    fprintf(stderr, "bench: the base session did not start (see %s)\n", o.logs.c_str());
    allOk = false;
  } else {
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
    std::vector<Timing> t = timeWhole({{{olvet, "list"}, "/dev/null", session.manager()},
                                       {{olvet, "list"}, "/dev/null", base.manager()}},
                                      warm, runs, o, n == 100000 ? 3 : 0,
                                      [&] { pairsOk &= rawPairs(rawSocket, rawSocketB, &pairs); });
    list[n] = t[0];
    listBase[n] = t[1];
    if (pairsOk) rawBeside[n] = median(pairs);
    allOk &= list[n].ok && listBase[n].ok && pairsOk;
    if (n == 100000) {
      dirHwm = vmHwmKiB(session.directory());
      hostHwm = vmHwmKiB(session.samples());
      registerNs = session.registerNs();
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
  auto rss = [](const Timing& t) -> std::optional<double> {
    if (!t.ok) return std::nullopt;
    return static_cast<double>(t.rssKiB);
  };
  auto rssShown = [](const Timing& t) {
    if (!t.ok) return std::string("n/a");
    return fmt("%.2f MiB", t.rssKiB / 1024.0) + fmt(" (%.2f", t.rssMinKiB / 1024.0) +
           fmt("-%.2f)", t.rssMaxKiB / 1024.0);
  };

  Table table;
  table.goal("invoke round trip, token + int32", inv, us(inv), raw, us(raw) + " raw", 1.5);
  table.info("raw round trip, server waiting in epoll", us(rawEpoll), us(raw) + " raw",
             rawEpoll && raw ? fmt("%.2f", *rawEpoll / *raw) : "n/a");
  table.info("invoke round trip, 4 KiB string", us(inv4k), us(raw4k) + " raw",
             inv4k && raw4k ? fmt("%.2f", *inv4k / *raw4k) : "n/a");
  table.info("invoke round trip, 64 KiB string", us(inv64k), us(raw64k) + " raw",
             inv64k && raw64k ? fmt("%.2f", *inv64k / *raw64k) : "n/a");
  table.info("olvet list, the 6 sample services only", ms(listNs(0)));
  for (long n : {100L, 1000L, 10000L, 100000L}) {
    auto pe = perEntry(n);
    auto floor = rawBeside[n];
    table.goal("olvet list per entry, N=" + std::to_string(n), pe,
               us(pe) + " (total " + ms(listNs(n)) + ")", floor, us(floor) + " 2 raw", 1.5);
  }
  table.goal("list per entry N=100000 / N=1000", perEntry(100000), us(perEntry(100000)),
             perEntry(1000), us(perEntry(1000)) + " at 1000", 1.25);
  table.goal("olvet call sample.echo 1 i32 7 s16 hi", opt(call), ms(opt(call)), opt(floorClient),
             ms(opt(floorClient)) + " C client", 1.5);
  table.info(
      "olvet check sample.echo", ms(opt(check)), ms(opt(floorClient)) + " C client",
      check.ok && floorClient.ok ? fmt("%.2f", check.medianNs / floorClient.medianNs) : "n/a");
  auto perSec = [](std::optional<double> v) { return v ? fmt("%.0f /s", *v) : "n/a"; };
  table.info("directory finds, 1 client", perSec(finds1));
  table.info("directory finds, 4 clients", perSec(finds4), perSec(finds1) + " 1 client",
             finds4 && finds1 ? fmt("%.2f", *finds4 / *finds1) : "n/a");
  table.goal("directory finds, 16 clients", finds16, perSec(finds16), finds1,
             perSec(finds1) + " 1 client", 3, true);
  table.limit("peak RSS, olvet call", rss(call), rssShown(call), 1.5 * 1024, "1.5 MiB");
  table.info("peak RSS, minimal C client", rssShown(floorClient));
  table.limit("peak RSS, olvet list at 100000", rss(list[100000]), rssShown(list[100000]),
              16 * 1024, "16 MiB");
  table.limit("peak RSS, directory with 100000", dirHwm, mib(dirHwm), 32 * 1024, "32 MiB");
  table.info("peak RSS, sample host with 100000", mib(hostHwm));
  table.info("registering 100000 bulk services", ms(registerNs));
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
  for (const auto& [arg, what] : {std::pair{"1", "a monitor of another object"},
                                  std::pair{"2", "the call watched"}}) {
    auto v = realNs(monitorRows, std::string("BM_ServedCall/") + arg);
    table.info(std::string("served call in process, ") + what, ns(v), ns(served) + " none",
               v && served ? fmt("%.2f", *v / *served) : "n/a");
  }

  std::string rendered = table.render();
  char summary[160];
  snprintf(summary, sizeof summary, "Goals met: %d, missed: %d, not measured: %d.\n", table.met(),
           table.missed(), table.unmeasured());
  printf("%s%s", rendered.c_str(), summary);
  fflush(stdout);

  char method[3072];
  snprintf(
      method, sizeof method,
      "%s\n"
      "How the figures are taken:\n"
      "- Round trips: Google Benchmark, real time per call between two processes; the median of\n"
      "  7 repetitions, raw and invoke interleaved at random. The raw floor sends the platform's\n"
      "  own request frame (token + int32 or string) and reply frame with plain send/read calls.\n"
      "- Whole processes: posix_spawn to waitpid, clock_gettime around both; the median of %d "
      "runs\n"
      "  after %d warm-ups, the C client, call and check taking turns run by run (olvet list: the\n"
      "  same at N <= 1000, 7 runs at 10000, 5 at 100000).\n"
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
      "- The minimal C client connects to a raw echo server of the driver's and makes three\n"
      "  round trips, then prints one line.\n"
      "- Directory finds: 1, 4 or 16 client processes, each with its own connection, find one\n"
      "  registered name for 1 s; the median of 5 repetitions of the summed rate.\n",
      summary, shortRuns, shortWarm);
  writeResults(o, rendered, method, loadBefore, loadAverage());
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
    } else {
      fprintf(stderr,
              "usage: %s --bin DIR --bench DIR --results FILE --logs DIR [--quick] [--whole-only] "
              "[--olvet PATH]\n",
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
