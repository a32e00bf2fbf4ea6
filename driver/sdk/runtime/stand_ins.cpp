// The stand-ins' bodies: the tool result builders, the element token reader, the typed-target
// tool list and the input-origin table.
#include "driver/sdk/runtime/stand_ins.h"

#include <algorithm>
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

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

struct InputOrigins {
  std::mutex mutex;
  std::set<std::string, std::less<>> marked;
};

InputOrigins& input_origins() {
  static InputOrigins table;
  return table;
}

}  // namespace

std::optional<std::uint64_t> element_token_index(std::string_view text) {
  if (text.size() < 11 || text[0] != 's' || text[9] != ':') return std::nullopt;
  if (!std::ranges::all_of(text.substr(1, 8), is_hex_digit)) return std::nullopt;
  const std::string_view index = text.substr(10);
  if (!std::ranges::all_of(index, is_decimal_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(index.data(), index.data() + index.size(), value);
  if (parsed.ec != std::errc{}) return std::nullopt;  // more than 64 bits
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

std::optional<ToolResult> normalize_action_target(std::string_view, Json&) { return std::nullopt; }

std::optional<ToolResult> enforce_delivery_target(std::string_view, const Json&) {
  return std::nullopt;
}

Json ScopeViolation::as_json(std::string_view session) const {
  Json value = detail;
  value["session"] = std::string(session);
  return value;
}

std::optional<ScopeViolation> enforce_capture_scope(std::string_view, const Json&) {
  return std::nullopt;
}

}  // namespace qor::runtime
