// Structured results of the session tools: a legacy session's capture-scope state (also written
// into capture-scope refusals), the started, ended, read and listed sessions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/cursor.h"
#include "driver/contract/inputs.h"
#include "driver/contract/read.h"

namespace qor::contract {

enum class EffectiveScope : std::uint8_t { kWindow, kDesktop };
template <>
struct EnumTraits<EffectiveScope> {
  static constexpr std::array<std::string_view, 2> kNames = {"window", "desktop"};
};

enum class SessionLifecycleState : std::uint8_t { kActive, kEnding };
template <>
struct EnumTraits<SessionLifecycleState> {
  static constexpr std::array<std::string_view, 2> kNames = {"active", "ending"};
};

enum class SessionClientKindOutput : std::uint8_t {
  kCli,
  kDirect,
  kMcp,
  kPythonSdk,
  kTypescriptSdk,
};
template <>
struct EnumTraits<SessionClientKindOutput> {
  static constexpr std::array<std::string_view, 5> kNames = {"cli", "direct", "mcp", "python_sdk",
                                                             "typescript_sdk"};
};

enum class SessionTransportOutput : std::uint8_t { kCli, kDaemon, kMcpStdio, kMcpHttp };
template <>
struct EnumTraits<SessionTransportOutput> {
  static constexpr std::array<std::string_view, 4> kNames = {"cli", "daemon", "mcp_stdio",
                                                             "mcp_http"};
};

// Unless said otherwise, the records below read from an object (other members ignored) or
// from an array holding every member in declaration order, null where a member is absent.

// The capture-scope state of one legacy session.
struct SessionStateOutput {
  std::string session{};
  CaptureScope capture_scope = CaptureScope::kAuto;
  EffectiveScope effective_scope = EffectiveScope::kWindow;
  bool desktop_capture_authorized = false;
  bool desktop_unlocked = false;  // the same value as desktop_capture_authorized
  std::optional<EscalationReason> escalation_reason{};
  std::optional<std::string> escalation_detail{};

  static Read<SessionStateOutput> read(const Json& value);
  // All seven members, the absent escalation members as null, sorted by name.
  Json to_json() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const SessionStateOutput&) const = default;
};

// The session that start_session created or returned: the state members sit flat in the same
// object beside the three of its own. Read from an object only.
struct StartSessionOutput {
  SessionStateOutput state{};
  bool active = false;
  bool revived = false;
  std::optional<CursorMotionSelection> cursor_motion{};  // as sent, when the call set one

  static Read<StartSessionOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const StartSessionOutput&) const = default;
};

struct EndSessionOutput {
  std::string session{};
  bool active = false;

  static Read<EndSessionOutput> read(const Json& value);
  // A successful end reports the session inactive: "active must be false".
  std::expected<void, std::string> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const EndSessionOutput&) const = default;
};

// A content-free summary of one session.
struct SessionOutput {
  std::optional<std::string> session{};  // absent for an unnamed implicit session
  bool implicit = false;
  SessionLifecycleState state = SessionLifecycleState::kActive;
  SessionClientKindOutput client_kind = SessionClientKindOutput::kDirect;
  SessionTransportOutput transport = SessionTransportOutput::kDaemon;
  bool cursor_visible = false;
  bool recording_active = false;
  std::uint64_t idle_seconds = 0;
  std::uint64_t expires_in_seconds = 0;

  static Read<SessionOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const SessionOutput&) const = default;
};

struct ListSessionsOutput {
  std::vector<SessionOutput> sessions{};
  std::optional<std::string> next_cursor{};  // absent on the last page

  static Read<ListSessionsOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ListSessionsOutput&) const = default;
};

}  // namespace qor::contract
