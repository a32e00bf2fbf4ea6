// The tool index and the lookups and output validation over it.
#include "driver/contract/tool_index.h"

#include <array>

#include "driver/contract/action_result.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// The size is spelled out, so a new name needs the count raised as well. With fewer names than the
// count, the leftover slots would be empty views, and is_action_result_tool("") would then return
// true.
constexpr std::array<std::string_view, 20> kActionResultTools = {"click",
                                                                 "drag",
                                                                 "scroll",
                                                                 "hotkey",
                                                                 "type_text",
                                                                 "press_key",
                                                                 "set_value",
                                                                 "mouse_drag",
                                                                 "right_click",
                                                                 "move_cursor",
                                                                 "invoke_menu",
                                                                 "double_click",
                                                                 "browser_click",
                                                                 "browser_type",
                                                                 "browser_pointer",
                                                                 "mouse_button_up",
                                                                 "type_text_chars",
                                                                 "set_window_frame",
                                                                 "mouse_button_down",
                                                                 "parallel_mouse_drag"};

ToolIndex build_index() {
  ToolIndex index;
  // The loop works on a catalogue built for this call, so strings and vectors can be moved out of
  // it instead of copied.
  for (auto& tool : manifest().tools) {
    ToolIndexEntry entry;
    entry.capabilities = std::move(tool.capabilities);
    entry.output_validator = tool.output_validator;
    // A schema without an object under "properties" leaves input_properties empty; the tool is
    // indexed all the same.
    const auto properties = tool.input_schema.find("properties");
    if (tool.input_schema.is_object() && properties != tool.input_schema.end() &&
        properties->is_object()) {
      for (auto it = properties->begin(); it != properties->end(); ++it) {
        entry.input_properties.insert(it.key());
      }
    }
    entry.has_output_schema = tool.output_schema.has_value();
    // The name is moved last, once nothing else reads the tool. Should two tools share a name,
    // emplace keeps the first entry and drops the second.
    index.emplace(std::move(tool.name), std::move(entry));
  }
  return index;
}

}  // namespace

const ToolIndex& tool_index() {
  // A function-local static is initialised once; concurrent first callers wait for it.
  static const ToolIndex index = build_index();
  return index;
}

std::optional<std::vector<std::string>> tool_capabilities(std::string_view tool) {
  const auto& index = tool_index();
  // The map's std::less<> lets find compare the string_view directly, with no temporary
  // std::string.
  auto entry = index.find(tool);
  if (entry == index.end()) return std::nullopt;
  return entry->second.capabilities;
}

std::optional<ToolContract> tool_contract(std::string_view tool) {
  // Searches a new catalogue and not the index, because index entries don't keep the schemas.
  // Moving the match out is harmless, as the rest of that catalogue is discarded on return.
  for (auto& contract : manifest().tools) {
    if (contract.name == tool) return std::move(contract);
  }
  return std::nullopt;
}

bool is_action_result_tool(std::string_view tool) {
  for (auto name : kActionResultTools) {
    if (name == tool) return true;
  }
  return false;
}

std::expected<OutputValidation, std::string> validate_success_output(std::string_view tool,
                                                                     const Json& output) {
  // Starts out as success; one of the two branches below overwrites it.
  std::expected<void, std::string> checked;
  // This test comes first, so "click" gets the ActionResult check even though the index has an
  // entry for it, and a listed name outside the catalogue is checked too.
  if (is_action_result_tool(tool)) {
    checked = validate_typed_output<ActionResult>(output);
  } else {
    const auto& index = tool_index();
    auto entry = index.find(tool);
    // An unknown name such as "zoom" succeeds with validated false, and its output is never looked
    // at.
    if (entry == index.end()) return OutputValidation{false};
    checked = entry->second.output_validator(output);
  }
  if (!checked) return std::unexpected(std::move(checked.error()));
  return OutputValidation{true};
}

}  // namespace qor::contract
