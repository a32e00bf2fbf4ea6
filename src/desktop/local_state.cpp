// The desktop bridge's state transitions, its presentation and publication.
#include "src/desktop/local_state.h"

#include <limits>

#include "base/json.h"
#include "src/desktop/consumer.h"
#include "src/desktop/surface.h"

namespace veldro::desktop {
namespace local_state {
namespace {

// Saturating instead of wrapping keeps a counter from returning to 0 and matching numbers handed
// out long before.
void advance(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

void Inner::advance_generation() { advance(generation); }

Presentation Inner::offered(PairIntent intent) {
  // The strings must be copied here first, since the next line moves `intent` away.
  awaiting = Binding{intent.origin, intent.company, intent.worker, intent.session};
  pending = std::move(intent);
  return Presentation::from_inner(*this, false);
}

void Inner::clear_awaiting() {
  awaiting.reset();
  pending.reset();
}

std::optional<Presentation> Inner::pairing_failed(std::uint64_t failed) {
  // A late report changes nothing: once a cancel has moved generation 1 to 2, a failure reported
  // for 1 ends here.
  if (failed != generation || !awaiting) return std::nullopt;
  return cancelled();
}

Presentation Inner::cancelled() {
  // Built before the clearing below, because the names are read from `awaiting`.
  Presentation out = Presentation::from_inner(*this, false);
  clear_awaiting();
  advance_generation();
  approved = false;
  // A start still in flight belongs to the generation that ends here and can no longer win; its
  // reservation would otherwise outlive it and refuse every later start.
  reserving = false;
  // The flag was computed while `awaiting` was still set, so it is lowered by hand in the copy.
  out.awaiting = false;
  return out;
}

std::string event_script(const Presentation& presentation) {
  // The JSON is spliced in as an object literal, so listeners get an object in `detail`, not text
  // to parse.
  return std::string("window.dispatchEvent(new CustomEvent('") + kDesktopStateEvent +
         "',{detail:" + presentation.json() + "}));";
}

void emit(const platform::webview::App& app, const Presentation& presentation) {
  auto notch = app.window("notch");
  if (!notch) return;
  auto page = notch->webview();
  if (!page) return;
  (void)page->eval(event_script(presentation));
}

}  // namespace local_state

Presentation Presentation::from_inner(local_state::Inner& inner, bool active) {
  // Building uses up a revision even if the result is never published, so the page may see gaps.
  local_state::advance(inner.revision);
  Presentation out;
  out.revision = inner.revision;
  // A request awaiting consent hides an already paired client; with neither, the four texts stay
  // empty.
  if (inner.awaiting) {
    out.origin = inner.awaiting->origin;
    out.company = inner.awaiting->company;
    out.worker = inner.awaiting->worker;
    out.session = inner.awaiting->session;
  } else if (inner.client) {
    const wire::Pair& pair = inner.client->pair();
    out.origin = pair.origin;
    out.company = pair.company_id;
    out.worker = pair.worker_id;
    out.session = inner.session.value_or("");
  }
  out.active = active;
  out.awaiting = inner.awaiting.has_value() && !active;
  return out;
}

std::string Presentation::json() const {
  base::json::Ordered out = base::json::Ordered::object();
  out["active"] = active;
  out["awaiting"] = awaiting;
  out["origin"] = origin;
  out["revision"] = revision;
  out["company"] = company;
  out["worker"] = worker;
  out["session"] = session;
  return base::json::write_ordered(out);
}

std::expected<LocalState::Held, std::string> LocalState::current(const Surface& surface,
                                                                 std::uint64_t presentation) {
  // The lock is taken before the checks and handed over still held, so no other holder can change
  // the state between the check and the caller's work.
  auto held = inner.lock();
  if (!held) return std::unexpected(kAuthorizationUnreadable);
  if (surface.is_shown() && surface.presentation.load() == presentation) return std::move(*held);
  return std::unexpected(kAuthorizationCancelled);
}

Reservation::~Reservation() {
  // A moved-from reservation has a null `state_`, so only the final owner clears the flag.
  if (!state_) return;
  state_->inner.with([&](local_state::Inner& inner) {
    // A reservation made for generation 0 that ends in generation 1 leaves the flag, which may by
    // then belong to a newer start.
    if (inner.generation == generation_) inner.reserving = false;
  });
}

}  // namespace veldro::desktop
