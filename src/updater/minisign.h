// Minisign public keys and signatures as the update host publishes them, and their check:
// Ed25519 over the data (legacy "Ed") or over its BLAKE2b-512 hash (prehashed "ED"), plus the
// global signature over the signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veldro::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the data; "Ed": the data itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The public key text: an "untrusted comment: " line, then a line of base64 holding "Ed", the
// key id and the key. A final line break (LF or CRLF) is allowed. Nothing else is.
std::optional<PublicKey> read_public_key(std::string_view text);

// The signature text: an "untrusted comment: " line, a line of base64 holding the algorithm, the
// key id and the signature, a "trusted comment: " line, and a line of base64 holding the global
// signature; a final line break is allowed.
std::optional<Signature> read_signature(std::string_view text);

// True when the key ids match and both the signature and the global signature hold.
bool verify(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key);

}  // namespace veldro::updater::minisign
