// Reading, compiling and evaluating the YAML permission policy.
#include "driver/core/policy/yaml_policy.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "driver/core/policy/json_equal.h"
#include "driver/core/policy/text.h"
#include "driver/core/policy/yaml_reader.h"

namespace qor::core::policy {
namespace {

using base::json::Value;
using yaml::Fields;
using yaml::Node;

// Policy text is handled in two stages: read_policy turns the YAML into raw records, then the
// compile methods check those and build the regular expressions, so that evaluate works on
// finished data. Reading errors travel as plain strings in Read and become a PolicyError in
// YamlPolicy::parse. A failure in either stage gives up the whole policy, never a part of it. At
// evaluation the denied names come first, then the allowed names, then the rules with their
// argument constraints.
template <class T>
using Read = std::expected<T, std::string>;

// The bound as it reads back exactly, in plain decimal: 1, 1.5, 0.001.
std::string format_bound(double value) {
  if (std::isnan(value)) return "NaN";
  // Fixed notation can be long: the largest double has 309 digits and the smallest needs over 320
  // places after the point. The buffer must hold them, as only the end pointer of the result is
  // used.
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// Stands in for the inner error, whose details are dropped. The position is that of the node
// passed in, so a mistake deep inside a rule is reported at the entry or section around it.
std::string untagged(std::string_view record, const Node& node) {
  return "data did not match any variant of untagged enum " + std::string(record) +
         yaml::where(node.mark);
}

const auto read_names = yaml::list_of(yaml::read_text);

// Whether at least one check is given and whether min and max agree is left to
// Constraint::compile.
Read<RawConstraint> read_constraint(const Node& node) {
  return yaml::read_record<RawConstraint>(
      node, "RawConstraint", {"min", "max", "max_length", "pattern", "allowed"},
      [](yaml::FieldReader& reader, RawConstraint& raw) {
        reader.optional("min", yaml::read_number, raw.min)
            .optional("max", yaml::read_number, raw.max)
            .optional("max_length", yaml::read_u64, raw.max_length)
            .optional("pattern", yaml::read_text, raw.pattern)
            .optional("allowed", yaml::list_of(yaml::read_json), raw.allowed);
      });
}

// Constraints by argument name; a name given twice keeps its last constraint.
Read<std::map<std::string, RawConstraint>> read_constraints(const Node& node) {
  if (node.kind != Node::Kind::kMapping) return std::unexpected(yaml::type_error(node, "a map"));
  std::map<std::string, RawConstraint> out;
  for (const yaml::Entry& entry : node.entries) {
    auto constraint = read_constraint(entry.value);
    if (!constraint) return std::unexpected(constraint.error());
    out.insert_or_assign(entry.key, std::move(*constraint));
  }
  return out;
}

Read<RawYamlRule> read_rule(const Node& node) {
  return yaml::read_record<RawYamlRule>(node, "RawYamlRule", {"tool", "constraints"},
                                        [](yaml::FieldReader& reader, RawYamlRule& rule) {
                                          reader.required("tool", yaml::read_text, rule.tool)
                                              .optional("constraints", read_constraints,
                                                        rule.constraints);
                                        });
}

// The short and the detailed spelling of allow and deny end up in the same three lists, so nothing
// after the reading needs to know which one was used.
struct RawPolicy {
  std::vector<std::string> allow_tools;
  std::vector<RawYamlRule> rules;
  std::vector<std::string> deny_tools;
};

// allow: a mapping {tools, rules} (tried first) or a list of names and rules.
Read<void> read_allow(const Node& node, RawPolicy& out) {
  if (node.kind == Node::Kind::kMapping) {
    auto fields = Fields::read(node, "RawAllowDetailed", {"tools", "rules"});
    if (!fields) return std::unexpected(untagged("RawAllow", node));
    if (const Node* tools = fields->optional("tools")) {
      auto names = read_names(*tools);
      if (!names) return std::unexpected(untagged("RawAllow", node));
      out.allow_tools = std::move(*names);
    }
    if (const Node* rules = fields->optional("rules")) {
      auto read = yaml::read_list<RawYamlRule>(*rules, read_rule);
      if (!read) return std::unexpected(untagged("RawAllow", node));
      out.rules = std::move(*read);
    }
    return {};
  }
  if (node.kind != Node::Kind::kSequence) return std::unexpected(untagged("RawAllow", node));
  for (const Node& entry : node.items) {
    // Names and rules may be mixed: in [click, {tool: type}] the name goes to allow_tools and the
    // mapping becomes a rule without constraints.
    if (entry.kind == Node::Kind::kMapping) {
      auto rule = read_rule(entry);
      if (!rule) return std::unexpected(untagged("RawAllowEntry", entry));
      out.rules.push_back(std::move(*rule));
    } else {
      auto name = yaml::read_text(entry);
      if (!name) return std::unexpected(untagged("RawAllowEntry", entry));
      out.allow_tools.push_back(std::move(*name));
    }
  }
  return {};
}

// deny: a mapping {tools} or a list of names.
Read<void> read_deny(const Node& node, RawPolicy& out) {
  if (node.kind == Node::Kind::kMapping) {
    auto fields = Fields::read(node, "RawDenyDetailed", {"tools"});
    if (!fields) return std::unexpected(untagged("RawDeny", node));
    if (const Node* tools = fields->optional("tools")) {
      auto names = read_names(*tools);
      if (!names) return std::unexpected(untagged("RawDeny", node));
      out.deny_tools = std::move(*names);
    }
    return {};
  }
  // There is no check of the node's kind here; whatever read_names refuses gets the RawDeny text.
  auto names = read_names(node);
  if (!names) return std::unexpected(untagged("RawDeny", node));
  out.deny_tools = std::move(*names);
  return {};
}

Read<RawPolicy> read_policy(std::string_view text) {
  auto document = yaml::parse_document(text, yaml::Duplicates::kKeepLast);
  if (!document) return std::unexpected(document.error());
  auto fields = Fields::read(*document, "RawYamlPolicy", {"allow", "deny"});
  if (!fields) return std::unexpected(fields.error());
  // A section that is absent leaves its lists empty. Without allow the policy still reads, and
  // evaluate then denies every tool.
  RawPolicy raw;
  if (const Node* allow = fields->optional("allow")) {
    if (auto read = read_allow(*allow, raw); !read) return std::unexpected(read.error());
  }
  if (const Node* deny = fields->optional("deny")) {
    if (auto read = read_deny(*deny, raw); !read) return std::unexpected(read.error());
  }
  return raw;
}

bool has_blank_name(const std::vector<std::string>& names) {
  return std::ranges::any_of(names, [](const std::string& n) { return text::trim(n).empty(); });
}

// Compares exactly. Names are stored untrimmed, so " click" in a policy does not match the tool
// click.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::expected<Constraint, PolicyError> Constraint::compile(const RawConstraint& raw) {
  // A constraint without a check would accept any value, so it is refused here. An allowed list
  // that is present but empty does count as a check.
  if (!raw.min && !raw.max && !raw.max_length && !raw.pattern && !raw.allowed) {
    return std::unexpected(PolicyError("constraint must define at least one check"));
  }
  // Equal bounds are fine and demand exactly that number; crossed bounds could never be met.
  if (raw.min && raw.max && *raw.min > *raw.max) {
    return std::unexpected(PolicyError("min cannot be greater than max"));
  }
  Constraint out;
  out.min_ = raw.min;
  out.max_ = raw.max;
  out.max_length_ = raw.max_length;
  out.allowed_ = raw.allowed;
  if (raw.pattern) {
    RE2::Options options;
    // The caller gets the error text, so RE2 need not write it to the log too.
    options.set_log_errors(false);
    // An RE2 object cannot be copied; holding it by shared pointer lets a Constraint be copied
    // with its pattern.
    auto pattern = std::make_shared<const RE2>(*raw.pattern, options);
    // RE2 reports a bad pattern through ok() and does not throw, so this must come before any
    // matching.
    if (!pattern->ok()) {
      return std::unexpected(PolicyError(pattern->error()).context("invalid regex pattern"));
    }
    out.pattern_ = std::move(pattern);
  }
  return out;
}

// Gives the text of the first failed check, or nothing when the value passes. The numeric checks
// demand a number and the text checks a string, so a constraint with both min and pattern accepts
// no value.
std::optional<std::string> Constraint::check(std::string_view name, const Value& value) const {
  const std::string quoted = "argument '" + std::string(name) + "'";
  if (min_ || max_) {
    if (!value.is_number()) return quoted + " must be a number";
    const double number = value.get<double>();
    // Both bounds are inclusive: with min 1 and max 5, the values 1 and 5 pass and 5.5 gives "must
    // be <= 5".
    if (min_ && number < *min_) return quoted + " must be >= " + format_bound(*min_);
    if (max_ && number > *max_) return quoted + " must be <= " + format_bound(*max_);
  }
  if (max_length_ || pattern_) {
    if (!value.is_string()) return quoted + " must be a string";
    const auto& text = value.get_ref<const std::string&>();
    // The limit is in characters, not bytes: "é" fits a max_length of 1.
    if (max_length_ && text::char_count(text) > *max_length_) {
      return quoted + " must be at most " + std::to_string(*max_length_) + " characters";
    }
    // The pattern may match anywhere in the text: ab accepts "xaby". A policy that means the whole
    // value has to write ^ and $.
    if (pattern_ && !RE2::PartialMatch(text, *pattern_)) {
      return quoted + " does not match the required pattern";
    }
  }
  // With an empty list none_of is true, so every value is refused.
  if (allowed_ && std::ranges::none_of(*allowed_, [&](const Value& allowed) {
        return json_equal(allowed, value);
      })) {
    return quoted + " is not in the allowed values";
  }
  return std::nullopt;
}

std::expected<YamlRule, PolicyError> YamlRule::compile(const RawYamlRule& raw) {
  if (text::trim(raw.tool).empty()) {
    return std::unexpected(PolicyError("YAML allow rule has an empty tool name"));
  }
  YamlRule rule;
  rule.tool_ = raw.tool;
  for (const auto& [name, constraint] : raw.constraints) {
    auto compiled = Constraint::compile(constraint);
    if (!compiled) {
      // Names the tool and the argument, as in 'type.text', since the inner error knows neither.
      return std::unexpected(
          std::move(compiled.error())
              .context("invalid constraint for '" + raw.tool + "." + name + "'"));
    }
    rule.constraints_.emplace(name, std::move(*compiled));
  }
  return rule;
}

std::optional<std::string> YamlRule::check(const Value& arguments) const {
  if (!arguments.is_object()) return "arguments must be a JSON object";
  // Only the arguments named in the rule are looked at, and each of them must be present. Further
  // arguments pass unchecked, and a rule without constraints accepts any object.
  for (const auto& [name, constraint] : constraints_) {
    const auto found = arguments.find(name);
    if (found == arguments.end()) return "missing required argument '" + name + "'";
    if (auto failure = constraint.check(name, *found)) return failure;
  }
  return std::nullopt;
}

std::expected<YamlPolicy, PolicyError> YamlPolicy::parse(std::string_view text) {
  auto raw = read_policy(text);
  if (!raw) return std::unexpected(PolicyError(std::move(raw.error())));
  // Covers the plain lists only; a blank tool name in a rule is refused by YamlRule::compile.
  if (has_blank_name(raw->allow_tools) || has_blank_name(raw->deny_tools)) {
    return std::unexpected(PolicyError("YAML tool lists cannot contain an empty tool name"));
  }
  YamlPolicy policy;
  policy.allow_tools_ = std::move(raw->allow_tools);
  policy.deny_tools_ = std::move(raw->deny_tools);
  for (const RawYamlRule& rule : raw->rules) {
    auto compiled = YamlRule::compile(rule);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    policy.rules_.push_back(std::move(*compiled));
  }
  return policy;
}

PolicyDecision YamlPolicy::evaluate(std::string_view tool, const Value& arguments) const {
  const std::string quoted = "tool '" + std::string(tool) + "'";
  // Must stay ahead of the allow checks, so that a tool on both lists is denied.
  if (contains(deny_tools_, tool)) return PolicyDecision::denied(quoted + " is explicitly denied");
  // A plain name allows the tool with any arguments, so rules for the same tool are not consulted.
  if (contains(allow_tools_, tool)) return PolicyDecision::allowed();
  std::string failures;
  bool any_rule = false;
  for (const YamlRule& rule : rules_) {
    if (rule.tool() != tool) continue;
    any_rule = true;
    const auto failure = rule.check(arguments);
    // Several rules for one tool are alternatives: the first that passes allows the call, whatever
    // failed before it.
    if (!failure) return PolicyDecision::allowed();
    // Collects one failure per rule, as in "argument 'x' must be >= 1; missing required argument
    // 'y'", so the denial explains each alternative.
    failures += (failures.empty() ? "" : "; ") + *failure;
  }
  // Keeps a tool the policy does not mention apart from one whose arguments did not fit.
  if (!any_rule) return PolicyDecision::denied(quoted + " is not allowed by the YAML policy");
  return PolicyDecision::denied(quoted + " argument constraints were not satisfied: " + failures);
}

}  // namespace qor::core::policy
