// What a public Value holds, for this library and its tests.
#pragma once

#include <memory>

#include "driver/core/rego/datum.h"
#include "driver/core/rego/rego.h"

namespace qor::core::rego {

struct Value::Impl {
  Datum datum;
};

inline Value make_value(Datum datum) {
  return Value(std::make_shared<const Value::Impl>(Value::Impl{std::move(datum)}));
}

}  // namespace qor::core::rego
