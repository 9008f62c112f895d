// The Show's one job: connect, pair, send requests and print the agent's replies as
// the wire carries them.
#include "show/show.h"

#include <memory>
#include <optional>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "deckwire/tcp.h"
#include "show/browse.h"
#include "show/key_form.h"

namespace show {
namespace {

constexpr const char* kProg = "kestu8-deck-show: ";

int complain(const std::string& text, int status = kNoAnswer) {
  base::writeErr(kProg + text + "\n");
  return status;
}

// "[::1]" and "host:port" are accepted too, so an address can be pasted as shown.
void splitHost(const std::string& in, std::string* host, int* port) {
  *host = in;
  if (in.size() > 1 && in[0] == '[') {
    size_t close = in.find(']');
    if (close == std::string::npos) return;
    *host = in.substr(1, close - 1);
    if (close + 1 < in.size() && in[close + 1] == ':') *port = std::atoi(in.c_str() + close + 2);
    return;
  }
  size_t colon = in.find(':');
  if (colon != std::string::npos && in.find(':', colon + 1) == std::string::npos) {
    *host = in.substr(0, colon);
    *port = std::atoi(in.c_str() + colon + 1);
  }
}

base::Error readKey(const Options& o, std::string* key) {
  if (!o.key.empty()) {
    *key = o.key;
    return {};
  }
  if (o.keyFile.empty()) return base::Error("no pairing key: give -key or -keyfile");
  std::string text;
  if (base::Error e = base::readFile(base::pathFromUtf8(o.keyFile), &text))
    return base::Error("cannot read the key file: " + e.text());
  *key = std::string(base::trimSpace(text));
  return {};
}

/// Sends one request (or raw JSON text) and prints the reply; returns the status.
int exchange(deckwire::Conn& conn, const Options& o, const std::string& json) {
  if (base::Error e = conn.sendText(json)) return complain("sending: " + e.text());
  std::string reply;
  if (base::Error e = conn.receiveText(&reply, o.timeout)) {
    if (e.kind() == base::Error::Kind::kClosed)
      return complain("the agent closed the connection without a reply");
    return complain("no reply: " + e.text());
  }
  base::writeOut(reply + "\n");
  deckwire::Reply r;
  if (base::Error e = deckwire::decode(reply, &r))
    return complain("a reply that does not parse: " + e.text());
  return r.ok ? 0 : 1;
}

}  // namespace

int run(const Options& o, std::istream& in) {
  if (o.version) {
    base::writeOut(std::string("kestu8-deck-show ") + base::kVersion + "\n");
    return kOK;
  }
  if (o.browse) return runBrowse(o.timeoutGiven ? o.timeout : std::chrono::milliseconds(3000));
  std::string key;
  if (base::Error e = readKey(o, &key)) return complain(e.text());
  // A key no agent can hold is a typo, said before anything goes out; a key of the user's
  // own making only the agent can judge.
  std::string keyProblem = keyFormProblem(key);
  if (!keyProblem.empty() && meantAsMadeKey(key)) return complain(keyProblem);
  std::string host;
  int port = o.port;
  splitHost(o.host, &host, &port);
  if (port < 0 || port > 65535) return complain("no such port: " + o.host);

  deckwire::netInit();
  std::unique_ptr<deckwire::TcpStream> tcp;
  if (base::Error e =
          deckwire::dialTcp(host, static_cast<uint16_t>(port), o.source, o.timeout, &tcp))
    return complain(e.text());
  std::optional<deckwire::Conn> conn;
  if (base::Error e = deckwire::dialAgent(*tcp, key, &conn)) {
    if (e.kind() != base::Error::Kind::kKeyMismatch) return complain(e.text());
    return complain(keyProblem.empty() ? e.text() : keyProblem, kWrongKey);
  }

  auto request = [&](const std::string& op, const std::string& arg) {
    return o.raw ? op : deckwire::encode(deckwire::Request{op, arg});
  };
  if (o.hasOp) return exchange(*conn, o, request(o.op, o.arg));

  int status = 0;
  std::string line;
  while (std::getline(in, line)) {
    deckwire::Request r;
    if (!parseLine(line, &r)) continue;
    if (o.raw) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      r.op = line;
    }
    int s = exchange(*conn, o, request(r.op, r.arg));
    status = worse(status, s);
    if (s == 2) break;  // the connection is gone
  }
  return status;
}

}  // namespace show
