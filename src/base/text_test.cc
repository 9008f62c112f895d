/*
 * Checks decoding, encoding, case mapping, white space, quoting and cutting of UTF-8 text, mostly
 * with tables of inputs and expected results. Inputs are written as raw bytes, so malformed
 * sequences can stand beside valid ones. Failure messages pass texts through quote or print code
 * points as numbers, which keeps unprintable input readable. The trimming code is also compared
 * with a simpler implementation over a generated set of texts.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The upper-case text, character by character, as toLower makes the lower-case one.
std::string toUpper(std::string_view s) {
  std::string out;
  // decodeRune stores len in the body, before the step adds it to i. It stores at least 1, so the
  // loop also gets past bad bytes.
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    appendUtf8(&out, toUpperRune(decodeRune(s, i, &len)));
  return out;
}

TEST(Text, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  };
  // For the three-byte row e2 82 ac, the lead byte gives 0x2, the next makes 0x82 and the last
  // 0x20AC. An overlong e0 80 af would give 0x2F, below the 0x800 that three bytes must reach.
  // Every rejected row expects length 1, however many bytes it has, so that decoding resumes at
  // the very next byte.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes long
      {"\xff", kReplacement, 1},
      {"\x80", kReplacement, 1},
      {"\xc3", kReplacement, 1},              // cut short
      {"\xe2\x82", kReplacement, 1},          // cut short
      {"\xc3\x41", kReplacement, 1},          // not a continuation byte
      {"\xc0\xaf", kReplacement, 1},          // overlong
      {"\xe0\x80\xaf", kReplacement, 1},      // overlong
      {"\xf0\x80\x80\xaf", kReplacement, 1},  // overlong
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate D800
      {"\xed\xbf\xbf", kReplacement, 1},      // surrogate DFFF
      {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    // No row expects 99, so a call that left the length unset would fail the check.
    size_t len = 99;
    EXPECT_EQ(decodeRune(c.in, 0, &len), c.rune) << quote(c.in);
    EXPECT_EQ(len, c.len) << quote(c.in);
  }
}

TEST(Text, ValidUtf8AndCount) {
  struct Case {
    std::string in, valid;
    size_t runes;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xff"
  // directly followed by b would be read as one larger number. The surrogate row yields three
  // replacements, since ed is refused alone and then a0 and 80 are each stray continuation bytes.
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       3},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"K\xc3\xbc"
       "che",
       "K\xc3\xbc"
       "che",
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.valid) << quote(c.in);
    EXPECT_EQ(runeCount(c.in), c.runes) << quote(c.in);
  }
}

TEST(Text, AppendUtf8) {
  struct Case {
    char32_t in;
    std::string out;
  };
  // The rows cover each encoded length from one to four bytes. For 0xE9 the top bits give 0xC0 | 3
  // = c3 and the low six give 0x80 | 0x29 = a9. A surrogate and the first value past U+10FFFF both
  // come out as the three bytes of U+FFFD.
  const Case cases[] = {
      {U'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendUtf8(&out, c.in);
    // The cast makes the message show the code point as a number.
    EXPECT_EQ(out, c.out) << uint32_t(c.in);
  }
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string in, upper, lower;
  };
  // Each character maps to exactly one, but the byte length may change: the two bytes of İ become
  // the single byte i. Final ς is already lower case, so toLower keeps it, while both sigmas share
  // one upper case. A bad byte has no case, yet it still turns into U+FFFD because the text is
  // decoded and encoded again.
  const Case cases[] = {
      {"abc-XYZ 09", "ABC-XYZ 09", "abc-xyz 09"},
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E",
       "stra\xc3\x9f"
       "e"},                                                         // no one-character upper case
      {"\xc3\xbf", "\xc5\xb8", "\xc3\xbf"},                          // ÿ and Ÿ
      {"\xc7\x85", "\xc7\x84", "\xc7\x86"},                          // title case Dž
      {"\xce\xa3\xcf\x82", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x82"},  // Σς
      {"\xc4\xb0", "\xc4\xb0", "i"},                                 // İ
      {"\xc4\xb1", "I", "\xc4\xb1"},                                 // ı
      {"a\xff", "A\xef\xbf\xbd", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUpper(c.in), c.upper) << quote(c.in);
    EXPECT_EQ(toLower(c.in), c.lower) << quote(c.in);
  }
}

TEST(Text, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"op", "op", true},
      {"op", "OP", true},
      {"Op", "oP", true},
      {"op", "opx", false},
      {"op", "", false},
      {"", "", true},
      {"a-b", "a_b", false},
      {"a-b", "ab", false},
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"K", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},         // long s
      {"\xcf\x83", "\xcf\x82", true},  // σ and final ς
      {"\xce\xa3", "\xcf\x82", true},
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß and ẞ
      {"\xc3\x9f", "ss", false},           // simple folding only
      {"i", "\xc4\xb0", false},            // İ folds to nothing else
      {"I", "\xc4\xb1", false},            // ı neither
      {"\xc3\xa9", "\xc3\x89", true},      // é É
      {"\xff", "\xfe", true},              // both bad bytes read as U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << quote(c.a) << " " << quote(c.b);
    // Swapped as well, since the answer must not depend on which argument is shorter or holds the
    // unusual character.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << quote(c.b) << " " << quote(c.a);
  }
}

TEST(Text, Classes) {
  struct Case {
    char32_t c;
    bool space, print, graphic;
  };
  // White space and printable overlap only at U+0020. U+2000 and U+200A are the ends of a range in
  // isSpace, and U+200B lies just past it. A combining mark (0x301) and U+FFFD count as graphic;
  // private use, unassigned, surrogate and out-of-range values do not.
  const Case cases[] = {
      {U'a', false, true, true},       {U'0', false, true, true},
      {U'~', false, true, true},       {U' ', true, true, false},
      {U'\t', true, false, false},     {U'\n', true, false, false},
      {0x0B, true, false, false},      {0x0C, true, false, false},
      {U'\r', true, false, false},     {0x85, true, false, false},
      {0xA0, true, false, false},      {0x1680, true, false, false},
      {0x2000, true, false, false},    {0x200A, true, false, false},
      {0x200B, false, false, false},   {0x2028, true, false, false},
      {0x2029, true, false, false},    {0x202F, true, false, false},
      {0x205F, true, false, false},    {0x3000, true, false, false},
      {0x00, false, false, false},     {0x7F, false, false, false},
      {0xAD, false, false, false},     {0xFEFF, false, false, false},
      {0x301, false, true, true},      {0xE9, false, true, true},
      {0x20AC, false, true, true},     {0x1F600, false, true, true},
      {0xFFFD, false, true, true},     {0xE000, false, false, false},
      {0xD800, false, false, false},   {0x10FFFF, false, false, false},
      {0x110000, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSpace(c.c), c.space) << uint32_t(c.c);
    EXPECT_EQ(isPrint(c.c), c.print) << uint32_t(c.c);
    EXPECT_EQ(isGraphic(c.c), c.graphic) << uint32_t(c.c);
  }
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  // Text that is all white space leaves an empty result, and inner spaces stay. The lone c2 could
  // begin a two-byte space but is incomplete, so it is a bad byte and is kept.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  key  ", "key"},
      {"\n\nab cd\n\n", "ab cd"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break and ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {" \xff ", "\xff"},
      {"\xc2", "\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << quote(c.in);
}

// The trim skips decoding for ASCII bytes; it must cut exactly where a walk over every
// character does, for every mix of spaces, other characters, parts of characters and bad
// bytes up to five pieces long.
TEST(Text, TrimSpaceSameAsCharacterWalk) {
  // The reference: begin is fixed at the first character that is not white space, and end moves
  // past each later one. With none, both stay 0 and the view is empty at the start of s.
  const auto walk = [](std::string_view s) {
    size_t begin = 0, end = 0;
    bool seen = false;
    for (size_t i = 0, n; i < s.size(); i += n) {
      if (isSpace(decodeRune(s, i, &n))) continue;
      if (!seen) begin = i, seen = true;
      end = i + n;
    }
    return s.substr(begin, end - begin);
  };
  // The partial pieces matter in combination: e3 80 followed by 80 joins into U+3000, which must
  // be trimmed, while either alone is bad bytes, which must be kept.
  const std::string pieces[] = {
      " ",
      "\t",
      "a",
      "\xc2\xa0",
      "\xc2\x85",
      "\xe3\x80\x80",
      "\xe2\x80\xa8",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\x80",
      "\xe3\x80",
      "\xc2",
      "\xff",
  };
  std::vector<std::string> texts = {""};
  // Each round extends the texts of the previous length by one piece. With 13 pieces and five
  // rounds, that makes 1 + 13 + 169 + 2197 + 28561 + 371293 = 402234 texts.
  for (size_t from = 0, len = 0; len < 5; len++) {
    // Taken before the inner loop appends to the same vector; testing against the growing size
    // would never end.
    size_t to = texts.size();
    for (size_t i = from; i < to; i++) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
    from = to;
  }
  for (const std::string& t : texts) {
    std::string_view got = trimSpace(t), want = walk(t);
    // Compares positions as well as lengths, so a view of the right size in the wrong place fails.
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(got.data() - t.data(), want.data() - t.data()) << quote(t);
    ASSERT_EQ(got.size(), want.size()) << quote(t);
  }
}

// Expected texts are what Go's strconv.Quote gives for the same bytes.
TEST(Text, Quote) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"K\xc3\xbc"
       "che",
       "\"K\xc3\xbc"
       "che\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// Texts from outside on their way into a log line: a line end, an escape sequence, a
// bidirectional override, a bad byte or sheer length never comes through as it is.
TEST(Text, LogText) {
  struct Case {
    std::string in;
    size_t max;
    std::string logged, escaped;
  };
  const std::string big(60000, 'x');
  // max limits only logText; escapeControls returns the whole text, as the abcdef row shows.
  // Quotes and backslashes make logText quote an otherwise printable text, but escapeControls
  // leaves them alone. With three two-byte ü and a limit of 5, two are kept (4 bytes), as a third
  // would reach 6; the mark gives the full 6 bytes.
  const Case cases[] = {
      {"ctrl+c", 64, "ctrl+c", "ctrl+c"},
      {"two words", 64, "two words", "two words"},
      {"", 64, "", ""},
      {"K\xc3\xbc"
       "che",
       64,
       "K\xc3\xbc"
       "che",
       "K\xc3\xbc"
       "che"},
      {"a\n2026/01/01 00:00:00 forged", 64, R"("a\n2026/01/01 00:00:00 forged")",
       R"(a\n2026/01/01 00:00:00 forged)"},
      {"\r", 64, R"("\r")", R"(\r)"},
      {"\x1b[8m", 64, R"("\x1b[8m")", R"(\x1b[8m)"},
      {"\xc2\x9b"
       "8m",
       64, R"("\u009b8m")", R"(\u009b8m)"},
      {"\xe2\x80\xae"
       "gpj.exe",
       64, R"("\u202egpj.exe")", R"(\u202egpj.exe)"},
      {"bad\xff", 64, R"("bad\xff")", R"(bad\xff)"},
      {"say \"hi\"", 64, R"("say \"hi\"")", R"(say "hi")"},
      {"C:\\dir", 64, R"("C:\\dir")", R"(C:\dir)"},
      {"abcdef", 4, R"("abcd"... (6 bytes))", "abcdef"},
      {"\xc3\xbc\xc3\xbc\xc3\xbc", 5, "\"\xc3\xbc\xc3\xbc\"... (6 bytes)",
       "\xc3\xbc\xc3\xbc\xc3\xbc"},
      {big, 64, "\"" + std::string(64, 'x') + "\"... (60000 bytes)", big},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logText(c.in, c.max), c.logged) << quote(c.in);
    EXPECT_EQ(escapeControls(c.in), c.escaped) << quote(c.in);
  }
}

TEST(Text, CutUtf8) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // A character that doesn't fit ends the cut, even if a shorter one follows: with a limit of 3,
  // the four-byte emoji is left out and z isn't taken in its place. Bad bytes count as one byte
  // each, so a and two of them fill a limit of 3.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xbc", 2, "a"},
      {"a\xc3\xbc", 3, "a\xc3\xbc"},
      {"\xf0\x9f\x98\x80z", 3, ""},
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
      {"a\xff\xffz", 3, "a\xff\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(cutUtf8(c.in, c.max)), c.out) << quote(c.in);
}

}  // namespace
}  // namespace base
