/*
 * Times readScripts on a file of 500 entries beside a floor that just reads the same bytes and
 * counts line ends; the gap is what opening through the folder, splitting and the entry rules
 * cost. Both write the file before the timed loop and remove it after.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/scripts.h"

namespace agent {
namespace {

// A full scripts file: the template's comments, then 500 entries.
std::filesystem::path writeScripts() {
  // The process id keeps two runs at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("deck-scripts-bench-" + std::to_string(::getpid()) + ".txt");
  std::ofstream f(path, std::ios::binary);
  f << kScriptsTemplate;
  for (int i = 0; i < 500; i++) {
    // The number makes each name new, as a repeated one would be skipped.
    f << "Script " << i << " = \"C:\\Tools\\tool" << i << ".exe\" --flag " << i
      << " \"some argument\"\r\n";
  }
  return path;
}

void BM_ReadScripts(benchmark::State& state) {
  auto path = writeScripts();
  std::vector<Script> list;
  base::Folder dir;
  if (base::Folder::open(path.parent_path(), &dir)) state.SkipWithError("no folder");
  for (auto _ : state) {
    if (readScripts(dir, path.filename().string(), &list))
      state.SkipWithError("readScripts failed");
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["scripts"] = double(list.size());
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadScripts);

// The floor: the same file read into memory whole, and each line found.
void BM_ReadScriptsFloor(benchmark::State& state) {
  auto path = writeScripts();
  for (auto _ : state) {
    std::string data;
    FILE* f = std::fopen(path.c_str(), "rb");
    // SkipWithError does not leave the loop body, so the lines below check f themselves.
    if (!f) state.SkipWithError("open");
    char buf[16384];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
    if (f) std::fclose(f);
    size_t lines = 0;
    for (size_t at = 0; (at = data.find('\n', at)) != std::string::npos; at++) lines++;
    benchmark::DoNotOptimize(lines);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadScriptsFloor);

}  // namespace
}  // namespace agent
