#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/keys/input.h"

namespace agent {
namespace {

// 4096 bytes of text: plain ASCII lines, or a mix with two-byte letters and a character
// outside the BMP (a surrogate pair each).
std::string text4k(bool mixed) {
  const std::string unit = mixed ? "K\xC3\xBC"
                                   "che \xF0\x9F\x98\x80 caf\xC3\xA9\n"
                                 : "The quick brown fox.\n";
  std::string s;
  while (s.size() + unit.size() <= 4096) s += unit;
  s.append(4096 - s.size(), 'x');
  return s;
}

void BM_TextInputs(benchmark::State& state) {
  std::string text = text4k(state.range(0) != 0);
  std::vector<input> events;
  for (auto _ : state) {
    if (textInputs(text, &events)) state.SkipWithError("textInputs failed");
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["events"] = double(events.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(state.range(0) ? "mixed" : "ascii");
}
BENCHMARK(BM_TextInputs)->Arg(0)->Arg(1);

// The floor: as many records of the ASCII text written into a new vector, no decoding.
void BM_TextInputsFloor(benchmark::State& state) {
  std::string text = text4k(false);
  for (auto _ : state) {
    std::vector<input> events(2 * text.size());
    for (size_t i = 0; i < events.size(); i++) {
      events[i].typ = 1;
      events[i].scan = uint16_t(uint8_t(text[i / 2]));
      events[i].flags = 4 | (i & 1 ? 2 : 0);
    }
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_TextInputsFloor);

}  // namespace
}  // namespace agent
