// The arguments only the runtime may set, and the session identifiers it keeps apart per runtime
// scope: before a tool runs every session identifier is prefixed with the call's runtime prefix,
// and every result is passed back through the reverse step. Also the small argument rules the
// dispatch's admission stages use: the advertised schema and the first argument it refuses, the
// delivery-mode alias, the session-selecting test, the desktop-coordination decision, one text
// input per target process, the input-origin record and the owner key of launched processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "driver/core/async/lock.h"
#include "driver/core/async/task_context.h"
#include "driver/core/policy/session_authorization.h"
#include "driver/sdk/runtime/core_types.h"
#include "driver/sdk/runtime/tool_definition.h"

namespace qor::runtime {

using core::session_authorization::EffectiveAuthorizationContext;

// What the host issuing a call vouches for outside the call's arguments.
struct TrustedInvocationEvidence {
  std::optional<std::string> session_id;
  std::optional<std::string> transport_session_id;
  bool browser_download_approved = false;
  bool native_window_pixels = false;
  std::optional<bool> input_origin;  // absent: record nothing

  // Records the input origin for the session or cursor the (already namespaced) arguments name.
  void record_input_origin(const Json& arguments) const;
};

// The per-task values of one dispatched call: its runtime scope key (32 hex digits, without the
// prefix around it) and the host's evidence. Both are absent outside a dispatch.
inline const core::async::TaskKey<std::string> kDispatchRuntimeScope{"DISPATCH_RUNTIME_SCOPE"};
inline const core::async::TaskKey<std::optional<TrustedInvocationEvidence>>
    kDispatchTrustedInvocationEvidence{"DISPATCH_TRUSTED_INVOCATION_EVIDENCE"};

// "__qor_runtime_" + the scope key + ":" (47 characters for a 32-digit key).
std::string runtime_prefix(std::string_view runtime_scope_key);

// Sets the runtime arguments ("_session_id", "_transport_session_id", "_public_session_label",
// ...) and prefixes the session-bearing members of an object; returns the runtime prefix either
// way.
std::string namespace_runtime_args(Json& arguments, const EffectiveAuthorizationContext& context,
                                   const TrustedInvocationEvidence& evidence);

// Removes every occurrence of `prefix` from texts and member names, recursively; true when two
// members of one object ended up with the same name (the later one in name order is kept).
bool restore_public_runtime_value(Json& value, std::string_view prefix);

// Restores the text items and the structured value of `result`; a name collision replaces the
// whole result with the "runtime_output_key_collision" error. Image items are left alone.
void restore_public_runtime_result(ToolResult& result, std::string_view prefix);

// False only for "health_report" and "check_permissions": every other call runs on a session.
bool session_selecting_tool(std::string_view tool);

// The input schema the runtime advertises: a closed schema gains "session", and a tool with a
// typed target gets the catalogue's "target" member.
Json advertised_runtime_input_schema(std::string_view tool, const Json& input_schema);

// The first argument name, in ascending order, that the advertised schema does not accept;
// none for an open schema or arguments that are not an object.
std::optional<std::string> unknown_argument(const ToolDefinition& definition,
                                            const Json& arguments);

// For a tool with a "delivery_mode" argument: "dispatch" is read as its alias and removed, and
// the mode becomes "foreground" (any letter case) or "background" (anything else).
void normalize_delivery_mode_args(const ToolDefinition& definition, Json& arguments);

// Whether the call must hold the process-wide desktop action coordinator while it runs.
bool requires_desktop_coordination(std::string_view tool, const Json& arguments,
                                   bool supports_background);

// The one lock, for the whole process and every runtime in it, that a call needing desktop
// coordination holds while it runs, so that two such calls never run at once.
core::async::AsyncMutex& desktop_action_coordinator();

// One admitted text input for one process; destroying it lets the next one in.
class TextInputAdmission {
 public:
  TextInputAdmission(TextInputAdmission&& other) noexcept : pid_(other.pid_) { other.pid_.reset(); }
  TextInputAdmission& operator=(TextInputAdmission&& other) noexcept;
  TextInputAdmission(const TextInputAdmission&) = delete;
  TextInputAdmission& operator=(const TextInputAdmission&) = delete;
  ~TextInputAdmission() { release(); }

  std::int64_t pid() const { return pid_.value_or(0); }

 private:
  friend std::variant<std::monostate, TextInputAdmission, ToolResult> try_admit_text_input(
      std::string_view tool, const Json& public_arguments);
  explicit TextInputAdmission(std::int64_t pid) : pid_(pid) {}
  void release();

  std::optional<std::int64_t> pid_;
};

// No admission needed, an admission to hold while the tool runs, or the "input_busy" refusal.
using TextInputAnswer = std::variant<std::monostate, TextInputAdmission, ToolResult>;

// At most one "type_text" per target process at a time in the whole process.
TextInputAnswer try_admit_text_input(std::string_view tool, const Json& public_arguments);

// The owner of the processes a call launches: its session id, or for a call without one the
// runtime prefix, a NUL character and "anonymous-launch".
std::string process_ownership_key(const std::optional<std::string>& session_id,
                                  std::string_view runtime_prefix);

// "browser_prepare" with "strategy"."kind" equal to "existing_profile".
bool is_existing_profile_prepare(std::string_view tool, const Json& arguments);

}  // namespace qor::runtime
