// The error the parser, compiler and evaluator throw inside this library; the public interface
// catches it and hands it on as a value.
#pragma once

#include <string>
#include <utility>

#include "driver/core/rego/ast.h"

namespace qor::core::rego {

namespace code {
inline constexpr const char* kParse = "rego_parse_error";
inline constexpr const char* kCompile = "rego_compile_error";
inline constexpr const char* kType = "rego_type_error";
inline constexpr const char* kUnsafeVar = "rego_unsafe_var_error";
inline constexpr const char* kRecursion = "rego_recursion_error";
inline constexpr const char* kUnsupported = "rego_unsupported_error";
inline constexpr const char* kConflict = "eval_conflict_error";
inline constexpr const char* kEvalType = "eval_type_error";
inline constexpr const char* kBuiltin = "eval_builtin_error";
inline constexpr const char* kLimit = "eval_limit_error";
inline constexpr const char* kCancel = "eval_cancel_error";
inline constexpr const char* kInput = "rego_input_error";
}  // namespace code

// What a decision stopped by its caller says, wherever the stop was heard.
inline constexpr const char* kCancelledText = "caller cancelled query execution";

struct Failure {
  std::string code;
  std::string text;
  std::string file;  // empty when there is no place to name
  Location loc;
  std::string construct;  // what was refused, for kUnsupported

  // "file:line: code: text", or "code: text" without a place.
  std::string message() const {
    std::string out;
    if (!file.empty()) out = file + ":" + std::to_string(loc.line) + ": ";
    return out + code + ": " + text;
  }
};

inline Failure failure(const char* code_name, std::string text, std::string file = {},
                       Location loc = {}) {
  return Failure{code_name, std::move(text), std::move(file), loc, {}};
}

}  // namespace qor::core::rego
