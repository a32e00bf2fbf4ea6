// Parses Rego modules, queries and single terms into the syntax tree. Both the current syntax
// (`if`, `contains`) and the older one (`p { ... }`, `p[x] { ... }`) are read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "driver/core/rego/ast.h"

namespace qor::core::rego {

struct ParseLimits {
  std::size_t max_depth = 64;        // nesting of terms and bodies
  std::size_t max_body_exprs = 512;  // expressions in one body
  // Places of data paths that the names of rules, imports and functions stand for, in all: a
  // name is short, the path it stands for as long as its package (each place a term of its own).
  std::size_t max_named_places = 100'000;
};

// All three throw Failure (rego_parse_error, or rego_unsupported_error naming the construct).
Module parse_module(std::string_view text, const std::string& file, const ParseLimits& limits);
Body parse_query(std::string_view text, const std::string& file, const ParseLimits& limits);
Term parse_term(std::string_view text, const std::string& file, const ParseLimits& limits);

}  // namespace qor::core::rego
