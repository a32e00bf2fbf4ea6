// The cursor event sink slot and the begin and end events of a tool call.
#include "driver/core/cursor_events.h"

#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "driver/contract/cursor_semantics.h"
#include "driver/core/call_args.h"

namespace qor::core::cursor_events {
namespace {

using Json = base::json::Value;

struct SinkSlot {
  std::shared_mutex mutex;
  std::shared_ptr<CursorEventSink> sink;
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

// The member's text trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_text(const Json* value) {
  const std::string* text = call_args::text(value);
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void install_sink(std::shared_ptr<CursorEventSink> sink) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  s.sink = std::move(sink);
}

void emit(const CursorEvent& event) {
  std::shared_ptr<CursorEventSink> sink;
  {
    auto& s = slot();
    std::shared_lock lock(s.mutex);
    sink = s.sink;
  }
  // Called without the lock, so that a sink may emit or replace itself.
  if (sink) sink->deliver(event);
}

std::optional<ToolCursorGuard> begin_tool(std::string_view tool, const Json& arguments) {
  using call_args::member;
  const Json* named = member(arguments, "session");
  if (named == nullptr) named = member(arguments, "_session_id");
  auto session = trimmed_text(named);
  if (!session) return std::nullopt;

  if (auto label = trimmed_text(member(arguments, "_public_session_label"))) {
    emit(SessionLabelEvent{*session, std::move(*label)});
  }
  if (tool == "start_session") {
    if (const Json* theme = member(arguments, "cursor_theme")) {
      if (auto read = contract::CursorThemeSelection::read(*theme)) {
        emit(ThemeEvent{*session, std::move(*read)});
      }
    }
    if (const Json* motion = member(arguments, "cursor_motion"); motion && motion->is_object()) {
      if (auto read = contract::CursorMotionSelection::read(*motion)) {
        emit(MotionEvent{*session, std::move(*read)});
      }
    }
  }
  const auto semantics = contract::classify_cursor_semantics(tool, arguments);
  if (!semantics) return std::nullopt;
  const auto action = static_cast<std::uint8_t>(semantics->action);
  emit(ToolEvent{*session, static_cast<std::uint8_t>(semantics->delivery),
                 static_cast<std::uint8_t>(semantics->target), action, 0});
  return ToolCursorGuard{std::move(*session), action};
}

void end_tool(std::optional<ToolCursorGuard> guard) {
  if (!guard) return;
  emit(ToolEvent{std::move(guard->session), 2, 255, guard->cursor_action, 1});
}

}  // namespace qor::core::cursor_events
