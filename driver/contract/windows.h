// Records of the observation tools list_apps, list_windows and get_window_state: their inputs
// (published schemas), their outputs with readers and schemas, and the window-state check.
#pragma once

#include "driver/contract/read.h"

namespace qor::contract {

Json pid_schema();         // {"type": "integer", "minimum": 1, "maximum": 4294967295}
Json timeout_ms_schema();  // {"type": "integer", "minimum": 100, "maximum": 120000}

// Inputs; they refuse unknown members and none admits null.
struct ListAppsInput {
  static Json input_schema();
};
struct ListWindowsInput {
  static Json input_schema();
};
struct GetWindowStateInput {
  static Json input_schema();
};

}  // namespace qor::contract
