// Fuzz target: a tool's structured output from the driver helper is untrusted. Checking any
// JSON value as the output of any catalogue tool must never crash, leak or hang, and an action
// result that reads must be written back to a value that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/contract/action_result.h"
#include "driver/contract/cursor_semantics.h"
#include "driver/contract/tool_index.h"

// The first byte picks the tool (a catalogue tool, an action-result tool outside the catalogue,
// or an unknown one); the rest is the output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string_view> tools = {"set_value", "zoom"};
  for (const auto& [name, entry] : qor::contract::tool_index()) tools.push_back(name);
  const std::string_view tool = tools[data[0] % tools.size()];
  auto value =
      base::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!value) return 0;
  (void)qor::contract::validate_success_output(tool, *value);
  (void)qor::contract::classify_cursor_semantics(tool, *value);
  if (auto result = qor::contract::ActionResult::read(*value)) {
    auto again = qor::contract::ActionResult::read(result->to_json());
    if (!again || *again != *result) std::abort();
  }
  return 0;
}
