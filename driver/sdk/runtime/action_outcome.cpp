// The public outcome of a successful action tool.
#include "driver/sdk/runtime/action_outcome.h"

#include <utility>
#include <variant>

#include "driver/core/policy/text.h"

namespace qor::runtime {

std::expected<void, std::string> publish_action_result(ToolResult& result,
                                                       PublicProjection projection) {
  if (!projection) {
    return std::unexpected("successful action omitted its internal execution record");
  }
  if (!*projection) {
    return std::unexpected("invalid internal execution record: " + projection->error());
  }
  contract::ActionResult& outcome = **projection;
  outcome.summary.reset();
  for (const Content& item : result.content) {
    const auto* text = std::get_if<TextContent>(&item);
    if (text != nullptr && !core::text::trim(text->text).empty()) {
      outcome.summary = text->text;
      break;
    }
  }
  if (const auto checked = outcome.validate(); !checked) {
    return std::unexpected("invalid public projection: " +
                           std::string(contract::to_string(checked.error())));
  }
  // Writing the record as JSON cannot fail, so the projection's conversion needs no failure text.
  result.structured_content = outcome.to_json();
  return {};
}

}  // namespace qor::runtime
