// How the dispatch stages read one member of a call's arguments or a tool's answer: text only
// when it is a JSON string, numbers only when they fit; absent, null and other types count as
// absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/core/call_args.h"
#include "driver/sdk/runtime/core_types.h"

namespace qor::runtime::dispatch_args {

inline std::optional<std::string> text(const Json& object, std::string_view key) {
  const std::string* value = core::call_args::text(core::call_args::member(object, key));
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

inline std::optional<std::int64_t> i64(const Json& object, std::string_view key) {
  return core::call_args::as_i64(core::call_args::member(object, key));
}

inline std::optional<std::uint64_t> u64(const Json& object, std::string_view key) {
  return core::call_args::as_u64(core::call_args::member(object, key));
}

}  // namespace qor::runtime::dispatch_args
