// What the notch uses of the rest of the program and of the system, handed over at start-up as
// one managed state: the screens, the consent surface's shown flag (the desktop bridge sits above
// this library), the system opener for outside links and the settings pane, and the time source
// and thread starter of the animation (tests substitute a fake clock and joinable threads), and the
// save panel and share picker of the dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/url.h"
#include "platform/opener.h"
#include "platform/save_panel.h"
#include "platform/screens.h"
#include "platform/share_picker.h"
#include "platform/webview/app.h"

namespace veldro::notch {

struct NotchServices {
  std::shared_ptr<platform::Screens> screens;
  // The consent surface's shown flag, read with acquire ordering; none: never shown.
  std::function<bool()> consent_shown;
  // Opens an accepted outside link in the default browser; none: the opener below.
  std::function<void(const base::Url&)> open_in_browser;
  // The system's opener program; none: the process-wide one.
  std::shared_ptr<platform::Opener> opener;
  // The running desktop's names, as XDG_CURRENT_DESKTOP gives them; none: the environment's.
  std::function<std::string()> current_desktop;
  // Starts a desktop's settings program with its one argument; none: a process opener of it.
  std::function<void(std::string_view program, std::string_view argument)> start_settings;
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // Starts the animation's frame loop on a plain thread of its own; false when it cannot.
  // None: a detached thread.
  std::function<bool(std::function<void()>)> start_thread;
  // The system's save panel and share picker; none: GTK's.
  std::shared_ptr<platform::SavePanel> save_panel;
  std::shared_ptr<platform::SharePicker> share_picker;
  // The number of the share picker on screen (at most one is), 0 when none is; and the number
  // the last one shown got. Main thread only.
  struct SharePickers {
    std::uint64_t shown = 0;
    std::uint64_t last = 0;
  };
  std::shared_ptr<SharePickers> share_pickers = std::make_shared<SharePickers>();
};

// The registered services, or defaults (GDK screens, real time, detached threads) when start-up
// registered none.
std::shared_ptr<const NotchServices> services(const platform::webview::App& app);

// The screens of `s`, or the GDK screens when it names none.
platform::Screens& screens_of(const NotchServices& s);
// The opener of `s`, or the system opener when it names none.
platform::Opener& opener_of(const NotchServices& s);
// The save panel and share picker of `s`, or GTK's when it names none.
platform::SavePanel& save_panel_of(const NotchServices& s);
platform::SharePicker& share_picker_of(const NotchServices& s);
// Runs `body` on a new thread as `s` says; false when no thread could be started.
bool start_thread(const NotchServices& s, std::function<void()> body);

}  // namespace veldro::notch
