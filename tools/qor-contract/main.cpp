// qor-contract: prints the driver tool contract's documents on the command line.
//   qor-contract input-schema TOOL    the tool's published input schema
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "driver/contract/cursor.h"
#include "driver/contract/inputs.h"
#include "driver/contract/verification.h"
#include "driver/contract/windows.h"

namespace {

using qor::contract::Json;

// The tools whose input records exist so far, by name.
const std::map<std::string, std::function<Json()>, std::less<>>& input_schemas() {
  using namespace qor::contract;
  static const std::map<std::string, std::function<Json()>, std::less<>> table = {
      {"click", ClickInput::input_schema},
      {"clipboard_read", ClipboardReadInput::input_schema},
      {"clipboard_write", ClipboardWriteInput::input_schema},
      {"drag", DragInput::input_schema},
      {"end_session", EndSessionInput::input_schema},
      {"escalate_session", EscalateSessionInput::input_schema},
      {"get_agent_cursor_state", GetAgentCursorStateInput::input_schema},
      {"get_cursor_position", GetCursorPositionInput::input_schema},
      {"get_desktop_state", GetDesktopStateInput::input_schema},
      {"get_screen_size", GetScreenSizeInput::input_schema},
      {"get_session", GetSessionInput::input_schema},
      {"get_session_state", GetSessionStateInput::input_schema},
      {"get_window_state", GetWindowStateInput::input_schema},
      {"hotkey", HotkeyInput::input_schema},
      {"invoke_menu", InvokeMenuInput::input_schema},
      {"list_apps", ListAppsInput::input_schema},
      {"list_sessions", ListSessionsInput::input_schema},
      {"list_windows", ListWindowsInput::input_schema},
      {"move_cursor", MoveCursorInput::input_schema},
      {"press_key", PressKeyInput::input_schema},
      {"scroll", ScrollInput::input_schema},
      {"set_agent_cursor_enabled", SetAgentCursorEnabledInput::input_schema},
      {"set_agent_cursor_motion", SetAgentCursorMotionInput::input_schema},
      {"set_agent_cursor_theme", SetAgentCursorThemeInput::input_schema},
      {"set_window_frame", SetWindowFrameInput::input_schema},
      {"start_session", StartSessionInput::input_schema},
      {"type_text", TypeTextInput::input_schema},
      {"verify_state", VerifyStateInput::input_schema},
  };
  return table;
}

int usage() {
  std::cerr << "usage: qor-contract input-schema TOOL\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view command = argv[1];
  const std::string_view tool = argv[2];
  if (command != "input-schema") return usage();
  auto entry = input_schemas().find(tool);
  if (entry == input_schemas().end()) {
    std::cerr << "qor-contract: unknown tool \"" << tool << "\"\n";
    return 2;
  }
  std::cout << entry->second().dump(2) << '\n';
  return 0;
}
