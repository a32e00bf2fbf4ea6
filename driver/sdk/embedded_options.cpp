// Option checks, the helper's command line and its allow-listed environment.
#include "driver/sdk/embedded_options.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>

#include "base/text.h"

// POSIX leaves this declaration to the program. The one-argument safe_environment at the end walks
// the array.
extern char** environ;

namespace qor::sdk {
namespace {

constexpr std::size_t kMaxBundleIdBytes = 255;
// The limit excludes the terminating NUL. With it, 103 bytes just fill the 104-byte sun_path of
// macOS, which is smaller than the 108 bytes of Linux.
constexpr std::size_t kMaxSocketPathBytes = 103;

// Entries must be upper case, because names are upper-cased before the search and a lower-case
// entry would never match. The LC_ family is accepted by prefix in allowed_environment_name
// instead.
constexpr auto kAllowedNames = std::to_array<std::string_view>({
    "TMP",
    "PATH",
    "HOME",
    "USER",
    "TEMP",
    "LANG",
    "SHELL",
    "TMPDIR",
    "WINDIR",
    "LOGNAME",
    "COMSPEC",
    "PATHEXT",
    "APPDATA",
    "DISPLAY",
    "QOR_LOG",
    "SYSTEMROOT",
    "XAUTHORITY",
    "PROGRAMDATA",
    "LOCALAPPDATA",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    "QOR_DRIVER_KEY_GAP_MS",
    "QOR_TELEMETRY_ENABLED",
    "DBUS_SESSION_BUS_ADDRESS",
    "QOR_DRIVER_RS_TELEMETRY_ENABLED",
    "QOR_DRIVER_WINDOW_CHANGE_POLL_MS",
    "QOR_DRIVER_WINDOW_CHANGE_TIMEOUT_MS",
});

// These names reach the helper only from the host's own environment. They are kept out of
// kAllowedNames, so validate_options rejects them in the caller's list and safe_environment drops
// them there.
constexpr auto kManagedNames = std::to_array<std::string_view>({
    "QOR_DRIVER_POLICY_FILE",
    "QOR_DRIVER_PERMISSION_MODE",
    "QOR_DRIVER_SESSION_POLICY_FILE",
    "QOR_DRIVER_MANAGED_POLICY_FILE",
    "QOR_DRIVER_DISABLE_UNRESTRICTED",
    "QOR_DRIVER_SESSION_POLICY_APPROVED",
    "QOR_DRIVER_CAPABILITY_MANIFEST_FILE",
    "QOR_DRIVER_DANGEROUSLY_BYPASS_APPROVALS",
    "QOR_DRIVER_CAPABILITY_MANIFEST_APPROVED",
});

std::string ascii_upper(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool listed(std::span<const std::string_view> names, std::string_view upper) {
  return std::ranges::find(names, upper) != names.end();
}

// A time limit as a duration, staying at the longest one rather than wrapping into a negative.
std::chrono::milliseconds saturated_ms(std::uint64_t ms) {
  constexpr auto kLongest = std::chrono::milliseconds::max();
  // The comparison is done unsigned, before the cast. Cast directly, the largest 64-bit value
  // would become -1 ms, a limit already past.
  if (ms > static_cast<std::uint64_t>(kLongest.count())) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool valid_bundle_id(std::string_view id) {
  return !base::text::is_blank(id) && id.size() <= kMaxBundleIdBytes &&
         base::text::utf8_without_white_space_or_controls(id);
}

}  // namespace

// Case does not matter: "Path" matches PATH, and "lc_all" passes through the LC_ prefix.
bool allowed_environment_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string upper = ascii_upper(name);
  return upper.starts_with("LC_") || listed(kAllowedNames, upper);
}

bool inherited_managed_environment_name(std::string_view name) {
  return !name.empty() && listed(kManagedNames, ascii_upper(name));
}

// Looks at the text alone and never at the file system. The length is counted in bytes, so 103
// passes and 104 fails. prepare_endpoint runs the same check again before a launch.
std::expected<void, std::string> validate_socket_path(std::string_view path) {
  if (base::text::is_blank(path))
    return std::unexpected(std::string("socket_path must not be empty"));
  if (!path.starts_with('/'))
    return std::unexpected(std::string("Unix socket_path must be absolute"));
  if (path.size() > kMaxSocketPathBytes) {
    return std::unexpected(
        std::string("socket_path exceeds the portable Unix socket length limit"));
  }
  return {};
}

// Takes the options by value so that their strings can be moved into the result. The first failed
// check decides the message, and nothing is returned in part.
std::expected<ValidatedOptions, std::string> validate_options(EmbeddedDriverHostOptions options) {
  const auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  if (base::text::is_blank(options.binary_path)) return fail("binary_path must not be empty");
  if (!options.binary_path.starts_with('/')) return fail("binary_path must be absolute");
  if (!valid_bundle_id(options.host_bundle_id)) {
    return fail("host_bundle_id must be 1-255 non-whitespace, non-control characters");
  }
  // An unset optional does not compare equal to 0, so it passes here and receives its default
  // further down.
  if (options.startup_timeout_ms == 0u || options.shutdown_timeout_ms == 0u) {
    return fail("startup and shutdown timeouts must be positive");
  }
  // Both names may be given as long as they hold the same path.
  if (options.capability_manifest_path && options.session_policy_path &&
      *options.capability_manifest_path != *options.session_policy_path) {
    return fail("capability_manifest_path conflicts with deprecated session_policy_path");
  }
  // From here on the path is read from manifest alone, since the option it came from has been
  // moved from.
  std::optional<std::string> manifest = options.capability_manifest_path
                                            ? std::move(options.capability_manifest_path)
                                            : std::move(options.session_policy_path);
  // Either approval flag counts, whichever of the two names supplied the path.
  const bool approved = options.capability_manifest_approved || options.session_policy_approved;
  if (manifest && base::text::is_blank(*manifest)) {
    return fail("capability manifest path must not be empty");
  }
  // Fails for a path without approval and for an approval without a path. Past this point the two
  // always agree, which is why the approval in the result can be taken from manifest.has_value().
  if (manifest.has_value() != approved) {
    return fail("capability manifest path and approval acknowledgement must be supplied together");
  }
  const SessionPermissionMode mode =
      options.permission_mode.value_or(SessionPermissionMode::kStandard);
  const bool bypass = options.dangerously_bypass_approvals;
  // The bypass flag must agree with the mode: required in unrestricted, refused in the other two.
  // A manifest is compulsory only in bounded mode; the others accept one but do not ask for it.
  switch (mode) {
    case SessionPermissionMode::kStandard:
      if (bypass) return fail("dangerously_bypass_approvals is valid only in unrestricted mode");
      break;
    case SessionPermissionMode::kBounded:
      if (!manifest) return fail("bounded mode requires a capability manifest");
      if (bypass) return fail("bounded mode cannot bypass runtime approvals");
      break;
    case SessionPermissionMode::kUnrestricted:
      if (!bypass) return fail("unrestricted mode requires dangerously_bypass_approvals=true");
      break;
  }
  for (const auto& variable : options.environment) {
    // The exact names contain no '=', but the LC_ prefix would let "LC_A=B" through, so the
    // characters are tested as well. The explicit length 2 keeps the NUL in the search set, which
    // a plain literal would lose. A NUL in a name or value would cut the entry short once it
    // became a C string.
    if (!allowed_environment_name(variable.name) ||
        variable.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        variable.value.find('\0') != std::string::npos) {
      return std::unexpected("environment variable " + variable.name +
                             " is not in the embedded safe allowlist");
    }
  }
  if (options.socket_path) {
    if (auto valid = validate_socket_path(*options.socket_path); !valid) {
      return std::unexpected(valid.error());
    }
  }

  ValidatedOptions validated;
  validated.binary_path = std::move(options.binary_path);
  validated.host_bundle_id = std::move(options.host_bundle_id);
  validated.environment = std::move(options.environment);
  validated.socket_path = std::move(options.socket_path);
  validated.approve_capability_manifest = manifest.has_value();
  validated.capability_manifest_path = std::move(manifest);
  // Unset limits become 10 seconds for start-up and 2 seconds for shutdown.
  validated.startup_timeout = saturated_ms(options.startup_timeout_ms.value_or(10'000));
  validated.shutdown_timeout = saturated_ms(options.shutdown_timeout_ms.value_or(2'000));
  // The switch has already tied the flag to the mode, so deriving it from the mode gives the same
  // value.
  validated.dangerously_bypass_approvals = mode == SessionPermissionMode::kUnrestricted;
  validated.inherit_stderr = options.inherit_stderr;
  validated.no_overlay = options.no_overlay;
  validated.permission_mode = mode;
  return validated;
}

// Expects options that went through validate_options: then the manifest path and its approval flag
// are either both on the command line or both absent.
std::vector<std::string> serve_args(const ValidatedOptions& options, std::string_view socket_path) {
  std::vector<std::string> args = {"serve",
                                   "--embedded",
                                   "--parent-liveness-stdio",
                                   "--no-permissions-gate",
                                   "--socket",
                                   std::string(socket_path),
                                   "--host-bundle-id",
                                   options.host_bundle_id,
                                   "--permission-mode",
                                   std::string(to_string(options.permission_mode))};
  if (options.capability_manifest_path) {
    args.push_back("--capability-manifest");
    args.push_back(*options.capability_manifest_path);
  }
  if (options.approve_capability_manifest) args.push_back("--approve-capability-manifest");
  if (options.dangerously_bypass_approvals) args.push_back("--dangerously-bypass-approvals");
  if (options.no_overlay) args.push_back("--no-overlay");
  return args;
}

// Names the same binary, socket and bundle id as serve_args, so the mcp command reaches the daemon
// that was launched with them.
EmbeddedMcpConfiguration mcp_configuration(const ValidatedOptions& options,
                                           std::string_view socket_path) {
  return EmbeddedMcpConfiguration{options.binary_path,
                                  {"mcp", "--embedded", "--socket", std::string(socket_path),
                                   "--host-bundle-id", options.host_bundle_id},
                                  {}};
}

std::vector<EmbeddedEnvironmentVariable> safe_environment(
    const std::vector<std::string>& inherited,
    const std::vector<EmbeddedEnvironmentVariable>& caller) {
  // Keyed by the upper-cased name, so "Path" and "PATH" share one slot and the later one wins. The
  // map also makes the output order depend on the names, not on the order of the input.
  std::map<std::string, EmbeddedEnvironmentVariable> chosen;
  for (const std::string& entry : inherited) {
    const std::size_t equals = entry.find('=');
    // An entry without '=' has no name to check and is skipped. The split is at the first '=', so
    // "LANG=a=b" yields the value "a=b".
    if (equals == std::string::npos) continue;
    const std::string_view name(entry.data(), equals);
    std::string key = ascii_upper(name);
    // A managed name travels upper-cased, so the helper finds it whatever spelling it came in.
    if (inherited_managed_environment_name(name)) {
      chosen[key] = {key, entry.substr(equals + 1)};
    } else if (allowed_environment_name(name)) {
      // An allowed name keeps the spelling it came in; only the key is upper-cased.
      chosen[key] = {std::string(name), entry.substr(equals + 1)};
    }
  }
  for (const auto& variable : caller) {
    // Running after the inherited entries lets the caller's value and spelling replace theirs. The
    // name is tested again because this function also accepts lists that validate_options has not
    // seen.
    if (allowed_environment_name(variable.name)) chosen[ascii_upper(variable.name)] = variable;
  }
  std::vector<EmbeddedEnvironmentVariable> out;
  out.reserve(chosen.size());
  for (auto& [key, variable] : chosen) out.push_back(std::move(variable));
  return out;
}

std::vector<EmbeddedEnvironmentVariable> safe_environment(
    const std::vector<EmbeddedEnvironmentVariable>& caller) {
  std::vector<std::string> inherited;
  // The array ends with a null pointer, and environ itself can be null, for example after
  // clearenv; both give an empty inherited list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    inherited.emplace_back(*entry);
  }
  return safe_environment(inherited, caller);
}

}  // namespace qor::sdk
