// What a loaded capability manifest decides: its lifetime, tool names, call arguments and the
// protected resources tools attest.
#include <algorithm>

#include "driver/core/call_args.h"
#include "driver/core/policy/json_equal.h"
#include "driver/core/policy/manifest.h"

namespace qor::core::session_manifest {
namespace {

using base::json::Value;
using call_args::as_i64;
using call_args::as_u64;
using call_args::at_pointer;
using call_args::member;

using Result = std::expected<void, std::string>;

Result refuse(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kIdleExceeded = "capability manifest idle timeout exceeded";
constexpr std::string_view kOriginOutside =
    "the live browser origin is outside the capability manifest";

// Null stands both for a missing member and for one that is not a string, so callers refuse a
// wrong type just as they refuse absence. The pointer refers into the object and is valid only
// while that object lives unchanged.
const std::string* string_member(const Value& object, std::string_view name) {
  const Value* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Reads last_activity_ms and dereferences idle_timeout_seconds, so callers hold the lock and have
// already checked that a timeout is set.
bool SessionManifest::idle_exceeded(std::int64_t now_ms) const {
  // A caller may read the clock before it gets the lock, so another thread can have stored a later
  // time meanwhile. Such a reading counts as zero idle time; subtracted as unsigned it would wrap
  // to a huge value and end the manifest.
  const std::uint64_t idle_ms = now_ms > activity_->last_activity_ms
                                    ? static_cast<std::uint64_t>(now_ms) -
                                          static_cast<std::uint64_t>(activity_->last_activity_ms)
                                    : 0;
  // idle_ms > timeout * 1000 without forming the product, which may not fit 64 bits.
  const std::uint64_t timeout = *idle_timeout_seconds;
  // With a timeout of 30, 30000 ms gives 30 with remainder 0 and is still alive, while 30001 ms
  // leaves remainder 1 and is exceeded.
  return idle_ms / 1000 > timeout || (idle_ms / 1000 == timeout && idle_ms % 1000 > 0);
}

Result SessionManifest::check_lifetime() const {
  if (expires_at_unix_ms) {
    const std::int64_t now = clock_->wall_ms();
    // The sign test comes before the cast because a negative wall time would turn into a huge
    // unsigned number and look expired. The expiry instant itself is still valid: with an expiry
    // of 1000, a clock at 1000 passes and 1001 is refused.
    if (now >= 0 && static_cast<std::uint64_t>(now) > *expires_at_unix_ms) {
      return refuse("capability manifest expired");
    }
  }
  if (!idle_timeout_seconds) return {};
  // Once any thread has set this flag, later checks refuse here without taking the lock or reading
  // the monotonic clock.
  if (activity_->idle_expired.load(std::memory_order_acquire))
    return refuse(std::string(kIdleExceeded));
  const std::lock_guard lock(activity_->mutex);
  if (!idle_exceeded(clock_->monotonic_ms())) return {};
  // Nothing clears the flag, which makes the idle refusal final even though the wall-clock expiry
  // is computed afresh on each call.
  activity_->idle_expired.store(true, std::memory_order_seq_cst);
  return refuse(std::string(kIdleExceeded));
}

Result SessionManifest::commit_authorized_dispatch() const {
  // Has to run before the lock below is taken: check_lifetime locks the same non-recursive mutex,
  // so calling it with the lock held would deadlock.
  if (auto alive = check_lifetime(); !alive) return alive;
  if (!idle_timeout_seconds) return {};
  const std::int64_t now = clock_->monotonic_ms();
  const std::lock_guard lock(activity_->mutex);
  // The lock was free between check_lifetime and this point, so the timeout may have run out in
  // between. Without this second test the assignment below would renew a manifest that is already
  // over its idle time.
  if (idle_exceeded(now)) {
    activity_->idle_expired.store(true, std::memory_order_seq_cst);
    return refuse(std::string(kIdleExceeded));
  }
  activity_->last_activity_ms = now;
  return {};
}

// Bounded mode needs both limits, and a manifest with only one is refused before its lifetime is
// looked at. In any other mode a manifest without limits passes, because check_lifetime skips each
// limit that is not set.
Result SessionManifest::validate_for_mode(authorization::PermissionMode mode) const {
  if (mode == authorization::PermissionMode::kBounded &&
      (!expires_at_unix_ms || !idle_timeout_seconds)) {
    return refuse("bounded mode requires capability manifest expires_after and idle_timeout");
  }
  return check_lifetime();
}

ManifestDecision SessionManifest::decision(std::string_view tool) const {
  // validate_tools folds the same alias in the tool sets, so the lookup has to fold it too, or a
  // rule for type_text would miss calls made as type_text_chars.
  const std::string name(tool == "type_text_chars" ? std::string_view("type_text") : tool);
  // Deny is tested first, so a tool named in both sets is denied. A tool in neither set gets
  // kNotListed, which leaves the outcome to the caller.
  if (deny_tools.contains(name)) return ManifestDecision::kDeny;
  if (allow_tools.contains(name)) return ManifestDecision::kAllow;
  return ManifestDecision::kNotListed;
}

// Limits arguments only for browser_navigate and for browser_prepare with an existing profile;
// other calls pass. It does not consult the tool sets, so success here says nothing about whether
// decision() allows the tool.
Result SessionManifest::authorize_call(std::string_view tool, const Value& arguments) const {
  if (tool == "browser_navigate") {
    const std::string* url = string_member(arguments, "url");
    if (url == nullptr) return refuse("bounded browser navigation requires url");
    // The URL is reduced to its origin first because browser_origins is searched by exact string.
    // A URL that yields no origin is refused with the parser's own message.
    auto origin = canonical_origin(*url);
    if (!origin) return refuse(std::move(origin.error()));
    if (!browser_origins.contains(*origin)) return refuse(std::string(kOriginOutside));
    return {};
  }
  if (tool == "browser_prepare" &&
      call_args::is_string(at_pointer(arguments, "/strategy/kind"), "existing_profile")) {
    const auto pid = as_i64(member(arguments, "pid"));
    if (!pid) return refuse("bounded existing-profile access requires pid");
    const auto window_id = as_u64(member(arguments, "window_id"));
    if (!window_id) return refuse("bounded existing-profile access requires window_id");
    // The kind-wide flag admits any pair, yet pid and window_id are still required above. Without
    // the flag both halves must match: a grant for pid 41, window 7 does not admit pid 41, window
    // 8.
    if (browser_existing_profile_kind || browser_existing_profiles.contains({*pid, *window_id})) {
      return {};
    }
    return refuse("browser pid " + std::to_string(*pid) + " window " + std::to_string(*window_id) +
                  " is outside the capability manifest");
  }
  return {};
}

// The lambdas below each hold one rule and capture the attestation and kind; the chain at the end
// picks one by adapter, and often by kind. Each rule reads its own members and refuses if one it
// requires is missing or has the wrong type.
Result SessionManifest::authorize_protected_resource(std::string_view adapter,
                                                     const Value& attestation) const {
  const std::string* kind = string_member(attestation, "kind");
  if (kind == nullptr) return refuse(std::string(adapter) + " did not attest a resource kind");

  // An application grant matches by bundle id, or by the first executable the tool attests.
  auto application_matches = [&] {
    const std::string* bundle_id = string_member(attestation, "bundle_id");
    const Value* executable_value = at_pointer(attestation, "/fingerprint/executable");
    // The fallbacks depend on presence, not type. If an earlier place holds a value that is not a
    // string, the later places are not tried and only the bundle id can still match.
    if (executable_value == nullptr) executable_value = member(attestation, "executable");
    if (executable_value == nullptr) executable_value = member(attestation, "launch_path");
    const std::string* executable = executable_value != nullptr && executable_value->is_string()
                                        ? &executable_value->get_ref<const std::string&>()
                                        : nullptr;
    return std::ranges::any_of(applications, [&](const ApplicationGrant& grant) {
      return (bundle_id != nullptr && grant.bundle_id == *bundle_id) ||
             (executable != nullptr && grant.executable == *executable);
    });
  };
  auto window_rule = [&]() -> Result {
    const auto pid = as_i64(member(attestation, "pid"));
    if (!pid) return refuse("window resource did not attest a pid");
    const auto window_id = as_u64(member(attestation, "window_id"));
    if (!window_id) return refuse("window resource did not attest a window_id");
    const PidWindow window{*pid, *window_id};
    // An exact window pair or an application grant is enough, but pid and window_id must be
    // attested even when the application alone would match.
    if (desktop_windows.contains(window) || browser_existing_profiles.contains(window) ||
        application_matches()) {
      return {};
    }
    return refuse("desktop pid " + std::to_string(*pid) + " window " + std::to_string(*window_id) +
                  " is outside the capability manifest");
  };
  auto application_rule = [&]() -> Result {
    const auto pid = as_i64(member(attestation, "pid"));
    if (!pid) return refuse("application resource did not attest a pid");
    // Only the pid half of a profile grant is compared, so a grant for pid 41, window 7 also
    // admits application-level access to pid 41.
    const bool profile_pid = std::ranges::any_of(
        browser_existing_profiles, [&](const PidWindow& profile) { return profile.first == *pid; });
    if (desktop_application_pids.contains(*pid) || profile_pid || application_matches()) return {};
    return refuse("desktop application pid " + std::to_string(*pid) +
                  " is outside the capability manifest");
  };
  auto origin_rule = [&]() -> Result {
    const std::string* origin = string_member(attestation, "live_origin");
    if (origin == nullptr) return refuse("browser resource did not attest a live origin");
    // The attested origin is compared as it stands, without the canonical_origin step that
    // authorize_call applies, so a different spelling of a listed origin is refused.
    if (browser_origins.contains(*origin)) return {};
    return refuse(std::string(kOriginOutside));
  };
  auto display_rule = [&](std::string_view refusal) -> Result {
    if (desktop_display) return {};
    return refuse(std::string(refusal));
  };
  auto process_rule = [&]() -> Result {
    // This pid comes from inside the fingerprint, not from the top-level member that the window
    // and application rules read.
    const auto pid = as_i64(at_pointer(attestation, "/fingerprint/pid"));
    if (!pid) return refuse("process control did not attest a pid");
    const bool driver_owned = call_args::is_true(member(attestation, "driver_owned"));
    const Value* executable = at_pointer(attestation, "/fingerprint/executable");
    const bool granted = std::ranges::any_of(applications, [&](const ApplicationGrant& grant) {
      // Grants by bundle id never admit termination: only an executable is proven by a fingerprint.
      if (!grant.executable || executable == nullptr || !executable->is_string() ||
          *grant.executable != executable->get_ref<const std::string&>()) {
        return false;
      }
      // For a matching executable, kAny admits any process, kDriverLaunched only one attested as
      // driver_owned, and kDeny none.
      return grant.terminate == TerminateScope::kAny ||
             (grant.terminate == TerminateScope::kDriverLaunched && driver_owned);
    });
    // A listed pid is enough by itself, whatever the application grants or driver_owned say.
    if (terminate_pids.contains(*pid) || granted) return {};
    return refuse("process pid " + std::to_string(*pid) + " is outside the capability manifest");
  };
  auto history_rule = [&]() -> Result {
    const std::string* operation = string_member(attestation, "operation");
    if (operation == nullptr) return refuse("computer history did not attest an operation");
    if (computer_history_operations.contains(*operation)) return {};
    return refuse("computer history operation '" + *operation +
                  "' is outside the capability manifest");
  };
  auto configuration_rule = [&]() -> Result {
    const Value* changes = member(attestation, "exact_changes");
    if (changes == nullptr || !changes->is_object()) {
      return refuse("driver configuration did not attest exact changes");
    }
    // Every attested change must be recorded with the same key and an equal value; the first that
    // is not refuses the whole set. An empty object has nothing to refuse and passes.
    for (auto it = changes->begin(); it != changes->end(); ++it) {
      const bool recorded = std::ranges::any_of(configuration_changes, [&](const auto& change) {
        return change.first == it.key() && json_equal(change.second, it.value());
      });
      if (!recorded) {
        return refuse("driver configuration change '" + it.key() +
                      "' is outside the capability manifest");
      }
    }
    return {};
  };
  auto exact_path_rule = [&](std::string_view key, const std::set<std::string>& exact,
                             const std::vector<PathGrant>& roots) -> Result {
    const std::string* path = string_member(attestation, key);
    if (path == nullptr) return refuse("file resource did not attest " + std::string(key));
    if (path_allowed(*path, exact, roots)) return {};
    return refuse("the exact path is outside the capability manifest");
  };
  auto file_rule = [&]() -> Result {
    if (*kind == "browser_upload") {
      const Value* paths = member(attestation, "canonical_paths");
      // The emptiness test is needed because all_of is true for an empty array. One path that is
      // not a string or lies outside the read grants refuses the whole upload.
      const bool inside =
          paths != nullptr && paths->is_array() && !paths->empty() &&
          std::ranges::all_of(*paths, [&](const Value& path) {
            return path.is_string() && path_allowed(path.get_ref<const std::string&>(),
                                                    file_read_paths, file_read_directories);
          });
      if (inside) return {};
      return refuse("one or more upload paths are outside the capability manifest");
    }
    if (*kind == "browser_download") {
      return exact_path_rule("canonical_destination_root", file_write_paths,
                             file_write_directories);
    }
    if (*kind == "recording_output" || *kind == "recording_finalize") {
      return exact_path_rule("canonical_output_directory", file_write_paths,
                             file_write_directories);
    }
    if (*kind == "screenshot_output") {
      return exact_path_rule("canonical_output_path", file_write_paths, file_write_directories);
    }
    // Replay reads its source directory, so it is held to the read grants, unlike the output kinds
    // above, which are held to the write grants.
    if (*kind == "trajectory_replay") {
      return exact_path_rule("canonical_source_directory", file_read_paths, file_read_directories);
    }
    // Accepted on its kind alone; no path is compared here.
    if (*kind == "dependency_install") return {};
    return refuse("file resource kind '" + *kind + "' is outside the capability manifest");
  };

  if (adapter == "desktop_input") {
    if (*kind == "window_input") return window_rule();
    if (*kind == "display_input")
      return display_rule("desktop-wide input is outside the capability manifest");
    if (*kind == "application_input") return application_rule();
  } else if (adapter == "private_observation") {
    if (*kind == "window") return window_rule();
    if (*kind == "display") {
      return display_rule("desktop display observation is outside the capability manifest");
    }
    if (*kind == "application") return application_rule();
    if (*kind == "browser_target" || *kind == "authenticated_browser_tab") return origin_rule();
    if (*kind == "session_capture_scope") {
      return display_rule("desktop capture escalation is outside the capability manifest");
    }
    if (*kind == "session_trajectory_recording") return {};
  } else if (adapter == "browser_bound_input" || adapter == "browser_consequential_action") {
    // Both browser adapters are judged by live origin whatever the kind, though a kind must still
    // be attested to get this far.
    return origin_rule();
  } else if (adapter == "process_control") {
    return process_rule();
  } else if (adapter == "computer_history") {
    if (*kind == "computer_history") return history_rule();
  } else if (adapter == "driver_configuration") {
    return configuration_rule();
  } else if (adapter == "file_transfer_and_output") {
    return file_rule();
  }
  // Reached by an unknown adapter, and by a known one whose kind matched no branch above, so
  // anything unrecognised is refused by default.
  return refuse(std::string(adapter) + " resource kind '" + *kind +
                "' is outside the capability manifest");
}

}  // namespace qor::core::session_manifest
