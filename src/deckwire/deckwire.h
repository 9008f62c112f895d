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
Error NewKey(std::string* key);
/// Upper case (simple mapping, bad bytes as U+FFFD) without "-", " " and "\t".
std::string NormalizeKey(std::string_view key);
/// The 32-byte pre-shared key of a pairing key.
std::array<uint8_t, 32> psk(std::string_view key);

// ---- records

constexpr uint32_t kMaxRecord = 65600;
constexpr size_t kMaxMessage = 65536;

/// Writes the 4-byte big-endian length and the body with one write.
Error writeFrame(Stream& s, std::string_view body);
/// Reads one record; never reads past it.
Error readFrame(Stream& s, std::string* body);

// ---- messages

struct Request {
  std::string Op;
  std::string Arg;
};

struct Hello {
  std::string Name;
  std::string OS;
  std::string Version;
  bool Keys = false;
  /// Shared, never changed once stored (the agent hands out its stored list).
  std::shared_ptr<const std::vector<std::string>> Apps;
  std::vector<std::string> Scripts;
};

struct Reply {
  bool OK = false;
  std::string Error;
  std::optional<deckwire::Hello> Hello;
};

std::string encode(const Request& r);
std::string encode(const Reply& r);
std::string encode(const Hello& h);
/// Decoding follows the lenient wire rules: case-insensitive member names, the last
/// duplicate wins, null leaves a field alone, unknown members are skipped.
Error decode(std::string_view json, Request* out);
Error decode(std::string_view json, Reply* out);

// ---- established connection

class CipherState;  // noise.h

class Conn {
 public:
  Conn(Stream* s, std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv);
  ~Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  Error Send(const Reply& r);
  Error Send(const Request& r);
  /// A timeout of zero or less waits without limit.
  Error Receive(Request* r, std::chrono::milliseconds timeout);
  Error Receive(Reply* r, std::chrono::milliseconds timeout);

  /// Encrypts and sends one JSON text; the two Send overloads come here.
  Error sendText(std::string_view json);
  /// Receives and decrypts one record.
  Error receiveText(std::string* json, std::chrono::milliseconds timeout);

 private:
  Stream* c_;
  std::unique_ptr<CipherState> send_;
  std::unique_ptr<CipherState> recv_;
};

/// How long a peer has to finish the handshake.
inline constexpr std::chrono::seconds kHandshakeTime{3};

/// Both roles of the NNpsk0 handshake, within `limit`. Never closes the stream.
Error handshake(Stream& s, std::string_view key, bool initiator, std::optional<Conn>* out,
                std::chrono::milliseconds limit = kHandshakeTime);
/// The agent's side: the responder.
Error Accept(Stream& s, std::string_view key, std::optional<Conn>* out);
/// The Show's side: the initiator.
Error Dial(Stream& s, std::string_view key, std::optional<Conn>* out);

}  // namespace deckwire
