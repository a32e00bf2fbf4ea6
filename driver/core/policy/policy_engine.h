// One loaded permission policy (a YAML rule file, or Rego modules from a file or a folder) that
// answers, for one tool call, allowed, denied with a reason, or cannot be evaluated.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "driver/core/policy/policy_result.h"
#include "driver/core/policy/rego_policy.h"
#include "driver/core/policy/yaml_policy.h"

namespace qor::core::policy {

// Policy files are read whole; a larger one is refused rather than read without bound.
inline constexpr std::size_t kMaxPolicyFileBytes = 16u * 1024 * 1024;

class PolicyEngine {
 public:
  // A folder loads its .rego files; a file loads by its extension (.yaml, .yml or .rego, in any
  // ASCII case). Nothing is partially loaded.
  static std::expected<PolicyEngine, PolicyError> load(const std::filesystem::path& path);
  // Reads no environment or file once loaded, and the clock only to bound a Rego decision's
  // time. Safe from many threads at once. `stop` ends a Rego decision early (a cancelled call).
  // `arguments_text` is the JSON text the arguments were parsed from, when known: a Rego policy
  // reads their numbers with the digits it writes.
  PolicyDecision evaluate(std::string_view tool, const base::json::Value& arguments,
                          std::stop_token stop = {}, std::string_view arguments_text = {}) const;

 private:
  explicit PolicyEngine(std::variant<YamlPolicy, RegoPolicy> policy) : policy_(std::move(policy)) {}
  std::variant<YamlPolicy, RegoPolicy> policy_;
};

// The regular files of `dir` whose extension is rego (ASCII case ignored), in ascending path
// order; subfolders are not searched. A failure to list the folder, or to read one of its
// entries, is wrapped in the matching context followed by the folder.
std::expected<std::vector<std::filesystem::path>, PolicyError> rego_files_in(
    const std::filesystem::path& dir, std::string_view list_context,
    std::string_view entry_context);

// Reads a policy file whole, as UTF-8 text.
std::expected<std::string, PolicyError> read_policy_text(const std::filesystem::path& path);

}  // namespace qor::core::policy
