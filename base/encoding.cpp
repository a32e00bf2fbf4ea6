// Base64 (RFC 4648, both alphabets, padded or not) and lowercase hexadecimal, with strict decoding.
#include "base/encoding.h"

#include <array>
#include <cstring>

#include "base/encoding_into.h"
#include "base/url_internal.h"

namespace base {
namespace {

// Turns bytes into base64 or lowercase hex and back. Base64 encoding goes through encode_to, which
// looks up 12 bits at a time in a table of digit pairs, while decoding looks up one character at a
// time in a 256-entry reverse table. The tables are built from the two alphabets on first use and
// then shared by later calls. The decoders give nullopt for malformed text, including base64 whose
// unused bits are not zero, and never a partial result.
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";
// Real values stop at 63, so this cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

std::string_view alphabet_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe;
}

// Byte -> 6-bit value, kInvalid for anything outside the alphabet (padding included).
std::array<std::uint8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise give a negative
    // index.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

// Uppercase digits give -1, so hex_decode refuses them just as is_lower_hex does.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace {

// Every 12 bits of input as the two digits they become: two lookups per three bytes.
using DigitPairs = std::array<char, 2 * 4096>;
// Entry 65, for example, is 1 * 64 + 1 and holds "BB".
DigitPairs pairs_of(std::string_view digits) {
  DigitPairs pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = digits[i >> 6];
    pairs[2 * i + 1] = digits[i & 0x3F];
  }
  return pairs;
}

// Writes the base64 of `bytes` to `out`; the characters written.
std::size_t encode_to(std::span<const std::uint8_t> bytes, std::string_view digits,
                      Base64Padding padding, char* out) {
  // Both tables are built on the first call, whichever alphabet it asks for; C++ makes this
  // initialisation happen once even with several threads.
  static const DigitPairs kStandardPairs = pairs_of(kStandard);
  static const DigitPairs kUrlSafePairs = pairs_of(kUrlSafe);
  const DigitPairs& pairs = digits == kStandard ? kStandardPairs : kUrlSafePairs;
  char* const start = out;
  std::size_t i = 0;
  // Written as `i + 3 <= size` because `size - 3` would wrap round for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E: the upper 12 bits, 0x4D6, are digits 19 and 22 ("TW"), and the lower,
    // 0x16E, are 5 and 46 ("Fu").
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(out, &pairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &pairs[2 * (group & 0xFFF)], 2);
    out += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return static_cast<std::size_t>(out - start);
  // One leftover byte becomes two digits and two become three, with zeros in the unused low bits:
  // "M" gives 0x4D0000, digits 19 and 16, so "TQ", or "TQ==" when padded.
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  *out++ = digits[(group >> 18) & 0x3F];
  *out++ = digits[(group >> 12) & 0x3F];
  if (rest == 2) *out++ = digits[(group >> 6) & 0x3F];
  if (padding == Base64Padding::kPadded) {
    *out++ = '=';
    if (rest == 1) *out++ = '=';
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  // base64_size is given only the byte count and not the padding choice, so the string is cut
  // afterwards to what was really written.
  std::string out(base64_size(bytes.size()), '\0');
  out.resize(encode_to(bytes, alphabet_of(alphabet), padding, out.data()));
  return out;
}

// `out` needs room for four characters per started group of three bytes; no terminating zero is
// written.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  encode_to(bytes, kStandard, Base64Padding::kPadded, out);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, padding);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  static const auto kStandardReverse = reverse_of(kStandard);
  static const auto kUrlSafeReverse = reverse_of(kUrlSafe);
  const auto& reverse = alphabet == Base64Alphabet::kStandard ? kStandardReverse : kUrlSafeReverse;

  if (padding == Base64Padding::kPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Up to two '=' end the text. The length being a multiple of four leaves 2 digits before
    // "==" and 3 before "="; a third '=' or one further in is refused as a character below.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    // "TQ==" becomes "TQ". In unpadded mode nothing is stripped, so any '=' is refused as a
    // character outside the alphabet.
    text.remove_suffix(pads);
  }
  // Unpadded text (or padded text with its padding removed): a lone digit in the last group
  // cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Three bytes for each full group, plus at most two from a partial one.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (const char c : text) {
    const std::uint8_t value = reverse[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::nullopt;  // also any '=' not at the very end
    group = (group << 6) | value;
    if (++count == 4) {
      // Four 6-bit values make 24 bits; each cast keeps the low eight bits of the shifted group.
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two digits carry 12 bits, a byte and four spare ones. "TQ" gives 0x4D0 and so 0x4D; "TR"
    // gives 0x4D1 and is refused, so one byte has only one accepted spelling.
    if ((group & 0x0F) != 0) return std::nullopt;  // bits past the last byte must be zero
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    // Three digits carry 18 bits, two bytes and two spare ones: "TWE" gives 0x13584, which yields
    // 0x4D and 0x61.
    if ((group & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // An even length also lets the loop read `text[i + 1]` without a bounds check.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

// Empty text passes only when `length` is 0.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The helper appends to `out`, which therefore starts empty; the reserve is only a size hint and
  // does not limit the result.
  url_internal::append_valid_utf8(bytes, out);
  return out;
}

}  // namespace base
