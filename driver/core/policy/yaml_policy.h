// The YAML permission policy: tools allowed outright, tools denied, and rules that allow a tool
// when its arguments satisfy per-argument constraints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/policy/policy_result.h"

namespace re2 {
class RE2;
}

namespace qor::core::policy {

// A constraint as written in the file, before its checks are compiled.
struct RawConstraint {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::vector<base::json::Value>> allowed;
};

struct RawYamlRule {
  std::string tool;
  std::map<std::string, RawConstraint> constraints;  // ascending byte order of the name
};

class Constraint {
 public:
  // Refuses a constraint without checks, min > max and a pattern the expression library rejects.
  static std::expected<Constraint, PolicyError> compile(const RawConstraint& raw);
  // The first failing text for the argument `name` holding `value`; nullopt when it passes.
  std::optional<std::string> check(std::string_view name, const base::json::Value& value) const;

 private:
  std::optional<double> min_;
  std::optional<double> max_;
  std::optional<std::uint64_t> max_length_;
  std::shared_ptr<const re2::RE2> pattern_;  // compiled once, shared by copies and threads
  std::optional<std::vector<base::json::Value>> allowed_;
};

class YamlRule {
 public:
  static std::expected<YamlRule, PolicyError> compile(const RawYamlRule& raw);
  const std::string& tool() const { return tool_; }
  // nullopt when the rule passes for these arguments, else its first failing text.
  std::optional<std::string> check(const base::json::Value& arguments) const;

 private:
  std::string tool_;
  std::map<std::string, Constraint> constraints_;
};

class YamlPolicy {
 public:
  // Reads one policy document and compiles its rules.
  static std::expected<YamlPolicy, PolicyError> parse(std::string_view text);
  // `tool` is already mapped (type_text_chars read as type_text) and the arguments cleaned.
  PolicyDecision evaluate(std::string_view tool, const base::json::Value& arguments) const;

 private:
  std::vector<std::string> allow_tools_;
  std::vector<std::string> deny_tools_;
  std::vector<YamlRule> rules_;
};

}  // namespace qor::core::policy
