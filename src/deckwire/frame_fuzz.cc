// Records straight from the peer: any byte sequence reads as records or one error, and
// never past what a record announces.
#include <cstdint>
#include <cstdlib>

#include "deckwire/deckwire.h"
#include "deckwire/testing_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deckwire;
  FakeStream s(std::string(reinterpret_cast<const char*>(data), size));
  std::string body;
  for (;;) {
    const size_t before = s.readPos;
    if (readFrame(s, &body)) break;
    if (body.empty() || body.size() > kMaxRecord || s.readPos != before + 4 + body.size())
      std::abort();
  }
  return 0;
}
