// What result normalisation needs of the driver contract's output side: which tools are GUI
// actions, and the reading and checking of the two structured outputs the SDK reads back (the
// shared action result and the state-verification result). The contract library provides the
// readers; `output_contract()` is the instance normalisation uses unless given another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::sdk {

class OutputContract {
 public:
  virtual ~OutputContract() = default;
  // True exactly for the GUI action tools, whose successful result must carry an action result.
  virtual bool is_action_tool(std::string_view tool) const = 0;
  // Nothing when `structured` reads as an action result that keeps the action-result rules;
  // otherwise the reader's error text or the broken rule's message.
  virtual std::optional<std::string> check_action_result(
      const base::json::Value& structured) const = 0;
  // Nothing when `structured` reads as a state-verification result; otherwise the reader's text.
  virtual std::optional<std::string> check_verify_state(
      const base::json::Value& structured) const = 0;
};

// The twenty GUI action tools, by exact name.
bool is_gui_action_tool(std::string_view tool);

// The contract normalisation uses by default. Until the contract's output readers are part of
// the build, it knows the action tools but accepts no structured output as checked, so an action
// tool's success is refused rather than passed on unchecked.
const OutputContract& output_contract();

}  // namespace qor::sdk
