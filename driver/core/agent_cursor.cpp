// The input origin table.
#include "driver/core/agent_cursor.h"

#include <map>
#include <mutex>
#include <string>

namespace qor::core::agent_cursor {
namespace {

struct Origins {
  std::mutex mutex;
  std::map<std::string, InputOrigin, std::less<>> by_key;
};

Origins& origins() {
  static Origins table;
  return table;
}

}  // namespace

void set_input_origin(std::string_view key, InputOrigin origin) {
  if (key.empty() || key == "default") return;
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  if (origin == InputOrigin::kAgent) {
    table.by_key.insert_or_assign(std::string(key), origin);
  } else if (const auto it = table.by_key.find(key); it != table.by_key.end()) {
    table.by_key.erase(it);
  }
}

bool is_agent_input(std::string_view key) {
  auto& table = origins();
  std::lock_guard lock(table.mutex);
  return table.by_key.contains(key);
}

}  // namespace qor::core::agent_cursor
