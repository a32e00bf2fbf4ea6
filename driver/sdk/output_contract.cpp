// The output contract normalisation uses by default.
#include "driver/sdk/output_contract.h"

#include <algorithm>
#include <array>

namespace qor::sdk {
namespace {

constexpr std::array<std::string_view, 20> kGuiActionTools = {
    "click",
    "double_click",
    "right_click",
    "move_cursor",
    "drag",
    "scroll",
    "mouse_drag",
    "parallel_mouse_drag",
    "mouse_button_down",
    "mouse_button_up",
    "type_text",
    "type_text_chars",
    "press_key",
    "hotkey",
    "set_value",
    "invoke_menu",
    "set_window_frame",
    "browser_click",
    "browser_pointer",
    "browser_type",
};

class ContractWithoutReaders final : public OutputContract {
 public:
  bool is_action_tool(std::string_view tool) const override { return is_gui_action_tool(tool); }
  std::optional<std::string> check_action_result(const base::json::Value&) const override {
    return "the driver contract's ActionResult reader is not part of this build";
  }
  std::optional<std::string> check_verify_state(const base::json::Value&) const override {
    return "the driver contract's VerifyStateOutput reader is not part of this build";
  }
};

}  // namespace

bool is_gui_action_tool(std::string_view tool) {
  return std::find(kGuiActionTools.begin(), kGuiActionTools.end(), tool) != kGuiActionTools.end();
}

const OutputContract& output_contract() {
  static const ContractWithoutReaders contract;
  return contract;
}

}  // namespace qor::sdk
