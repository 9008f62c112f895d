#include "agent/keys/xkb_keymap_linux.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

TEST(XkbKeymap, CharactersOnTheirOwnKeysBesideTheStandardOnes) {
  std::vector<char32_t> chars = {U'a', U'A', U'\u00e9', U'\U0001F600', U'\t', U' ', U'a'};
  XkbKeymap km;
  EXPECT_EQ(makeKeymap(chars, 0, &km), chars.size());
  // Characters the standard keys type go through those keys.
  EXPECT_EQ(km.charKeys.at(U'a'), 30u);
  EXPECT_EQ(km.charKeys.at(U'\t'), 15u);
  EXPECT_EQ(km.charKeys.at(U' '), 57u);
  std::set<uint32_t> own = {km.charKeys.at(U'A'), km.charKeys.at(U'\u00e9'),
                            km.charKeys.at(U'\U0001F600')};
  EXPECT_EQ(own.size(), 3u);
  for (uint32_t code : own) {
    EXPECT_NE(km.text.find("<K" + std::to_string(code + 8) + "> = "), std::string::npos);
  }
  EXPECT_NE(km.text.find("[ 0x101f600 ]"), std::string::npos);
  EXPECT_NE(km.text.find("[ 0xe9 ]"), std::string::npos);
  EXPECT_NE(km.text.find("key <K191> { [ 0xffca ] }"), std::string::npos);      // F13
  EXPECT_NE(km.text.find("key <K123> { [ 0x1008ff13 ] }"), std::string::npos);  // volume up
}

TEST(XkbKeymap, ATextWithMoreCharactersThanKeysGoesInParts) {
  std::vector<char32_t> chars;
  for (char32_t c = 0x4e00; c < 0x4e00 + 400; c++) chars.push_back(c);
  XkbKeymap km;
  size_t first = makeKeymap(chars, 0, &km);
  ASSERT_GT(first, 100u);
  ASSERT_LT(first, chars.size());
  EXPECT_EQ(km.charKeys.size(), first);
  std::set<uint32_t> codes;
  for (const auto& [c, code] : km.charKeys) {
    EXPECT_GE(xKeycode(code), kMinXKeycode);
    EXPECT_LE(xKeycode(code), kMaxXKeycode);
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), first);
  size_t second = makeKeymap(chars, first, &km);
  EXPECT_GT(second, first);
  EXPECT_EQ(km.charKeys.count(chars[first]), 1u);
  EXPECT_EQ(km.charKeys.count(chars[0]), 0u);
}

TEST(XkbKeymap, TheNextKeymapKeepsTheCharactersOfTheOneBefore) {
  std::vector<char32_t> chars;
  for (char32_t c = 0x4e00; c < 0x4e00 + 400; c++) chars.push_back(c);
  XkbKeymap first;
  size_t n = makeKeymap(chars, 0, &first);
  // Give up the keys of the first characters first, in their order.
  std::vector<uint32_t> reuse;
  for (size_t i = 0; i < n; i++) reuse.push_back(first.charKeys.at(chars[i]));
  XkbKeymap second;
  size_t m = nextKeymap(chars, n, first, reuse, &second);
  ASSERT_GT(m, n);
  size_t taken = m - n;
  for (size_t i = 0; i < n; i++) {
    // Each character of before is either where it was, or gone with its key given to a
    // new one; the ones given up are the first in the order.
    auto k = second.charKeys.find(chars[i]);
    if (i < taken) {
      EXPECT_EQ(k, second.charKeys.end()) << i;
    } else {
      ASSERT_NE(k, second.charKeys.end()) << i;
      EXPECT_EQ(k->second, first.charKeys.at(chars[i])) << i;
    }
  }
  for (size_t i = n; i < m; i++) EXPECT_EQ(second.charKeys.at(chars[i]), reuse[i - n]) << i;
  // A character of this part is never given up for another of it: the part ends first.
  XkbKeymap third;
  std::vector<char32_t> again = {chars[n], chars[0]};
  EXPECT_EQ(nextKeymap(again, 0, second, {second.charKeys.at(chars[n])}, &third), 1u);
  EXPECT_EQ(third.charKeys.at(chars[n]), second.charKeys.at(chars[n]));
}

}  // namespace
}  // namespace agent
