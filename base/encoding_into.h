// Base64 written straight into a buffer the caller sized, for long texts built in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// The length of the padded base64 of `size` bytes.
constexpr std::size_t base64_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes the padded standard base64 of `bytes` to `out`, which has room for
// base64_size(bytes.size()) characters.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);

}  // namespace base
