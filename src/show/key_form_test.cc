#include "show/key_form.h"

#include <gtest/gtest.h>

namespace show {
namespace {

constexpr const char* kMade = "K7QD-2MXF-H4TA-7PZE-RW3N-UB6C-LY5G-JS2V";

TEST(KeyForm, WhatATypedKeyIsToldAbout) {
  struct Case {
    const char* key;
    bool meant;  // refused before connecting when there is a problem
    const char* problem;
  };
  const Case cases[] = {
      {kMade, true, ""},
      {"k7qd-2mxf-h4ta-7pze-rw3n-ub6c-ly5g-js2v", true, ""},
      {"  k7qd 2mxf h4ta 7pze\trw3n ub6c ly5g js2v ", false, ""},
      {"K7QD2MXFH4TA7PZERW3NUB6CLY5GJS2V", false, ""},
      // Cut short, or a group typed twice.
      {"ZQY7-4JDC", true,
       "the pairing key has 8 characters; a key has 32 (dashes and spaces aside)"},
      {"K7QD-2MXF-H4TA-7PZE-RW3N-UB6C-LY5G-JS2V-JS2V", true,
       "the pairing key has 36 characters; a key has 32 (dashes and spaces aside)"},
      {"", true, "the pairing key has 0 characters; a key has 32 (dashes and spaces aside)"},
      // The digits a key never has, each with the letter it looks like.
      {"K7QD-2MXF-H4TA-7PZE-RW3N-UB6C-LY5G-J1S2", true,
       "the pairing key holds \"1\" as character 2 of group 8, which a key never has: did you mean "
       "I or L?"},
      {"K0QD-2MXF-H4TA-7PZE-RW3N-UB6C-LY5G-JS2V", true,
       "the pairing key holds \"0\" as character 2 of group 1, which a key never has: did you mean "
       "O?"},
      {"K7QD-2MXF-H4TA-7PZE-RW3N-U86C-LY5G-JS2V", true,
       "the pairing key holds \"8\" as character 2 of group 6, which a key never has: did you mean "
       "B?"},
      {"k7qd-2mxf-h4ta-7pze-rw3n-ub6c-ly59-js2v", true,
       "the pairing key holds \"9\" as character 4 of group 7, which a key never has: did you mean "
       "G?"},
      // The first of several is told; a character that is neither letter nor digit, or a
      // letter of another alphabet, gets the alphabet.
      {"K7Q0-1MXF", true,
       "the pairing key holds \"0\" as character 4 of group 1, which a key never has: did you mean "
       "O?"},
      {"K7QD_2MXF", true,
       "the pairing key holds \"_\" as character 1 of group 2, which a key never has: a key has "
       "only "
       "the letters A to Z and the digits 2 to 7"},
      {"K7QD-2MXF-H4TA-7PZE-RW3N-UB6C-LY5G-JSÄV", false,
       "the pairing key holds \"Ä\" as character 3 of group 8, which a key never has: a key has "
       "only the letters A to Z and the digits 2 to 7"},
      // Keys of the user's own making go to the agent, which alone knows whether it holds one.
      {"correct horse battery staple", false,
       "the pairing key has 25 characters; a key has 32 (dashes and spaces aside)"},
      {"my-own-secret-for-the-deck", false,
       "the pairing key has 21 characters; a key has 32 (dashes and spaces aside)"},
      {"0123456789abcdef0123456789abcdef", false,
       "the pairing key holds \"0\" as character 1 of group 1, which a key never has: did you mean "
       "O?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyFormProblem(c.key), c.problem) << c.key;
    EXPECT_EQ(meantAsMadeKey(c.key), c.meant) << c.key;
  }
}

}  // namespace
}  // namespace show
