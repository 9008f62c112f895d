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

// A full scripts file: a few comments and blank lines, then 500 entries.
void BM_ReadScripts(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() /
              ("deck-scripts-bench-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream f(path, std::ios::binary);
    f << kScriptsTemplate;
    for (int i = 0; i < 500; i++) {
      f << "Script " << i << " = \"C:\\Tools\\tool" << i << ".exe\" --flag " << i << " \"some argument\"\r\n";
    }
  }
  std::vector<Script> list;
  for (auto _ : state) {
    if (readScripts(path.string(), &list)) state.SkipWithError("readScripts failed");
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["scripts"] = double(list.size());
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadScripts);

}  // namespace
}  // namespace agent
