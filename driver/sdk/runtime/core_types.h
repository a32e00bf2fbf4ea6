// The names the runtime uses for the driver core's JSON value and tool result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "driver/core/tool_result.h"

namespace qor::runtime {

using Json = base::json::Value;

// The driver core's tool result, under the names the runtime has always used.
using core::Content;
using core::ImageContent;
using core::TextContent;
using core::ToolResult;

}  // namespace qor::runtime
