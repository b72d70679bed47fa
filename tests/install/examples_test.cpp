// SPDX-License-Identifier: MIT
// Every example of the manual pages and of the README, run exactly as printed, in a scratch
// folder, with the build's programs first on PATH.
//
// Manual pages: each .EX/.EE block is one example. A block whose lines start with "$ " is a
// transcript: each such line is a command, the lines after it what it prints (standard output
// and error as a terminal shows them; a last line "..." stands for the rest, and a line too long
// for the page may be folded onto the next). Any other block is a script, run by sh -e. Both run
// on their own unless a roff comment before the block says where:
//   .\" example: runs in zyvel-session [OPTIONS]
//   .\" example: not run: WHY
// README.md: every ```sh block is run, one after another in one shell as a reader would, from a
// scratch copy of the checkout, with HOME in the scratch folder (the examples install there);
// ```text blocks are figures. Any other block must be marked by an HTML comment before it:
//   <!-- example: not run: WHY -->
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Folder.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

const std::string kSourceDir = ZYVEL_SOURCE_DIR;

struct Step {
  std::string command;
  std::vector<std::string> output;
};

struct Example {
  std::string name;    // the test's name: the document and the example's number in it
  std::string where;   // the document and the line the example starts at
  std::string runsIn;  // the command it runs inside ("zyvel-session --bare"), empty on its own
  std::string notRun;  // why it is not run, when it is marked so
  std::string script;  // a script as printed; empty for a transcript
  std::vector<Step> steps;
  std::string error;  // what is wrong with the document, found while reading it
  bool readme = false;
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.where; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string nameFor(const std::string& document, int number) {
  std::string name;
  for (char c : document) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(number);
}

// The text a line of an example block shows: roff's escapes replaced, none left unknown.
bool unescape(const std::string& line, std::string* out, std::string* error) {
  static const struct {
    const char* escape;
    const char* text;
  } kEscapes[] = {{"\\-", "-"},   {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""},
                  {"\\(ga", "`"}, {"\\&", ""},   {"\\ ", " "}};
  out->clear();
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      *out += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& e : kEscapes) {
      if (line.compare(i, strlen(e.escape), e.escape) == 0) {
        *out += e.text;
        i += strlen(e.escape);
        known = true;
        break;
      }
    }
    if (!known) {
      *error = "an escape this test does not know, at \"" + line.substr(i, 4) + "\"";
      return false;
    }
  }
  return true;
}

// A block's lines as a transcript (steps) or a script.
void takeBlock(const std::vector<std::string>& lines, Example* e) {
  bool transcript = false;
  for (const std::string& l : lines) transcript = transcript || startsWith(l, "$ ");
  if (!transcript) {
    for (const std::string& l : lines) e->script += l + "\n";
    return;
  }
  for (const std::string& l : lines) {
    if (startsWith(l, "$ ")) {
      e->steps.push_back({l.substr(2), {}});
    } else if (e->steps.empty()) {
      e->error = "a transcript that prints before its first command";
    } else {
      e->steps.back().output.push_back(l);
    }
  }
}

// The marking of the comment `text` ("runs in ...", "not run: ..."), into `e`.
void takeMarking(const std::string& text, Example* e) {
  if (startsWith(text, "runs in ")) {
    e->runsIn = text.substr(8);
  } else if (startsWith(text, "not run: ") && text.size() > 9) {
    e->notRun = text.substr(9);
  } else {
    e->error = "an example marking this test does not know: " + text;
  }
}

std::vector<Example> manPageExamples(const std::string& page) {
  std::vector<Example> examples;
  const std::string document = page.substr(page.rfind('/') + 1);
  const std::vector<std::string> lines = linesOf(readFile(page));
  Example next;
  std::vector<std::string> block;
  bool inBlock = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string where = document + ":" + std::to_string(i + 1);
    if (startsWith(l, ".\\\" example: ")) {
      takeMarking(l.substr(13), &next);
    } else if (l == ".EX") {
      if (inBlock) next.error = "a block inside a block";
      inBlock = true;
      block.clear();
      next.where = where;
    } else if (l == ".EE" && inBlock) {
      inBlock = false;
      next.name = nameFor(document, static_cast<int>(examples.size()) + 1);
      takeBlock(block, &next);
      examples.push_back(next);
      next = Example();
    } else if (inBlock) {
      std::string text;
      if (startsWith(l, ".\\\"")) continue;
      if (startsWith(l, ".") || startsWith(l, "'")) {
        next.error = "a roff request inside the block at " + where;
      } else if (!unescape(l, &text, &next.error)) {
        next.error += " at " + where;
      }
      block.push_back(text);
    } else if (startsWith(l, ".nf")) {
      // Examples are found by their .EX; one in a no-fill block of its own would go untested.
      Example stray;
      stray.name = nameFor(document, 0) + "nf";
      stray.where = where;
      stray.error = "a no-fill block (.nf): an example goes in .EX/.EE, so that it is run";
      examples.push_back(stray);
    }
  }
  if (inBlock || !next.error.empty()) {
    next.name = nameFor(document, static_cast<int>(examples.size()) + 1);
    next.where = document;
    if (next.error.empty()) next.error = "an .EX block without its .EE";
    examples.push_back(next);
  }
  return examples;
}

// The README's ```sh blocks, in order, make one example; each block marked not run is one of
// its own, reported as skipped.
std::vector<Example> readmeExamples(const std::string& path) {
  std::vector<Example> examples;
  Example whole;
  whole.name = "README";
  whole.where = "README.md";
  whole.readme = true;
  const std::vector<std::string> lines = linesOf(readFile(path));
  Example marked;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string where = "README.md:" + std::to_string(i + 1);
    if (startsWith(l, "<!-- example: ")) {
      size_t end = l.rfind(" -->");
      takeMarking(l.substr(14, end == std::string::npos ? std::string::npos : end - 14), &marked);
      if (end == std::string::npos) marked.error = "an example marking without its end";
      if (!marked.error.empty()) whole.error = marked.error + " at " + where;
      continue;
    }
    if (!startsWith(l, "```")) continue;
    const std::string language = l.substr(3);
    const size_t opening = i;
    std::vector<std::string> block;
    size_t j = i + 1;
    while (j < lines.size() && !startsWith(lines[j], "```")) block.push_back(lines[j++]);
    if (j == lines.size()) whole.error = "a block without its end at " + where;
    i = j;
    if (!marked.notRun.empty()) {
      marked.name = "README_line" + std::to_string(opening + 1);
      marked.where = where;
      examples.push_back(marked);
    } else if (language == "sh") {
      for (const std::string& b : block) whole.script += b + "\n";
    } else if (language != "text") {
      whole.error = "a ```" + language + " block at " + where +
                    " that is neither run (sh) nor a figure (text) nor marked as not run";
    }
    marked = Example();
  }
  if (whole.script.empty() && whole.error.empty()) whole.error = "no ```sh block";
  examples.insert(examples.begin(), whole);
  return examples;
}

// The pages as installed: the build fills in their version and date.
std::vector<std::string> manPages() {
  std::vector<std::string> pages;
  const std::string dir = std::string(ZYVEL_BUILD_DIR) + "/docs/man";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 2 && name[name.size() - 2] == '.' && isdigit(name.back())) {
        pages.push_back(dir + "/" + name);
      }
    }
    closedir(d);
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::vector<Example> allExamples() {
  std::vector<Example> all = readmeExamples(kSourceDir + "/README.md");
  for (const std::string& page : manPages()) {
    std::vector<Example> found = manPageExamples(page);
    const std::string document = page.substr(page.rfind('/') + 1);
    if (found.empty()) {
      Example none;
      none.name = nameFor(document, 0);
      none.where = document;
      none.error = "no example (.EX/.EE) in the page";
      found.push_back(none);
    }
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The programs of the build first, then what the examples build with, then the system's.
std::string examplePath() {
  std::vector<std::string> folders = {binDir(), folderOf(ZYVEL_CMAKE), folderOf(ZYVEL_CXX)};
  const std::string system = kSystemPath;
  for (size_t at = 0, end; at <= system.size(); at = end + 1) {
    end = std::min(system.find(':', at), system.size());
    folders.push_back(system.substr(at, end - at));
  }
  std::string path;
  std::vector<std::string> taken;
  for (const std::string& folder : folders) {
    if (std::find(taken.begin(), taken.end(), folder) != taken.end()) continue;
    taken.push_back(folder);
    path += (path.empty() ? "" : ":") + folder;
  }
  return path;
}

// A scratch folder for one example: its HOME and TMPDIR, and for the README a copy of the
// checkout as a fresh clone has it, whose build folder is the build under test.
class Examples : public testing::TestWithParam<Example> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_FALSE(binDir().empty()) << "ZYVEL_BIN_DIR is not set";
    for (const char* folder : {"home", "tmp", "work"}) {
      ASSERT_EQ(mkdir(scratch_.file(folder).c_str(), 0700), 0) << folder;
    }
  }

  // The checkout as the README's examples expect it: the sources, a clean copy of the example
  // project and the build, in `work`.
  void makeCheckout() {
    const std::string work = scratch_.file("work");
    for (const char* entry : {"Makefile", "CMakePresets.json", "CMakeLists.txt", "scripts", "tool",
                              "platform", "programs", "daemons", "samples", "runner", "cmake",
                              "docs", "completion", "tests", "bench", "fuzz", "LICENSE"}) {
      ASSERT_EQ(symlink((kSourceDir + "/" + entry).c_str(), (work + "/" + entry).c_str()), 0)
          << entry;
    }
    ASSERT_EQ(symlink(ZYVEL_BUILD_DIR, (work + "/build").c_str()), 0);
    ASSERT_EQ(mkdir((work + "/examples").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/examples/hello").c_str(), 0755), 0);
    // What a build of the example left in the checkout is no part of a fresh clone.
    for (const char* file : {"CMakeLists.txt", "Makefile", "hello.cpp"}) {
      std::string text = readFile(kSourceDir + "/examples/hello/" + file);
      ASSERT_FALSE(text.empty()) << file;
      ASSERT_TRUE(writeFile(work + "/examples/hello/" + file, text)) << file;
    }
  }

  RunOptions options() const {
    RunOptions o;
    o.setEnv = {"PATH=" + examplePath(), "HOME=" + scratch_.file("home"),
                "TMPDIR=" + scratch_.file("tmp"), std::string("CXX=") + ZYVEL_CXX};
    // A sanitized platform needs its runtime in what is built against it.
    const std::string flags = ZYVEL_EXAMPLE_FLAGS;
    if (!flags.empty()) o.setEnv.insert(o.setEnv.end(), {"CXXFLAGS=" + flags, "LDFLAGS=" + flags});
    o.unsetEnv = {"ZYVEL_SERVICE_MANAGER",
                  "CMAKE_PREFIX_PATH",
                  "PKG_CONFIG_PATH",
                  "MAKEFLAGS",
                  "MFLAGS",
                  "MAKELEVEL"};
    o.workingDir = scratch_.file("work");
    o.mergeOutput = true;
    o.endWithChild = true;
    o.timeoutMs = 300000;
    return o;
  }

  // An example leaves nothing running: what it started is found by the scratch folder in its
  // environment, and ended here.
  void expectNothingLeftRunning() {
    std::vector<pid_t> left = processesMentioning(scratch_.path());
    for (pid_t pid : left) {
      ADD_FAILURE() << GetParam().where
                    << " leaves running: " << readFile("/proc/" + std::to_string(pid) + "/cmdline");
      kill(pid, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return processesMentioning(scratch_.path()).empty(); }));
  }

  // `argv` run inside the example's session, when it names one.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> all;
    const std::string& runsIn = GetParam().runsIn;
    if (!runsIn.empty()) {
      size_t at = 0;
      while (at < runsIn.size()) {
        size_t end = runsIn.find(' ', at);
        if (end == std::string::npos) end = runsIn.size();
        if (end > at) all.push_back(runsIn.substr(at, end - at));
        at = end + 1;
      }
      all.push_back("--");
    }
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  Folder scratch_;
};

// The lines a command printed against those the page shows.
void expectPrinted(const std::vector<std::string>& got, const std::vector<std::string>& shown,
                   const std::string& command) {
  size_t g = 0;
  for (size_t s = 0; s < shown.size(); ++s, ++g) {
    if (shown[s] == "..." && s + 1 == shown.size()) return;
    if (g < got.size() && got[g] == shown[s]) continue;
    // A line too long for the page, folded onto the next.
    if (g < got.size() && s + 1 < shown.size() && got[g] == shown[s] + " " + shown[s + 1]) {
      ++s;
      continue;
    }
    ADD_FAILURE() << "$ " << command << "\nline " << g + 1 << " is \""
                  << (g < got.size() ? got[g] : "(no line)") << "\", the page shows \"" << shown[s]
                  << "\"";
    return;
  }
  EXPECT_EQ(g, got.size()) << "$ " << command << "\nprints more than the page shows: "
                           << got[std::min(g, got.size() - 1)];
}

TEST_P(Examples, RunAsPrinted) {
  const Example& e = GetParam();
  ASSERT_TRUE(e.error.empty()) << e.where << ": " << e.error;
  if (!e.notRun.empty()) GTEST_SKIP() << "marked as not run: " << e.notRun;

  if (e.readme) {
    // Its commands make and install the checkout's own build: that of the plain build, whose
    // configuration `make` keeps as it is; in a sanitizer's build make would configure it anew.
    if (!std::string(ZYVEL_EXAMPLE_FLAGS).empty()) {
      GTEST_SKIP() << "the README's commands run in the plain build";
    }
    const std::string stamp = readFile(std::string(ZYVEL_BUILD_DIR) + "/zyvel-configure.args");
    if (stamp.rfind("preset dev\npresets ", 0) != 0) {
      GTEST_SKIP() << "the build was not configured by make, which would configure it again";
    }
    for (const char* tool : {"make", "pkg-config"}) {
      std::vector<std::string> env = {"PATH=" + examplePath()};
      if (findProgram(tool, env) == tool) GTEST_SKIP() << tool << " is not installed";
    }
    makeCheckout();
    if (HasFatalFailure()) return;
  }

  if (!e.script.empty()) {
    // -x: a failure shows which command it was.
    RunResult r = run(inside({"sh", "-ex", "-c", e.script}), options());
    EXPECT_FALSE(r.timedOut) << e.where;
    EXPECT_EQ(r.status, 0) << e.where << " failed:\n" << r.out;
    expectNothingLeftRunning();
    return;
  }

  // A transcript's commands run one after another in the same place (the same session).
  const std::string separator = "--- the examples test: next command ---";
  std::string script;
  for (const Step& step : e.steps) {
    script += step.command + "\nprintf '\\n%s\\n' '" + separator + "'\n";
  }
  RunResult r = run(inside({"sh", "-c", script}), options());
  EXPECT_FALSE(r.timedOut) << e.where;
  EXPECT_EQ(r.status, 0) << e.where << ":\n" << r.out;
  expectNothingLeftRunning();
  std::vector<std::string> outputs;
  size_t at = 0;
  for (size_t end; (end = r.out.find("\n" + separator + "\n", at)) != std::string::npos;) {
    outputs.push_back(r.out.substr(at, end - at));
    at = end + separator.size() + 2;
  }
  ASSERT_EQ(outputs.size(), e.steps.size()) << e.where << ":\n" << r.out;
  for (size_t i = 0; i < e.steps.size(); ++i) {
    expectPrinted(linesOf(outputs[i]), e.steps[i].output, e.steps[i].command);
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples, testing::ValuesIn(allExamples()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zyvel::test
