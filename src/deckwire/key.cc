// The pairing key: how it is made, its canonical form, and the pre-shared key derived
// from it.
#include <sodium.h>

#include "base/text.h"
#include "deckwire/deckwire.h"

namespace deckwire {

namespace {

// Hashed ahead of the canonical key. The Show derives its pre-shared key with exactly
// these 16 bytes; changing them unpairs every Show.
constexpr char kPskLabel[] = "kestu8-deck psk1";
static_assert(sizeof kPskLabel - 1 == 16, "the derivation label is 16 bytes");

constexpr size_t kKeyBytes = 20;

// RFC 4648 Base32 with the standard alphabet; 20 bytes give 32 characters and no fill.
std::string base32(const uint8_t* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

}  // namespace

base::Error newPairingKey(std::string* key) {
  key->clear();
  if (sodium_init() < 0)
    return base::Error("deckwire: the system's random source is not available");
  uint8_t raw[kKeyBytes];
  randombytes_buf(raw, sizeof raw);
  std::string text = base32(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  std::string grouped;
  grouped.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size(); i++) {
    if (i > 0 && i % 4 == 0) grouped.push_back('-');
    grouped.push_back(text[i]);
  }
  sodium_memzero(text.data(), text.size());
  *key = std::move(grouped);
  return base::Error();
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  // Room for the worst case (a bad byte grows to three), so the secret is never
  // copied by a reallocation and left behind in freed memory.
  out.reserve(key.size() * 3);
  for (size_t i = 0; i < key.size();) {
    size_t n;
    char32_t c = base::decodeRune(key, i, &n);
    i += n;
    if (c == U'-' || c == U' ' || c == U'\t') continue;
    base::appendUtf8(&out, base::toUpperRune(c));
  }
  return out;
}

std::array<uint8_t, 32> presharedKey(std::string_view key) {
  std::string canonical = normalizeKey(key);
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kPskLabel), 16);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(canonical.data()),
                            canonical.size());
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(canonical.data(), canonical.size());
  return out;
}

}  // namespace deckwire
