// Lenient member looks for the driver core's checks.
#include "driver/core/json_members.h"

namespace qor::core::json_members {

// Walks nested objects one key at a time and hands back borrowed pointers, which last only as long
// as the caller's tree stays unchanged. The readers below accept null, so a failed lookup can go
// straight into them.
const Json* at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* current = &value;
  for (std::string_view key : path) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

const std::string* text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_text(const Json* value, std::string_view expected) {
  const std::string* found = text(value);
  return found != nullptr && *found == expected;
}

std::optional<std::uint64_t> counting(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are read first because one above the signed 64-bit maximum would not fit the
  // int64 read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

}  // namespace qor::core::json_members
