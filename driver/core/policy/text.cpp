// Trimming, character counting, path components and path display for the policy and manifest
// messages.
#include "driver/core/policy/text.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace qor::core::text {

// Scans UTF-8 text and paths without changing them; trim and components return views into the
// caller's text, which must outlive them.
std::string_view trim(std::string_view text) { return base::text::trim(text); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Skips continuation bytes (10xxxxxx), so the two bytes of "é" count once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash the segment runs to the end, and the next start ends the loop.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace qor::core::text
