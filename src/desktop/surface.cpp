// Presenting, retiring and checking the consent view.
#include "src/desktop/surface.h"

#include "base/url.h"
#include "platform/webview/origin.h"
#include "src/desktop/local.h"
#include "src/desktop/local_state.h"
#include "src/notch/command.h"
#include "src/notch/display.h"
#include "src/notch/layout.h"
#include "src/notch/motion.h"
#include "src/notch/services.h"
#include "src/notch/window.h"

namespace veldro::desktop {
namespace wv = platform::webview;

const char* withdrawal_sentence(Withdrawal why) {
  switch (why) {
    case Withdrawal::kNeverShown:
      return kConsentNeverDrawn;
    case Withdrawal::kEnded:
      return kConsentViewEnded;
    case Withdrawal::kEndedActive:
      return kConsentViewEndedActive;
  }
  return kConsentViewEnded;
}

const char* withdrawal_word(Withdrawal why) {
  switch (why) {
    case Withdrawal::kNeverShown:
      return "never-shown";
    case Withdrawal::kEnded:
      return "ended";
    case Withdrawal::kEndedActive:
      return "ended-active";
  }
  return "ended";
}

namespace surface {
namespace {

// Puts the consent view of presentation `n` over the notch, once, while `n` is the live
// presentation: the window takes the height the view was given and the view shows, in one turn of
// the main loop, so the first frame on screen is the view's own.
void reveal(const wv::App& app, Surface& surface, std::uint64_t n) {
  if (!surface.shown.load() || surface.presentation.load() != n || surface.created.load() != n) {
    return;
  }
  auto view = app.webview(kConsentLabel);
  auto covered = surface.current.with([](auto& current) { return current; });
  if (!view || !covered || !*covered) return;
  if (surface.revealed.exchange(n) == n) return;
  const CoveredNotch& notch = **covered;
  (void)notch.webview.eval(notch::visibility_script(false));
  (void)notch.webview.hide();
  notch::size_to(notch.window, notch::Layout::fit(surface.view_height.load()));
  (void)view->show();
  (void)view->focus();
  (void)notch.window.show();
  (void)notch.window.focus();
  (void)notch::publish_geometry(notch.window);
}

// Ends presentation `n`, made and not retired yet, as the page's return does: a pending request
// is declined and the relay told, a running session stays; the notch page comes back. Then says
// why, in a notice and in the notch page (or that the session goes on).
void withdraw(const wv::App& app, Surface& surface, std::uint64_t n, Withdrawal why) {
  if (!surface.shown.load() || surface.presentation.load() != n || surface.created.load() != n) {
    return;
  }
  if (!local::close_current(app, n, true)) return;
  auto state = app.state<LocalState>();
  const bool running =
      state &&
      state->inner.with([](local_state::Inner& inner) { return inner.consumer != nullptr; })
          .value_or(false);
  if (running) why = Withdrawal::kEndedActive;
  if (surface.tell) surface.tell(withdrawal_sentence(why));
  auto notch = app.window(notch::kNotchLabel);
  if (auto page = notch ? notch->webview() : std::nullopt) {
    (void)page->eval(std::string("window.dispatchEvent(new CustomEvent('veldro-desktop-withdrawn',"
                                 "{detail:'") +
                     withdrawal_word(why) + "'}));");
  }
}

// The consent view `webview` went without the person closing it (see page_ended).
void withdraw_view(const wv::App& app, const wv::WebView& webview, bool process_ended) {
  auto surface = app.state<Surface>();
  if (!surface || webview.label() != kConsentLabel) return;
  // Only the view that is there now: a retired one is closed by its retirement.
  auto current = app.webview(kConsentLabel);
  if (!current || !(*current == webview)) return;
  const std::uint64_t n = surface->presentation.load();
  const bool seen = surface->revealed.load() == n;
  withdraw(app, *surface, n, process_ended || seen ? Withdrawal::kEnded : Withdrawal::kNeverShown);
}

// The blocking part of presentation `n`: creates the consent view inside `notch`, unseen and at the
// size it will be shown at, and closes it when the presentation was superseded meanwhile. The view
// shows once its page has drawn (see fit), or after kFirstDrawBoundMs.
void build_view(const wv::App& app, Surface& surface, const CoveredNotch& notch, std::uint64_t n,
                std::stop_token stop) {
  std::optional<wv::WebView> view;
  const notch::Size requested = notch::requested_size(notch::Layout{notch::LayoutKind::kWorkspace});
  if (auto size = notch::geometry(notch.window, requested.width, requested.height)) {
    wv::WebViewSettings settings;
    settings.label = kConsentLabel;
    settings.url = kConsentPage;
    settings.init_scripts.push_back(presentation_script(n));
    settings.on_navigation = [](const wv::WebView& webview, std::string_view url) {
      // The document asks for the window that fits it; the navigation itself goes nowhere.
      if (auto height = fit_request(url)) {
        if (auto app = webview.app()) fit(*app, webview, *height);
        return false;
      }
      return local_document(kConsentLabel, notch::kNotchLabel, url);
    };
    settings.on_new_window = [](const wv::WebView&, std::string_view) {};  // always refused
    // Drawn but unseen, over the notch page that stays on show until then.
    settings.visible = false;
    surface.view_height.store(static_cast<std::uint16_t>(requested.height));
    surface.created.store(n);
    auto added = notch.window.add_child(std::move(settings), wv::LogicalPosition{0, 0},
                                        wv::LogicalSize{size->width, size->height});
    if (added) view = std::move(*added);
  }
  const bool live = view && surface.shown.load() && surface.presentation.load() == n;
  if (!view) {
    if (surface.presentation.load() == n) local::detach(app);
  } else if (!live) {
    (void)view->close();  // superseded while it was being created
  }
  surface.opening.store(false);
  if (!live) return;
  // A page that has not drawn by then is not shown: the presentation ends as declined.
  if (!notch::services(app)->sleeper->sleep_for(kFirstDrawBoundMs, stop)) return;
  (void)app.post([app, n] {
    auto surface = app.state<Surface>();
    if (surface && surface->revealed.load() != n)
      withdraw(app, *surface, n, Withdrawal::kNeverShown);
  });
}

}  // namespace

std::string presentation_script(std::uint64_t presentation) {
  return "Object.defineProperty(window,'__VELDRO_DESKTOP_PRESENTATION',{value:" +
         std::to_string(presentation) + ",writable:false,configurable:false});";
}

bool local_document(std::string_view label, std::string_view window_label, std::string_view url) {
  if (label != kConsentLabel || window_label != notch::kNotchLabel) return false;
  // The embedded origin already excludes a port and credentials.
  if (!wv::is_embedded_url(url)) return false;
  auto parsed = base::Url::parse(url);
  return parsed && parsed->pathname() == kConsentDocument && !parsed->query() &&
         !parsed->fragment();
}

std::optional<std::uint16_t> fit_request(std::string_view url) {
  constexpr std::string_view kRoutes = "/__veldro-window__/";
  if (!wv::is_embedded_url(url)) return std::nullopt;
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->query() || parsed->fragment()) return std::nullopt;
  const std::string path = parsed->pathname();
  if (!path.starts_with(kRoutes)) return std::nullopt;
  auto command = notch::fit_route(std::string_view(path).substr(kRoutes.size()));
  if (!command) return std::nullopt;
  return command->layout.fit_height;
}

void fit(const wv::App& app, const wv::WebView& webview, std::uint16_t height) {
  auto surface = app.state<Surface>();
  if (!surface) return;
  const std::uint64_t n = surface->presentation.load();
  if (!authorize(webview, n) || surface->created.load() != n) return;
  auto covered = surface->current.with([](auto& current) { return current; });
  if (!covered || !*covered) return;
  const wv::Window& window = (*covered)->window;
  const bool shown = surface->revealed.load() == n;
  // The page has drawn at the height it was given: shown, nothing changes; not yet, it shows.
  if (surface->view_height.load() == height) {
    if (!shown) reveal(app, *surface, n);
    return;
  }
  // Not stored as the notch's layout: the dismissal restores the notch page's own.
  const notch::Layout layout = notch::Layout::fit(height);
  const notch::Size requested = notch::requested_size(layout);
  auto size = notch::geometry(window, requested.width, requested.height);
  if (!size) return;
  surface->view_height.store(height);
  if (shown) notch::size_to(window, layout);
  (void)webview.set_bounds(wv::LogicalPosition{0, 0}, wv::LogicalSize{size->width, size->height});
}

std::expected<void, std::string> authorize(const wv::WebView& webview, std::uint64_t presentation) {
  auto address = webview.url();
  if (!address) return std::unexpected(kConsentUnverified);
  auto app = webview.app();
  auto state = app ? app->state<Surface>() : nullptr;
  if (state && local_document(webview.label(), webview.window_label(), *address) &&
      state->shown.load() && state->presentation.load() == presentation) {
    return {};
  }
  return std::unexpected(kConsentElsewhere);
}

Closing prepare_close(const wv::App& app) {
  Closing closing;
  auto surface = app.state<Surface>();
  if (!surface) return closing;
  surface->shown.store(true);
  closing.presentation = surface->presentation.fetch_add(1) + 1;
  closing.consent = app.webview(kConsentLabel);
  if (auto copied = surface->current.with([](auto& current) { return current; })) {
    closing.notch = std::move(*copied);
  }
  return closing;
}

void dismiss(const wv::App& app, const Closing& closing) {
  auto surface = app.state<Surface>();
  if (!surface) return;
  if (closing.consent) (void)closing.consent->close();
  if (surface->presentation.load() == closing.presentation && closing.notch) {
    (void)closing.notch->webview.show();
    (void)closing.notch->webview.eval(notch::visibility_script(true));
    notch::resume(app);
    (void)closing.notch->window.focus();
    (void)closing.notch->webview.focus();
  }
  auto state = app.state<LocalState>();
  if (!state) return;
  auto held = state->inner.lock();
  if (!held) return;
  if (surface->presentation.load() != closing.presentation) return;
  surface->current.with([](auto& current) { current.reset(); });
  if (surface->presentation.load() == closing.presentation) surface->shown.store(false);
}

void page_ended(const wv::App& app, const wv::WebView& webview) {
  withdraw_view(app, webview, true);
}

void load_failed(const wv::App& app, const wv::WebView& webview) {
  withdraw_view(app, webview, false);
}

void focus(const wv::App& app) {
  auto view = app.webview(kConsentLabel);
  if (!view) return;
  if (auto window = view->window()) {
    (void)window->show();
    (void)window->focus();
  }
  (void)view->focus();
}

std::expected<base::json::Value, std::string> desktop_return(const wv::App& app,
                                                             const wv::WebView& webview,
                                                             std::uint64_t presentation) {
  if (auto authorized = authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  return local::close_current(app, presentation, true);
}

}  // namespace surface

std::expected<void, std::string> Surface::present(const wv::App& app) {
  auto window = app.window(notch::kNotchLabel);
  auto page = window ? window->webview() : std::nullopt;
  if (!page) return std::unexpected(kNotchMissing);
  if (opening.exchange(true)) return std::unexpected(kConsentOpening);
  if (shown.exchange(true)) {
    opening.store(false);
    return std::unexpected(kConsentAlreadyShown);
  }
  const std::uint64_t n = presentation.fetch_add(1) + 1;
  // Undoes this presentation before anything was shown.
  const auto abandon = [&] {
    if (presentation.load() == n) {
      presentation.fetch_add(1);
      shown.store(false);
    }
    opening.store(false);
    return std::unexpected(std::string(kConsentOpenFailed));
  };
  CoveredNotch covered{*window, *page};
  if (!current.with([&](auto& slot) { slot = covered; })) return abandon();

  // The notch stays as it is until the consent view has drawn and takes its place.
  if (auto main = app.window(notch::kMainLabel)) (void)main->hide();
  auto spawned = app.spawn_blocking([app, this, covered, n](std::stop_token stop) {
    surface::build_view(app, *this, covered, n, std::move(stop));
  });
  // Only an application that is shutting down refuses the task.
  if (!spawned) return abandon();
  return {};
}

}  // namespace veldro::desktop
