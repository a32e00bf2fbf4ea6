// qor-contract: the driver tool contract's documents and checks on the command line.
//   qor-contract input-schema TOOL     the tool's published input schema
//   qor-contract output-schema TOOL    the tool's published output schema
//   qor-contract validate TOOL JSON    checks a successful structured result of the tool: prints
//                                      "valid" (exit 0) or the check's text (exit 1)
// Unknown tools, unreadable JSON and wrong arguments exit 2.
#include <expected>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/contract/action_result.h"
#include "driver/contract/cursor.h"
#include "driver/contract/cursor_outputs.h"
#include "driver/contract/desktop_outputs.h"
#include "driver/contract/inputs.h"
#include "driver/contract/session_outputs.h"
#include "driver/contract/tool_output.h"
#include "driver/contract/verification.h"
#include "driver/contract/visual.h"
#include "driver/contract/windows.h"

namespace {

using namespace qor::contract;

struct Tool {
  std::function<Json()> input_schema;
  std::function<Json()> output_schema;
  std::function<std::expected<void, std::string>(const Json&)> validate;
};

template <ToolInput In, ToolOutput Out>
Tool tool() {
  return {In::input_schema, Out::output_schema, validate_typed_output<Out>};
}

// The tools whose records exist so far, by name.
const std::map<std::string, Tool, std::less<>>& tools() {
  static const std::map<std::string, Tool, std::less<>> table = {
      {"click", tool<ClickInput, ActionResult>()},
      {"clipboard_read", tool<ClipboardReadInput, ClipboardReadOutput>()},
      {"clipboard_write", tool<ClipboardWriteInput, ClipboardWriteOutput>()},
      {"drag", tool<DragInput, ActionResult>()},
      {"end_session", tool<EndSessionInput, EndSessionOutput>()},
      {"escalate_session", tool<EscalateSessionInput, SessionStateOutput>()},
      {"get_agent_cursor_state", tool<GetAgentCursorStateInput, GetAgentCursorStateOutput>()},
      {"get_cursor_position", tool<GetCursorPositionInput, CursorPositionOutput>()},
      {"get_desktop_state", tool<GetDesktopStateInput, DesktopStateOutput>()},
      {"get_screen_size", tool<GetScreenSizeInput, ScreenSizeOutput>()},
      {"get_session", tool<GetSessionInput, SessionOutput>()},
      {"get_session_state", tool<GetSessionStateInput, SessionStateOutput>()},
      {"get_window_state", tool<GetWindowStateInput, WindowStateOutput>()},
      {"hotkey", tool<HotkeyInput, ActionResult>()},
      {"invoke_menu", tool<InvokeMenuInput, ActionResult>()},
      {"list_apps", tool<ListAppsInput, ListAppsOutput>()},
      {"list_sessions", tool<ListSessionsInput, ListSessionsOutput>()},
      {"list_windows", tool<ListWindowsInput, ListWindowsOutput>()},
      {"move_cursor", tool<MoveCursorInput, ActionResult>()},
      {"parse_visual_regions", tool<ParseVisualRegionsInput, ParseVisualRegionsOutput>()},
      {"press_key", tool<PressKeyInput, ActionResult>()},
      {"scroll", tool<ScrollInput, ActionResult>()},
      {"set_agent_cursor_enabled", tool<SetAgentCursorEnabledInput, SetAgentCursorEnabledOutput>()},
      {"set_agent_cursor_motion", tool<SetAgentCursorMotionInput, SetAgentCursorMotionOutput>()},
      {"set_agent_cursor_theme", tool<SetAgentCursorThemeInput, SetAgentCursorThemeOutput>()},
      {"set_window_frame", tool<SetWindowFrameInput, ActionResult>()},
      {"start_session", tool<StartSessionInput, StartSessionOutput>()},
      {"type_text", tool<TypeTextInput, ActionResult>()},
      {"verify_state", tool<VerifyStateInput, VerifyStateOutput>()},
  };
  return table;
}

int usage() {
  std::cerr << "usage: qor-contract input-schema TOOL\n"
               "       qor-contract output-schema TOOL\n"
               "       qor-contract validate TOOL JSON\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string_view name = argv[2];
  const bool validating = command == "validate";
  if (argc != (validating ? 4 : 3)) return usage();
  if (!validating && command != "input-schema" && command != "output-schema") return usage();
  auto entry = tools().find(name);
  if (entry == tools().end()) {
    std::cerr << "qor-contract: unknown tool \"" << name << "\"\n";
    return 2;
  }
  const Tool& tool = entry->second;
  if (command == "input-schema") {
    std::cout << tool.input_schema().dump(2) << '\n';
    return 0;
  }
  if (command == "output-schema") {
    std::cout << tool.output_schema().dump(2) << '\n';
    return 0;
  }
  auto output = base::json::parse(argv[3]);
  if (!output) {
    std::cerr << "qor-contract: the output is not JSON: " << output.error().text() << '\n';
    return 2;
  }
  if (auto checked = tool.validate(*output); !checked) {
    std::cout << checked.error() << '\n';
    return 1;
  }
  std::cout << "valid\n";
  return 0;
}
