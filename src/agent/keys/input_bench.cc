#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/keys/key_events.h"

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

void BM_TextEvents(benchmark::State& state) {
  std::string text = text4k(state.range(0) != 0);
  KeyEvents events;
  for (auto _ : state) {
    if (textEvents(text, &events)) state.SkipWithError("textEvents failed");
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["events"] = double(events.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel(state.range(0) ? "mixed" : "ascii");
}
BENCHMARK(BM_TextEvents)->Arg(0)->Arg(1);

// The floor: as many events of the ASCII text written into a new vector, no decoding.
void BM_TextEventsFloor(benchmark::State& state) {
  std::string text = text4k(false);
  for (auto _ : state) {
    KeyEvents events(2 * text.size());
    for (size_t i = 0; i < events.size(); i++) {
      events[i].kind = KeyEvent::Kind::kChar;
      events[i].down = (i & 1) == 0;
      events[i].ch = char32_t(uint8_t(text[i / 2]));
    }
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_TextEventsFloor);

}  // namespace
}  // namespace agent
