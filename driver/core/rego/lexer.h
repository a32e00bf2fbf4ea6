// Splits Rego source into tokens. Line breaks are tokens of their own: they end literals in a
// body, and the parser skips them where an expression is still open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/rego/ast.h"

namespace qor::core::rego {

enum class Tok : std::uint8_t {
  kEof,
  kNewline,
  kIdent,
  kNumber,
  kString,  // text holds the decoded value (raw strings too)
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
  kLParen,
  kRParen,
  kDot,
  kComma,
  kSemicolon,
  kColon,
  kAssign,  // :=
  kUnify,   // =
  kEq,      // ==
  kNeq,     // !=
  kLt,
  kLte,
  kGt,
  kGte,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kBar,
  kAmp,
};

struct Token {
  Tok kind = Tok::kEof;
  Location loc;
  std::string text;
};

// Throws Failure (rego_parse_error) on text that is not valid UTF-8 or holds a bad token.
std::vector<Token> tokenize(std::string_view source, const std::string& file);

const char* describe(Tok kind);

}  // namespace qor::core::rego
