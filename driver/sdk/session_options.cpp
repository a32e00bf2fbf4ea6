// Trusted session options and their JSON form.
#include "driver/sdk/session_options.h"

namespace qor::sdk {

// Gives the session terms as one JSON object, with the permission mode as a lower-case word and
// the two manifest paths as text or null.
std::string_view to_string(SessionPermissionMode mode) {
  switch (mode) {
    case SessionPermissionMode::kStandard:
      return "standard";
    case SessionPermissionMode::kBounded:
      return "bounded";
    case SessionPermissionMode::kUnrestricted:
      return "unrestricted";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast, which then
  // reads as "standard".
  return "standard";
}

base::json::Value TrustedSessionOptions::to_json() const {
  const auto path = [](const std::optional<std::string>& value) {
    // Both branches name Value so that the conditional has one type.
    return value ? base::json::Value(*value) : base::json::Value(nullptr);
  };
  return base::json::Value{{"public_session", public_session},
                           {"mode", std::string(to_string(mode))},
                           {"ttl_seconds", ttl_seconds},
                           {"idle_ttl_seconds", idle_ttl_seconds},
                           {"capability_manifest_path", path(capability_manifest_path)},
                           {"bounded_manifest_path", path(bounded_manifest_path)}};
}

}  // namespace qor::sdk
