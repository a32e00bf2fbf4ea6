// The reserved-argument filter and the optional integer readers.
#include "driver/core/tool_args.h"

#include "driver/core/call_args.h"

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
  return call_args::as_i64(call_args::member(value, key));
}

std::optional<std::uint64_t> opt_u64(const base::json::Value& value, std::string_view key) {
  return call_args::as_u64(call_args::member(value, key));
}

}  // namespace qor::core::tool_args
