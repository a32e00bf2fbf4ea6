// The desktop bridge's transitions: routes, admission, end of a session, cancellation.
#include "src/desktop/local.h"

#include "src/desktop/consumer.h"

namespace veldro::desktop::local {
namespace wv = platform::webview;

namespace {

// Publishes what `step` gives under the lock (nothing when it gives nothing or the lock is
// broken), after the lock is released.
template <class Step>
void publish(const wv::App& app, Step&& step) {
  auto state = app.state<LocalState>();
  if (!state) return;
  auto presentation = state->inner.with(std::forward<Step>(step));
  if (!presentation) return;
  if constexpr (std::is_same_v<std::decay_t<decltype(*presentation)>, Presentation>) {
    local_state::emit(app, *presentation);
  } else if (*presentation) {
    local_state::emit(app, **presentation);
  }
}

}  // namespace

bool offer(const wv::App& app, const base::Url& url, const base::Url& console,
           std::string_view nonce) {
  if (intent::is_control(url, console, nonce, "desktop-status")) {
    snapshot(app);
    return true;
  }
  if (intent::is_control(url, console, nonce, "desktop-stop")) {
    detach(app);
    return true;
  }
  const std::string path = url.pathname();
  if (!path.starts_with(kPairRoutePrefix)) return false;
  auto request = intent::parse(url, console, nonce);
  if (!request) return true;
  auto surface = app.state<Surface>();
  if (!surface || surface->is_shown()) return true;
  detach(app);
  publish(app, [&](local_state::Inner& inner) { return inner.offered(std::move(*request)); });
  if (!surface->present(app)) detach(app);
  return true;
}

bool admit(const wv::App& app, std::uint64_t generation, std::shared_ptr<Consumer> consumer) {
  auto state = app.state<LocalState>();
  if (!state) return true;
  auto admitted = state->inner.with([&](local_state::Inner& inner) -> std::optional<Presentation> {
    if (inner.generation != generation || !inner.approved || inner.consumer) return std::nullopt;
    inner.consumer = std::move(consumer);
    inner.clear_awaiting();
    return Presentation::from_inner(inner, true);
  });
  if (!admitted || !*admitted) return true;
  local_state::emit(app, **admitted);
  return false;
}

bool still_current(const wv::App& app, std::uint64_t generation) {
  auto state = app.state<LocalState>();
  if (!state) return false;
  return state->inner
      .with([&](local_state::Inner& inner) {
        return inner.generation == generation && inner.approved;
      })
      .value_or(false);
}

void finished(const wv::App& app, std::uint64_t generation) {
  publish(app, [&](local_state::Inner& inner) -> std::optional<Presentation> {
    if (inner.generation != generation) return std::nullopt;
    inner.consumer.reset();
    inner.approved = false;
    inner.client.reset();
    inner.session.reset();
    inner.clear_awaiting();
    return Presentation::from_inner(inner, false);
  });
}

void pairing_failed(const wv::App& app, std::uint64_t generation) {
  publish(app, [&](local_state::Inner& inner) { return inner.pairing_failed(generation); });
}

void snapshot(const wv::App& app) {
  publish(app, [](local_state::Inner& inner) {
    return Presentation::from_inner(inner, inner.consumer != nullptr);
  });
}

Retired cancel_locked(const wv::App& app, local_state::Inner& inner) {
  Closing closing = surface::prepare_close(app);
  Presentation presentation = inner.cancelled();
  auto client = std::exchange(inner.client, nullptr);
  auto session = std::exchange(inner.session, std::nullopt);
  auto consumer = std::exchange(inner.consumer, nullptr);
  // Fire and forget: the relay conversation ends in the background, told once: by the running
  // session's consumer when there is one, else here. Both stops wait on peers (the relay, the
  // helper's grace), so they run on the blocking pool, never behind short tasks.
  if (client && session && !consumer) {
    (void)app.spawn_blocking(
        [client, session = *session](std::stop_token) { (void)client->stop(session); });
  }
  if (consumer) {
    consumer->invalidate();
    (void)app.spawn_blocking([consumer](std::stop_token) { (void)consumer->stop(); });
  }
  return Retired{std::move(closing), std::move(presentation)};
}

std::expected<base::json::Value, std::string> close_current(const wv::App& app,
                                                            std::uint64_t presentation,
                                                            bool keep_running) {
  auto state = app.state<LocalState>();
  auto surface = app.state<Surface>();
  if (!state || !surface) return std::unexpected(kAuthorizationUnreadable);
  std::optional<Retired> retired;
  {
    auto held = state->current(*surface, presentation);
    if (!held) return std::unexpected(held.error());
    local_state::Inner& inner = **held;
    if (keep_running && inner.consumer) {
      Closing closing = surface::prepare_close(app);
      retired.emplace(Retired{std::move(closing), Presentation::from_inner(inner, true)});
    } else {
      retired.emplace(cancel_locked(app, inner));
    }
  }
  surface::dismiss(app, retired->closing);
  local_state::emit(app, retired->presentation);
  return base::json::Value(nullptr);
}

Detaching prepare_detach(const wv::App& app) {
  Detaching out{app, std::nullopt};
  auto state = app.state<LocalState>();
  if (!state) return out;
  if (auto retired =
          state->inner.with([&](local_state::Inner& inner) { return cancel_locked(app, inner); })) {
    out.retired = std::move(*retired);
  }
  return out;
}

void finish_detach(const Detaching& detaching) {
  if (!detaching.retired) return;
  surface::dismiss(detaching.app, detaching.retired->closing);
  local_state::emit(detaching.app, detaching.retired->presentation);
}

void detach(const wv::App& app) { finish_detach(prepare_detach(app)); }

std::expected<base::json::Value, std::string> desktop_stop(const wv::App& app,
                                                           const wv::WebView& webview,
                                                           std::uint64_t presentation) {
  if (auto authorized = surface::authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  return close_current(app, presentation, false);
}

}  // namespace veldro::desktop::local
