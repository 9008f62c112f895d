#pragma once
// The secure channel: the pairing key, records, the wire JSON messages, and the Noise
// NNpsk0 handshake that turns a stream into a Conn.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deckwire/protocol.h"
#include "deckwire/stream.h"

namespace deckwire {

// ---- pairing key

/// A new pairing key: 20 random bytes in Base32, eight groups of four joined by "-".
/// On a random-source failure the key is empty and the error set.
base::Error newPairingKey(std::string* key);
/// Upper case (simple mapping, bad bytes as U+FFFD) without "-", " " and "\t".
std::string normalizeKey(std::string_view key);
/// The 32-byte pre-shared key of a pairing key.
std::array<uint8_t, 32> presharedKey(std::string_view key);

// ---- records

constexpr uint32_t kMaxRecord = 65600;
constexpr size_t kMaxMessage = 65536;

/// Writes the 4-byte big-endian length and the body with one write.
base::Error writeFrame(Stream& s, std::string_view body);
/// Reads one record; never reads past it.
base::Error readFrame(Stream& s, std::string* body);

// ---- messages

struct Request {
  std::string op;
  std::string arg;
};

struct Hello {
  std::string name;
  std::string os;
  std::string version;
  bool keys = false;
  /// Shared, never changed once stored (the agent hands out its stored list).
  std::shared_ptr<const std::vector<std::string>> apps;
  std::vector<std::string> scripts;
};

/// The answer to a request: whether it was done, why not, and for hello and refresh the
/// agent's description.
struct Reply {
  bool ok = false;
  std::string error;
  std::optional<Hello> hello;
};

std::string encode(const Request& r);
std::string encode(const Reply& r);
std::string encode(const Hello& h);
/// Decoding follows the lenient wire rules: case-insensitive member names, the last
/// duplicate wins, null leaves a field alone, unknown members are skipped.
base::Error decode(std::string_view json, Request* out);
base::Error decode(std::string_view json, Reply* out);

// ---- established connection

class CipherState;  // noise.h

class Conn {
 public:
  Conn(Stream* s, std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv);
  ~Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  base::Error send(const Reply& r);
  base::Error send(const Request& r);
  /// A timeout of zero or less waits without limit.
  base::Error receive(Request* r, std::chrono::milliseconds timeout);
  base::Error receive(Reply* r, std::chrono::milliseconds timeout);

  /// Encrypts and sends one JSON text; the two send overloads come here.
  base::Error sendText(std::string_view json);
  /// Receives and decrypts one record.
  base::Error receiveText(std::string* json, std::chrono::milliseconds timeout);

 private:
  Stream* c_;
  std::unique_ptr<CipherState> send_;
  std::unique_ptr<CipherState> recv_;
};

/// How long a peer has to finish the handshake.
inline constexpr std::chrono::seconds kHandshakeTime{3};

/// Both roles of the NNpsk0 handshake, within `limit`. Never closes the stream.
base::Error handshake(Stream& s, std::string_view key, bool initiator, std::optional<Conn>* out,
                      std::chrono::milliseconds limit = kHandshakeTime);
/// The agent's side: the responder.
base::Error acceptShow(Stream& s, std::string_view key, std::optional<Conn>* out);
/// The Show's side: the initiator.
base::Error dialAgent(Stream& s, std::string_view key, std::optional<Conn>* out);

}  // namespace deckwire
