// Publishing what a successful action tool did: the public projection of its internal execution
// record, summarised by its first non-blank text, becomes the result's structured content.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "driver/contract/action_result.h"
#include "driver/sdk/runtime/core_types.h"

namespace qor::runtime {

// What the dispatch reads of the internal execution record attached to an action tool's result:
// nothing when the tool attached none; else the record's public projection, or the debug text of
// why the record has none.
using PublicProjection = std::optional<std::expected<contract::ActionResult, std::string>>;

// Sets the result's structured content to the checked projection. Fails with one of the texts
// "successful action omitted its internal execution record", "invalid internal execution record:
// {}" and "invalid public projection: {}", and then leaves the result unchanged.
std::expected<void, std::string> publish_action_result(ToolResult& result,
                                                       PublicProjection projection);

}  // namespace qor::runtime
