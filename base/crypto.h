// Hashes, MACs, key derivation, signature checks and randomness over OpenSSL 3, plus the
// system's typed random identifiers ("wk-" + 32 lowercase hex and the like).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);     // 64 lowercase hex digits
std::string sha256_base64(std::string_view bytes);  // standard alphabet, padded

// SHA-256 of data that arrives in pieces (a file read block by block).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the stream must not be used afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// HKDF-SHA-256 (RFC 5869); nullopt when `length` exceeds 255 * 32.
std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length);

// Ed25519 signature check; false for a key or signature of the wrong size.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> bytes);

// Cryptographically secure random bytes. Aborts the process if the system generator fails:
// no caller can do anything sensible without randomness.
std::vector<std::uint8_t> random_bytes(std::size_t count);
void fill_random(std::span<std::uint8_t> out);

// Version-4 UUID in its 36-character lowercase text form.
std::string uuid_v4();
// The 16 bytes of a fresh version-4 UUID.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// 32 lowercase hex digits from 16 random bytes (window nonces, identifier bodies).
std::string random_hex32();

// Typed identifiers: two lowercase letters, "-", 32 lowercase hex digits.
// make_id("wk") gives "wk-" + 32 random hex digits.
std::string make_id(std::string_view prefix);
// True when `text` is `prefix` + "-" + exactly 32 lowercase hex digits.
bool is_id(std::string_view text, std::string_view prefix);

}  // namespace base
