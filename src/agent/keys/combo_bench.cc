#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/keys/combo.h"

namespace agent {
namespace {

void BM_ParseCombo(benchmark::State& state) {
  static const char* const kCombos[] = {"ctrl+shift+esc", "A", "Win + Shift + F24",
                                        "ctrl+alt+delete"};
  const char* text = kCombos[state.range(0)];
  Combo combo;
  for (auto _ : state) {
    if (parseCombo(text, &combo)) state.SkipWithError("parseCombo failed");
    benchmark::DoNotOptimize(combo.modifiers.data());
  }
  state.SetLabel(text);
}
BENCHMARK(BM_ParseCombo)->DenseRange(0, 3);

}  // namespace
}  // namespace agent
