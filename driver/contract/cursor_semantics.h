// What the agent cursor plays for one tool call: the cursor action, the kind of target the call
// points at and how it asks for its input to be delivered, from the tool name and arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/contract/cursor.h"

namespace qor::contract {

// The ordinals are what the driver core's cursor events carry.
enum class CursorTargetKind : std::uint8_t { kElement, kPoint, kBrowser, kNone };
enum class CursorDeliveryHint : std::uint8_t { kBackground, kForeground, kUnspecified };

struct CursorSemantics {
  CursorAction action = CursorAction::kObserve;  // never kIdle here
  CursorTargetKind target = CursorTargetKind::kNone;
  CursorDeliveryHint delivery = CursorDeliveryHint::kUnspecified;
  bool operator==(const CursorSemantics&) const = default;
};

// Nothing for a name outside the fixed table of 71 tools (compared whole, byte for byte);
// otherwise the call's semantics, whatever its arguments hold. Reads the arguments only.
std::optional<CursorSemantics> classify_cursor_semantics(std::string_view tool,
                                                         const Json& arguments);

}  // namespace qor::contract
