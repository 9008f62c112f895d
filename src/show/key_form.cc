#include "show/key_form.h"

#include "base/text.h"
#include "deckwire/deckwire.h"

namespace show {
namespace {

// The standard Base32 alphabet of RFC 4648, the one made keys are written in.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kMadeLength = 32;
// An agent replaces a stored key shorter than this, so none holds one.
constexpr size_t kShortestHeld = 16;

// What a character outside the alphabet was likely typed for.
const char* meantAs(char32_t c) {
  switch (c) {
    case U'0':
      return "O";
    case U'1':
      return "I or L";
    case U'8':
      return "B";
    case U'9':
      return "G";
    default:
      return nullptr;
  }
}

}  // namespace

std::string keyFormProblem(std::string_view key) {
  std::string canonical = deckwire::normalizeKey(key);
  size_t count = 0;
  for (size_t i = 0; i < canonical.size(); count++) {
    size_t n;
    char32_t c = base::decodeRune(canonical, i, &n);
    if (c >= 0x80 || kAlphabet.find(char(c)) == std::string_view::npos) {
      std::string one(canonical.substr(i, n));
      std::string text = "the pairing key holds " + base::quote(one) + " as character " +
                         std::to_string(count % 4 + 1) + " of group " +
                         std::to_string(count / 4 + 1) + ", which a key never has";
      if (const char* m = meantAs(c)) return text + ": did you mean " + m + "?";
      return text + ": a key has only the letters A to Z and the digits 2 to 7";
    }
    i += n;
  }
  if (count != kMadeLength)
    return "the pairing key has " + std::to_string(count) +
           (count == 1 ? " character" : " characters") + "; a key has " +
           std::to_string(kMadeLength) + " (dashes and spaces aside)";
  return "";
}

bool meantAsMadeKey(std::string_view key) {
  if (deckwire::normalizeKey(key).size() < kShortestHeld) return true;
  std::string_view t = base::trimSpace(key);
  if (t.find('-') == std::string_view::npos) return false;
  size_t group = 0;
  for (char c : t) {
    if (c == '-') {
      if (group == 0) return false;
      group = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (++group > 4) return false;
    } else {
      return false;
    }
  }
  return group > 0;
}

}  // namespace show
