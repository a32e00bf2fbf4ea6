// The JSON value a test writes as text; a text that does not parse fails the test at once.
#pragma once

#include <string_view>

#include "base/json.h"

namespace fixtures {

inline base::json::Value json_value(std::string_view text) {
  return base::json::parse(text).value();
}

}  // namespace fixtures
