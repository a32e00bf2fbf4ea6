// Helpers the contract's tests share: JSON from text, and the text a read or a check ends with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/contract/tool_output.h"

namespace qor::contract::test {

inline Json parse(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) {
    ADD_FAILURE() << "test JSON does not parse: " << value.error().text() << "\n" << text;
    return Json();
  }
  return *value;
}

// The reader's failure text, or "<read>".
template <class T>
std::string error_of(const Read<T>& read) {
  return read ? std::string("<read>") : read.error();
}

// What validate_typed_output<T> says: "valid", or the reader's or the check's text.
template <ToolOutput T>
std::string check(const Json& value) {
  auto checked = validate_typed_output<T>(value);
  return checked ? std::string("valid") : checked.error();
}

template <ToolOutput T>
std::string check_text(std::string_view text) {
  return check<T>(parse(text));
}

}  // namespace qor::contract::test
