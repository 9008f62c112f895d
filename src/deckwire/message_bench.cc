#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "deckwire/deckwire.h"

namespace deckwire {
namespace {

// The largest hello the agent sends: a full app list and a full script list, with names
// that need escaping now and then.
Hello bigHello() {
  auto apps = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 2000; i++) {
    apps->push_back("App number " + std::to_string(i) + (i % 50 == 0 ? " \"Pro\" \xC3\xA9" : ""));
  }
  Hello h{
      "K\xC3\xBC"
      "che",
      "windows",
      "v" DECK_VERSION,
      true,
      std::move(apps),
      {}};
  for (int i = 0; i < 500; i++) h.scripts.push_back("Script " + std::to_string(i));
  return h;
}

void BM_EncodeHello(benchmark::State& state) {
  Reply r{true, "", bigHello()};
  size_t size = 0;
  for (auto _ : state) {
    std::string json = encode(r);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = double(size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_EncodeHello);

// The floor: the same names copied into one text between quotes and commas.
void BM_EncodeHelloFloor(benchmark::State& state) {
  Hello h = bigHello();
  for (auto _ : state) {
    std::string out;
    out.reserve(64 * 1024);
    for (const std::string& a : *h.apps) out.append("\"").append(a).append("\",");
    for (const std::string& s : h.scripts) out.append("\"").append(s).append("\",");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeHelloFloor);

}  // namespace
}  // namespace deckwire
