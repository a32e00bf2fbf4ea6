// JSON value equality as policies and manifests compare values: an integer and a floating-point
// number are different values even when numerically equal (1 is not 1.0).
#pragma once

#include "base/json.h"

namespace qor::core {

bool json_equal(const base::json::Value& a, const base::json::Value& b);

}  // namespace qor::core
