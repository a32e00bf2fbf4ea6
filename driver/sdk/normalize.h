// Result normalisation: a driver's tool result (plain JSON in the tool result format) turned into
// the SDK's `ToolCallResult` (texts joined, images collected, refusal code picked out, the
// structured output of action tools and of "verify_state" checked), and the reading of a call's
// argument text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/contract/action_result.h"
#include "driver/contract/verification.h"
#include "driver/sdk/errors.h"

namespace qor::sdk {

struct ImageContent {
  std::string data;  // Base64, exactly as received
  std::string mime_type;
  bool operator==(const ImageContent&) const = default;
};

struct ToolCallResult {
  std::string text;  // the text items joined with "\n"
  std::vector<ImageContent> images;
  std::string raw_json;                        // the whole result, compact
  std::optional<std::string> structured_json;  // "structuredContent" when it is an object
  std::optional<std::string> refusal_code;
  std::optional<contract::ActionResult> action_result;      // an action tool's success
  std::optional<contract::VerifyStateOutput> verify_state;  // a successful "verify_state"

  bool is_error = false;
  bool degraded = false;
};

// Errors are always Protocol.
std::expected<ToolCallResult, DriverError> normalize_result(std::string_view tool,
                                                            const base::json::Value& result);

// Why a tool result object cannot be `tool`'s answer, as far as its shape tells: one that
// normalize_result refuses for the tool (an action tool's success without its action result, a
// verification without its output), or another tool's success holding an action result. Nothing
// when it may be the tool's answer, or when it is no object (normalize_result refuses that). A
// failed result names no tool, and answers of two action tools, or of two tools that observe,
// cannot be told apart this way.
std::optional<std::string> answer_misfit(std::string_view tool, const base::json::Value& result);

// One JSON object from the argument text; errors are always InvalidArguments.
std::expected<base::json::Value, DriverError> parse_arguments(std::string_view tool,
                                                              std::string_view arguments);

}  // namespace qor::sdk
