#include "agent/keys/combo.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

struct ComboCase {
  std::string text;
  std::vector<std::string> mods;
  std::string key;
  std::string err;  // empty when the text parses
};

const char kTwoKeys[] = " presses two keys; only modifiers can be held with one";
const char kEmpty[] = " has an empty part";
const char kUnknown[] = " is not a key this agent knows";

TEST(Combo, Parse) {
  const std::vector<ComboCase> cases = {
      {"ctrl+shift+esc", {"ctrl", "shift"}, "esc", ""},
      // Modifiers come out in a fixed order; case and blanks around parts don't matter.
      {"  Shift + Ctrl + A  ", {"ctrl", "shift"}, "a", ""},
      {"win+alt+shift+ctrl+x", {"ctrl", "shift", "alt", "win"}, "x", ""},
      {"\u00a0CTRL+\tC\u3000", {"ctrl"}, "c", ""},
      {"control+option+del", {"ctrl", "alt"}, "delete", ""},
      {"cmd+c", {"win"}, "c", ""},
      {"super+c", {"win"}, "c", ""},
      {"meta+windows+command+l", {"win"}, "l", ""},
      {"ctrl+ctrl+a", {"ctrl"}, "a", ""},
      // A modifier word as the last part is the key.
      {"ctrl", {}, "ctrl", ""},
      {"control", {}, "ctrl", ""},
      {"ctrl+shift", {"ctrl"}, "shift", ""},
      {"ctrl+ctrl", {"ctrl"}, "ctrl", ""},
      {"alt+option", {"alt"}, "alt", ""},
      // The trailing-plus rule: "+" is the key bearing "=".
      {"+", {}, "equal", ""},
      {"++", {}, "equal", ""},
      {" ++ ", {}, "equal", ""},
      {"ctrl++", {"ctrl"}, "equal", ""},
      {"ctrl+shift++", {"ctrl", "shift"}, "equal", ""},
      {"ctrl+=", {"ctrl"}, "equal", ""},
      {"ctrl+-", {"ctrl"}, "minus", ""},
      {"+++", {}, "", "\"+++\"" + std::string(kEmpty)},
      {"ctrl + +", {}, "", "\"ctrl + +\"" + std::string(kEmpty)},
      {"a++", {}, "", "\"a++\"" + std::string(kTwoKeys)},
      // Aliases.
      {"return", {}, "enter", ""},
      {"escape", {}, "esc", ""},
      {"mute", {}, "volume_mute", ""},
      {"prev", {}, "media_previous", ""},
      {"playpause", {}, "media_play_pause", ""},
      {"pgdn", {}, "pagedown", ""},
      {"\\", {}, "backslash", ""},
      {"`", {}, "grave", ""},
      {"shift+/", {"shift"}, "slash", ""},
      {"ctrl+[", {"ctrl"}, "bracketleft", ""},
      {"alt+'", {"alt"}, "quote", ""},
      // Named keys and function keys.
      {"PrintScreen", {}, "printscreen", ""},
      {"media_stop", {}, "media_stop", ""},
      {"alt+f4", {"alt"}, "f4", ""},
      {"f13", {}, "f13", ""},
      {"F24", {}, "f24", ""},
      {"f", {}, "f", ""},
      {"7", {}, "7", ""},
      {"f0", {}, "", "\"f0\"" + std::string(kUnknown)},
      {"f25", {}, "", "\"f25\"" + std::string(kUnknown)},
      {"f05", {}, "", "\"f05\"" + std::string(kUnknown)},
      // Empty parts; %q is the text as received.
      {"ctrl+", {}, "", "\"ctrl+\"" + std::string(kEmpty)},
      {"+a", {}, "", "\"+a\"" + std::string(kEmpty)},
      {"a++b", {}, "", "\"a++b\"" + std::string(kEmpty)},
      {"", {}, "", "\"\"" + std::string(kEmpty)},
      {"   ", {}, "", "\"   \"" + std::string(kEmpty)},
      {"Ctrl+ ", {}, "", "\"Ctrl+ \"" + std::string(kEmpty)},
      // Two keys; the leftmost problem is reported.
      {"a+b", {}, "", "\"a+b\"" + std::string(kTwoKeys)},
      {"a+ctrl", {}, "", "\"a+ctrl\"" + std::string(kTwoKeys)},
      {"ctrl+a+shift", {}, "", "\"ctrl+a+shift\"" + std::string(kTwoKeys)},
      {"a+b+", {}, "", "\"a+b+\"" + std::string(kTwoKeys)},
      {"foo+b", {}, "", "\"foo\"" + std::string(kUnknown)},
      // Unknown names show cleaned, in lower case.
      {"Ctrl+Foo", {}, "", "\"foo\"" + std::string(kUnknown)},
      {"page up", {}, "", "\"page up\"" + std::string(kUnknown)},
      {"ctrl+\xc3\x89", {}, "", "\"\xc3\xa9\"" + std::string(kUnknown)},
      // Quoting escapes what the Show sent.
      {"\"+a", {}, "", "\"\\\"\"" + std::string(kUnknown)},
      {"a\n+", {}, "", "\"a\\n+\"" + std::string(kEmpty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Combo combo{{Key::kAlt}, Key::kA};  // stale
    auto err = parseCombo(c.text, &combo);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(err.ok(), c.err.empty());
    std::vector<std::string> mods;
    for (Key m : combo.modifiers) mods.push_back(nameOf(m));
    EXPECT_EQ(mods, c.mods);
    EXPECT_EQ(nameOf(combo.key), c.key);
  }
}

TEST(Combo, KeyNameIsCaseSensitive) {
  // Cleaning belongs to parseCombo; keyName sees only cleaned parts.
  Key key;
  EXPECT_TRUE(keyName("a", &key).ok());
  EXPECT_EQ(key, Key::kA);
  auto err = keyName("A", &key);
  EXPECT_EQ(err.text(), "\"A\"" + std::string(kUnknown));
  EXPECT_EQ(key, Key::kNone);
  EXPECT_FALSE(keyName(" a", &key).ok());
  // An alias is replaced once and never looked up again.
  EXPECT_TRUE(keyName("cmd", &key).ok());
  EXPECT_EQ(key, Key::kWin);
}

TEST(Combo, FunctionKeys) {
  for (int n = 1; n <= 24; n++) {
    std::string s = "f" + std::to_string(n);
    EXPECT_EQ(functionKey(s), n) << s;
  }
  for (const char* s : {"f", "f0", "f25", "f01", "f+1", "f1x", "f 1", "F1", "f100", "g1", ""}) {
    EXPECT_EQ(functionKey(s), 0) << s;
  }
}

}  // namespace
}  // namespace agent
