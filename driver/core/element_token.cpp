// Reading element tokens.
#include "driver/core/element_token.h"

#include <charconv>

namespace qor::core::element_token {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<ElementToken> parse_token(std::string_view text) {
  if (text.find(':') != 9 || text[0] != 's') return std::nullopt;
  const std::string_view snapshot = text.substr(1, 8);
  std::string_view index = text.substr(10);
  for (char c : snapshot) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  if (index.starts_with('+')) index.remove_prefix(1);
  if (index.empty()) return std::nullopt;
  for (char c : index) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  ElementToken token;
  std::from_chars(snapshot.data(), snapshot.data() + snapshot.size(), token.snapshot, 16);
  const auto read = std::from_chars(index.data(), index.data() + index.size(), token.index);
  if (read.ec != std::errc()) return std::nullopt;  // more than 64 bits
  return token;
}

}  // namespace qor::core::element_token
