/*
 * Reads JSON text into a JsonValue tree, moves members of that tree into C++ fields, and writes
 * strings as JSON. parseJson drives a recursive-descent Parser whose methods share one position
 * and pass the first error up. The decoding functions then work on the finished tree: walkMembers
 * matches names, jsonString and its siblings check types, and null leaves a field as it was.
 * appendJsonString needs no parser but shares its byte table.
 */
#include "deckwire/json.h"

#include <cstdio>

#include "base/text.h"

namespace deckwire {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Byte classes for the string loops, one lookup a byte: kVerbatim marks the ASCII bytes a
// string holds as they are (printable, not a quote or a backslash), kWritten those of
// them that the writer also leaves alone (not the HTML-unsafe "<", ">" and "&").
constexpr unsigned char kVerbatim = 1, kWritten = 2;
constexpr struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0x20; c < 0x80; c++) {
      if (c == '"' || c == '\\') continue;
      of[c] = kVerbatim;
      if (c != '<' && c != '>' && c != '&') of[c] |= kWritten;
    }
  }
} kBytes;

// in_ is a view, so the text must outlive the Parser. pos_ is the first unread byte, or the end of
// the text; a method that succeeds leaves it right behind what it read.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  base::Error parseDocument(JsonValue* out) {
    skipSpace();
    if (base::Error e = parseValue(out, 0)) return e;
    skipSpace();
    if (pos_ != in_.size()) return fail("text after the value");
    return base::Error();
  }

 private:
  // The message names pos_, so callers fail before moving past the offending byte; for "{} x" it
  // says byte 3.
  base::Error fail(const char* what) const {
    if (pos_ >= in_.size())
      return base::Error(std::string("deckwire: JSON: ") + what + " at the end of the text");
    char buf[64];
    std::snprintf(buf, sizeof buf, " at byte %zu", pos_);
    return base::Error(std::string("deckwire: JSON: ") + what + buf);
  }

  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!atEnd() && isJsonSpace(peek())) pos_++;
  }

  // Doesn't look at what follows the word: in the document "truex" it takes "true", and
  // parseDocument then fails on the x.
  bool consumeWord(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // depth is the number of containers around the value, 0 at the top. The reset of *out matters
  // below: null sets nothing more, and false relies on the boolean it gives.
  base::Error parseValue(JsonValue* out, int depth) {
    *out = JsonValue();
    if (atEnd()) return fail("a value expected");
    switch (peek()) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"':
        out->type = JsonValue::Type::kString;
        return parseString(&out->text);
      case 't':
        out->type = JsonValue::Type::kBool;
        out->boolean = true;
        return consumeWord("true") ? base::Error() : fail("a bad literal");
      case 'f':
        out->type = JsonValue::Type::kBool;
        return consumeWord("false") ? base::Error() : fail("a bad literal");
      case 'n':
        return consumeWord("null") ? base::Error() : fail("a bad literal");
      default:
        if (peek() == '-' || isDigit(peek())) {
          out->type = JsonValue::Type::kNumber;
          return parseNumber(&out->text);
        }
        return fail("an unexpected character");
    }
  }

  base::Error parseObject(JsonValue* out, int depth) {
    // The outermost container has depth 1. The limit bounds the recursion, and so the stack that a
    // deeply nested text can use.
    if (depth > kJsonMaxDepth) return fail("nesting too deep");
    out->type = JsonValue::Type::kObject;
    pos_++;  // {
    skipSpace();
    if (!atEnd() && peek() == '}') {
      pos_++;
      return base::Error();
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return fail("a member name expected");
      JsonMember m;
      if (base::Error e = parseString(&m.name)) return e;
      skipSpace();
      if (atEnd() || peek() != ':') return fail("':' expected");
      pos_++;
      skipSpace();
      if (base::Error e = parseValue(&m.value, depth)) return e;
      // Duplicate names are kept in order of appearance, which lets the last one win when
      // walkMembers goes through them.
      out->members.push_back(std::move(m));
      skipSpace();
      if (atEnd()) return fail("',' or '}' expected");
      if (peek() == '}') {
        pos_++;
        return base::Error();
      }
      if (peek() != ',') return fail("',' or '}' expected");
      pos_++;
    }
  }

  base::Error parseArray(JsonValue* out, int depth) {
    if (depth > kJsonMaxDepth) return fail("nesting too deep");
    out->type = JsonValue::Type::kArray;
    pos_++;  // [
    skipSpace();
    if (!atEnd() && peek() == ']') {
      pos_++;
      return base::Error();
    }
    for (;;) {
      skipSpace();
      // The item is parsed in place; nested calls add to their own vectors, so the pointer to it
      // stays valid. After a comma a value must follow, so "[1,]" fails at the bracket.
      out->items.emplace_back();
      if (base::Error e = parseValue(&out->items.back(), depth)) return e;
      skipSpace();
      if (atEnd()) return fail("',' or ']' expected");
      if (peek() == ']') {
        pos_++;
        return base::Error();
      }
      if (peek() != ',') return fail("',' or ']' expected");
      pos_++;
    }
  }

  // Checks the form and keeps the text unconverted, so no number is too large here. After a
  // leading 0 no digit is taken: "01" gives 0, and the 1 then fails in the caller.
  base::Error parseNumber(std::string* out) {
    const size_t start = pos_;
    if (peek() == '-') pos_++;
    if (atEnd() || !isDigit(peek())) return fail("a bad number");
    if (peek() == '0') {
      pos_++;
    } else {
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    if (!atEnd() && peek() == '.') {
      pos_++;
      if (atEnd() || !isDigit(peek())) return fail("a bad number");
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      pos_++;
      if (!atEnd() && (peek() == '+' || peek() == '-')) pos_++;
      if (atEnd() || !isDigit(peek())) return fail("a bad number");
      while (!atEnd() && isDigit(peek())) pos_++;
    }
    out->assign(in_.substr(start, pos_ - start));
    return base::Error();
  }

  // Four hex digits after "\u" at pos_; -1 if they are not there.
  int readHex4() {
    // pos_ moves only when all four digits are good; "00e9" gives 0xE9.
    if (in_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; k++) {
      int d = base::hexValue(in_[pos_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  base::Error parseString(std::string* out) {
    out->clear();
    pos_++;  // opening quote
    for (;;) {
      // The bytes that stand for themselves, valid UTF-8 included, go over in one piece.
      const size_t run = pos_;
      while (!atEnd()) {
        const auto c = static_cast<unsigned char>(peek());
        if (kBytes.of[c] & kVerbatim) {
          pos_++;
        } else if (c >= 0x80) {
          size_t n;
          base::decodeRune(in_, pos_, &n);
          // A valid character of this range has at least two bytes, so a length of 1 marks a bad
          // byte. It ends the run and becomes one U+FFFD further down.
          if (n == 1) break;
          pos_ += n;
        } else {
          break;
        }
      }
      out->append(in_.substr(run, pos_ - run));
      if (atEnd()) return fail("an unterminated string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        pos_++;
        return base::Error();
      }
      if (c < 0x20) return fail("a control character in a string");
      if (c == '\\') {
        if (base::Error e = parseEscape(out)) return e;
        continue;
      }
      // A byte that is not part of a valid character.
      base::appendUtf8(out, base::kReplacement);
      pos_++;
    }
  }

  base::Error parseEscape(std::string* out) {
    pos_++;  // backslash
    if (atEnd()) return fail("an unterminated string");
    const char c = peek();
    pos_++;
    switch (c) {
      case '"':
        out->push_back('"');
        return base::Error();
      case '\\':
        out->push_back('\\');
        return base::Error();
      case '/':
        out->push_back('/');
        return base::Error();
      case 'b':
        out->push_back('\b');
        return base::Error();
      case 'f':
        out->push_back('\f');
        return base::Error();
      case 'n':
        out->push_back('\n');
        return base::Error();
      case 'r':
        out->push_back('\r');
        return base::Error();
      case 't':
        out->push_back('\t');
        return base::Error();
      case 'u':
        break;
      default:
        // Back to the letter, so that the error names its position.
        pos_--;
        return fail("a bad escape");
    }
    int v = readHex4();
    if (v < 0) return fail("a bad \\u escape");
    if (v >= 0xD800 && v < 0xDC00) {
      // A high surrogate combines with a following low one; alone it is U+FFFD and
      // whatever follows is read on its own.
      if (in_.substr(pos_, 2) == "\\u") {
        const size_t save = pos_;
        pos_ += 2;
        int low = readHex4();
        if (low >= 0xDC00 && low < 0xE000) {
          base::appendUtf8(out,
                           0x10000 + ((char32_t(v) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          return base::Error();
        }
        pos_ = save;
      }
      base::appendUtf8(out, base::kReplacement);
      return base::Error();
    }
    base::appendUtf8(out, static_cast<char32_t>(v));  // a lone low surrogate becomes U+FFFD
    return base::Error();
  }

  std::string_view in_;
  size_t pos_ = 0;
};

base::Error typeError(const JsonValue& v, std::string_view field, const char* want) {
  return base::Error("deckwire: JSON: " + std::string(jsonTypeName(v.type)) + " where " +
                     base::quote(field) + " needs " + want);
}

// The member rules of decodeMembers over names[0..count).
base::Error walkMembers(const JsonValue& v, const std::string_view* names, size_t count,
                        const std::function<base::Error(size_t, const JsonValue&)>& set) {
  // Null in place of the whole object counts as success with nothing set.
  if (v.type == JsonValue::Type::kNull) return base::Error();
  if (v.type != JsonValue::Type::kObject) {
    return base::Error("deckwire: JSON: " + std::string(jsonTypeName(v.type)) +
                       " where an object belongs");
  }
  for (const JsonMember& m : v.members) {
    // count stands for "no match yet". The exact pass comes first, so a name that equals one entry
    // isn't caught by another that differs in case.
    size_t found = count;
    for (size_t i = 0; i < count && found == count; i++)
      if (names[i] == m.name) found = i;
    for (size_t i = 0; i < count && found == count; i++)
      if (base::equalFold(names[i], m.name)) found = i;
    // {"op":"a","OP":"b"} sets a and then b, while {"op":"a","op":null} stays at a. An error from
    // set stops the walk, with earlier members already stored.
    if (found == count || m.value.type == JsonValue::Type::kNull) continue;
    if (base::Error e = set(found, m.value)) return e;
  }
  return base::Error();
}

}  // namespace

base::Error parseJson(std::string_view in, JsonValue* out) {
  *out = JsonValue();
  Parser p(in);
  base::Error e = p.parseDocument(out);
  // A failed parse leaves no half-built tree behind.
  if (e) *out = JsonValue();
  return e;
}

const char* jsonTypeName(JsonValue::Type t) {
  switch (t) {
    case JsonValue::Type::kNull:
      return "null";
    case JsonValue::Type::kBool:
      return "a boolean";
    case JsonValue::Type::kNumber:
      return "a number";
    case JsonValue::Type::kString:
      return "a string";
    case JsonValue::Type::kArray:
      return "an array";
    case JsonValue::Type::kObject:
      return "an object";
  }
  return "a value";
}

base::Error decodeMembers(const JsonValue& v, std::initializer_list<std::string_view> names,
                          const std::function<base::Error(size_t, const JsonValue&)>& set) {
  return walkMembers(v, names.begin(), names.size(), set);
}

base::Error decodeStringFields(
    const JsonValue& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.first);
  // names was filled in the order of fields, so the index fits both. Fields set before a bad one
  // keep their new values when the call fails.
  return walkMembers(v, names.data(), names.size(), [&](size_t i, const JsonValue& value) {
    const auto& f = fields.begin()[i];
    return jsonString(value, f.first, f.second);
  });
}

base::Error jsonString(const JsonValue& v, std::string_view field, std::string* out) {
  if (v.type == JsonValue::Type::kNull) return base::Error();
  if (v.type != JsonValue::Type::kString) return typeError(v, field, "a string");
  *out = v.text;
  return base::Error();
}

base::Error jsonBool(const JsonValue& v, std::string_view field, bool* out) {
  if (v.type == JsonValue::Type::kNull) return base::Error();
  if (v.type != JsonValue::Type::kBool) return typeError(v, field, "true or false");
  *out = v.boolean;
  return base::Error();
}

base::Error jsonStringList(const JsonValue& v, std::string_view field,
                           std::vector<std::string>* out) {
  if (v.type == JsonValue::Type::kNull) return base::Error();
  if (v.type != JsonValue::Type::kArray) return typeError(v, field, "an array of strings");
  // Built aside, so a bad item leaves *out as it was. A null item becomes an empty string and
  // keeps its place: ["a",null] gives "a" and "".
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    if (item.type == JsonValue::Type::kNull) {
      list.emplace_back();
    } else if (item.type == JsonValue::Type::kString) {
      list.push_back(item.text);
    } else {
      return typeError(item, field, "strings");
    }
  }
  *out = std::move(list);
  return base::Error();
}

// Adds to *out, so s must not view into it: growing could move the bytes being read.
void appendJsonString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    // What goes out verbatim is copied in one piece: plain ASCII and valid UTF-8 other
    // than U+2028 and U+2029.
    const size_t run = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (kBytes.of[c] & kWritten) {
        i++;
        continue;
      }
      if (c < 0x80) break;
      size_t n;
      char32_t r = base::decodeRune(s, i, &n);
      // A genuine U+FFFD has three bytes and is copied; a length of 1 means a bad byte. U+2028 and
      // U+2029 are escaped because older JavaScript takes them for line ends inside a string.
      if ((r == base::kReplacement && n == 1) || r == 0x2028 || r == 0x2029) break;
      i += n;
    }
    out->append(s.substr(run, i - run));
    if (i == s.size()) break;

    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Moved on before the switch, since its continue statements go straight to the next round of
      // the outer loop.
      i++;
      switch (c) {
        case '"':
          *out += "\\\"";
          continue;
        case '\\':
          *out += "\\\\";
          continue;
        case '\n':
          *out += "\\n";
          continue;
        case '\r':
          *out += "\\r";
          continue;
        case '\t':
          *out += "\\t";
          continue;
        default:
          break;
      }
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
      continue;
    }
    // Decoded again, as the loop above doesn't keep its result. n is 3 for the two line characters
    // and 1 for a bad byte.
    size_t n;
    char32_t r = base::decodeRune(s, i, &n);
    if (r == 0x2028) {
      *out += "\\u2028";
    } else if (r == 0x2029) {
      *out += "\\u2029";
    } else {
      *out += "\\ufffd";  // a bad byte
    }
    i += n;
  }
  out->push_back('"');
}

}  // namespace deckwire
