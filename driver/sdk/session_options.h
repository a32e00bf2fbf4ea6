// The terms of one trusted session (public session, permission mode, lifetimes, capability
// manifest) and their JSON form, sent to the driver as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::sdk {

enum class SessionPermissionMode { kStandard, kBounded, kUnrestricted };

std::string_view to_string(SessionPermissionMode mode);

struct TrustedSessionOptions {
  std::string public_session;
  SessionPermissionMode mode = SessionPermissionMode::kStandard;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path = std::nullopt;
  std::optional<std::string> bounded_manifest_path = std::nullopt;

  // An object with all six keys; an absent path is null.
  base::json::Value to_json() const;
};

}  // namespace qor::sdk
