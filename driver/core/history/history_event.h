// The history event envelope: what the driver did on the computer, as a privacy-filtered record
// with pseudonymous identifiers, closed value sets and bounded strings, checked before it leaves
// the process's memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qor::core::history {

inline constexpr std::string_view kEventFormatVersion = "1.0";
inline constexpr std::string_view kSourcePrefix = "urn:qor-driver:history:";
inline constexpr std::string_view kDataContentType = "application/json";
inline constexpr std::string_view kDataSchema = "urn:qor-driver:schema:history-event:v0";
inline constexpr std::string_view kProcessModel = "in_daemon";
inline constexpr std::string_view kCallerCategory = "qor_runtime";

inline constexpr std::string_view kActionStartedType = "qor-driver.history.action_started.v0";
inline constexpr std::string_view kActionCompletedType = "qor-driver.history.action_completed.v0";
inline constexpr std::string_view kSessionStartedType = "qor-driver.history.session_started.v0";
inline constexpr std::string_view kSessionEndedType = "qor-driver.history.session_ended.v0";
inline constexpr std::string_view kAccessType = "qor-driver.history.access.v0";
inline constexpr std::string_view kHealthType = "qor-driver.history.health.v0";
inline constexpr std::string_view kControlType = "qor-driver.history.control.v0";

enum class ControlOperation { kEnable, kDisable, kPause, kResume, kFlush, kDelete };

enum class HealthCategory {
  kReady,
  kDisabled,
  kPaused,
  kNotAdmitted,
  kKeyUnavailable,
  kKeyLocked,
  kKeyCorrupt,
  kKeyDestroyFailed,
  kStorageUnavailable,
  kStorageCorrupt,
  kQuotaReached,
  kEventsDropped,
  kWriterStopped,
};

std::string_view text(ControlOperation operation);
std::string_view text(HealthCategory category);

// Which application an event concerns; only the writer fills it, from the event's process id.
struct ApplicationIdentity {
  std::optional<std::string> bundle_id;     // 1 to 160 bytes, no CR or LF
  std::optional<std::string> display_name;  // 1 to 120 bytes, no CR or LF
};

struct ControlPayload {
  ControlOperation operation = ControlOperation::kEnable;
};
struct ActionStartedPayload {};
struct ActionCompletedPayload {
  std::string effect;
  std::string route;
  std::optional<std::string> delivery;
  std::optional<std::uint32_t> delivered_count;
  std::vector<std::string> evidence_kinds;
  std::optional<std::string> escalation_kind;
};
struct SessionPayload {
  std::string phase;  // "started" or "ended"
};
struct AccessPayload {
  std::string operation;  // "local_cli" or "agent_query"
  std::uint32_t returned_events = 0;
};
struct HealthPayload {
  HealthCategory category = HealthCategory::kReady;
  std::uint64_t count = 0;
};

using HistoryPayload = std::variant<ControlPayload, ActionStartedPayload, ActionCompletedPayload,
                                    SessionPayload, AccessPayload, HealthPayload>;

struct HistoryEventData {
  std::optional<std::string> session_id;
  std::optional<std::string> action_id;
  std::uint64_t sequence = 0;
  std::string platform;
  std::string process_model{kProcessModel};
  std::optional<std::string> capability;
  std::string caller_category{kCallerCategory};
  std::optional<ApplicationIdentity> application;
  HistoryPayload payload;
};

struct HistoryEvent {
  std::string format_version{kEventFormatVersion};
  std::string id;
  std::string source;
  std::string type;
  std::string subject;
  std::string time;
  std::string datacontenttype{kDataContentType};
  std::string dataschema{kDataSchema};
  HistoryEventData data;

  // The event with its members in the envelope's order; absent optional members are left out.
  base::json::Ordered to_json() const;
};

// The first 16 bytes of the SHA-256 of `text`, as 32 lowercase hexadecimal digits.
std::string opaque_id(std::string_view text);
// The opaque identifier of a fresh version-4 UUID's text: event and action ids.
std::string fresh_opaque_id();

// "2024-05-01T12:00:00.250Z"; "1970-01-01T00:00:00Z" when the time cannot be written that way.
std::string rfc3339_utc(std::int64_t unix_ms);

// The privacy rules over a written event: no member named like a forbidden field ("args",
// "token", "user_password", ...) and no string longer than 256 bytes, at any depth.
std::expected<void, std::string> check_privacy(const base::json::Ordered& written);

// Why the event breaks the envelope's rules, or nothing when it keeps them all.
std::expected<void, std::string> validate_event(const HistoryEvent& event);

}  // namespace qor::core::history
