// The per-session desktop scale table and the coordinate rewrite.
#include "driver/core/desktop_capture_scale.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "driver/core/call_args.h"

namespace qor::core::desktop_capture_scale {
namespace {

using Json = base::json::Value;

struct Scales {
  std::mutex mutex;
  // Only pairs where a factor differs from 1.
  std::map<std::string, std::pair<double, double>, std::less<>> factors;
};

Scales& scales() {
  static Scales table;
  return table;
}

std::optional<double> positive(const Json& result, std::string_view key) {
  const Json* value = call_args::member(result, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!(number > 0)) return std::nullopt;
  return number;
}

void scale_member(Json& arguments, const char* key, double factor) {
  const auto it = arguments.find(key);
  if (it != arguments.end() && it->is_number()) *it = it->get<double>() * factor;
}

}  // namespace

void record_desktop_state(const Json& arguments, const std::optional<Json>& result) {
  const std::string* session = call_args::text(call_args::member(arguments, "_session_id"));
  if (session == nullptr) return;
  std::optional<std::pair<double, double>> factors;
  if (result) {
    const auto w = positive(*result, "screenshot_width");
    const auto ow = positive(*result, "screenshot_original_width");
    const auto h = positive(*result, "screenshot_height");
    const auto oh = positive(*result, "screenshot_original_height");
    if (w && ow && h && oh) factors = std::pair(*ow / *w, *oh / *h);
  }
  auto& table = scales();
  std::lock_guard lock(table.mutex);
  if (!factors || (factors->first == 1.0 && factors->second == 1.0)) {
    if (const auto it = table.factors.find(*session); it != table.factors.end()) {
      table.factors.erase(it);
    }
    return;
  }
  table.factors.insert_or_assign(*session, *factors);
}

void map_desktop_args(Json& arguments) {
  using call_args::is_string;
  using call_args::member;
  if (!is_string(member(arguments, "scope"), "desktop") &&
      !is_string(member(arguments, "coordinate_frame"), "desktop")) {
    return;
  }
  // Coordinates tied to a capture are in that capture's frame.
  if (member(arguments, "capture_id") != nullptr) return;
  const std::string* session = call_args::text(member(arguments, "_session_id"));
  if (session == nullptr) return;
  std::pair<double, double> factors;
  {
    auto& table = scales();
    std::lock_guard lock(table.mutex);
    const auto it = table.factors.find(*session);
    if (it == table.factors.end()) return;
    factors = it->second;
  }
  for (const char* key : {"x", "from_x", "to_x"}) scale_member(arguments, key, factors.first);
  for (const char* key : {"y", "from_y", "to_y"}) scale_member(arguments, key, factors.second);
}

void forget_session(std::string_view session) {
  auto& table = scales();
  std::lock_guard lock(table.mutex);
  if (const auto it = table.factors.find(session); it != table.factors.end()) {
    table.factors.erase(it);
  }
}

}  // namespace qor::core::desktop_capture_scale
