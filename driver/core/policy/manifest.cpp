// Loading a capability manifest: the strict YAML record, every validation step in order, the
// digest of the exact bytes, and the duration, tool, pid and application rules.
#include "driver/core/policy/manifest.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/crypto.h"
#include "base/files.h"
#include "driver/core/policy/json_equal.h"
#include "driver/core/policy/text.h"
#include "driver/core/policy/yaml_reader.h"

namespace qor::core::session_manifest {
namespace {

using base::json::Value;
using yaml::FieldReader;
using yaml::Fields;
using yaml::Node;

// Turns the bytes of a capability manifest into a SessionManifest in two passes. The readers first
// map the YAML onto Raw structs that keep values as written, and `validate` then checks these
// against the rules of the declared version and moves the results into the manifest.
// `load_manifest` runs both and adds what depends on the file and the clock: the digest, the
// absolute expiry and the start of the activity time. Errors travel up as text and the first one
// ends the load, so the order of the checks decides which message a manifest with several faults
// gets.
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();
// In seconds. This cap on expires_after also keeps the later conversion to milliseconds small, at
// most 86,400,000.
constexpr std::uint64_t kDay = 86'400;

// Serves both browser profiles and desktop windows. The pid is signed so that a negative number
// can be read and then refused by validate_pid_windows with its own message.
struct RawPidWindow {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
};

struct RawConfigurationChange {
  std::string key;
  Value value;
};

// Flattens the nested sections into one struct. A section that the manifest leaves out keeps the
// defaults here, that is empty lists and no display.
struct RawResources {
  std::vector<RawApplicationResource> apps;
  std::vector<RawPidWindow> existing_profiles;
  std::vector<std::string> profile_kinds;
  std::vector<std::string> origins;
  std::vector<RawPidWindow> desktop_windows;
  std::vector<std::int64_t> desktop_applications;
  bool display = false;
  std::vector<RawPathResource> read;
  std::vector<RawPathResource> write;
  std::vector<std::int64_t> terminate;
  std::vector<RawConfigurationChange> changes;
  std::vector<std::string> operations;
};

// The optional members let `validate` tell an absent key from an empty one. Version 3 refuses
// `mode` and `ask` as soon as they are present, even if `ask` lists no tools. `allow` and `deny`
// need no such distinction.
struct RawManifest {
  std::uint32_t version = 0;
  std::optional<std::string> mode;
  std::optional<std::string> expires_after;
  std::optional<std::string> idle_timeout;
  RawResources resources;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<std::string>> ask;
};

// --- The YAML record -------------------------------------------------------------------------

Read<std::vector<std::string>> read_tool_set(const Node& node) {
  // Unwraps the one-field record into a plain list. `tools` may be missing, which gives an empty
  // list; `validate` later refuses that for allow but accepts it for deny.
  return yaml::read_record<std::vector<std::string>>(
      node, "RawToolSet", {"tools"}, [](FieldReader& reader, std::vector<std::string>& tools) {
        reader.optional("tools", yaml::list_of(yaml::read_text), tools);
      });
}

Read<RawPidWindow> read_pid_window(const Node& node, std::string_view record) {
  return yaml::read_record<RawPidWindow>(
      node, record, {"pid", "window_id"}, [](FieldReader& reader, RawPidWindow& out) {
        reader.required("pid", yaml::read_i64, out.pid)
            .required("window_id", yaml::read_u64, out.window_id);
      });
}

Read<RawPidWindow> read_existing_profile(const Node& node) {
  return read_pid_window(node, "RawExistingProfile");
}
Read<RawPidWindow> read_desktop_window(const Node& node) {
  return read_pid_window(node, "RawDesktopWindow");
}

// Keeps the kind as free text. Which kinds exist is decided in `validate`, after the version
// check.
Read<std::string> read_profile_kind(const Node& node) {
  return yaml::read_record<std::string>(node, "RawBrowserProfile", {"kind"},
                                        [](FieldReader& reader, std::string& kind) {
                                          reader.required("kind", yaml::read_text, kind);
                                        });
}

// A text (one exact path) or a mapping {dir, recursive} whose other keys are ignored.
Read<RawPathResource> read_path_resource(const Node& node) {
  if (node.kind == Node::Kind::kScalar) {
    // A scalar that cannot be read as text falls through to the shared error at the end instead of
    // reporting its own.
    if (auto path = yaml::read_text(node)) return RawPathResource(std::move(*path));
  } else if (auto fields = Fields::read(node, "RawDirectoryRoot", {"dir", "recursive"}, true)) {
    RawDirectoryRoot root;
    if (FieldReader(*fields)
            .required("dir", yaml::read_text, root.dir)
            .optional("recursive", yaml::read_bool, root.recursive)
            .result()) {
      return RawPathResource(std::move(root));
    }
  }
  // Reached by a failed scalar, a failed mapping and other node kinds alike. The detailed reason
  // is dropped, and the message gives the position of the entry.
  return std::unexpected("data did not match any variant of untagged enum RawPathResource" +
                         yaml::where(node.mark));
}

// The value stays typed JSON, because validate_changes tells the integer 1 from the float 1.0.
Read<RawConfigurationChange> read_change(const Node& node) {
  return yaml::read_record<RawConfigurationChange>(
      node, "RawConfigurationChange", {"key", "value"},
      [](FieldReader& reader, RawConfigurationChange& out) {
        reader.required("key", yaml::read_text, out.key)
            .required("value", yaml::read_json, out.value);
      });
}

// Both identities are optional at this stage. The rule that exactly one must be given needs
// trimmed text and is left to validate_applications.
Read<RawApplicationResource> read_application(const Node& node) {
  return yaml::read_record<RawApplicationResource>(
      node, "RawApplicationResource", {"bundle_id", "executable", "launch", "windows", "terminate"},
      [](FieldReader& reader, RawApplicationResource& out) {
        reader.optional("bundle_id", yaml::read_text, out.bundle_id)
            .optional("executable", yaml::read_text, out.executable)
            .optional("launch", yaml::read_bool, out.launch)
            .optional("windows", yaml::read_text, out.windows)
            .optional("terminate", yaml::read_text, out.terminate);
      });
}

// Reads the sub-record `name` of `fields` with `read_body`, which fills `out`.
template <class Body>
Read<void> sub_record(const Fields& fields, std::string_view name, std::string_view record,
                      std::initializer_list<std::string_view> known, Body read_body) {
  const Node* node = fields.optional(name);
  // A missing section is a success that leaves `out` untouched.
  if (node == nullptr) return {};
  auto sub = Fields::read(*node, record, known);
  if (!sub) return std::unexpected(sub.error());
  // `sub` has to stay alive while the reader works on it, so reading and fetching the result both
  // happen before this function returns.
  return read_body(FieldReader(*sub)).result();
}

Read<RawResources> read_resources(const Node& node) {
  auto fields = Fields::read(node, "RawResources",
                             {"apps", "browser", "desktop", "files", "processes",
                              "driver_configuration", "computer_history"});
  if (!fields) return std::unexpected(fields.error());
  RawResources out;
  // The initializers run from top to bottom, and a failure does not stop the later ones. They all
  // write into `out`, which is thrown away if one of them failed.
  const Read<void> steps[] = {
      FieldReader(*fields).optional("apps", yaml::list_of(read_application), out.apps).result(),
      sub_record(*fields, "browser", "RawBrowserResources",
                 {"existing_profiles", "profiles", "origins"},
                 [&](FieldReader reader) {
                   // The reader comes in by value and the deduced return type hands it back by
                   // value, so sub_record does not end up with a reference to a dead parameter.
                   return reader
                       .optional("existing_profiles", yaml::list_of(read_existing_profile),
                                 out.existing_profiles)
                       .optional("profiles", yaml::list_of(read_profile_kind), out.profile_kinds)
                       .optional("origins", yaml::list_of(yaml::read_text), out.origins);
                 }),
      sub_record(*fields, "desktop", "RawDesktopResources", {"windows", "applications", "display"},
                 [&](FieldReader reader) {
                   return reader
                       .optional("windows", yaml::list_of(read_desktop_window), out.desktop_windows)
                       .optional("applications", yaml::list_of(yaml::read_i64),
                                 out.desktop_applications)
                       .optional("display", yaml::read_bool, out.display);
                 }),
      sub_record(*fields, "files", "RawFileResources", {"read", "write"},
                 [&](FieldReader reader) {
                   return reader.optional("read", yaml::list_of(read_path_resource), out.read)
                       .optional("write", yaml::list_of(read_path_resource), out.write);
                 }),
      sub_record(*fields, "processes", "RawProcessResources", {"terminate"},
                 [&](FieldReader reader) {
                   return reader.optional("terminate", yaml::list_of(yaml::read_i64),
                                          out.terminate);
                 }),
      sub_record(*fields, "driver_configuration", "RawDriverConfigurationResources", {"changes"},
                 [&](FieldReader reader) {
                   return reader.optional("changes", yaml::list_of(read_change), out.changes);
                 }),
      sub_record(*fields, "computer_history", "RawComputerHistoryResources", {"operations"},
                 [&](FieldReader reader) {
                   return reader.optional("operations", yaml::list_of(yaml::read_text),
                                          out.operations);
                 }),
  };
  // Reports the first failure in the order of the array: a fault in `apps` hides one in `files`,
  // wherever they stand in the document.
  for (const auto& step : steps) {
    if (!step) return std::unexpected(step.error());
  }
  return out;
}

Read<RawManifest> read_manifest(std::string_view bytes) {
  // A repeated key is an error. Otherwise a second `deny` could silently replace or lose the
  // first, depending on which one the parser kept.
  auto document = yaml::parse_document(bytes, yaml::Duplicates::kRefuse);
  if (!document) return std::unexpected(document.error());
  return yaml::read_record<RawManifest>(
      *document, "RawManifest",
      {"version", "mode", "expires_after", "idle_timeout", "resources", "allow", "deny", "ask"},
      [](FieldReader& reader, RawManifest& out) {
        // The version alone is required at this point. Whether the other keys must be present or
        // absent depends on it and is settled in `validate`.
        reader.required("version", yaml::read_u32, out.version)
            .optional("mode", yaml::read_text, out.mode)
            .optional("expires_after", yaml::read_text, out.expires_after)
            .optional("idle_timeout", yaml::read_text, out.idle_timeout)
            .optional("resources", read_resources, out.resources)
            .optional("allow", read_tool_set, out.allow)
            .optional("deny", read_tool_set, out.deny)
            .optional("ask", read_tool_set, out.ask);
      });
}

// --- Validation ------------------------------------------------------------------------------

Read<std::set<PidWindow>> validate_pid_windows(const std::vector<RawPidWindow>& entries,
                                               std::string_view what) {
  std::set<PidWindow> out;
  for (const auto& entry : entries) {
    // The window id is unsigned, so for it the test means zero; for the pid it also catches
    // negative numbers.
    if (entry.pid < 1 || entry.window_id < 1) {
      return std::unexpected(std::string(what) + " entries require positive pid and window_id");
    }
    // The pair is what must be unique: pid 7 with windows 1 and 2 passes, while pid 7 with window
    // 1 given twice is refused.
    if (!out.emplace(entry.pid, entry.window_id).second) {
      return std::unexpected(std::string(what) + " repeats pid " + std::to_string(entry.pid) +
                             " window " + std::to_string(entry.window_id));
    }
  }
  return out;
}

Read<std::set<std::string>> validate_origins(const std::vector<std::string>& origins) {
  std::set<std::string> out;
  for (const std::string& written : origins) {
    auto canonical = canonical_origin(written);
    if (!canonical) return std::unexpected(canonical.error());
    // Surrounding space and trailing slashes are forgiven before the comparison.
    std::string_view bare = text::trim(written);
    while (bare.ends_with('/')) bare.remove_suffix(1);
    // canonical_origin may accept a text and return it in another form. Comparing the two makes
    // sure that the manifest already spells out the origin it grants, instead of having a path or
    // a variant spelling quietly corrected.
    if (bare != *canonical) {
      return std::unexpected("browser origin '" + written +
                             "' must be an exact canonical origin without a path");
    }
    // Compares canonical forms, so the same origin written with and without a trailing slash
    // counts as a repeat.
    if (!out.insert(*canonical).second) {
      return std::unexpected("browser origins repeats '" + *canonical + "'");
    }
  }
  return out;
}

Read<std::vector<std::pair<std::string, Value>>> validate_changes(
    const std::vector<RawConfigurationChange>& changes) {
  // A list of pairs and not a map, because one key may be allowed several values.
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& change : changes) {
    const std::string key(text::trim(change.key));
    // capture_scope is no longer a configuration key; a manifest naming it is stale.
    if (key.empty() || key == "capture_scope") {
      return std::unexpected(
          std::string("driver_configuration changes require a non-retired config key"));
    }
    // A repeat needs both the same key and an equal value. Key "a" with 1 and then 2 gives two
    // entries, and so does "a" with 1 and then 1.0, since json_equal keeps integers and floats
    // apart; "a" with 1 twice is refused.
    const bool repeated = std::ranges::any_of(out, [&](const auto& earlier) {
      return earlier.first == key && json_equal(earlier.second, change.value);
    });
    if (repeated) {
      return std::unexpected("driver_configuration changes repeats exact change '" + key + "'");
    }
    out.emplace_back(key, change.value);
  }
  return out;
}

Read<std::set<std::string>> validate_operations(const std::vector<std::string>& operations,
                                                std::uint32_t version) {
  // Comes before the names are checked, so an older manifest gets the version message whatever it
  // lists. An empty list is accepted in all versions.
  if (version < 3 && !operations.empty()) {
    return std::unexpected(
        std::string("computer_history resources require capability manifest version 3"));
  }
  std::set<std::string> out;
  for (const std::string& written : operations) {
    const std::string operation(text::trim(written));
    if (operation != "status" && operation != "query") {
      return std::unexpected("unsupported computer_history operation '" + operation +
                             "'; expected status or query");
    }
    if (!out.insert(operation).second) {
      return std::unexpected("computer_history operations repeats '" + operation + "'");
    }
  }
  return out;
}

// Tools that reach a browser page outside the typed origin checks.
constexpr std::string_view kOriginBypassingTools[] = {"page",
                                                      "click",
                                                      "double_click",
                                                      "right_click",
                                                      "drag",
                                                      "scroll",
                                                      "type_text",
                                                      "press_key",
                                                      "hotkey",
                                                      "set_value",
                                                      "mouse_button_down",
                                                      "mouse_button_up",
                                                      "mouse_drag",
                                                      "parallel_mouse_drag",
                                                      "get_accessibility_tree",
                                                      "get_window_state",
                                                      "verify_state",
                                                      "get_desktop_state"};

std::string digest_of(std::uint32_t version, std::string_view bytes) {
  // The prefix names the format and its version, so the same bytes under two versions cannot give
  // the same digest. Versions 1 and 2 share one name and differ in the number appended to it.
  std::string hashed =
      version == 3 ? "qor-driver-capability-manifest" : "qor-driver-session-policy";
  hashed += "-v" + std::to_string(version);
  // Appends a real zero byte that separates the prefix from the manifest. A string literal "\0"
  // would append nothing, because it ends at its first byte.
  hashed += '\0';
  // The bytes go in as read, so even a changed comment or space in the file gives another digest.
  hashed += bytes;
  return base::sha256_hex(hashed);
}

// The manifest without its clock-dependent parts; every check in the order the format fixes.
Read<void> validate(const RawManifest& raw, SessionManifest& out) {
  const std::uint32_t version = raw.version;
  // First of all, because the rules below branch on the version and assume 1, 2 or 3.
  if (version < 1 || version > 3) {
    return std::unexpected("unsupported capability manifest version " + std::to_string(version) +
                           "; expected 1, 2, or 3");
  }
  if (version < 3) {
    // Versions before 3 must state a mode. Two words are accepted, and they are compared exactly,
    // without trimming.
    if (!raw.mode || (*raw.mode != "bounded" && *raw.mode != "autonomous")) {
      return std::unexpected(std::string("legacy capability manifest mode must be bounded"));
    }
    // Mandatory only for the older versions. A version 3 manifest may leave out either one and
    // then has no such limit.
    if (!raw.expires_after || !raw.idle_timeout) {
      return std::unexpected(
          std::string("legacy capability manifests require expires_after and idle_timeout"));
    }
  } else if (raw.mode) {
    return std::unexpected(std::string("capability manifest version 3 must not declare mode"));
  }
  std::optional<std::uint64_t> expires_after;
  if (raw.expires_after) {
    auto seconds = parse_duration(*raw.expires_after);
    if (!seconds) return std::unexpected(seconds.error());
    expires_after = *seconds;
  }
  if (raw.idle_timeout) {
    auto seconds = parse_duration(*raw.idle_timeout);
    if (!seconds) return std::unexpected(seconds.error());
    out.idle_timeout_seconds = *seconds;
  }
  // Both ends in seconds: "24h" is 86,400 and passes, while "0m" and "25h" (90,000) are refused.
  // An absent value skips the test.
  if (expires_after && (*expires_after == 0 || *expires_after > kDay)) {
    return std::unexpected(
        std::string("expires_after must be greater than zero and no more than 24h"));
  }
  // Equal lengths are allowed: with expires_after at 1h, an idle_timeout of 60m passes and 61m
  // does not. Without expires_after only zero is refused, so even a saturated timeout stands.
  if (out.idle_timeout_seconds && (*out.idle_timeout_seconds == 0 ||
                                   (expires_after && *out.idle_timeout_seconds > *expires_after))) {
    return std::unexpected(std::string(
        "idle_timeout must be greater than zero and no more than expires_after when both are "
        "declared"));
  }
  // The length in milliseconds (at most a day); load_manifest adds the wall-clock time.
  if (expires_after) out.expires_at_unix_ms = *expires_after * 1000;

  // The three sets are normalized by validate_tools first, so the overlap checks below compare
  // tool names in one spelling.
  auto allow = validate_tools("allow", raw.allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = validate_tools("deny", raw.deny);
  if (!deny) return std::unexpected(deny.error());
  // Tests for presence, so even an `ask` without tools is refused in version 3.
  if (version == 3 && raw.ask) {
    return std::unexpected(std::string("capability manifest version 3 does not support ask.tools"));
  }
  auto ask = validate_tools("ask", raw.ask.value_or(std::vector<std::string>{}));
  if (!ask) return std::unexpected(ask.error());
  auto decision_sets_overlap = [](const std::string& tool) -> Read<void> {
    return std::unexpected("capability manifest tool '" + tool +
                           "' appears in more than one decision set");
  };
  // Tools to ask about are folded into the denied set, so they end up denied. The insert also
  // exposes a tool that stands in both `ask` and `deny`.
  for (const std::string& tool : *ask) {
    if (!deny->insert(tool).second) return decision_sets_overlap(tool);
  }
  if (allow->empty()) {
    return std::unexpected(std::string("capability manifest allow.tools must not be empty"));
  }
  // Runs after the merge, so one lookup covers both sets. With "click" in `allow` and in `ask`,
  // the loop above has put it into the denied set and it is found here.
  for (const std::string& tool : *allow) {
    if (deny->contains(tool)) return decision_sets_overlap(tool);
  }
  out.allow_tools = std::move(*allow);
  out.deny_tools = std::move(*deny);

  const RawResources& resources = raw.resources;
  auto profiles = validate_pid_windows(resources.existing_profiles, "browser existing_profiles");
  if (!profiles) return std::unexpected(profiles.error());
  out.browser_existing_profiles = std::move(*profiles);
  // Gates only the list of kinds; pid and window entries for existing profiles were already
  // accepted in version 1.
  if (version == 1 && !resources.profile_kinds.empty()) {
    return std::unexpected(
        std::string("browser profiles require capability manifest version 2 or later"));
  }
  for (const std::string& written : resources.profile_kinds) {
    const std::string_view kind = text::trim(written);
    if (kind != "isolated" && kind != "isolated_new" && kind != "existing_profile") {
      return std::unexpected("unsupported browser profile kind '" + std::string(kind) +
                             "'; expected isolated or existing_profile");
    }
    // The isolated kinds are checked but leave no trace in the manifest; this flag is the one
    // result of the loop. A repeated kind is not an error.
    if (kind == "existing_profile") out.browser_existing_profile_kind = true;
  }
  auto origins = validate_origins(resources.origins);
  if (!origins) return std::unexpected(origins.error());
  out.browser_origins = std::move(*origins);
  auto applications_pids =
      validate_positive_pids("desktop applications", resources.desktop_applications);
  if (!applications_pids) return std::unexpected(applications_pids.error());
  out.desktop_application_pids = std::move(*applications_pids);
  if (version == 1 && !resources.apps.empty()) {
    return std::unexpected(std::string(
        "application identity resources require capability manifest version 2 or later"));
  }
  auto applications = validate_applications(resources.apps);
  if (!applications) return std::unexpected(applications.error());
  out.applications = std::move(*applications);
  auto windows = validate_pid_windows(resources.desktop_windows, "desktop windows");
  if (!windows) return std::unexpected(windows.error());
  out.desktop_windows = std::move(*windows);
  out.desktop_display = resources.display;
  // Reading and writing go through the same routine, which gets the version and the label for its
  // messages. The result comes apart into exact paths and directory roots, which the manifest
  // stores separately.
  auto read = validate_manifest_path_resources("files.read", resources.read, version);
  if (!read) return std::unexpected(read.error());
  out.file_read_paths = std::move(read->exact);
  out.file_read_directories = std::move(read->directories);
  auto write = validate_manifest_path_resources("files.write", resources.write, version);
  if (!write) return std::unexpected(write.error());
  out.file_write_paths = std::move(write->exact);
  out.file_write_directories = std::move(write->directories);
  auto terminate = validate_positive_pids("processes.terminate", resources.terminate);
  if (!terminate) return std::unexpected(terminate.error());
  out.terminate_pids = std::move(*terminate);
  auto changes = validate_changes(resources.changes);
  if (!changes) return std::unexpected(changes.error());
  out.configuration_changes = std::move(*changes);
  auto operations = validate_operations(resources.operations, version);
  if (!operations) return std::unexpected(operations.error());
  out.computer_history_operations = std::move(*operations);
  // Has to follow the steps that fill both the tools and the origins. A manifest without origins
  // may allow these tools; with at least one origin, allowing "click", for instance, refuses the
  // whole manifest. "type_text_chars" is caught too, since validate_tools has already renamed it
  // to "type_text".
  if (!out.browser_origins.empty()) {
    for (const std::string_view tool : kOriginBypassingTools) {
      // The set is ordered by std::string's default comparison, which takes no string_view, hence
      // the temporary string.
      if (out.allow_tools.contains(std::string(tool))) {
        return std::unexpected("origin-scoped capability manifests cannot allow '" +
                               std::string(tool) +
                               "' because it bypasses the typed browser origin adapter");
      }
    }
  }
  out.version = version;
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_duration(std::string_view written) {
  const std::string_view trimmed = text::trim(written);
  const std::string quoted = "'" + std::string(written) + "'";
  const std::string invalid = "invalid duration " + quoted + "; use forms such as 30m or 8h";
  // The shortest valid form is a digit and a unit. Characters are counted, not bytes, so a lone
  // multi-byte character is refused here.
  if (text::char_count(trimmed) < 2) return std::unexpected(invalid);
  // The unit is the last character, which may take more than one byte.
  std::size_t unit_start = trimmed.size() - 1;
  // Steps back over UTF-8 continuation bytes, which have the bit pattern 10xxxxxx. For "30é" the
  // number becomes "30" and the unit the whole "é", so the message complains about the unit and
  // not about the number.
  while (unit_start > 0 && (static_cast<unsigned char>(trimmed[unit_start]) & 0xC0) == 0x80) {
    --unit_start;
  }
  std::string_view number = trimmed.substr(0, unit_start);
  const std::string_view unit = trimmed.substr(unit_start);
  // Drops a single plus sign, which from_chars would not accept: "+5m" means 300 seconds, while
  // "++5m" is refused.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first foreign character without an error, so "5 m" would parse as 5.
  // This test demands that the whole text consists of digits.
  const bool digits_only =
      !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
  // Also refuses a number that does not fit into 64 bits. Saturation applies only to the
  // multiplication by the unit.
  if (!digits_only || parsed.ec != std::errc{}) return std::unexpected(invalid);
  // Set to a nonzero value by each accepted unit, and an unknown unit returns early, so the
  // division at the end never meets zero. "8h" gives 8 * 3,600 = 28,800.
  std::uint64_t scale = 0;
  if (unit == "s") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3'600;
  } else {
    return std::unexpected("invalid duration unit in " + quoted + "; expected s, m, or h");
  }
  // Saturate rather than wrap: a huge idle timeout is "never", not a short one.
  return value > kMaxSeconds / scale ? kMaxSeconds : value * scale;
}

std::expected<std::set<std::string>, std::string> validate_tools(
    std::string_view set_name, std::span<const std::string> entries) {
  std::set<std::string> out;
  const std::string name(set_name);
  for (const std::string& entry : entries) {
    std::string tool(text::trim(entry));
    // Maps the alternative name before the repeat check, so a list that holds both names counts as
    // repeating "type_text".
    if (tool == "type_text_chars") tool = "type_text";
    // A tool must have a risk class to be named in a manifest. This applies to denied tools as
    // well, so a misspelt entry in `deny` is reported instead of having no effect.
    if (tool.empty() ||
        authorization::advertised_risk_for(tool) == authorization::RiskClass::kUnclassified) {
      return std::unexpected("capability manifest " + name +
                             ".tools contains unknown or unreviewed tool '" + entry + "'");
    }
    if (out.contains(tool)) {
      return std::unexpected("capability manifest " + name + ".tools repeats '" + tool + "'");
    }
    out.insert(std::move(tool));
  }
  return out;
}

std::expected<std::set<std::int64_t>, std::string> validate_positive_pids(
    std::string_view label, std::span<const std::int64_t> pids) {
  std::set<std::int64_t> out;
  for (const std::int64_t pid : pids) {
    if (pid < 1) return std::unexpected(std::string(label) + " entries must be positive pids");
    // A pid given twice is an error and is not merged silently.
    if (!out.insert(pid).second) {
      return std::unexpected(std::string(label) + " repeats pid " + std::to_string(pid));
    }
  }
  return out;
}

std::expected<std::vector<ApplicationGrant>, std::string> validate_applications(
    std::span<const RawApplicationResource> entries) {
  std::vector<ApplicationGrant> out;
  // Blank text counts as absent, so a bundle_id of spaces beside a real executable leaves exactly
  // one identity.
  auto trimmed = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    const std::string_view text = text::trim(*value);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  for (const RawApplicationResource& entry : entries) {
    ApplicationGrant grant;
    grant.bundle_id = trimmed(entry.bundle_id);
    grant.executable = trimmed(entry.executable);
    grant.launch = entry.launch;
    // Equal flags mean that both identities are there or neither is; both cases are refused.
    if (grant.bundle_id.has_value() == grant.executable.has_value()) {
      return std::unexpected(std::string(
          "each application resource must declare exactly one of bundle_id or executable"));
    }
    if (grant.executable) {
      // Checked before canonicalization, so that a relative path gets this message instead of
      // being resolved against some directory.
      if (!grant.executable->starts_with('/')) {
        return std::unexpected(
            std::string("application executable identities must be canonical absolute paths"));
      }
      auto canonical = canonical_manifest_path(*grant.executable);
      if (!canonical) return std::unexpected(canonical.error());
      // Stores the canonical form, so the repeat check below recognizes one program written in two
      // ways.
      grant.executable = std::move(*canonical);
    }
    // The grant has no field for it, as "all" is the one scope accepted. The text is not trimmed.
    if (entry.windows != "all") {
      return std::unexpected("unsupported application windows scope '" + entry.windows +
                             "'; expected all");
    }
    if (entry.terminate == "deny") {
      grant.terminate = TerminateScope::kDeny;
    } else if (entry.terminate == "driver_launched") {
      grant.terminate = TerminateScope::kDriverLaunched;
    } else if (entry.terminate == "any") {
      grant.terminate = TerminateScope::kAny;
    } else {
      return std::unexpected("unsupported application terminate scope '" + entry.terminate +
                             "'; expected deny, driver_launched, or any");
    }
    // The presence tests matter: two grants by executable both have an empty bundle_id, and empty
    // optionals compare equal, so without them the second would pass for a repeat.
    const bool repeated = std::ranges::any_of(out, [&](const ApplicationGrant& earlier) {
      return (grant.bundle_id && earlier.bundle_id == grant.bundle_id) ||
             (grant.executable && earlier.executable == grant.executable);
    });
    if (repeated) return std::unexpected(std::string("application resources repeat an identity"));
    out.push_back(std::move(grant));
  }
  return out;
}

std::expected<std::shared_ptr<const SessionManifest>, std::string> load_manifest(
    std::string_view path, const base::Clock& clock) {
  const std::string shown = text::display(std::string(path));
  // The size limit applies while reading, ahead of the YAML parser.
  auto bytes = base::read_bounded(std::string(path), kMaxManifestBytes);
  if (!bytes) {
    return std::unexpected("failed to read capability manifest " + shown + ": " +
                           bytes.error().message);
  }
  if (bytes->empty()) return std::unexpected("capability manifest " + shown + " is empty");
  auto raw = read_manifest(*bytes);
  if (!raw) {
    return std::unexpected("failed to parse capability manifest " + shown + ": " + raw.error());
  }
  // Filled in through a mutable pointer and handed out as a pointer to const, so callers cannot
  // alter a loaded manifest through it.
  auto manifest = std::shared_ptr<SessionManifest>(new SessionManifest());
  if (auto valid = validate(*raw, *manifest); !valid) return std::unexpected(valid.error());
  // Hashes the same buffer that was parsed. The file is read once, so a change on disk during the
  // load cannot separate the digest from the contents.
  manifest->digest = digest_of(raw->version, *bytes);
  // Until here the member holds only a length. One hour is 3,600,000 ms, which at a wall time of
  // 1,700,000,000,000 becomes 1,700,003,600,000. A clock before the epoch counts as zero, because
  // the sum is unsigned.
  if (manifest->expires_at_unix_ms) {
    const std::int64_t now = clock.wall_ms();
    *manifest->expires_at_unix_ms += now < 0 ? 0 : static_cast<std::uint64_t>(now);
  }
  // Kept as a plain pointer, so the clock must outlive the manifest.
  manifest->clock_ = &clock;
  // Idle time is counted from the load and on the monotonic clock, so setting the wall clock does
  // not shorten or stretch it.
  manifest->activity_->last_activity_ms = clock.monotonic_ms();
  return manifest;
}

}  // namespace qor::core::session_manifest
