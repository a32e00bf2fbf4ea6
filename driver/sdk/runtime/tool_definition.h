// What a tool says about itself: its name, its description, the JSON Schema of its arguments, and
// whether its calls stay out of trajectory recordings and picture-in-picture frames.
#pragma once

#include <string>

#include "base/json.h"

namespace qor::runtime {

struct ToolDefinition {
  std::string name;
  std::string description;
  base::json::Value input_schema = base::json::Value::object();  // "properties" lists the arguments
  bool recording_exempt = false;
};

}  // namespace qor::runtime
