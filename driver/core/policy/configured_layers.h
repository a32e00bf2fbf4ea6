// The managed and user permission policies named by the environment, loaded once per process
// and applied, managed first, to every tool call; and the digest of a policy path.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/core/policy/policy_engine.h"

namespace qor::core::policy {

inline constexpr std::string_view kManagedPolicyVariable = "QOR_DRIVER_MANAGED_POLICY_FILE";
inline constexpr std::string_view kUserPolicyVariable = "QOR_DRIVER_POLICY_FILE";

// The error of the authorization layer.
struct AuthorizationError {
  enum class Kind { kPermissionDenied, kEvaluationError, kLoadingError };
  Kind kind;
  std::string detail;

  // "Permission denied: {}", "Policy evaluation error: {}" or "Policy loading error: {}".
  std::string to_string() const;
  friend bool operator==(const AuthorizationError&, const AuthorizationError&) = default;
};

struct ConfiguredPolicyLayer {
  std::string sha256;  // policy_sha256 of the path at load time
  PolicyEngine engine;
};

// The SHA-256 of a policy path, as 64 lowercase hex digits: a file contributes its name and
// content, a folder its .rego files (never its own name), behind a fixed tag.
std::expected<std::string, PolicyError> policy_sha256(const std::filesystem::path& path);

using EngineLoader =
    std::function<std::expected<PolicyEngine, PolicyError>(const std::filesystem::path&)>;

// The layer named by the environment variable: none when it is not set, else the policy at that
// path with its digest, refused when the digest changed while the policy was being loaded. The
// error is one text. `load_engine` is the loader (PolicyEngine::load unless a test replaces it).
std::expected<std::optional<ConfiguredPolicyLayer>, std::string> load_configured_layer(
    std::string_view variable, const EngineLoader& load_engine = &PolicyEngine::load);

// The two layers of one process. Each slot is filled at most once, on first use (concurrent
// first callers wait for the one filling it), and is never reloaded: a loading error stays.
class ConfiguredPolicyLayers {
 public:
  using LayerLoader =
      std::function<std::expected<std::optional<ConfiguredPolicyLayer>, std::string>(
          std::string_view variable)>;

  explicit ConfiguredPolicyLayers(LayerLoader load = [](std::string_view variable) {
    return load_configured_layer(variable);
  });

  // Managed layer first, then user; the first that does not allow ends the call. `stop` is the
  // call's: requested, it ends a decision under way. `arguments_text` is the JSON text the
  // arguments were parsed from, when known (see PolicyEngine::evaluate).
  std::expected<void, AuthorizationError> authorize(std::string_view tool,
                                                    const base::json::Value& arguments,
                                                    std::stop_token stop = {},
                                                    std::string_view arguments_text = {});

 private:
  struct Slot {
    std::once_flag once;
    std::expected<std::optional<ConfiguredPolicyLayer>, std::string> value;
  };
  const std::expected<std::optional<ConfiguredPolicyLayer>, std::string>& fill(
      Slot& slot, std::string_view variable);

  LayerLoader load_;
  Slot managed_;
  Slot user_;
};

// The process's layers, from QOR_DRIVER_MANAGED_POLICY_FILE and QOR_DRIVER_POLICY_FILE.
ConfiguredPolicyLayers& process_policy_layers();
std::expected<void, AuthorizationError> authorize_tool_call(std::string_view tool,
                                                            const base::json::Value& arguments,
                                                            std::stop_token stop = {},
                                                            std::string_view arguments_text = {});

}  // namespace qor::core::policy
