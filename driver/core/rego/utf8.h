// UTF-8 helpers for the string built-ins, which count and cut by code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qor::core::rego::utf8 {

// The code point at `pos`, advancing `pos`; a malformed byte reads as U+FFFD and advances by one.
char32_t next(std::string_view text, std::size_t& pos);
void append(std::string& out, char32_t code_point);
std::size_t length(std::string_view text);
// Byte offsets of every code point, plus the text's length at the end.
std::vector<std::size_t> offsets(std::string_view text);

}  // namespace qor::core::rego::utf8
