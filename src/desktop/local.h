// Moving the desktop bridge between its states: the notch page's desktop routes, the engine's
// admission and end, failed pairings, and the cancellations that retire the consent view.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "platform/webview/app.h"
#include "platform/webview/webview.h"
#include "src/desktop/local_state.h"
#include "src/desktop/surface.h"

namespace veldro::desktop::local {

// What a cancellation leaves to do outside every lock: the view to dismiss, then the state to
// publish.
struct Retired {
  Closing closing;
  Presentation presentation;
};

// The app handle and what is left to undo outside any lock (nothing when the bridge's lock was
// broken).
struct Detaching {
  platform::webview::App app;
  std::optional<Retired> retired;
};

// True when `url` is a desktop route (handled or dropped): publishes the state, stops, or opens the
// consent view for a pairing request. Never fails, reports nothing to the page.
bool offer(const platform::webview::App& app, const base::Url& url, const base::Url& console,
           std::string_view nonce);

// Stores the running session of `generation`; true when refused (stale generation, no approval,
// or a session already stored).
bool admit(const platform::webview::App& app, std::uint64_t generation,
           std::shared_ptr<Consumer> consumer);
// True while `generation` is current and approved.
bool still_current(const platform::webview::App& app, std::uint64_t generation);
// The session of `generation` ended: drops it with the client and conversation, and publishes.
void finished(const platform::webview::App& app, std::uint64_t generation);
// The pairing of `generation` failed: publishes the state when it was current and awaiting.
void pairing_failed(const platform::webview::App& app, std::uint64_t generation);
// Republishes the state with a new revision.
void snapshot(const platform::webview::App& app);

// Under the held lock: retires the consent view, cancels the generation, and hands the relay
// conversation's stop and the session's stop to background tasks.
Retired cancel_locked(const platform::webview::App& app, local_state::Inner& inner);
// The body of `desktop_stop` (keep_running false) and of `desktop_return` (true) after the
// caller's own check: closes the live consent view of `presentation`; null, or a sentence.
std::expected<base::json::Value, std::string> close_current(const platform::webview::App& app,
                                                            std::uint64_t presentation,
                                                            bool keep_running);

// Cancels the current session under the bridge's lock only; safe while the connection gate's
// lock is held.
Detaching prepare_detach(const platform::webview::App& app);
// The second half: dismisses and publishes what prepare_detach left.
void finish_detach(const Detaching& detaching);
// Both halves. Never fails; with no session nothing visible happens.
void detach(const platform::webview::App& app);

// The body of `desktop_stop`.
std::expected<base::json::Value, std::string> desktop_stop(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation);

}  // namespace veldro::desktop::local
