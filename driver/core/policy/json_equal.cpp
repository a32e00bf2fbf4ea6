// json_equal: structural equality that keeps integers and floats apart.
#include "driver/core/policy/json_equal.h"

#include <algorithm>
#include <cstdint>

namespace qor::core {

bool json_equal(const base::json::Value& a, const base::json::Value& b) {
  using base::json::Value;
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers, each stored signed or unsigned: equal when they name the same number.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Value& signed_one = a.is_number_unsigned() ? b : a;
    const Value& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto s = signed_one.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    return std::ranges::equal(a, b,
                              [](const Value& x, const Value& y) { return json_equal(x, y); });
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace qor::core
