#include "agent/apps/weburl.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(IsWebAddress, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"http://example.com", true},
      {"https://example.com/path?q=1&r=two#frag", true},
      {"HTTPS://EXAMPLE.COM/Path", true},
      {"HtTp://x", true},
      {"http://127.0.0.1/", true},
      {"http://example.com:8080/", true},
      {"http://example.com:/", true},
      {"http://:80", true},  // the host part counts its port
      {"http://example.com:80a/", false},
      {"http://[::1]:8080/", true},
      {"http://[2001:db8::7]/", true},
      {"http://[::ffff:192.0.2.1]/", true},
      {"http://[fe80::1%25eth0]/", true},
      {"http://[v1.fe]/", true},
      {"http://[::1/", false},
      {"http://[1.2.3.4]/", false},
      {"http://[::1]x/", false},
      {"http://b\xC3\xBC"
       "cher.de/stra\xC3\x9F"
       "e",
       true},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.jp/\xE3\x83\x91\xE3\x82\xB9", true},
      {"http://x/\xFF", true},  // a bad byte reads as U+FFFD, which is printable
      {"http://x/%C3%A9?a=%20#%41", true},
      {"https://user@example.com", false},
      {"https://u:p@example.com/", false},
      {"https://@example.com", false},
      {"http://x/@home", true},  // "@" in the path is no user information
      {"http:///path", false},
      {"http://", false},
      {"http:", false},
      {"http:example.com", false},
      {"http:/example.com", false},
      {"mailto:someone@example.com", false},
      {"file:///C:/Windows/notepad.exe", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"example.com", false},
      {"//example.com", false},
      {"", false},
      {"http://exa mple.com", false},
      {"http://x/a b", false},
      {" http://x", false},
      {"http://x/ ", false},
      {"http://x/\"q\"", false},
      {"http://x/\t", false},
      {"http://x/\x7F", false},
      {"http://x/\xC2\xA0", false},      // no-break space
      {"http://x/\xE2\x80\x8B", false},  // zero width space, a format character
      {"http://x/\xEE\x80\x80", false},  // private use
      {"http://x/%zz", false},
      {"http://x/%4", false},
      {"http://x/?q=100%", false},
      {"http://x/#%G0", false},
      {"http://x{y}/", false},
      {"http://x\\y/", false},
      {"http://x/a|b", false},
      {"http://x/<script>", false},
      // The query and the fragment take what browsers take; the path stays strict.
      {"https://example.com/?ids[]=1", true},
      {"https://example.com/search?q={a}|b^c&x=[1,2]", true},
      {"http://x/?q=<b>`c`\\d", true},
      {"http://x/#/route[0]{id}|^", true},
      {"http://x/#a#b", true},
      {"http://x/?a=1?b=2#c?d", true},
      {"http://x/?q=a b", false},
      {"http://x/?q=\"a\"", false},
      {"http://x/#\"", false},
      {"http://x/?q=\x01", false},
      {"http://x/#a\tb", false},
      {"http://x/?q=%", false},
      {"http://x/?q=%2", false},
      {"http://x/#%g1", false},
      {"http://x/[1]?a", false},
      {"http://x/a^b", false},
      {"h ttp://x", false},
      {"1http://x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWebAddress(c.text), c.want) << c.text;
}

// What the reply says of an "open" argument that looks like an address and isn't one.
TEST(WebAddressProblem, SaysWhy) {
  struct Case {
    const char* text;
    const char* why;  // null: a web address
  } cases[] = {
      {"https://example.com/a", nullptr},
      {"ftp://example.com/", "only http and https addresses are opened"},
      {"mailto:me@example.com", "only http and https addresses are opened"},
      {"https:example.com", "no \"//\" and host after the scheme"},
      {"https://user@example.com", "a name and \"@\" before the host hide the real host"},
      {"https://exa mple.com", "it has a blank, a quote or a character that is not printable"},
      {"https://ex<ample.com", "the host or the port is not a valid one"},
      {"http://example.com:80a/", "the host or the port is not a valid one"},
      {"https://x/a<b", "its path has a character a web address can't have there"},
      {"https://x/?q=%zz", "a \"%\" that does not begin an escape"},
      {"Notepad", "it does not begin with http: or https:"},
  };
  for (const Case& c : cases) {
    const char* got = webAddressProblem(c.text);
    EXPECT_EQ(got ? std::string(got) : "", c.why ? std::string(c.why) : "") << c.text;
  }
  for (auto [text, scheme] : {std::pair{"https://x", true},
                              {"mailto:x", true},
                              {"C:\\x", true},
                              {"Notepad", false},
                              {"My App: Pro", false},
                              {":x", false},
                              {"1a:b", false}}) {
    EXPECT_EQ(hasScheme(text), scheme) << text;
  }
}

}  // namespace
}  // namespace agent
