// The web-address test of "open". The URL check is written here rather than taken from a
// library: it must follow RFC 3986 exactly where it matters (scheme, authority without
// user information, a host, the path) while letting through what browsers and the shell
// take beyond it (letters beyond ASCII, the query and fragment characters browsers
// escape themselves), and no URL library at hand does both.
#include "agent/apps/weburl.h"

#include <string_view>

#include "base/text.h"

namespace agent {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool nonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Every character is either allowed by `ok`, beyond ASCII, or a well-formed escape.
template <typename Ok>
bool allOf(std::string_view s, Ok ok) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!nonASCII(c) && !ok(c)) {
      return false;
    }
  }
  return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

bool isDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoi(std::string(s)) <= 255;
}

bool isIPv4(std::string_view s) {
  for (int i = 0; i < 3; i++) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || !isDecOctet(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
  }
  return isDecOctet(s);
}

// RFC 3986 IPv6address: eight 16-bit groups, one "::" standing for one or more of them,
// the last two possibly written as an IPv4 address.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.substr(0, 2) == "::") {
    elided = true;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (!isIPv4(part)) return false;
      groups += 2;
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    for (char c : part) {
      if (!isHex(c)) return false;
    }
    groups++;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single ":"
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// The inside of "[...]": IPv6 with an optional RFC 6874 zone, or IPvFuture.
bool isIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  size_t zone = s.find("%25");
  if (zone != std::string_view::npos) {
    std::string_view id = s.substr(zone + 3);
    if (id.empty() || !allOf(id, isUnreserved)) return false;
    s = s.substr(0, zone);
  }
  return isIPv6(s);
}

bool isPort(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// host [ ":" port ], not empty as a whole.
bool isHostPort(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || !isIPLiteral(s.substr(1, close - 1))) return false;
    std::string_view rest = s.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)));
  }
  size_t colon = s.rfind(':');
  std::string_view host = s.substr(0, colon);
  if (colon != std::string_view::npos && !isPort(s.substr(colon + 1))) return false;
  // A reg-name covers the IPv4 form as well.
  return allOf(host, [](char c) { return isUnreserved(c) || isSubDelim(c); });
}

bool hasPrintableChars(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = base::decodeRune(text, i, &len);
    if (c <= 0x20 || c == 0x7F || c == '"' || !base::isPrint(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool isWebAddress(std::string_view text) { return webAddressProblem(text) == nullptr; }

bool hasScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

const char* webAddressProblem(std::string_view text) {
  if (!hasPrintableChars(text))
    return "it has a blank, a quote or a character that is not printable";
  if (!hasScheme(text)) return "it does not begin with http: or https:";
  size_t colon = text.find(':');
  std::string lowered = base::toLower(text.substr(0, colon));
  if (lowered != "http" && lowered != "https") return "only http and https addresses are opened";

  // Browsers take every printable character in the query and the fragment and escape
  // what needs it themselves (?ids[]=1, ?q={a}|b^c), so these follow them, not the RFC:
  // blanks, quotes and control characters were refused above, and "%" must still
  // begin an escape.
  constexpr const char* kBadEscape = "a \"%\" that does not begin an escape";
  auto anyPrintable = [](char) { return true; };
  std::string_view rest = text.substr(colon + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!allOf(rest.substr(hash + 1), anyPrintable)) return kBadEscape;
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (!allOf(rest.substr(question + 1), anyPrintable)) return kBadEscape;
    rest = rest.substr(0, question);
  }

  // Without "//" there is no authority, so no host.
  if (rest.substr(0, 2) != "//") return "no \"//\" and host after the scheme";
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Any user information, even an empty one, is refused: it hides the real host.
  if (authority.find('@') != std::string_view::npos)
    return "a name and \"@\" before the host hide the real host";
  if (!isHostPort(authority)) return "the host or the port is not a valid one";
  if (!allOf(path, [](char c) { return isPchar(c) || c == '/'; }))
    return "its path has a character a web address can't have there";
  return nullptr;
}

}  // namespace agent
