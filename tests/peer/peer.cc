// A small peer of the channel for interop tests: the responder answers each request
// with a Hello named after the request's argument; the initiator sends one request and
// prints the reply.
//
//   deck-peer accept PORT KEY            (PORT 0: the chosen port is the first line out)
//   deck-peer dial HOST PORT KEY OP [ARG]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "deckwire/deckwire.h"
#include "deckwire/tcp.h"

using namespace deckwire;

namespace {

void serve(std::unique_ptr<TcpStream> s, std::string key) {
  std::optional<Conn> c;
  if (base::Error err = acceptShow(*s, key, &c)) {
    std::fprintf(stderr, "%s: %s\n", s->remote().text().c_str(), err.text().c_str());
    std::fflush(stderr);
    return;
  }
  for (;;) {
    Request req;
    if (base::Error err = c->receive(&req, std::chrono::seconds(60))) {
      if (err.kind() != base::Error::Kind::kClosed)
        std::fprintf(stderr, "receive: %s\n", err.text().c_str());
      return;
    }
    Reply r;
    r.ok = true;
    r.hello.emplace();
    r.hello->name = req.arg;
    r.hello->os = req.op;
    if (base::Error err = c->send(r)) {
      std::fprintf(stderr, "send: %s\n", err.text().c_str());
      return;
    }
  }
}

int accept(const char* port, std::string key) {
  std::unique_ptr<TcpListener> l;
  if (base::Error err = TcpListener::listen(uint16_t(std::atoi(port)), &l, "127.0.0.1")) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned(l->port()));
  std::fflush(stdout);
  for (;;) {
    std::unique_ptr<TcpStream> s;
    if (base::Error err = l->accept(&s)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::thread(serve, std::move(s), key).detach();
  }
}

int dial(const char* host, const char* port, std::string key, const char* op, const char* arg) {
  std::unique_ptr<TcpStream> s;
  std::optional<Conn> c;
  base::Error err = dialTcp(host, uint16_t(std::atoi(port)), "", std::chrono::seconds(5), &s);
  if (!err) err = dialAgent(*s, key, &c);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 2;
  }
  Request req{op, arg ? arg : ""};
  Reply r;
  err = c->send(req);
  if (!err) err = c->receive(&r, std::chrono::seconds(10));
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::printf("%s\n", encode(r).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  netInit();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "accept" && argc == 4) return accept(argv[2], argv[3]);
  if (cmd == "dial" && (argc == 6 || argc == 7)) {
    return dial(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  }
  std::fprintf(stderr, "usage: deck-peer accept PORT KEY | dial HOST PORT KEY OP [ARG]\n");
  return 2;
}
