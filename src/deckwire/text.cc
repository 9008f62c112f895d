#include "deckwire/text.h"

namespace deckwire {

char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  unsigned char b = s[i];
  return b < 0x80 ? b : kReplacement;
}
void appendUtf8(std::string* out, char32_t c) { out->push_back(char(c)); }
std::string validUtf8(std::string_view s) { return std::string(s); }
size_t runeCount(std::string_view s) { return s.size(); }
char32_t toUpperRune(char32_t c) { return c; }
char32_t toLowerRune(char32_t c) { return c; }
std::string toUpper(std::string_view s) { return std::string(s); }
std::string toLower(std::string_view s) { return std::string(s); }
bool equalFold(std::string_view a, std::string_view b) { return a == b; }
bool isSpace(char32_t c) { return c == ' '; }
bool isPrint(char32_t c) { return c >= 0x20; }
bool isGraphic(char32_t c) { return c > 0x20; }
std::string_view trimSpace(std::string_view s) { return s; }
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace deckwire
