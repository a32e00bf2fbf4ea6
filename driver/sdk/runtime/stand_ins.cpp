// The stand-ins' bodies: the tool result builders, the element token reader, the typed-target
// tool list and the input-origin table.
#include "driver/sdk/runtime/stand_ins.h"

#include <array>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

namespace qor::runtime {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unsigned number as the core reads one: an optional "+", then at least one digit.
template <class Digit>
bool is_unsigned_number(std::string_view text, Digit is_digit) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

struct InputOrigins {
  std::mutex mutex;
  std::set<std::string, std::less<>> marked;
};

InputOrigins& input_origins() {
  static InputOrigins table;
  return table;
}

}  // namespace

ToolResult ToolResult::error(std::string_view message) {
  ToolResult result;
  result.content.emplace_back(TextContent{std::string(message), std::nullopt});
  result.is_error = true;
  return result;
}

ToolResult ToolResult::with_structured(ToolResult result, Json value) {
  result.structured_content = std::move(value);
  return result;
}

std::string ConsentError::text() const {
  switch (kind) {
    case ConsentErrorKind::kNoProvider:
      return "no request-bound confirmation provider is available";
    case ConsentErrorKind::kDeclined:
      return "confirmation was declined";
    case ConsentErrorKind::kCanceled:
      return "confirmation was canceled";
    case ConsentErrorKind::kProviderFailed:
      return "confirmation provider failed: " + detail;
    case ConsentErrorKind::kDigestMismatch:
      return "confirmation response did not match the exact request digest";
    case ConsentErrorKind::kExpired:
      return "confirmation expired before activation";
    case ConsentErrorKind::kOutsideManifest:
      return "protected resource is outside the capability manifest: " + detail;
  }
  return {};
}

std::optional<std::uint64_t> element_token_index(std::string_view text) {
  if (text.size() < 10 || text[0] != 's' || text[9] != ':') return std::nullopt;
  if (!is_unsigned_number(text.substr(1, 8), is_hex_digit)) return std::nullopt;
  std::string_view index = text.substr(10);
  if (!is_unsigned_number(index, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (index.front() == '+') index.remove_prefix(1);
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(index.data(), index.data() + index.size(), value);
  if (parsed.ec != std::errc{} || parsed.ptr != index.data() + index.size()) return std::nullopt;
  return value;
}

bool supports_typed_target(std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kTools = {
      "drag", "click", "scroll", "hotkey", "type_text", "press_key", "move_cursor"};
  for (const auto name : kTools) {
    if (name == tool) return true;
  }
  return false;
}

void set_input_origin(std::string_view identifier, bool origin) {
  if (identifier.empty() || identifier == "default") return;
  auto& table = input_origins();
  const std::lock_guard lock(table.mutex);
  if (origin) {
    table.marked.emplace(identifier);
  } else if (const auto found = table.marked.find(identifier); found != table.marked.end()) {
    table.marked.erase(found);
  }
}

bool input_origin_marked(std::string_view identifier) {
  auto& table = input_origins();
  const std::lock_guard lock(table.mutex);
  return table.marked.contains(identifier);
}

}  // namespace qor::runtime
