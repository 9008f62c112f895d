// Address text is formatted and parsed here rather than with inet_ntop/inet_pton so both
// platforms print the same forms: an IPv4-mapped address as dotted IPv4, other IPv6
// addresses in the RFC 5952 short form.
#include "deckwire/tcp_addr.h"

#include <climits>
#include <cstdio>

#include "base/text.h"

namespace deckwire {

namespace {

const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(0xff), char(0xff)};

std::string ipv4Text(const unsigned char* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string ipv6Text(const unsigned char* b) {
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (the first on a tie).
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}

bool parseIpv4(std::string_view s, unsigned char* out) {
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + unsigned(s[n++] - '0');
    // No empty parts, no leading zeros (they read as octal elsewhere), no part above 255.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = (unsigned char)v;
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseIpv6(std::string_view s, unsigned char* out) {
  unsigned char b[16] = {};
  int n = 0, gap = -1;
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    // A dotted IPv4 tail fills the last four bytes.
    size_t colon = s.find(':');
    std::string_view piece = s.substr(0, colon);
    if (piece.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || n > 12 || !parseIpv4(piece, b + n)) return false;
      n += 4;
      s = {};
      break;
    }
    if (piece.empty() || piece.size() > 4 || n > 14) return false;
    unsigned v = 0;
    for (char c : piece) {
      int d = base::hexValue(c);
      if (d < 0) return false;
      v = v << 4 | unsigned(d);
    }
    b[n++] = (unsigned char)(v >> 8);
    b[n++] = (unsigned char)v;
    s.remove_prefix(piece.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // the ':'
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return false;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (n != 16) return false;
  } else {
    if (n == 16) return false;  // "::" must stand for at least one group
    int tail = n - gap;
    for (int i = 0; i < tail; i++) b[15 - i] = b[n - 1 - i];
    for (int i = gap; i < 16 - tail; i++) b[i] = 0;
  }
  for (int i = 0; i < 16; i++) out[i] = b[i];
  return true;
}

}  // namespace

std::string Address::ipText() const {
  auto* b = reinterpret_cast<const unsigned char*>(ip.data());
  if (ip.size() == 4) return ipv4Text(b);
  if (ip.size() != 16) return "?";
  if (ip.compare(0, 12, std::string(kMapped, 12)) == 0) return ipv4Text(b + 12);
  std::string s = ipv6Text(b);
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::string Address::text() const {
  std::string host = ipText();
  bool v6 = ip.size() == 16 && ip.compare(0, 12, std::string(kMapped, 12)) != 0;
  if (v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

bool parseIp(const std::string& text, Address* out) {
  std::string_view s = text;
  std::string zone;
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return false;
  }
  unsigned char b[16];
  Address a;
  if (zone.empty() && parseIpv4(s, b)) {
    a.ip.assign(reinterpret_cast<char*>(b), 4);
  } else if (parseIpv6(s, b)) {
    a.ip.assign(reinterpret_cast<char*>(b), 16);
    a.zone = zone;
  } else {
    return false;
  }
  a.port = out->port;
  *out = a;
  return true;
}

int pollTimeout(Deadline d) {
  if (d == Deadline{}) return -1;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace deckwire
