#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "agent/apps/apps.h"

namespace agent {
namespace {

// 2500 app names in random order, mixed case, some with non-ASCII letters: what a
// start menu gives before the list is cut to 2000.
std::vector<std::string> names2500() {
  static const char* const kWords[] = {"Microsoft",
                                       "edge",
                                       "Visual",
                                       "studio",
                                       "Code",
                                       "Paint",
                                       "\xC3\x89"
                                       "diteur",
                                       "notepad",
                                       "Z\xC3\xBCrich",
                                       "Tools"};
  std::mt19937 rng(7);
  std::vector<std::string> v;
  for (int i = 0; i < 2500; i++) {
    v.push_back(std::string(kWords[rng() % 10]) + " " + kWords[rng() % 10] + " " +
                std::to_string(rng() % 1000));
  }
  return v;
}

void BM_SortFold(benchmark::State& state) {
  const std::vector<std::string> input = names2500();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> v = input;
    state.ResumeTiming();
    sortFold(v);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_SortFold);

// The floor: the same names, already folded, sorted in byte order.
void BM_SortFoldFloor(benchmark::State& state) {
  std::vector<std::string> input = names2500();
  for (std::string& s : input) {
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> v = input;
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_SortFoldFloor);

}  // namespace
}  // namespace agent
