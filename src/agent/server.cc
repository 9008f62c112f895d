// Admission of peers and the request loop of one connection.
#include "agent/server.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/on_exit.h"
#include "base/text.h"

namespace agent {
namespace {

const char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(0xff), char(0xff)};

uint8_t byte(const std::string& ip, size_t i) { return static_cast<uint8_t>(ip[i]); }

bool localV4(const std::string& ip) {
  uint8_t a = byte(ip, 0), b = byte(ip, 1);
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||  // private
         a == 127 ||                                                             // loopback
         (a == 169 && b == 254);                                                 // link-local
}

bool localV6(const std::string& ip) {
  uint8_t a = byte(ip, 0), b = byte(ip, 1);
  if ((a & 0xfe) == 0xfc) return true;               // fc00::/7, private
  if (a == 0xfe && (b & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  return ip == std::string(15, '\0') + '\1';         // ::1 alone
}

// How much of a peer's op and argument a log line shows.
constexpr size_t kLoggedOp = 64;
constexpr size_t kLoggedArg = 256;
constexpr size_t kLoggedError = 512;

// A typed text by its length only; a refused, over-long one by its size: its content
// did nothing, so it is not worth showing.
std::string loggedArg(const std::string& op, const std::string& arg) {
  if (arg.size() > kMaxArg) return "(" + std::to_string(arg.size()) + " bytes)";
  if (op != "type") return base::logText(arg, kLoggedArg);
  return "(" + std::to_string(base::runeCount(arg)) + " characters)";
}

}  // namespace

deckwire::Address unmapped(const deckwire::Address& a) {
  if (a.ip.size() != 16 || a.ip.compare(0, 12, kMappedPrefix, 12) != 0) return a;
  deckwire::Address v4 = a;
  v4.ip = a.ip.substr(12);
  v4.zone.clear();
  return v4;
}

bool local(const deckwire::Address& a) {
  deckwire::Address p = unmapped(a);
  if (p.ip.size() == 4) return localV4(p.ip);
  if (p.ip.size() == 16) return localV6(p.ip);
  return false;
}

std::string hostOf(const deckwire::Address& a) { return unmapped(a).ipText(); }

std::vector<std::string> addressesToShow(const std::vector<deckwire::Interface>& all) {
  auto loopback = [](const deckwire::Address& a) {
    return a.ip.size() == 4 ? a.ip[0] == 127 : a.ip == std::string(15, '\0') + '\1';
  };
  auto linkLocalV6 = [](const deckwire::Address& a) {
    return a.ip.size() == 16 && uint8_t(a.ip[0]) == 0xfe && (uint8_t(a.ip[1]) & 0xc0) == 0x80;
  };
  struct Kept {
    int rank;  // 0: through the default route or a gateway; 1: another interface
    deckwire::Address a;
  };
  std::vector<Kept> kept, linkLocal;
  for (const deckwire::Interface& f : all) {
    // A bridge for containers or virtual machines with none running has no link, and
    // neither has a cable that is out.
    if (!f.up || !f.carrier || f.loopback) continue;
    for (const deckwire::Address& raw : f.addresses) {
      deckwire::Address a = unmapped(raw);
      if (!local(a) || loopback(a)) continue;
      (linkLocalV6(a) ? linkLocal : kept).push_back({f.defaultRoute || f.gateway ? 0 : 1, a});
    }
  }
  if (kept.empty()) kept = linkLocal;
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) {
    return std::make_pair(x.rank, x.a.ip.size()) < std::make_pair(y.rank, y.a.ip.size());
  });
  std::vector<std::string> out;
  for (const Kept& k : kept) {
    std::string t = k.a.ipText();
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::string listeningText(uint16_t port, const std::vector<std::string>& shown) {
  std::string line = "port " + std::to_string(port);
  for (size_t i = 0; i < shown.size(); i++) line += (i == 0 ? " on " : " or ") + shown[i];
  line += ", your local network only";
  if (shown.empty()) line += " (the network isn't up yet: the agent will answer once it is)";
  return line;
}

bool Admission::admit(const std::string& host) {
  std::lock_guard<std::mutex> l(m_);
  auto it = perHost_.find(host);
  if (it != perHost_.end() && it->second >= kPerHostLimit) return false;
  if (slots_ >= kConnectionLimit) return false;
  slots_++;
  perHost_[host]++;
  return true;
}

void Admission::release(const std::string& host) {
  std::lock_guard<std::mutex> l(m_);
  auto it = perHost_.find(host);
  if (it != perHost_.end() && --it->second <= 0) perHost_.erase(it);
  slots_--;
}

void serve(Agent& a, deckwire::Stream& s, const std::string& key, const std::string& addr,
           const std::string& host) {
  base::OnExit closing{[&s] { s.close(); }};
  std::optional<deckwire::Conn> conn;
  if (auto err = deckwire::acceptShow(s, key, &conn)) {
    base::logLine(addr + ": " + err.text());
    return;
  }
  std::optional<deckwire::Clock::time_point> previous;
  for (;;) {
    deckwire::Request req;
    if (conn->receive(&req, kRequestWait)) return;
    // A sleep may end early (MinGW's rounds down to whole milliseconds), so the clock
    // decides when the wait is over.
    while (previous && deckwire::Clock::now() - *previous < kPacing) {
      std::this_thread::sleep_for(kPacing - (deckwire::Clock::now() - *previous));
    }
    previous = deckwire::Clock::now();
    deckwire::Reply reply = a.answer(req.op, req.arg);
    if (req.op != "hello") {
      std::string line =
          host + ": " + base::logText(req.op, kLoggedOp) + " " + loggedArg(req.op, req.arg);
      if (!reply.ok) {
        // An error may quote the whole argument; the reply keeps it, the log a start.
        line += ": " + std::string(base::cutUtf8(reply.error, kLoggedError));
        if (reply.error.size() > kLoggedError) line += "...";
      }
      base::logLine(line);
    }
    if (conn->send(reply)) return;
  }
}

Workers::Workers(int n) {
  try {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    throw;
  }
}

Workers::~Workers() { stop(); }

void Workers::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (Admitted& c : queue_) c.adm->release(c.host);
  queue_.clear();
}

void Workers::hand(Admitted c) {
  {
    std::lock_guard<std::mutex> l(m_);
    queue_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Workers::work() {
  for (;;) {
    Admitted c;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    base::OnExit cleanup{[&c] { c.adm->release(c.host); }};
    serve(*c.agent, *c.stream, *c.key, c.addr, c.host);
    c.stream.reset();
  }
}

void admitConnection(std::unique_ptr<deckwire::TcpStream> s, Agent& a, const std::string& key,
                     Admission& adm, Workers& w) {
  deckwire::Address peer = unmapped(s->remote());
  std::string addr = peer.text();
  if (!local(peer)) {
    base::logLine("refused " + addr + ": not on the local network");
    return;  // closed as s goes
  }
  std::string host = hostOf(peer);
  if (!adm.admit(host)) {
    base::logLine("refused " + host + ": too many connections at once");
    return;
  }
  w.hand(Admitted{std::move(s), host, addr, &a, &key, &adm});
}

void acceptLoop(deckwire::TcpListener& l, Agent& a, const std::string& key, Admission& adm,
                Workers& w) {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Clock::time_point> lastSeen;  // by the failure's text
  std::chrono::milliseconds wait = kFirstAcceptWait;
  for (;;) {
    std::unique_ptr<deckwire::TcpStream> s;
    base::Error err = l.accept(&s);
    if (err.kind() == base::Error::Kind::kClosed) base::fatal(err.text());
    if (err) {
      // The connection stays queued, so accept would fail again at once: a busy machine
      // gets time to free what is short.
      auto now = Clock::now();
      auto [it, fresh] = lastSeen.try_emplace(err.text(), now);
      if (fresh || now - it->second > std::chrono::minutes(1))
        base::logLine(err.text() + "; trying again");
      it->second = now;
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, kLastAcceptWait);
      continue;
    }
    wait = kFirstAcceptWait;
    admitConnection(std::move(s), a, key, adm, w);
  }
}

}  // namespace agent
