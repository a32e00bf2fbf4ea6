// A tool call's arguments as a host hands them over in JSON text: the value the tool acts on and,
// where the policy must read them from it too, the text they were parsed from.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::core::policy {

struct CallArguments {
  base::json::Value value;
  // The text `value` was parsed from, kept only when the value holds a double: a number parsed
  // as a double may be written otherwise than the double holds it (18446744073709551617,
  // 1000.00000000000001, 1e-400), and a Rego policy reads it both ways. Null otherwise.
  std::shared_ptr<const std::string> text;
};

// Every host path that receives a call's arguments as text reads them here (strictly, as
// base::json::parse reads), so that the policy judges the value the tool receives by the text
// it was written in, wherever the call came from.
std::expected<CallArguments, base::json::ParseError> read_call_arguments(std::string_view text);

}  // namespace qor::core::policy
