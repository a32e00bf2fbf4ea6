// The capability manifest: a YAML file (versions 1 to 3) that bounds what one driver session
// may do and for how long, loaded into an immutable SessionManifest with a digest of its bytes,
// and the decisions the authorization layer asks of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/policy/manifest_paths.h"
#include "driver/core/policy/risk.h"

namespace qor::core::session_manifest {

// Manifests are read whole; a larger file is refused rather than read without bound.
inline constexpr std::size_t kMaxManifestBytes = 16u * 1024 * 1024;

enum class TerminateScope { kDeny, kDriverLaunched, kAny };

// An entry of `apps` as written.
struct RawApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  std::string windows = "all";
  std::string terminate = "deny";
};

// An application a manifest names, by exactly one identity: its bundle id or its executable.
struct ApplicationGrant {
  std::optional<std::string> bundle_id;   // trimmed
  std::optional<std::string> executable;  // canonical path
  bool launch = false;                    // recorded, read by no decision
  TerminateScope terminate = TerminateScope::kDeny;
  // The windows scope is always "all".
};

enum class ManifestDecision { kAllow, kDeny, kNotListed };

using PidWindow = std::pair<std::int64_t, std::uint64_t>;

class SessionManifest;

// Reads, validates and digests one manifest file; the only way to make a SessionManifest. The
// clock gives the expiry (wall time) and the idle bookkeeping (monotonic time).
std::expected<std::shared_ptr<const SessionManifest>, std::string> load_manifest(
    std::string_view path, const base::Clock& clock = base::real_clock());

class SessionManifest {
 public:
  // Fields fixed at loading.
  std::optional<std::uint64_t> expires_at_unix_ms;
  std::optional<std::uint64_t> idle_timeout_seconds;
  std::set<std::string> allow_tools;
  std::set<std::string> deny_tools;  // deny.tools with the legacy ask.tools
  std::set<PidWindow> browser_existing_profiles;
  bool browser_existing_profile_kind = false;
  std::set<std::string> browser_origins;
  std::set<std::int64_t> desktop_application_pids;
  std::set<PidWindow> desktop_windows;
  bool desktop_display = false;
  std::vector<ApplicationGrant> applications;
  std::set<std::string> file_read_paths;
  std::set<std::string> file_write_paths;
  std::vector<PathGrant> file_read_directories;
  std::vector<PathGrant> file_write_directories;
  std::set<std::int64_t> terminate_pids;
  std::set<std::string> computer_history_operations;
  std::vector<std::pair<std::string, base::json::Value>> configuration_changes;
  std::string digest;
  std::uint32_t version = 0;

  // Alive unless the wall clock passed the expiry or the idle time passed the idle timeout
  // (which ends it for good). Checks never renew the manifest.
  std::expected<void, std::string> check_lifetime() const;
  // Renews the idle time; called once for every dispatch that authorization let through.
  std::expected<void, std::string> commit_authorized_dispatch() const;
  std::expected<void, std::string> validate_for_mode(authorization::PermissionMode mode) const;
  ManifestDecision decision(std::string_view tool) const;
  std::expected<void, std::string> authorize_call(std::string_view tool,
                                                  const base::json::Value& arguments) const;
  // Whether one protected resource, as the tool attests it, lies inside the manifest.
  std::expected<void, std::string> authorize_protected_resource(
      std::string_view adapter, const base::json::Value& attestation) const;

 private:
  friend std::expected<std::shared_ptr<const SessionManifest>, std::string> load_manifest(
      std::string_view, const base::Clock&);

  struct Activity {
    std::mutex mutex;
    std::int64_t last_activity_ms = 0;  // monotonic
    std::atomic<bool> idle_expired{false};
  };
  bool idle_exceeded(std::int64_t now_ms) const;  // with the activity lock held

  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  const base::Clock* clock_ = nullptr;
};

// "30m", "8h", "90s": whole seconds, saturating at 2^64 - 1.
std::expected<std::uint64_t, std::string> parse_duration(std::string_view text);

// `set_name` is "allow", "deny" or "ask"; type_text_chars is read as type_text.
std::expected<std::set<std::string>, std::string> validate_tools(
    std::string_view set_name, std::span<const std::string> entries);

// `label` is "desktop applications" or "processes.terminate".
std::expected<std::set<std::int64_t>, std::string> validate_positive_pids(
    std::string_view label, std::span<const std::int64_t> pids);

std::expected<std::vector<ApplicationGrant>, std::string> validate_applications(
    std::span<const RawApplicationResource> entries);

}  // namespace qor::core::session_manifest
