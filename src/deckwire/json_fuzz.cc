// Peer input reaches the JSON reader first: it must never crash, and whatever decodes
// must encode to text that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deckwire/deckwire.h"
#include "deckwire/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deckwire;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  JsonValue v;
  (void)parseJson(in, &v);

  Request q;
  if (!decode(in, &q)) {
    Request back;
    if (decode(encode(q), &back) || back.op != q.op || back.arg != q.arg) std::abort();
  }
  Reply r;
  if (!decode(in, &r)) {
    Reply back;
    if (decode(encode(r), &back) || encode(back) != encode(r)) std::abort();
  }
  return 0;
}
