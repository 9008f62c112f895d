/*
 * Feeds JSON texts through the reader, the member rules, the typed setters and the string writer,
 * and compares the results with fixed tables or with a slow model. A base::Error is true when it
 * holds a failure, so ASSERT_FALSE around a call means that it must succeed. Most tables run in a
 * loop with a fresh JsonValue per case, which keeps one case from leaking into the next. The last
 * two tests build many short texts with mixes() and check the reader and writer against lambdas
 * that handle one character at a time.
 */
#include "deckwire/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace deckwire {
namespace {

using Type = JsonValue::Type;

TEST(Json, ParsesValues) {
  JsonValue v;
  ASSERT_FALSE(
      parseJson(" {\"a\":[1,-2.5e+3,true,false,null,\"s\"],\"b\":{},\"c\":[],\"a\":0}\r\n\t", &v));
  ASSERT_EQ(v.type, Type::kObject);
  // The repeated "a" at the end counts as a fourth member: the tree keeps what was written, and
  // choosing between duplicates is left to decodeMembers.
  ASSERT_EQ(v.members.size(), 4u);  // duplicates kept, in order
  EXPECT_EQ(v.members[0].name, "a");
  const JsonValue& a = v.members[0].value;
  ASSERT_EQ(a.type, Type::kArray);
  ASSERT_EQ(a.items.size(), 6u);
  EXPECT_EQ(a.items[0].type, Type::kNumber);
  EXPECT_EQ(a.items[0].text, "1");
  // The literal is compared as text, so a number must come through without conversion, with its
  // sign, fraction and exponent as written.
  EXPECT_EQ(a.items[1].text, "-2.5e+3");
  EXPECT_EQ(a.items[2].type, Type::kBool);
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_FALSE(a.items[3].boolean);
  EXPECT_EQ(a.items[4].type, Type::kNull);
  EXPECT_EQ(a.items[5].type, Type::kString);
  EXPECT_EQ(a.items[5].text, "s");
  EXPECT_EQ(v.members[1].value.type, Type::kObject);
  EXPECT_EQ(v.members[2].value.type, Type::kArray);
  EXPECT_EQ(v.members[3].name, "a");
}

TEST(Json, Grammar) {
  struct Case {
    // A std::string rather than a char pointer, because the last case holds a NUL byte that a C
    // string would cut off, turning it into the valid text "{}".
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"null", true},
      {" 0 ", true},
      {"-0", true},
      {"1.5E-7", true},
      {"\"\"", true},
      {"[[[]]]", true},
      {"{\"a\":{\"b\":[]}}", true},
      {"", false},
      {"   ", false},
      {"nul", false},
      {"True", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"-", false},
      {"0x10", false},
      {"NaN", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"{\"a\" 1}", false},
      {"[1 2]", false},
      {"\"abc", false},
      {"\"a\nb\"", false},
      {"\"\\x41\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"{} x", false},
      {"{}{}", false},
      {"null null", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark is not white space
      {"{}\v", false},
      {"\f{}", false},
      {std::string("{}\0", 3), false},
  };
  for (const Case& c : cases) {
    JsonValue v;
    base::Error e = parseJson(c.in, &v);
    EXPECT_EQ(e.ok(), c.ok) << base::quote(c.in) << " " << e.text();
    if (!c.ok) {
      // rfind with start 0 can only match at the very beginning, so this checks that the message
      // starts with the prefix without searching the rest.
      EXPECT_EQ(e.text().rfind("deckwire: ", 0), 0u) << e.text();
    }
  }
}

TEST(Json, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a pair combines
      {R"("\ud800")", "\xef\xbf\xbd"},            // lone high
      {R"("\udc00")", "\xef\xbf\xbd"},            // lone low
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},  // bad bytes, one U+FFFD each
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {"\"K\xc3\xbc"
       "che\"",
       "K\xc3\xbc"
       "che"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_FALSE(parseJson(c.in, &v)) << c.in;
    ASSERT_EQ(v.type, Type::kString);
    EXPECT_EQ(v.text, c.out) << c.in;
  }
}

TEST(Json, DepthIsCapped) {
  // Builds the opening characters followed by as many closing ones: depth 2 with square brackets
  // gives "[[]]".
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  JsonValue v;
  // The limit itself is allowed: 512 levels parse and 513 do not.
  EXPECT_FALSE(parseJson(nested(kJsonMaxDepth, '[', ']'), &v));
  EXPECT_TRUE(parseJson(nested(kJsonMaxDepth + 1, '[', ']'), &v));
  std::string objects;
  // Objects have to count towards the same limit, so this nests 513 of them around a single
  // number.
  for (int i = 0; i < kJsonMaxDepth + 1; i++) objects += "{\"a\":";
  objects += "1" + std::string(kJsonMaxDepth + 1, '}');
  EXPECT_TRUE(parseJson(objects, &v));
  // Hostile input: far too deep, and never closed.
  EXPECT_TRUE(parseJson(std::string(1000000, '['), &v));
  // The first parse above filled v with an array, so a null type here shows that failure resets
  // the value and not just that nothing was stored.
  EXPECT_EQ(v.type, Type::kNull);  // a failed parse leaves nothing behind
}

TEST(Json, StringFields) {
  struct Case {
    std::string in;
    bool ok;
    // Expected values for successful cases only; the failing cases leave them empty because they
    // are not compared.
    std::string name, id;
  };
  // Both "appID" and "AppID" fill the second field, one by folding and one exactly, so the order
  // in the text decides. Folding does not ignore punctuation, which is why "App_ID" matches
  // nothing. A member that matches no field is not type-checked either: the one spelled with the
  // Kelvin sign holds a number and still causes no error.
  const Case cases[] = {
      {R"({"Name":"Mail","AppID":"m!App"})", true, "Mail", "m!App"},
      {R"({"name":"Mail","appid":"x"})", true, "Mail", "x"},
      {R"({"NAME":"Mail","APPID":"x"})", true, "Mail", "x"},
      {R"({"appID":"a","AppID":"b"})", true, "keep", "b"},
      {R"({"AppID":"b","appID":"a"})", true, "keep", "a"},  // the last one wins, exact or not
      {R"({"Name":"a","Name":"b"})", true, "b", "keep"},
      {R"({"Name":null,"AppID":"x"})", true, "keep", "x"},
      {"null", true, "keep", "keep"},
      {R"({"Other":[1,{"x":null}],"Name":"n"})", true, "n", "keep"},
      {R"({"App_ID":"x","App-ID":"y"})", true, "keep", "keep"},
      {"{\"\\u004eame\":\"n\"}", true, "n", "keep"},  // names are compared unescaped
      {"{\"\xe2\x84\xaa"
       "ey\":1,\"Name\":\"n\"}",
       true, "n", "keep"},
      {R"({"Name":1})", false, "", ""},
      {R"({"Name":true})", false, "", ""},
      {R"({"Name":["a"]})", false, "", ""},
      {R"({"Name":{}})", false, "", ""},
      {R"([{"Name":"a"}])", false, "", ""},
      {R"("Name")", false, "", ""},
      {"7", false, "", ""},
  };
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_FALSE(parseJson(c.in, &v)) << c.in;
    // Both start with a marker, so a field left alone can be told from one that was set to an
    // empty string.
    std::string name = "keep", id = "keep";
    base::Error e = decodeStringFields(v, {{"Name", &name}, {"AppID", &id}});
    EXPECT_EQ(e.ok(), c.ok) << c.in << " " << e.text();
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.in;
      EXPECT_EQ(id, c.id) << c.in;
    }
  }
}

TEST(Json, FoldedNameMatch) {
  // The Kelvin sign folds to k, so it fills a field named "key".
  JsonValue v;
  // The bytes e2 84 aa are U+212A. The literal is split after them because the e of "ey" is a hex
  // digit and would be taken into the escape.
  ASSERT_FALSE(
      parseJson("{\"\xe2\x84\xaa"
                "ey\":\"v\"}",
                &v));
  std::string key;
  ASSERT_FALSE(decodeStringFields(v, {{"key", &key}}));
  EXPECT_EQ(key, "v");
}

TEST(Json, TypedSetters) {
  JsonValue v;
  ASSERT_FALSE(parseJson(R"({"b":true,"l":["x",null,"y"],"bad":[1]})", &v));
  bool b = false;
  EXPECT_FALSE(jsonBool(v.members[0].value, "b", &b));
  EXPECT_TRUE(b);
  std::vector<std::string> list;
  EXPECT_FALSE(jsonStringList(v.members[1].value, "l", &list));
  // The null becomes an empty string instead of being dropped, so the later elements keep their
  // positions.
  EXPECT_EQ(list, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_TRUE(jsonStringList(v.members[2].value, "bad", &list));
  EXPECT_TRUE(jsonBool(v.members[1].value, "b", &b));
  std::string s;
  // The value comes from member "b" but the message must say "op": a setter sees only the value
  // and takes the name from its argument.
  base::Error e = jsonString(v.members[0].value, "op", &s);
  EXPECT_EQ(e.text(), "deckwire: JSON: a boolean where \"op\" needs a string");
}

TEST(Json, WritesStrings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href>&", R"("\u003ca href\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"K\xc3\xbc"
       "che \xf0\x9f\x98\x80",
       "\"K\xc3\xbc"
       "che \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out) << base::quote(c.in);
    // What is written reads back as the valid form of the input.
    JsonValue v;
    ASSERT_FALSE(parseJson(out, &v)) << out;
    EXPECT_EQ(v.text, base::validUtf8(c.in));
  }
}

// Every text made of up to four pieces, each piece one of these.
std::vector<std::string> mixes(const std::vector<std::string>& pieces) {
  std::vector<std::string> texts = {""};
  // Each round extends only the texts added by the round before, which start at from. With pieces
  // x and y, the first round adds x and y, and the second adds xx, xy, yx and yy.
  for (size_t from = 0, len = 0; len < 4; len++) {
    // The end is fixed before the loop because push_back grows the vector; testing against
    // texts.size() would never finish.
    size_t to = texts.size();
    for (size_t i = from; i < to; i++) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
    from = to;
  }
  return texts;
}

// The writer copies runs of bytes that need nothing done in one piece; its output must
// be what escaping each character on its own gives.
TEST(Json, WriterRunsSameAsCharacterByCharacter) {
  const auto oneByOne = [](std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0, n; i < s.size(); i += n) {
      char32_t r = base::decodeRune(s, i, &n);
      // A bad byte and a genuine U+FFFD both decode to the replacement character. The length tells
      // them apart: 1 for a bad byte, 3 for the real character.
      if (r == base::kReplacement && n == 1) {
        out += "\\ufffd";
      } else if (r == '"' || r == '\\') {
        out += '\\';
        out += char(r);
      } else if (r == '\n') {
        out += "\\n";
      } else if (r == '\r') {
        out += "\\r";
      } else if (r == '\t') {
        out += "\\t";
      } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
        out += "\\u00";
        out += kHex[r >> 4];
        out += kHex[r & 0xF];
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
    }
    return out + "\"";
  };
  // 21 pieces give 1 + 21 + 441 + 9261 + 194481 = 204205 texts. Neighbours can also combine: c3
  // followed by 80 is the valid character U+00C0, though each byte is bad alone.
  for (const std::string& t : mixes({"a",
                                     " ",
                                     "\"",
                                     "\\",
                                     "<",
                                     ">",
                                     "&",
                                     "\n",
                                     "\r",
                                     "\t",
                                     "\x01",
                                     "\x7f",
                                     "\xc3\xa9",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\xf0\x9f\x98\x80",
                                     "\xef\xbf\xbd",
                                     "\xff",
                                     "\xc3",
                                     "\x80",
                                     "\xed\xa0\x80"})) {
    // Starting with text in place shows that the writer appends and leaves what was there.
    std::string out = "prefix";
    appendJsonString(&out, t);
    ASSERT_EQ(out, "prefix" + oneByOne(t)) << base::quote(t);
  }
}

// The same for the reader's strings: valid characters as they are, each bad byte one
// U+FFFD, escapes decoded, a control character or a missing end quote refused where it
// stands.
TEST(Json, ReaderRunsSameAsCharacterByCharacter) {
  const auto oneByOne = [](std::string_view body, bool closed) {
    std::string out;
    size_t i = 0, n;
    for (; i < body.size(); i += n) {
      // Escapes are matched before decoding, because decodeRune would return the backslash as an
      // ordinary character.
      if (body.substr(i, 2) == "\\n") {
        out += '\n', n = 2;
        continue;
      }
      if (body.substr(i, 6) == "\\u00e9") {
        out += "\xc3\xa9", n = 6;
        continue;
      }
      char32_t r = base::decodeRune(body, i, &n);
      // The position counts from 0 over the whole text, so the opening quote adds one: in the body
      // a, 0x01 the control character is at i = 1 and is reported at byte 2.
      if (r < 0x20) return "error at byte " + std::to_string(i + 1);
      base::appendUtf8(&out, r);
    }
    // Reached only if no control character came first, so an unclosed text that holds one is
    // reported at that byte and not at the end.
    return closed ? out : "error at the end";
  };
  for (const std::string& t :
       mixes({"a", " ", "<", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
              "\xff", "\xc3", "\x80", "\xed\xa0\x80", "\\n", "\\u00e9", "\x01"})) {
    for (bool closed : {true, false}) {
      JsonValue v;
      base::Error e = parseJson("\"" + t + (closed ? "\"" : ""), &v);
      std::string got = v.text;
      if (e) {
        // Only the part from " at " on is compared, which pins the position of the error and
        // leaves its wording free. A message without a position is kept whole, so it shows up in
        // the mismatch.
        size_t at = e.text().find(" at ");
        got = "error" + (at == std::string::npos ? e.text() : e.text().substr(at));
        if (got == "error at the end of the text") got = "error at the end";
      }
      ASSERT_EQ(got, oneByOne(t, closed)) << base::quote(t) << " " << e.text();
    }
  }
}

}  // namespace
}  // namespace deckwire
