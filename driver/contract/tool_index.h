// Lookups over the tool catalogue: the process-wide tool index (built once, on first use, from
// any thread), single contracts, capability identifiers, the action-result tools, and the check
// of a tool's successful output by tool name.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/catalogue.h"

namespace qor::contract {

struct ToolIndexEntry {
  std::vector<std::string> capabilities{};
  OutputValidator output_validator = nullptr;
  std::set<std::string, std::less<>> input_properties{};  // root "properties" of the input
  bool has_output_schema = false;
};

using ToolIndex = std::map<std::string, ToolIndexEntry, std::less<>>;

// The index of the catalogue's tools by exact name. Built on the first call; concurrent first
// callers wait for it, later ones read it without a lock. Never changes afterwards.
const ToolIndex& tool_index();

// A copy of the tool's capability identifiers, or nothing for a name outside the catalogue.
std::optional<std::vector<std::string>> tool_capabilities(std::string_view tool);

// The catalogue's contract of that exact name (a fresh catalogue is built: meant for rare use).
std::optional<ToolContract> tool_contract(std::string_view tool);

// Whether the tool's successful result is an action result: 20 fixed names, nine of them
// catalogue tools. Allocates nothing.
bool is_action_result_tool(std::string_view tool);

struct OutputValidation {
  bool validated = false;  // false when no check is known for the tool
};

// Checks a successful structured output by tool name: the action-result check for the
// action-result tools, else the catalogue tool's own check. A tool the catalogue does not know
// passes, not validated. A failure is the check's text, unchanged.
std::expected<OutputValidation, std::string> validate_success_output(std::string_view tool,
                                                                     const Json& output);

}  // namespace qor::contract
