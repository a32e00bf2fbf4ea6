// The reserved-argument filter and the optional integer readers.
#include "driver/core/tool_args.h"

#include "driver/core/call_args.h"

namespace qor::core::tool_args {
namespace {
// Treats a leading underscore as the mark of a reserved argument; the check and the filter share
// this one test, so they agree on what goes. The integer readers pass a member lookup straight
// into a conversion.
bool reserved(std::string_view name) { return name.starts_with('_'); }
}  // namespace

bool has_reserved_args(const base::json::Value& arguments) {
  if (!arguments.is_object()) return false;
  for (const auto& [key, value] : arguments.items()) {
    if (reserved(key)) return true;
  }
  return false;
}

void sanitize_reserved_args(base::json::Value& arguments) {
  if (!arguments.is_object()) return;
  for (auto it = arguments.begin(); it != arguments.end();) {
    if (reserved(it.key())) {
      // erase gives the position after the removed member, so the loop steps forward itself only
      // when it keeps one.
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
