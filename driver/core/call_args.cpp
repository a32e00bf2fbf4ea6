// Absent-tolerant lookups into a tool call's JSON arguments.
#include "driver/core/call_args.h"

#include <charconv>
#include <limits>
#include <string>

namespace qor::core::call_args {

// The result points into `args`, so it is usable only while `args` lives and that member stays in
// place.
const Value* member(const Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

const Value* at_pointer(const Value& args, std::string_view pointer) {
  // An empty pointer names the whole value, while "/" names the member with the empty name.
  if (pointer.empty()) return &args;
  if (pointer.front() != '/') return nullptr;
  const Value* current = &args;
  // Starts past the leading slash. For "/a/b" the first round reads "a" (end = 2), the second
  // starts at 3 and reads "b", whose end equals the size and finishes the walk.
  std::size_t start = 1;
  while (current != nullptr) {
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    // RFC 6901 escapes: "~1" stands for "/", "~0" for "~".
    std::string token;
    // One pass from left to right decodes each escape once, so "~01" gives "~1" and not "/". A "~"
    // followed by anything else is kept as it is.
    for (std::size_t i = start; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (current->is_object()) {
      current = member(*current, token);
    } else if (current->is_array()) {
      std::size_t index = 0;
      const auto parsed = std::from_chars(token.data(), token.data() + token.size(), index);
      // Together with the checks below, this accepts "0" and "12" but rejects an empty token,
      // "01", "-1", "1x", an index too large for size_t and one past the last element.
      const bool canonical = !token.empty() && (token == "0" || token.front() != '0');
      if (!canonical || parsed.ec != std::errc{} || parsed.ptr != token.data() + token.size() ||
          index >= current->size()) {
        return nullptr;
      }
      current = &(*current)[index];
    } else {
      return nullptr;
    }
    // On the last token `current` is the answer, including nullptr when that member is absent.
    if (end == pointer.size()) return current;
    start = end + 1;
  }
  // Reached when a member before the last token is missing, which ends the loop.
  return nullptr;
}

// The returned pointer refers to the string inside `value`, not to a copy.
const std::string* text(const Value* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_string(const Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_nonempty_string(const Value* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

bool is_true(const Value* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::int64_t> as_i64(const Value* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Signed storage always fits. Only an unsigned value can be too large: 9223372036854775807 is
  // returned, one more counts as absent.
  if (!value->is_number_unsigned()) return value->get<std::int64_t>();
  const auto unsigned_value = value->get<std::uint64_t>();
  if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(unsigned_value);
}

// Accepts both storage forms of an integer: a 5 held as signed is returned as 5, while -1 counts
// as absent instead of wrapping to a huge number.
std::optional<std::uint64_t> as_u64(const Value* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

}  // namespace qor::core::call_args
