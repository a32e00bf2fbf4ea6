// The notch window "notch", the overlay operations on "notch" and "main", and the access tasks.
#include "src/notch/window.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/access/connection_state.h"
#include "src/access/resource_url.h"
#include "src/notch/apply.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/motion.h"
#include "src/notch/services.h"

namespace veldro::notch {

namespace wv = platform::webview;

namespace {

wv::Error app_gone() { return wv::Error(wv::ErrorKind::kClosed, "the application is gone"); }

wv::WindowSettings notch_settings(std::string init_script) {
  wv::WindowSettings settings;
  settings.label = kNotchLabel;
  settings.title = "VeldroBot · Ruvo";
  settings.inner_size = {192, 54};
  settings.resizable = false;
  // build_notch leaves the window hidden at its starting size; a later layout or set_visible shows
  // it.
  settings.visible = false;
  settings.transparent = true;
  settings.decorations = false;
  settings.always_on_top = true;
  settings.always_on_bottom = false;
  settings.focus = false;
  settings.shadow = false;
  settings.private_api = true;
  settings.webview.label = kNotchLabel;
  settings.webview.url = "native-workspace.html#/wimble-notch";
  settings.webview.init_scripts = {std::move(init_script)};
  settings.webview.transparent = true;
  settings.webview.focus = false;
  settings.webview.devtools = false;
  settings.webview.drag_drop_handler = false;
  settings.webview.accept_first_mouse = true;
  return settings;
}

}  // namespace

std::expected<wv::Window, std::string> build_notch(const wv::App& app, std::string init_script,
                                                   NavigationGuard guard,
                                                   std::uint64_t generation) {
  // The link and close handlers share this state and may outlive the connection, so they test it
  // again with their own generation; a null gate counts as no live connection.
  auto gate = app.state<ConnectionState>();
  wv::WindowSettings settings = notch_settings(std::move(init_script));

  settings.webview.on_navigation = [guard = std::move(guard)](const wv::WebView& view,
                                                              std::string_view url) {
    // An empty guard refuses each navigation instead of letting it through.
    return guard ? guard(view, url) : false;
  };
  // The page never gets a second web view; an accepted link of a live connection goes to the
  // browser, anything else is dropped without a word.
  settings.webview.on_new_window = [gate, generation](const wv::WebView& view,
                                                      std::string_view url) {
    auto app = view.app();
    if (!gate || !app) return;
    auto svc = services(*app);
    // The body captures locals by reference, so it must finish before with_active returns. Once
    // the generation is retired the link is dropped.
    gate->with_active(generation, [&] {
      auto link = resource_url::parse_resource_url(url);
      if (!link) return;
      if (svc->open_in_browser) {
        svc->open_in_browser(*link);
      } else {
        (void)opener_of(*svc).open(link->href());
      }
    });
  };
  settings.webview.on_download = [](const wv::WebView&, std::string_view) { return false; };

  auto window = app.create_window(std::move(settings));
  if (!window) return std::unexpected(std::string(kNotchOpenFailed));

  if (auto configured = configure_overlay(*window); !configured) {
    return std::unexpected(configured.error().text());
  }
  // Handlers reach the application through their window, so they keep no handle on it.
  window->on_close_requested(
      [gate, generation](const wv::Window& closing, wv::CloseRequest& request) {
        // Refused before the checks, so a close request leaves the window standing even for a
        // retired connection; only the settings step depends on them.
        request.prevent();
        auto app = closing.app();
        if (app && gate && gate->is_active(generation)) {
          apply(*app, NotchCommand{NotchCommand::Kind::kSettings, {}, false});
        }
      });
  return std::move(*window);
}

std::expected<void, wv::Error> configure_overlay(const wv::Window& window) {
  if (!is_overlay(window)) return {};
  auto app = window.app();
  if (!app) return std::unexpected(app_gone());
  // Above every ordinary window, menus and panels included; the page keeps its place when the
  // application is deactivated.
  if (auto posted = app->run_on_main([window] {
        // The task may run after the window was destroyed, hence the test here and not before
        // posting.
        if (window.alive()) (void)window.set_always_on_top(true);
      });
      !posted) {
    return posted;
  }
  // Only the notch brings the observer, so configuring the setup panel alone leaves screen changes
  // unobserved.
  if (window.label() == kNotchLabel) {
    if (auto posted = app->run_on_main([window] { observe(window); }); !posted) return posted;
  }
  return publish_geometry(window);
}

std::expected<void, wv::Error> show_without_focus(const wv::Window& window) {
  auto app = window.app();
  if (!app) return std::unexpected(app_gone());
  // The caller learns whether the task was posted; a show that fails later goes unreported.
  return app->run_on_main([window] {
    if (window.alive()) (void)window.show();
  });
}

std::string visibility_script(bool visible) {
  const char* value = visible ? "true" : "false";
  // Not writable, so page code cannot assign it, yet configurable, so the next call can define it
  // again. The property is set before the event fires, and listeners read the new value.
  return std::string("Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:") + value +
         ",writable:false,configurable:true});window.dispatchEvent(new "
         "Event('veldro-native-visibility'));";
}

std::string once_loaded(std::string_view script) {
  // The script becomes the body of a function, so it must be whole statements, and its var names
  // stay out of the global scope.
  return "(function(){var run=function(){" + std::string(script) +
         "};if(document.readyState==='complete'){run();}else{"
         "window.addEventListener('load',run,{once:true});}})();";
}

void reload_panel(const wv::App& app, const wv::WebView& main, std::string_view said) {
  auto state = app.state<MorphState>();
  // Recorded before the reload starts, so panel_loaded finds the message however soon the load
  // finishes and show_panel starts keeping scripts at once.
  if (state) state->panel_reloaded.set(std::string(said));
  // A reload that never started brings no panel_loaded; left set, the message would make
  // show_panel hold scripts back with nothing to run them.
  if (!main.reload() && state) state->panel_reloaded.set(std::nullopt);
}

bool page_ended(const wv::App& app, const wv::WebView& webview) {
  if (webview.label() == kNotchLabel) {
    return webview.reload().has_value();
  }
  if (webview.label() != kMainLabel) return false;
  auto state = app.state<MorphState>();
  auto window = webview.window();
  const bool connected = state && state->connected_notch.load(std::memory_order_acquire);
  // An unanswered question counts as shown: the panel is then not left dead on screen.
  const bool shown = window && window->is_visible().value_or(true);
  if (connected && !shown) {
    state->panel_ended.store(true, std::memory_order_release);
    return false;
  }
  reload_panel(app, webview, kPanelEndedScript);
  return false;
}

void panel_loaded(const wv::App& app, const wv::WebView& main) {
  auto state = app.state<MorphState>();
  if (!state) return;
  // Taking the message out while reading it makes one load announce it once; an ordinary load
  // finds none and changes nothing.
  const auto said = state->panel_reloaded.with(
      [](std::optional<std::string>& script) { return std::exchange(script, std::nullopt); });
  if (!said) return;
  // What happened first, then what the panel was shown for meanwhile, each once the page's own
  // scripts have run (an event dispatched before reaches none of their listeners).
  (void)main.eval(once_loaded(*said));
  // Taken after the message is cleared, when show_panel evaluates directly again; what it kept
  // before runs in the order it was added.
  auto kept = state->panel_scripts.with([](auto& scripts) { return std::exchange(scripts, {}); });
  for (const std::string& script : kept) (void)main.eval(once_loaded(script));
}

void show_panel(const wv::Window& main, std::string_view script) {
  (void)set_visible(main, true);
  // set_visible above may have begun a reload, so the reloading test has to come after it; asked
  // earlier, it would send the script to the page that ended.
  auto app = main.app();
  auto state = app ? app->state<MorphState>() : nullptr;
  auto page = main.webview();
  if (!page) return;
  // Evaluated now, it would reach the page that ended, or the new one before its own scripts.
  const bool reloading =
      state && state->panel_reloaded.with([](auto& said) { return said.has_value(); });
  if (reloading) {
    state->panel_scripts.with([&](auto& scripts) { scripts.emplace_back(script); });
    return;
  }
  (void)page->eval(script);
}

std::expected<void, wv::Error> set_visible(const wv::Window& window, bool visible) {
  if (!window.valid()) return std::unexpected(wv::Error(wv::ErrorKind::kClosed, "no window"));
  // A panel whose page ended while it was hidden gets its page back before it shows.
  if (visible && window.label() == kMainLabel) {
    auto app = window.app();
    auto state = app ? app->state<MorphState>() : nullptr;
    auto page = window.webview();
    // The exchange comes last in the condition, so the flag survives when the page cannot be had,
    // and it clears the flag so that one ended page is reloaded once.
    if (state && page && state->panel_ended.exchange(false, std::memory_order_acq_rel)) {
      reload_panel(*app, *page, kPanelEndedScript);
    }
  }
  // The page hears about it first, so it never draws for a state it is not in.
  if (auto page = window.webview()) (void)page->eval(visibility_script(visible));
  if (visible && window.label() == kNotchLabel) return show_without_focus(window);
  return visible ? window.show() : window.hide();
}

std::expected<void, wv::Error> resize(const wv::Window& window, bool expanded, bool refresh) {
  auto app = window.app();
  if (!app) return std::unexpected(app_gone());
  auto state = app->state<MorphState>();
  if (!state) return std::unexpected(wv::Error(wv::ErrorKind::kNotFound, "no notch state"));
  if (refresh && is_overlay(window)) {
    // Publishing first refreshes the display reading that geometry sizes from.
    if (auto posted = publish_geometry(window); !posted) return posted;
  }
  // Advancing makes the placements of a running animation stale, so they cannot overwrite this
  // size. The new number travels with the placement, which is dropped in turn if something newer
  // advances first.
  const std::uint64_t generation = state->advance();
  const Size requested = expanded ? kSetupExpanded : kSetupCollapsed;
  // With a cutout 32 high the setup panel's 656 x 274 becomes 656 x 306 and its 256 x 32 becomes
  // 306 x 40.
  auto size = geometry(window, requested.width, requested.height);
  if (!size) return std::unexpected(size.error());
  return set_geometry(window, *size, generation);
}

std::expected<void, wv::Error> resize_setup(const wv::Window& window, bool expanded, bool animate) {
  if (is_overlay(window)) {
    if (auto posted = publish_geometry(window); !posted) return posted;
  }
  const Size requested = expanded ? kSetupExpanded : kSetupCollapsed;
  // The size serves as a check: morph returns nothing, so a failing geometry query is reported
  // before the animation begins.
  auto size = geometry(window, requested.width, requested.height);
  if (!size) return std::unexpected(size.error());
  morph(window, expanded ? Layout::fit(274) : Layout{LayoutKind::kCompact}, animate);
  return {};
}

void resume(const wv::App& app) {
  auto state = app.state<MorphState>();
  if (!state) return;
  state->setup_shown.store(false, std::memory_order_release);
  const Layout layout = state->layout.get();
  if (auto notch = app.window(kNotchLabel)) morph(*notch, layout, false);
}

void run_confirm_task(const wv::App& app, std::uint64_t generation,
                      const std::function<std::expected<void, std::string>()>& confirm,
                      std::function<void()> show_failure, std::shared_ptr<HeldNotch> held) {
  // Runs on the calling thread before anything is posted, so a slow keyring holds up whoever calls
  // this function.
  const bool kept = confirm().has_value();
  if (kept && !held) return;
  // A connection already ended has nothing to show: no task is left queued for the main thread.
  if (auto gate = app.state<ConnectionState>(); !gate || !gate->is_active(generation)) return;
  (void)app.post(
      [app, generation, kept, show_failure = std::move(show_failure), held = std::move(held)] {
        // Set before the activity test, and on failure too, so the timed release then leaves the
        // notch to show_failure.
        if (held) held->answered = true;
        auto gate = app.state<ConnectionState>();
        // Asked again on the main thread, since the connection can end between posting and
        // running.
        if (!gate || !gate->is_active(generation)) return;
        if (!kept) {
          if (show_failure) show_failure();
          return;
        }
        // held cannot be null here, because a kept access without one returned early. Whichever of
        // this task and the timed release comes first sets released, and the other then does
        // nothing.
        if (!std::exchange(held->released, true)) release_notch(app);
      });
}

void release_after_a_while(const wv::App& app, std::uint64_t generation,
                           std::shared_ptr<HeldNotch> held) {
  (void)app.spawn_blocking([app, generation, held = std::move(held)](std::stop_token stop) {
    // False means that the sleep was stopped, so nothing is posted.
    if (!services(app)->sleeper->sleep_for(kHoldForKeyringMs, stop)) return;
    if (auto gate = app.state<ConnectionState>(); !gate || !gate->is_active(generation)) return;
    (void)app.post([app, generation, held] {
      auto gate = app.state<ConnectionState>();
      if (held->answered || !gate || !gate->is_active(generation)) return;
      if (!std::exchange(held->released, true)) release_notch(app);
    });
  });
}

void release_notch(const wv::App& app) {
  auto state = app.state<MorphState>();
  if (!state) return;
  // The notch is given its layout before the panel is hidden, so the overlay does not pass through
  // an empty state.
  resume(app);
  // Shown once it has a layout; until then the collapsed panel stays in front.
  if (!state->connected_notch.load(std::memory_order_acquire)) return;
  if (auto main = app.window(kMainLabel)) (void)set_visible(*main, false);
}

void run_forget_task(const wv::App& app, std::uint64_t generation,
                     const std::function<std::expected<void, std::string>()>& forget) {
  if (forget()) return;
  (void)app.post([app, generation] {
    auto gate = app.state<ConnectionState>();
    // Ownership outlasts activity: after a sign-out has deactivated the connection, a failure to
    // forget must still be told, while a retired connection stays silent.
    if (!gate || !gate->owns(generation)) return;
    if (auto main = app.webview(kMainLabel)) (void)main->eval(kForgetFailedScript);
  });
}

}  // namespace veldro::notch
