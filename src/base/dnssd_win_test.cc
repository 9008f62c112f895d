#include "base/dnssd_win.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DnsSdWin, LabelsRoundTrip) {
  struct Case {
    std::wstring name;
    std::wstring escaped;
    std::string utf8;
  };
  for (const Case& c : {Case{L"Deck Test", L"Deck Test", "Deck Test"},
                        Case{L"v1.6", L"v1\\.6", "v1.6"}, Case{L"a\\b", L"a\\\\b", "a\\b"},
                        Case{L"K\u00fcche", L"K\u00fcche",
                             "K\xc3\xbc"
                             "che"}}) {
    EXPECT_EQ(escapeLabel(c.name), c.escaped);
    std::wstring full = c.escaped + L"._kestu8-deck._tcp.local";
    EXPECT_EQ(firstLabel(full.c_str()), c.utf8);
  }
  // Decimal escapes, as DNS presentation form writes a blank or the bytes of UTF-8; bytes
  // that make no UTF-8 become U+FFFD.
  EXPECT_EQ(firstLabel(L"Deck\\032Test._kestu8-deck._tcp.local"), "Deck Test");
  EXPECT_EQ(firstLabel(L"K\\195\\188che._kestu8-deck._tcp.local"),
            "K\xc3\xbc"
            "che");
  EXPECT_EQ(firstLabel(L"a\\255b\\999._kestu8-deck._tcp.local"),
            "a\xef\xbf\xbd"
            "b999");
}

// Under Wine the calls are missing; on Windows 10 they are all there. Either way the
// answer names the first missing call or is success.
TEST(DnsSdWin, NamesTheMissingCall) {
  const DnsSd& d = dnsSd();
  base::Error err =
      needDnsSd({{"DnsServiceRegister", reinterpret_cast<const void*>(d.registerService)}});
  if (d.registerService)
    EXPECT_TRUE(err.ok());
  else
    EXPECT_EQ(err.text(),
              "the system has no DNS-SD responder (dnsapi.dll lacks DnsServiceRegister)");
}

}  // namespace
}  // namespace base
