// The cursor event hook: an embedding host installs a sink that is told when a tool call starts
// and ends (so that an on-screen agent cursor can follow it), and of the session's label, cursor
// theme and motion. Without a sink the events are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "driver/contract/cursor.h"

namespace qor::core::cursor_events {

struct SessionLabelEvent {
  std::string session;
  std::string label;  // the public session label
  bool operator==(const SessionLabelEvent&) const = default;
};

// The ordinals of the contract's cursor semantics; `delivery` 2 means none was stated and
// `target_kind` 255 means no target (end events).
struct ToolEvent {
  std::string session;
  std::uint8_t delivery = 2;
  std::uint8_t target_kind = 255;
  std::uint8_t cursor_action = 0;
  std::uint8_t phase = 0;  // 0 begin, 1 end
  bool operator==(const ToolEvent&) const = default;
};

struct ThemeEvent {
  std::string session;
  contract::CursorThemeSelection theme;
  bool operator==(const ThemeEvent&) const = default;
};

struct MotionEvent {
  std::string session;
  contract::CursorMotionSelection motion;
  bool operator==(const MotionEvent&) const = default;
};

using CursorEvent = std::variant<SessionLabelEvent, ToolEvent, ThemeEvent, MotionEvent>;

class CursorEventSink {
 public:
  virtual ~CursorEventSink() = default;
  // Called on the thread of the tool call, with no lock of the hook held.
  virtual void deliver(const CursorEvent& event) = 0;
};

// Replaces the installed sink (nullptr removes it).
void install_sink(std::shared_ptr<CursorEventSink> sink);

// Hands the event to the installed sink, or drops it.
void emit(const CursorEvent& event);

// What begin_tool hands to end_tool.
struct ToolCursorGuard {
  std::string session;
  std::uint8_t cursor_action = 0;
};

// Before a tool call: emits the session's label, for start_session its theme and motion, and the
// begin event of a tool the cursor knows. Nothing (and no event) when the arguments' "session",
// else "_session_id", is not a non-blank text; nothing for a tool the cursor does not know.
std::optional<ToolCursorGuard> begin_tool(std::string_view tool,
                                          const base::json::Value& arguments);
// After the call: the end event matching `guard`; nothing without a guard.
void end_tool(std::optional<ToolCursorGuard> guard);

}  // namespace qor::core::cursor_events
