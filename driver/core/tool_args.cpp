// The reserved-argument filter and the optional integer readers.
#include "driver/core/tool_args.h"

#include <limits>

#include "driver/core/json_members.h"

namespace qor::core::tool_args {
void sanitize_reserved_args(base::json::Value& arguments) {
  if (!arguments.is_object()) return;
  for (auto it = arguments.begin(); it != arguments.end();) {
    if (it.key().starts_with('_')) {
      it = arguments.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::int64_t> opt_i64(const base::json::Value& value, std::string_view key) {
  const auto* found = json_members::member(value, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto number = found->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> opt_u64(const base::json::Value& value, std::string_view key) {
  return json_members::counting(json_members::member(value, key));
}

}  // namespace qor::core::tool_args
