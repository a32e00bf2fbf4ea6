// The shell's own command bodies.
#include "src/shell_commands.h"

#include <atomic>

#include "base/files.h"
#include "base/json.h"
#include "src/access/console_url.h"
#include "src/desktop/local.h"
#include "src/desktop/surface.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"
#include "src/notifications/notification_state.h"

namespace veldro::shell {

std::expected<std::string, std::string> console_address(const platform::webview::App& app) {
  auto dir = app.local_data_dir();
  if (!dir) return std::unexpected(dir.error().text());
  // A file that is absent, too long, not UTF-8 or refused by the rules ends the same way: control
  // falls through to the default. Only an unknown data folder, above, is an error.
  if (auto text = base::read_bounded(*dir / kConsoleUrlFile, kConsoleUrlMaxBytes);
      text && base::json::is_valid_utf8(*text)) {
    if (auto saved = console_url::parse_console_url(*text)) return saved->href();
  }
  // The default goes through the same parser, so both results have the same normalised form.
  auto fallback = console_url::parse_console_url(kDefaultConsoleAddress);
  if (!fallback) return std::unexpected(fallback.error());
  return fallback->href();
}

std::expected<void, std::error_code> open_with_system(platform::Opener& opener,
                                                      std::string_view target) {
  return opener.open(target);
}

std::expected<void, std::string> launch_browser(platform::Opener& opener, std::string_view target) {
  if (auto opened = open_with_system(opener, target); !opened) {
    return std::unexpected(opened.error().message());
  }
  return {};
}

std::expected<void, std::string> open_in_browser(platform::Opener& opener,
                                                 std::string_view address) {
  // The opener gets the parsed form, never the caller's text, so an argument such as "--help" is
  // refused here and does not reach a command line.
  auto console = console_url::parse_console_url(address);
  if (!console) return std::unexpected(console.error());
  return launch_browser(opener, console->href());
}

std::expected<void, std::string> expand_setup(const platform::webview::App& app, bool expanded,
                                              bool animate) {
  auto main = app.window(notch::kMainLabel);
  if (!main) return std::unexpected(std::string(kMissingPanel));
  auto morph = app.state<notch::MorphState>();
  // One exchange records the new state and yields the old one, so two calls cannot both see the
  // same expansion. The new value stays even if a later step fails.
  const bool was_shown =
      morph ? morph->setup_shown.exchange(expanded, std::memory_order_acq_rel) : false;
  const bool connected = morph && morph->connected_notch.load(std::memory_order_acquire);
  // Collapsing twice over a connected notch: the first call reads was_shown as true and hands over
  // to the notch, the second reads false and shows the collapsed panel below.
  if (!expanded && connected && was_shown && app.window(notch::kNotchLabel)) {
    notch::resume(app);
    if (auto notch_window = app.window(notch::kNotchLabel)) (void)notch_window->focus();
    if (auto hidden = notch::set_visible(*main, false); !hidden) {
      return std::unexpected(hidden.error().text());
    }
    return {};
  }
  // The size is set before the panel is shown, so a panel that was hidden does not appear at its
  // old size.
  if (auto resized = notch::resize_setup(*main, expanded, animate); !resized) {
    return std::unexpected(resized.error().text());
  }
  if (auto shown = notch::set_visible(*main, true); !shown) {
    return std::unexpected(shown.error().text());
  }
  return {};
}

void quit_app(const platform::webview::App& app) {
  // Detaching takes effect at once, while the exit is only requested, so it has to come first.
  notifications::detach(app);
  app.exit(0);
}

std::optional<std::string> desktop_restart(const platform::webview::App& app,
                                           const platform::webview::WebView& caller,
                                           std::uint64_t presentation) {
  // Here a value means refusal, and an empty optional means that the restart was asked for.
  if (auto authorized = desktop::surface::authorize(caller, presentation); !authorized) {
    return authorized.error();
  }
  app.restart();
  return std::nullopt;
}

platform::webview::Reply desktop_stop(const platform::webview::App& app,
                                      const platform::webview::WebView& caller,
                                      std::uint64_t presentation) {
  auto stopped = desktop::local::desktop_stop(app, caller, presentation);
  if (!stopped) return std::unexpected(stopped.error());
  // Whatever the bridge returns on success is dropped; the page gets null.
  return base::json::Value(nullptr);
}

}  // namespace veldro::shell
