// Reading the update signing key.
#include "src/updater/policy.h"

#include <cstddef>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace veldro::updater::policy {
namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::size_t kKeyBytes = 2 + 8 + 32;  // algorithm "Ed", key id, Ed25519 key
constexpr std::size_t kMaxCommentBytes = 1024;

// The text's lines without their "\n" (and a "\r" before it); a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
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

}  // namespace

bool trusted_key(std::string_view key) {
  const auto decoded = base::base64_decode(key);
  if (!decoded) return false;
  const std::string text(decoded->begin(), decoded->end());
  if (!base::json::is_valid_utf8(text)) return false;
  const auto lines = split_lines(text);
  if (lines.size() != 2) return false;
  if (!lines[0].starts_with(kCommentPrefix) || lines[0].size() > kMaxCommentBytes) return false;
  const auto key_bytes = base::base64_decode(lines[1]);
  return key_bytes && key_bytes->size() == kKeyBytes && (*key_bytes)[0] == 'E' &&
         (*key_bytes)[1] == 'd';
}

}  // namespace veldro::updater::policy
