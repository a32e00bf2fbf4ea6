// The fake console behaving as a console would, for a person trying the application on one
// machine and for the end-to-end tests: what the workspace page sends changes what it reads back
// (a sent task appears and runs, a decided approval goes, a routine saved is listed), device
// linking completes once its code is confirmed, and the relay on the console's own origin pairs
// the computer, records the employee's consent, offers a few scripted desktop actions, takes
// their results back and shows them as steps of the computer view; shared folders pair and list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testing/fake_console.h"

namespace fixtures {

class LiveConsole {
 public:
  // A line for the person watching the console: a link code to confirm, an action offered...
  using Say = std::function<void(const std::string& line)>;

  struct DesktopAction {
    std::string action;     // a relay action name ("click", ...)
    std::string arguments;  // its arguments, a JSON object as text
  };

  struct Options {
    const base::Clock* clock = &base::real_clock();
    // The address the application knows the console by (its relay's origin); empty: the
    // console's own. A test that maps another host onto the console names it here.
    std::string address;
    // How long the relay holds a poll that has nothing to offer (the client asks for 20 s).
    std::chrono::milliseconds poll_hold{10'000};
    // The pause before each scripted action is offered, so that a person can watch it run.
    std::chrono::milliseconds action_gap{1'500};
    // How long a sent task stays queued, then running, before it completes.
    std::chrono::milliseconds queued_for{2'000};
    std::chrono::milliseconds running_for{4'000};
    // Offered in turn, once, to every desktop session that starts.
    std::vector<DesktopAction> actions = default_actions();
    Say say;
  };

  // Takes over from `script` the routes that a person's actions change, their scripted replies
  // becoming its first records, and scripts `console` with the rest. Every time in the records
  // is moved so that the script's latest moment is now (its approvals are pending, its access
  // valid). `console` must outlive the requests it serves; this object may go first.
  LiveConsole(FakeConsole& console, const base::json::Value& script, Options options);
  LiveConsole(FakeConsole& console, const base::json::Value& script);

  // Confirms the device link waiting with this user code (as the employee does on the link
  // page); false when none waits for it.
  bool confirm_link(std::string_view user_code);

  // get_desktop_state, click, type_text and press_key.
  static std::vector<DesktopAction> default_actions();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fixtures
