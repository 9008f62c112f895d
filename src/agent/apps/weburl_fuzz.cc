// The web-address test fed anything: no crash, and what it passes to the shell is an
// http or https address with an authority (a host, or at least a port: "http://:80" is
// as valid a URL as any), without blanks, quotes, controls or user information.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/apps/weburl.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "weburl_fuzz: %s\n", what);
    abort();
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!agent::isWebAddress(in)) return 0;
  std::string l = lower(in);
  size_t start = l.rfind("https://", 0) == 0 ? 8 : l.rfind("http://", 0) == 0 ? 7 : 0;
  check(start != 0, "not http or https");
  for (unsigned char c : in) check(c > 0x20 && c != 0x7f && c != '"', "a blank, quote or control");
  std::string_view rest = in.substr(start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  check(authority.find('@') == std::string_view::npos, "user information");
  check(!authority.empty(), "no authority");
  return 0;
}
