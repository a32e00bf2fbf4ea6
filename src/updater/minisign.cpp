// Reading and checking minisign keys and signatures.
#include "src/updater/minisign.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace veldro::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The comment limits of the signing tool itself.
constexpr std::size_t kMaxUntrustedLine = 1024;
// Counts the comment after its prefix, while the limit above counts the whole line, prefix
// included.
constexpr std::size_t kMaxTrustedComment = 8192;

// The text's lines without their "\n" (and a "\r" before it); a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line, so a stray blank line
  // breaks the exact line counts the readers ask for. The views point into `text` and must not
  // outlive it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool untrusted_line(std::string_view line) {
  return line.starts_with(kUntrusted) && line.size() <= kMaxUntrustedLine;
}

// The bytes of a base64 line of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Nothing is checked here: the caller must know that `bytes` holds at least from + N bytes.
// decode_line's exact size gives that guarantee.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
               std::size_t from) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

}  // namespace

std::optional<PublicKey> read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !untrusted_line(lines[0])) return std::nullopt;
  // These 42 bytes put the key id at offset 2 and the key at offset 10. The exact size also keeps
  // the two index reads below in range.
  const auto bytes = decode_line(lines[1], 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

std::optional<Signature> read_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !untrusted_line(lines[0])) return std::nullopt;
  // 74 bytes: the algorithm at 0, the key id at 2 and the signature at 10.
  const auto bytes = decode_line(lines[1], 2 + 8 + 64);
  if (!bytes || (*bytes)[0] != 'E') return std::nullopt;
  Signature signature;
  if ((*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*bytes)[1] != 'd') {
    return std::nullopt;
  }
  copy_into(signature.key_id, *bytes, 2);
  copy_into(signature.signature, *bytes, 10);
  if (!lines[2].starts_with(kTrusted)) return std::nullopt;
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (signature.trusted_comment.size() > kMaxTrustedComment) return std::nullopt;
  const auto global = decode_line(lines[3], 64);
  if (!global) return std::nullopt;
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

bool verify(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key) {
  // A differing id fails even where the signature itself would hold for this key.
  if (signature.key_id != key.key_id) return false;
  bool signed_ok = false;
  if (signature.prehashed) {
    const auto digest = base::blake2b_512(data);
    signed_ok = base::ed25519_verify(key.key, digest, signature.signature);
  } else {
    signed_ok = base::ed25519_verify(key.key, data, signature.signature);
  }
  if (!signed_ok) return false;
  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 raw signature bytes followed directly by the comment, with no
  // prefix, separator or line break. The comment must therefore stay byte for byte as
  // read_signature cut it, or a genuine signature would fail here.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return base::ed25519_verify(key.key, global, signature.global_signature);
}

}  // namespace veldro::updater::minisign
