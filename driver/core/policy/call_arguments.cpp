// Reading a tool call's arguments with the text a policy needs beside them.
#include "driver/core/policy/call_arguments.h"

namespace qor::core::policy {
namespace {

bool holds_double(const base::json::Value& value) {
  if (value.is_number_float()) return true;
  if (!value.is_structured()) return false;
  for (const base::json::Value& item : value) {
    if (holds_double(item)) return true;
  }
  return false;
}

}  // namespace

std::expected<CallArguments, base::json::ParseError> read_call_arguments(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  CallArguments out{std::move(*value), nullptr};
  // Arguments of integers and strings read the same either way: their text is not copied.
  if (holds_double(out.value)) out.text = std::make_shared<const std::string>(text);
  return out;
}

}  // namespace qor::core::policy
