#include "agent/input.h"

#include <gtest/gtest.h>

#include "agent/combo.h"

namespace agent {
namespace {

// One key event as the tests spell it: vk, scan, flags. typ is always 1 and the rest 0.
struct Ev {
  uint16_t vk, scan;
  uint32_t flags;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.vk << "," << e.scan << "," << e.flags << "}";
}

std::vector<Ev> plain(const std::vector<input>& in) {
  std::vector<Ev> out;
  for (const auto& i : in) {
    EXPECT_EQ(i.typ, 1u);
    EXPECT_EQ(i.pad0 | i.time | i.pad1, 0u);
    EXPECT_EQ(i.extra | i.pad2[0], 0u);
    out.push_back({i.vk, i.scan, i.flags});
  }
  return out;
}

// Records every call of the system's insert. The call numbered `fail` (from 0) inserts
// only `take` records and describes the shortfall the way the system would.
struct Recorder {
  int fail = -1;
  uint32_t take = 0;
  std::vector<std::vector<input>> calls;
  std::vector<int> sizes;

  InsertFn fn() {
    return [this](uint32_t n, const input* first, int size, std::string* why) -> uint32_t {
      calls.emplace_back(first, first + n);
      sizes.push_back(size);
      if (static_cast<int>(calls.size()) - 1 != fail) return n;
      *why = "Access is denied.";
      return take;
    };
  }
};

std::vector<Ev> pressed(const std::string& combo, Recorder* rec) {
  std::vector<std::string> mods;
  std::string key;
  EXPECT_TRUE(parseCombo(combo, &mods, &key).ok()) << combo;
  std::vector<input> events;
  EXPECT_TRUE(comboInputs(mods, key, &events).ok());
  EXPECT_TRUE(send(events, rec->fn()).ok());
  return plain(events);
}

TEST(Input, Combos) {
  struct Case {
    std::string combo;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+esc", {{17, 0, 0}, {16, 0, 0}, {27, 0, 0}, {27, 0, 2}, {16, 0, 2}, {17, 0, 2}}},
      {"win+left", {{91, 0, 1}, {37, 0, 1}, {37, 0, 3}, {91, 0, 3}}},
      {"alt+f4", {{18, 0, 0}, {115, 0, 0}, {115, 0, 2}, {18, 0, 2}}},
      {"printscreen", {{44, 0, 0}, {44, 0, 2}}},
      {"a", {{65, 0, 0}, {65, 0, 2}}},
      {"7", {{55, 0, 0}, {55, 0, 2}}},
      {"f24", {{135, 0, 0}, {135, 0, 2}}},
      {"ctrl+shift+alt+win+delete",
       {{17, 0, 0},
        {16, 0, 0},
        {18, 0, 0},
        {91, 0, 1},
        {46, 0, 1},
        {46, 0, 3},
        {91, 0, 3},
        {18, 0, 2},
        {16, 0, 2},
        {17, 0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    Recorder rec;
    EXPECT_EQ(pressed(c.combo, &rec), c.want);
    // A combination is always one call.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(plain(rec.calls[0]), c.want);
    EXPECT_EQ(rec.sizes[0], 40);
  }
}

TEST(Input, EveryCanonicalNameHasACode) {
  const char* names[] = {"ctrl",         "shift",
                         "alt",          "win",
                         "enter",        "esc",
                         "tab",          "space",
                         "backspace",    "delete",
                         "insert",       "home",
                         "end",          "pageup",
                         "pagedown",     "up",
                         "down",         "left",
                         "right",        "printscreen",
                         "minus",        "equal",
                         "comma",        "period",
                         "slash",        "semicolon",
                         "quote",        "bracketleft",
                         "bracketright", "backslash",
                         "grave",        "media_play_pause",
                         "media_next",   "media_previous",
                         "media_stop",   "volume_up",
                         "volume_down",  "volume_mute"};
  for (const char* n : names) {
    uint16_t code;
    EXPECT_TRUE(vk(n, &code)) << n;
    EXPECT_NE(code, 0) << n;
  }
  uint16_t code;
  EXPECT_TRUE(vk("z", &code));
  EXPECT_EQ(code, 90);
  EXPECT_TRUE(vk("0", &code));
  EXPECT_EQ(code, 48);
  EXPECT_TRUE(vk("f1", &code));
  EXPECT_EQ(code, 112);
  EXPECT_TRUE(vk("volume_mute", &code));
  EXPECT_EQ(code, 173);
}

TEST(Input, UnknownNames) {
  for (const char* n : {"foo", "A", "f0", "f25", "f01", "", "return"}) {
    SCOPED_TRACE(n);
    uint16_t code = 7;
    EXPECT_FALSE(vk(n, &code));
    EXPECT_EQ(code, 0);
    input in;
    in.vk = 9;
    auto err = keyInput(n, false, &in);
    EXPECT_EQ(err.text(), "no key \"" + std::string(n) + "\" on Windows");
    EXPECT_EQ(in.vk, 0);
  }
  // A bad key fails before anything is sent.
  std::vector<input> events = {input{}};
  auto err = comboInputs({"ctrl"}, "foo", &events);
  EXPECT_EQ(err.text(), "no key \"foo\" on Windows");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(comboInputs({"bogus"}, "a", &events).text(), "no key \"bogus\" on Windows");
}

TEST(Input, Text) {
  struct Case {
    std::string name, text;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"letter", "a", {{0, 97, 4}, {0, 97, 6}}},
      {"latin-1", "\xc3\xa9", {{0, 233, 4}, {0, 233, 6}}},
      {"surrogates",
       "\xf0\x9f\x98\x80",
       {{0, 0xD83D, 4}, {0, 0xDE00, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 6}}},
      {"crlf", "a\r\nb", {{0, 97, 4}, {0, 97, 6}, {13, 0, 0}, {13, 0, 2}, {0, 98, 4}, {0, 98, 6}}},
      {"lf", "\n", {{13, 0, 0}, {13, 0, 2}}},
      {"lone cr", "\r", {}},
      {"tab is a character", "\t", {{0, 9, 4}, {0, 9, 6}}},
      {"control character", "\x01", {{0, 1, 4}, {0, 1, 6}}},
      // A bad byte is one U+FFFD and consumes only itself.
      {"bad byte",
       "\xff"
       "a",
       {{0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 97, 4}, {0, 97, 6}}},
      {"cut sequence",
       "\xe2\x82z",
       {{0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 122, 4}, {0, 122, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<input> events;
    ASSERT_TRUE(textInputs(c.text, &events).ok());
    EXPECT_EQ(plain(events), c.want);
    Recorder rec;
    EXPECT_TRUE(send(events, rec.fn()).ok());
    EXPECT_EQ(rec.calls.size(), c.want.empty() ? 0u : 1u);
  }

  std::vector<input> events = {input{}};
  EXPECT_EQ(textInputs("", &events).text(), "nothing to type");
  EXPECT_TRUE(events.empty());
}

TEST(Input, Batches) {
  struct Case {
    size_t chars;
    std::vector<size_t> calls;
  };
  for (const auto& c :
       std::vector<Case>{{32, {64}}, {33, {64, 2}}, {64, {64, 64}}, {100, {64, 64, 64, 8}}}) {
    SCOPED_TRACE(c.chars);
    std::vector<input> events;
    ASSERT_TRUE(textInputs(std::string(c.chars, 'x'), &events).ok());
    Recorder rec;
    EXPECT_TRUE(send(events, rec.fn()).ok());
    std::vector<size_t> sizes;
    std::vector<input> joined;
    for (const auto& call : rec.calls) {
      sizes.push_back(call.size());
      joined.insert(joined.end(), call.begin(), call.end());
    }
    EXPECT_EQ(sizes, c.calls);
    // The batches together are the list, in order.
    EXPECT_EQ(plain(joined), plain(events));
  }

  Recorder rec;
  EXPECT_TRUE(send({}, rec.fn()).ok());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(Input, ShortInsert) {
  const std::string tail =
      "): is the window in front running as administrator, or the screen locked?";
  std::vector<input> events;
  ASSERT_TRUE(textInputs(std::string(100, 'x'), &events).ok());

  Recorder none;
  none.fail = 0;
  EXPECT_EQ(send(events, none.fn()).text(),
            "only 0 of 64 key events went through (Access is denied." + tail);
  // Nothing after the failed batch is sent.
  EXPECT_EQ(none.calls.size(), 1u);

  // The counts are those of the failed batch, not of the whole list.
  Recorder second;
  second.fail = 1;
  second.take = 40;
  events.resize(64 + 50);
  EXPECT_EQ(send(events, second.fn()).text(),
            "only 40 of 50 key events went through (Access is denied." + tail);
  EXPECT_EQ(second.calls.size(), 2u);
}

}  // namespace
}  // namespace agent
