// SPDX-License-Identifier: MIT
// Replays kept fuzz inputs (files, or every file in the folders named) through a target's entry
// function, without the fuzzing engine, so that the plain test build guards against regressions.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + got);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The inputs a path names; dot files (a folder's keep-me marker) are not inputs.
void collect(const std::string& path, std::vector<std::string>* inputs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    inputs->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) collect(path + "/" + n, inputs);
}

}  // namespace

int main(int argc, char** argv) {
  // A target may silence standard error in its initialisation; the replay still reports.
  FILE* log = fdopen(fcntl(2, F_DUPFD_CLOEXEC, 3), "w");
  if (!log) log = stderr;
  setvbuf(log, nullptr, _IOLBF, 0);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) collect(argv[i], &inputs);
  for (const auto& path : inputs) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes)) {
      fprintf(log, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    fprintf(log, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  fprintf(log, "replay: %zu inputs, no failure\n", inputs.size());
  return 0;
}
