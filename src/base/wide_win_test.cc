#include "base/wide_win.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Every error shown has the system's text, the socket errors too (Wine's message table
// lacks some, as that of a taken port), without the closing full stop.
TEST(SystemMessage, TextsForTheErrorsShown) {
  for (DWORD code : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_FILE_NOT_FOUND), 10013ul, 10048ul,
                     10049ul, 10054ul, 10060ul, 10061ul, 10065ul}) {
    std::string text = systemMessage(code);
    EXPECT_EQ(text.find("system error"), std::string::npos) << code << ": " << text;
    EXPECT_FALSE(text.empty() || text.back() == '.' || text.back() == '\n') << code << ": " << text;
  }
  EXPECT_EQ(systemMessage(10048).rfind("Only one usage of each socket address", 0), 0u);
  EXPECT_EQ(systemMessage(0x2345678), "system error 36984440");
}

}  // namespace
}  // namespace base
