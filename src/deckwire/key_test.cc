/*
 * Checks the form of freshly made pairing keys, the canonical form that normalizeKey gives, and
 * the pre-shared key hashed from it. The parts build on each other: spellings with one canonical
 * form must give the same pre-shared key, and the listed spellings that differ in it must not.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "deckwire/deckwire.h"

namespace deckwire {
namespace {

TEST(Key, NewPairingKeyForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    std::string key;
    ASSERT_FALSE(newPairingKey(&key));
    // 20 random bytes make 32 Base32 characters; eight groups of four need seven hyphens, so 32 +
    // 7 = 39.
    ASSERT_EQ(key.size(), 39u) << key;
    for (size_t j = 0; j < key.size(); j++) {
      const char c = key[j];
      // Four characters and a hyphen repeat every five positions, so hyphens fall at 4, 9 and so
      // on up to 34, and the last group ends at 38 without one.
      if (j % 5 == 4) {
        EXPECT_EQ(c, '-') << key;
      } else {
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << key;
      }
    }
    EXPECT_EQ(normalizeKey(key).size(), 32u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Key, Normalize) {
  struct Case {
    std::string in, out;
  };
  // Only hyphens, spaces and tabs are dropped; a line feed stays. The sharp s is kept because it
  // has no single-character upper case, and a bad byte becomes U+FFFD.
  const Case cases[] = {
      {"abcd-efgh", "ABCDEFGH"},
      {" -\tab cd--\t ", "ABCD"},
      {"ab\ncd", "AB\nCD"},
      {"a_b=c.d", "A_B=C.D"},
      {"a\xc2\xa0"
       "b",
       "A\xc2\xa0"
       "B"},  // a no-break space stays
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"a\xff", "A\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeKey(c.in), c.out) << c.in;
}

std::string hex(const std::array<uint8_t, 32>& a) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : a) s += {kHex[b >> 4], kHex[b & 15]};
  return s;
}

TEST(Key, PskIsLabelledHashOfCanonicalForm) {
  const std::string canonical = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // The label is spelled out again here, so changing it in key.cc fails this test.
  const std::string input = std::string("kestu8-deck psk1") + canonical;
  std::array<uint8_t, 32> want;
  crypto_hash_sha256(want.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  EXPECT_EQ(hex(presharedKey("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567")), hex(want));
}

TEST(Key, SameAndDifferentPsk) {
  const std::string key = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  const auto base = presharedKey(key);
  const std::string same[] = {
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",        "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567",
      "abcd efgh ijkl mnop qrst uvwx yz23 4567", "\tABCD\tEFGH IJKL--MNOP  QRST-UVWX-YZ23-4567-",
      " - aBcDeFgHiJkLmNoPqRsTuVwXyZ234567\t",
  };
  for (const std::string& k : same) EXPECT_EQ(presharedKey(k), base) << k;
  // A trailing line ending is part of the key, so a caller that reads the key from a line of text
  // must strip it first.
  const std::string different[] = {
      "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4568",
      "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-456",
      "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567\n",
      "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567\r",
      "ABCD\nEFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
      "ABCD_EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
      "ABCD=EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
      "ABCD\xc2\xa0"
      "EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
  };
  for (const std::string& k : different) EXPECT_NE(presharedKey(k), base) << k;
}

}  // namespace
}  // namespace deckwire
