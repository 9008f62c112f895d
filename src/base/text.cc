#include "base/text.h"

#include <utf8proc.h>

#include <string>
#include <utility>

namespace base {

namespace {

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

bool validRune(char32_t c) { return c <= 0x10FFFF && !isSurrogate(c); }

// Calls f(rune, start, length) for each character of s, a bad byte as U+FFFD.
template <typename F>
void forEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    f(c, i, n);
    i += n;
  }
}

template <typename F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t c, size_t, size_t) { appendUtf8(&out, f(c)); });
  return out;
}

// One representative per class of simple case folding. Upper then lower case lands on
// the same character for all members of a class (k, K and the Kelvin sign; s, S and the
// long s), except for the Turkish dotted and dotless i, which fold to nothing else.
char32_t foldClass(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  return toLowerRune(toUpperRune(c));
}

void hexDigitsInto(std::string* out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  if (i >= s.size()) return kReplacement;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() - i < n) return kReplacement;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if (c < min || !validRune(c)) return kReplacement;
  *len = n;
  return c;
}

void appendUtf8(std::string* out, char32_t c) {
  if (!validRune(c)) c = kReplacement;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string validUtf8(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return c; });
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  forEachRune(s, [&](char32_t, size_t, size_t) { count++; });
  return count;
}

char32_t toUpperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // utf8proc upper-cases ß to ẞ on purpose; the simple mapping leaves it alone.
  if (!validRune(c) || c == 0xDF) return c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t toLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (!validRune(c)) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string toLower(std::string_view s) { return mapRunes(s, toLowerRune); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t x = decodeRune(a, i, &n);
    char32_t y = decodeRune(b, j, &m);
    i += n;
    j += m;
    if (x != y && foldClass(x) != foldClass(y)) return false;
  }
  return i == a.size() && j == b.size();
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isGraphic(char32_t c) {
  if (!validRune(c)) return false;
  const int cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool isPrint(char32_t c) { return c == U' ' || isGraphic(c); }

// An ASCII byte is a character of its own wherever it stands: it is never part of a
// longer sequence. So the ends are trimmed byte by byte, and a character is decoded only
// where a non-ASCII byte is met.
std::string_view trimSpace(std::string_view s) {
  const auto asciiSpace = [](unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
  size_t begin = 0, end = s.size();
  while (begin < end) {
    const auto b = static_cast<unsigned char>(s[begin]);
    size_t n = 1;
    if (b < 0x80 ? !asciiSpace(b) : !isSpace(decodeRune(s, begin, &n))) break;
    begin += n;
  }
  if (begin == end) return s.substr(0, 0);
  while (end > begin) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      end--;
      continue;
    }
    // The last character starts at the nearest byte before that is not a continuation
    // byte, at most three back; unless it decodes to exactly this end, the last byte
    // stands alone as a bad byte, which is not white space.
    size_t at = end - 1;
    while (at > begin && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
    size_t n;
    char32_t c = decodeRune(s.substr(0, end), at, &n);
    if (at + n != end || !isSpace(c)) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The escapes of quote, appended to out; marks says whether quotes and backslashes are
// escaped too (they are only special inside quotes).
void appendEscaped(std::string* out, std::string_view s, bool marks) {
  forEachRune(s, [&](char32_t c, size_t at, size_t n) {
    if (c == kReplacement && n == 1) {
      *out += "\\x";
      hexDigitsInto(out, static_cast<unsigned char>(s[at]), 2);
      return;
    }
    if (marks && (c == U'"' || c == U'\\')) {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      return;
    }
    if (isPrint(c)) {
      out->append(s.substr(at, n));
      return;
    }
    constexpr std::pair<char32_t, const char*> kShort[] = {
        {U'\a', "\\a"}, {U'\b', "\\b"}, {U'\f', "\\f"}, {U'\n', "\\n"},
        {U'\r', "\\r"}, {U'\t', "\\t"}, {U'\v', "\\v"}};
    for (const auto& [rune, text] : kShort) {
      if (c == rune) {
        *out += text;
        return;
      }
    }
    if (c < U' ' || c == 0x7F) {
      *out += "\\x";
      hexDigitsInto(out, c, 2);
    } else if (c < 0x10000) {
      *out += "\\u";
      hexDigitsInto(out, c, 4);
    } else {
      *out += "\\U";
      hexDigitsInto(out, c, 8);
    }
  });
}

bool plain(std::string_view s) {
  bool ok = true;
  forEachRune(s, [&](char32_t c, size_t, size_t n) {
    if (!isPrint(c) || (c == kReplacement && n == 1) || c == U'"' || c == U'\\') ok = false;
  });
  return ok;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(&out, s, true);
  out.push_back('"');
  return out;
}

std::string_view cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t n;
    decodeRune(s, end, &n);
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

std::string quoteCut(std::string_view s, size_t max) {
  std::string_view kept = cutUtf8(s, max);
  std::string out = quote(kept);
  if (kept.size() < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string logText(std::string_view s, size_t max) {
  if (s.size() <= max && plain(s)) return std::string(s);
  return quoteCut(s, max);
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(&out, s, false);
  return out;
}

}  // namespace base
