/*
 * Pins the JSON text that encode gives for Reply, Hello and Request, and what decode takes, skips
 * or refuses. Encoding is compared as whole strings, so member order, left-out members and escapes
 * all count as the format. Decoding reports through base::Error, which is true on failure, so
 * ASSERT_FALSE around a call means it must succeed. The last test feeds encode's output back
 * through decode to show that the two agree.
 */
#include <gtest/gtest.h>

#include "deckwire/deckwire.h"

namespace deckwire {
namespace {

TEST(Message, EncodeReply) {
  struct Case {
    Reply in;
    std::string out;
  };
  Hello full;
  full.name = "Office PC";
  full.os = "windows";
  full.version = "v" DECK_VERSION;
  full.keys = true;
  full.apps =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Mail", "Paint"});
  full.scripts = {"backup", "lock <now>"};
  Hello bare;
  // Version and scripts stay empty and apps points to an empty list. The expected text leaves all
  // three out but still writes keys, although it is false.
  bare.name = "pc";
  bare.os = "linux";
  bare.apps = std::make_shared<const std::vector<std::string>>();
  const Case cases[] = {
      {Reply{true, "", std::nullopt}, R"({"ok":true})"},
      {Reply{false, "", std::nullopt}, R"({"ok":false})"},
      {Reply{false, "no app called \"x\" here", std::nullopt},
       R"({"ok":false,"error":"no app called \"x\" here"})"},
      {Reply{false, "a <b> & c", std::nullopt},
       R"({"ok":false,"error":"a \u003cb\u003e \u0026 c"})"},
      {Reply{true, "", bare}, R"({"ok":true,"hello":{"name":"pc","os":"linux","keys":false}})"},
      {Reply{true, "", full},
       R"({"ok":true,"hello":{"name":"Office PC","os":"windows","version":"v)" DECK_VERSION
       R"(","keys":true,)"
       R"("apps":["Mail","Paint"],"scripts":["backup","lock \u003cnow\u003e"]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.out);
  EXPECT_EQ(encode(bare), R"({"name":"pc","os":"linux","keys":false})");
}

TEST(Message, EncodeRequest) {
  EXPECT_EQ(encode(Request{"hello", ""}), R"({"op":"hello"})");
  // An empty op is still written, unlike an empty arg.
  EXPECT_EQ(encode(Request{"", ""}), R"({"op":""})");
  EXPECT_EQ(encode(Request{"type", "a\tb\xff"}), R"({"op":"type","arg":"a\tb\ufffd"})");
}

TEST(Message, DecodeRequest) {
  struct Case {
    std::string in;
    bool ok;
    std::string op, arg;
  };
  const Case cases[] = {
      {R"({"op":"keys","arg":"ctrl+shift+esc"})", true, "keys", "ctrl+shift+esc"},
      {R"({"OP":"hello"})", true, "hello", ""},
      {R"({"Op":"hello","ARG":"x"})", true, "hello", "x"},
      {R"({"op":"keys","op":"hello"})", true, "hello", ""},
      {R"({"op":"hello","extra":[1,2,{"a":[]}]})", true, "hello", ""},
      {R"({"op":"hello","arg":null})", true, "hello", ""},
      {R"({"op":null})", true, "", ""},
      {"null", true, "", ""},
      {" \n{}\t", true, "", ""},
      {R"({"o_p":"x","o-p":"y"})", true, "", ""},
      {"{\"op\":\"type\",\"arg\":\"\\ud800\xff\"}", true, "type", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"op":1})", false, "", ""},
      {R"({"op":[]})", false, "", ""},
      {R"({"op":{}})", false, "", ""},
      {R"({"op":true})", false, "", ""},
      {R"({"arg":2.5})", false, "", ""},
      {R"({"op":"hello"} x)", false, "", ""},
      {R"({"op":"hello"}})", false, "", ""},
      {R"(["op","hello"])", false, "", ""},
      {R"("hello")", false, "", ""},
      {"", false, "", ""},
      {R"({"op":"hel)", false, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    base::Error e = decode(c.in, &r);
    EXPECT_EQ(e.ok(), c.ok) << c.in << " " << e.text();
    // After a refusal nothing is checked in r, so callers should not rely on its contents.
    if (c.ok) {
      EXPECT_EQ(r.op, c.op) << c.in;
      EXPECT_EQ(r.arg, c.arg) << c.in;
    }
  }
}

TEST(Message, DecodeReply) {
  Reply r;
  ASSERT_FALSE(decode(R"({"ok":true,"error":"","hello":{"name":"pc","os":"windows","version":"1",)"
                      R"("keys":true,"apps":["Mail","Paint"],"scripts":["a"],"more":{}}})",
                      &r));
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.hello.has_value());
  EXPECT_EQ(r.hello->name, "pc");
  EXPECT_EQ(r.hello->os, "windows");
  EXPECT_EQ(r.hello->version, "1");
  EXPECT_TRUE(r.hello->keys);
  ASSERT_TRUE(r.hello->apps);
  EXPECT_EQ(*r.hello->apps, (std::vector<std::string>{"Mail", "Paint"}));
  EXPECT_EQ(r.hello->scripts, (std::vector<std::string>{"a"}));

  Reply failed;
  ASSERT_FALSE(decode(R"({"OK":false,"Error":"no script called \"x\" in scripts.txt"})", &failed));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no script called \"x\" in scripts.txt");
  EXPECT_FALSE(failed.hello.has_value());

  Reply empty;
  ASSERT_FALSE(decode(R"({"ok":true,"hello":null})", &empty));
  EXPECT_FALSE(empty.hello.has_value());

  // Values are not converted between types: "true" and 1 are both refused for ok. One wrong
  // element spoils a whole list, and a second value after the first is an error.
  const char* bad[] = {
      R"({"ok":"true"})",
      R"({"ok":1})",
      R"({"error":false})",
      R"({"hello":[]})",
      R"({"hello":"pc"})",
      R"({"hello":{"keys":"yes"}})",
      R"({"hello":{"apps":"Mail"}})",
      R"({"hello":{"scripts":[1]}})",
      R"({"ok":true}{})",
  };
  for (const char* in : bad) {
    Reply x;
    EXPECT_TRUE(decode(in, &x)) << in;
  }
}

TEST(Message, RoundTrip) {
  Reply r;
  r.ok = true;
  r.hello.emplace();
  // The literal is split because a hex escape takes every hex digit that follows, so \xbc joined
  // to "che" would swallow the c.
  r.hello->name =
      "K\xc3\xbc"
      "che <1>";
  r.hello->os = "windows";
  r.hello->keys = true;
  r.hello->apps = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"\xe2\x80\xa8", "&"});
  r.hello->scripts = {"\"q\"", "\\"};
  Reply back;
  ASSERT_FALSE(decode(encode(r), &back));
  // Comparing the encoded texts also covers the members not compared one by one, such as os, keys
  // and scripts.
  EXPECT_EQ(encode(back), encode(r));
  EXPECT_EQ(back.hello->name, r.hello->name);
  EXPECT_EQ(*back.hello->apps, *r.hello->apps);

  Request q{"type", "line one\nline \"two\" \xf0\x9f\x98\x80"};
  Request qb;
  ASSERT_FALSE(decode(encode(q), &qb));
  EXPECT_EQ(qb.op, q.op);
  EXPECT_EQ(qb.arg, q.arg);
}

}  // namespace
}  // namespace deckwire
