// Result normalisation and argument reading.
#include "driver/sdk/normalize.h"

#include <utility>

#include "driver/contract/tool_index.h"

namespace qor::sdk {
namespace {

using base::json::Value;

const Value* member(const Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::expected<ToolCallResult, DriverError> normalize_result(std::string_view tool,
                                                            const Value& result) {
  if (!result.is_object()) {
    return std::unexpected(DriverError::protocol("tool result must be a JSON object"));
  }
  ToolCallResult normalized;
  std::vector<std::string_view> texts;
  if (const Value* content = member(result, "content"); content != nullptr && content->is_array()) {
    for (const Value& item : *content) {
      if (!item.is_object()) continue;
      const std::string* type = text_member(item, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const std::string* text = text_member(item, "text")) texts.push_back(*text);
      } else if (*type == "image") {
        const std::string* mime_type = text_member(item, "mimeType");
        const std::string* data = text_member(item, "data");
        if (mime_type != nullptr && data != nullptr) {
          normalized.images.push_back(ImageContent{*data, *mime_type});
        }
      }
    }
  }

  const Value* structured = member(result, "structuredContent");
  if (structured != nullptr && !structured->is_object()) structured = nullptr;
  if (structured != nullptr) {
    if (const std::string* code = text_member(*structured, "code")) {
      normalized.refusal_code = *code;
    } else if (const Value* refusal = member(*structured, "refusal");
               refusal != nullptr && refusal->is_object()) {
      if (const std::string* nested = text_member(*refusal, "code"))
        normalized.refusal_code = *nested;
    }
  }

  const Value* flag = member(result, "isError");
  normalized.is_error = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  if (!normalized.is_error) {
    const std::string name(tool);
    if (contract::is_action_result_tool(tool)) {
      if (structured == nullptr) {
        return std::unexpected(DriverError::protocol(name + " response omitted ActionResult"));
      }
      const auto invalid = [&](std::string_view why) {
        return std::unexpected(
            DriverError::protocol(name + " returned an invalid ActionResult: " + std::string(why)));
      };
      auto action = contract::ActionResult::read(*structured);
      if (!action) return invalid(action.error());
      if (auto valid = action->validate(); !valid)
        return invalid(contract::to_string(valid.error()));
      normalized.action_result = std::move(*action);
    }
    if (tool == "verify_state") {
      if (structured == nullptr) {
        return std::unexpected(
            DriverError::protocol("verify_state response omitted VerifyStateOutput"));
      }
      auto verified = contract::VerifyStateOutput::read(*structured);
      if (!verified) {
        return std::unexpected(DriverError::protocol(
            "verify_state returned an invalid VerifyStateOutput: " + verified.error()));
      }
      normalized.verify_state = std::move(*verified);
    }
  }

  if (structured != nullptr) {
    const Value* degraded = member(*structured, "degraded");
    normalized.degraded = degraded != nullptr && degraded->is_boolean() && degraded->get<bool>();
    normalized.structured_json = base::json::write(*structured);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) normalized.text += '\n';
    normalized.text += texts[i];
  }
  normalized.raw_json = base::json::write(result);
  return normalized;
}

std::optional<std::string> answer_misfit(std::string_view tool, const Value& result) {
  if (!result.is_object()) return std::nullopt;
  // What normalisation asks of these tools' answers.
  if (contract::is_action_result_tool(tool) || tool == "verify_state") {
    auto normalized = normalize_result(tool, result);
    if (!normalized) return std::move(normalized.error().message);
    return std::nullopt;
  }
  const Value* flag = member(result, "isError");
  if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) return std::nullopt;
  const Value* structured = member(result, "structuredContent");
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  // An action result holds nothing but its own members: no other tool's output reads as one.
  auto action = contract::ActionResult::read(*structured);
  if (action && action->validate()) return std::string(tool) + " answer holds an action result";
  return std::nullopt;
}

std::expected<Value, DriverError> parse_arguments(std::string_view tool,
                                                  std::string_view arguments) {
  auto value = base::json::parse(arguments);
  if (!value) {
    return std::unexpected(DriverError::invalid_arguments(std::string(tool), value.error().text()));
  }
  if (!value->is_object()) {
    return std::unexpected(
        DriverError::invalid_arguments(std::string(tool), "arguments must be a JSON object"));
  }
  return std::move(*value);
}

}  // namespace qor::sdk
