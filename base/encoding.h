// Base64 (standard and URL-safe alphabets, padded or not) and lowercase hexadecimal. Decoding is
// strict: characters outside the alphabet, wrong padding and non-canonical trailing bits fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Base64Alphabet { kStandard, kUrlSafe };
enum class Base64Padding { kPadded, kUnpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);
// nullopt for any text that `base64_encode` with the same settings could not have produced.
std::optional<std::vector<std::uint8_t>> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
    Base64Padding padding = Base64Padding::kPadded);

std::string hex_encode(std::span<const std::uint8_t> bytes);  // lowercase
std::string hex_encode(std::string_view bytes);
// Accepts lowercase only (the form every identifier of the system uses); nullopt otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
bool is_lower_hex(std::string_view text, std::size_t length);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per maximal subpart, as
// the Encoding Standard's decoder does), e.g. for file names shown as text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace base
