// Trimming, character counting, path components and path display for the policy and manifest
// messages.
#include "driver/core/policy/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding.h"

namespace qor::core::text {
namespace {

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar value that starts at `at` (valid UTF-8 assumed; otherwise one byte is
// taken as a value that is never white space).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead >= 0x80 && (lead < 0xC2 || at + length > text.size())) {
    length = 1;
    return 0xFFFD;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last scalar value.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length)) || begin + length != end) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace qor::core::text
