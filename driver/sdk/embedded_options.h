// What a caller fills in to launch the driver helper as a supervised child, its checks, and what
// the child receives: its command line and an environment built from an allow-list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sdk/session_options.h"

namespace qor::sdk {

struct EmbeddedEnvironmentVariable {
  std::string name;
  std::string value;
  bool operator==(const EmbeddedEnvironmentVariable&) const = default;
};

struct EmbeddedMcpConfiguration {
  std::string command;
  std::vector<std::string> args;
  std::vector<EmbeddedEnvironmentVariable> env;
  bool operator==(const EmbeddedMcpConfiguration&) const = default;
};

struct EmbeddedDriverHostOptions {
  std::optional<std::uint64_t> startup_timeout_ms = std::nullopt;   // 10000 when absent
  std::optional<std::uint64_t> shutdown_timeout_ms = std::nullopt;  // 2000 when absent
  std::string binary_path;
  std::string host_bundle_id;
  std::vector<EmbeddedEnvironmentVariable> environment = {};
  std::optional<std::string> socket_path = std::nullopt;
  std::optional<std::string> capability_manifest_path = std::nullopt;
  std::optional<std::string> session_policy_path = std::nullopt;  // deprecated alias
  bool capability_manifest_approved = false;
  bool session_policy_approved = false;  // deprecated alias; either counts
  bool dangerously_bypass_approvals = false;
  bool inherit_stderr = false;
  bool no_overlay = false;
  std::optional<SessionPermissionMode> permission_mode = std::nullopt;  // standard when absent
};

struct ValidatedOptions {
  std::string binary_path;
  std::string host_bundle_id;
  std::vector<EmbeddedEnvironmentVariable> environment;
  std::optional<std::string> socket_path;
  std::optional<std::string> capability_manifest_path;
  std::chrono::milliseconds startup_timeout{10'000};
  std::chrono::milliseconds shutdown_timeout{2'000};
  bool approve_capability_manifest = false;
  bool dangerously_bypass_approvals = false;
  bool inherit_stderr = false;
  bool no_overlay = false;
  SessionPermissionMode permission_mode = SessionPermissionMode::kStandard;
};

// The checks in their fixed order; the error is the first failing rule's message.
std::expected<ValidatedOptions, std::string> validate_options(EmbeddedDriverHostOptions options);

// The daemon child's arguments (without the program name): ten fixed ones, then the manifest,
// approval, bypass and overlay flags that apply.
std::vector<std::string> serve_args(const ValidatedOptions& options, std::string_view socket_path);
// How an MCP client process reaches the same daemon.
EmbeddedMcpConfiguration mcp_configuration(const ValidatedOptions& options,
                                           std::string_view socket_path);

// Names compared after ASCII upper-casing; an empty name passes neither test.
bool allowed_environment_name(std::string_view name);
bool inherited_managed_environment_name(std::string_view name);

// The child's environment before the host pid: this process' variables that pass either test
// (managed ones under their upper-cased name), then the caller's allowed variables over them, in
// the byte order of the upper-cased names. `inherited` is "NAME=value" entries as the system
// lists them.
std::vector<EmbeddedEnvironmentVariable> safe_environment(
    const std::vector<std::string>& inherited,
    const std::vector<EmbeddedEnvironmentVariable>& caller);
// The same over this process' own environment.
std::vector<EmbeddedEnvironmentVariable> safe_environment(
    const std::vector<EmbeddedEnvironmentVariable>& caller);

// Unix socket paths: "socket_path must not be empty", "Unix socket_path must be absolute",
// "socket_path exceeds the portable Unix socket length limit" (103 bytes at most).
std::expected<void, std::string> validate_socket_path(std::string_view path);

}  // namespace qor::sdk
