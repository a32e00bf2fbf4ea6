// One relay exchange cycle of a desktop session, the authority refresh and the session's end.
#include "src/desktop/consumer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.h"

namespace veldro::desktop {
namespace {

// A token stopped when either `a` or `b` is.
class EitherStop {
 public:
  EitherStop(const std::stop_token& a, const std::stop_token& b)
      : on_a_(a, Trip{&source_}), on_b_(b, Trip{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Trip {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Trip> on_a_;
  std::stop_callback<Trip> on_b_;
};

}  // namespace

namespace consumer {

std::int64_t LocalEnd::left_ms() const {
  if (clock == nullptr) return std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = clock->monotonic_ms();
  return now >= at_ms ? 0 : at_ms - now;
}

}  // namespace consumer

Consumer::Consumer(wire::Consent consent, std::shared_ptr<const relay::Client> client,
                   embedded::HostFactory host_factory, authority::Mode mode,
                   consumer::LocalEnd local_end)
    : consent_(std::move(consent)),
      client_(std::move(client)),
      host_factory_(std::move(host_factory)),
      mode_(mode),
      local_end_(local_end) {}

int Consumer::poll_effect(std::stop_token cancel) {
  const std::uint64_t g0 = generation();
  EitherStop stop(cancel, cancel_.get_token());
  const int result = cycle(g0, stop.token());
  // Whatever the path, the request is no longer being started or run.
  current_.with([](auto& current) { current.reset(); });
  return result;
}

int Consumer::cycle(std::uint64_t g0, std::stop_token cancel) {
  using consumer::kAccepted;
  using consumer::kFailed;
  using consumer::kIdle;
  const auto moved_on = [&] { return generation() != g0; };

  auto polled = client_->poll(cancel);
  if (!polled) return kFailed;
  if (moved_on()) return kFailed;
  if (polled->stopped) return stop() ? kIdle : kFailed;
  if (!polled->request) return retire_active() ? kIdle : kFailed;

  const wire::Offer& offer = *polled->request;
  auto checked = offer.checked(consent_);
  if (!checked) return kFailed;
  const Action action = checked->action;
  if (offer.now_ms >= consent_.expires_at_ms || local_end_.left_ms() <= 0) return kFailed;

  // The same request id never runs twice, even when its first attempt failed early.
  const auto fresh_id = seen_.with([&](auto& seen) {
    if (seen.size() > consumer::kMaxSeenRequests - 1) return false;
    return seen.insert(offer.id).second;
  });
  if (!fresh_id || !*fresh_id) return kFailed;

  auto started =
      client_->post<wire::Started>("started", base::json::Value{{"request_id", offer.id}}, cancel);
  if (!started || !started->first.allow_start) return kFailed;
  auto a0 = started->first.authority.checked(consent_);
  if (!a0) return kFailed;
  std::uint64_t c0 = 0;
  if (__builtin_add_overflow(started->first.now_ms, started->second, &c0)) return kFailed;
  if (moved_on()) return kFailed;

  if (!current_.with([&](auto& current) { current = offer.id; })) return kFailed;

  // A runtime of another scope is retired before this one runs.
  auto other = active_.with([&](auto& active) -> std::optional<consumer::Active> {
    if (!active || active->scope == a0->scope) return std::nullopt;
    return std::exchange(active, std::nullopt);
  });
  if (!other) return kFailed;
  if (*other && !(*other)->runtime->stop()) return kFailed;

  const lifecycle::Refresh refresh = [this, id = offer.id, a0 = *a0] {
    return fresh_or_denied(id, a0);
  };
  auto kept = active_.with([](auto& active) -> std::shared_ptr<lifecycle::Runtime> {
    return active ? active->runtime : nullptr;
  });
  if (!kept) return kFailed;
  std::shared_ptr<lifecycle::Runtime> runtime = std::move(*kept);
  if (!runtime) {
    auto lease = Lease::create(a0->scope, consent_.consent_id, mode_, consent_.issued_at_ms,
                               consent_.expires_at_ms, true);
    if (!lease || !lease->current(*a0, c0)) return kFailed;
    if (c0 > consent_.expires_at_ms || consent_.expires_at_ms - c0 < 1'000) return kFailed;
    // The helper's session lasts no longer than what is left by either clock.
    const std::int64_t local_left = local_end_.left_ms();
    if (local_left < 1'000) return kFailed;
    const std::uint64_t seconds = std::min((consent_.expires_at_ms - c0) / 1'000,
                                           static_cast<std::uint64_t>(local_left) / 1'000);
    auto host =
        host_factory_
            ? host_factory_(a0->scope, mode_, seconds)
            : std::expected<std::shared_ptr<DriverHost>, Refused>(std::unexpected(Refused{}));
    if (!host) return kFailed;
    runtime = std::make_shared<lifecycle::Runtime>(std::move(*host), std::move(*lease));
    auto stored = active_.with([&](auto& active) {
      if (moved_on()) return false;
      active = consumer::Active{a0->scope, runtime};
      return true;
    });
    if (!stored || !*stored) return kFailed;
    // A failed start leaves the runtime stored: an empty poll or a scope change retires it.
    if (!runtime->start(*a0, c0, refresh)) return kFailed;
  }

  std::optional<std::string> outcome;
  {
    // A stop, or the application's end, cuts the driver call off instead of waiting for it.
    std::stop_callback cut_off(cancel, [&runtime] { runtime->interrupt(); });
    outcome = runtime->execute(offer.id, action, offer.arguments, *a0, c0, refresh);
  }
  // Nothing is posted for a call that a stop or the application's end cut off.
  if (moved_on() || cancel.stop_requested()) return kIdle;
  // A helper that ended (or whose session cannot be resumed) fails every later call: it is
  // retired, so the next offer of the scope starts a fresh one.
  if (!outcome && runtime->host_gone()) retire(runtime);
  if (!current_.with([](auto& current) { current.reset(); })) return kFailed;

  std::optional<std::string_view> result;
  if (outcome) result = *outcome;
  auto completed = client_->completed(offer.id, result, cancel);
  if (!completed && completed.error() == relay::CompletedFailure::kResultUnsendable) {
    // A result the relay cannot take is reported as a failed action.
    completed = client_->completed(offer.id, std::nullopt, cancel);
  }
  if (!completed) return kFailed;
  return *completed ? kAccepted : kIdle;
}

void Consumer::retire(const std::shared_ptr<lifecycle::Runtime>& runtime) {
  auto taken = active_.with([&](auto& active) {
    if (!active || active->runtime != runtime) return false;
    active.reset();
    return true;
  });
  if (taken && *taken) (void)runtime->stop();
}

bool Consumer::retire_active() {
  auto taken = active_.with([](auto& active) { return std::exchange(active, std::nullopt); });
  if (!taken) return false;
  if (!*taken) return true;
  return (*taken)->runtime->stop();
}

lifecycle::Refreshed Consumer::denied(const Authority& previous) const {
  Authority copy = previous;
  copy.permitted = false;
  return {copy, previous.valid_until_ms};
}

lifecycle::Refreshed Consumer::fresh_or_denied(std::string_view request_id,
                                               const Authority& previous) {
  if (stopped()) return denied(previous);
  auto fresh = client_->fresh(request_id, consent_, cancel_.get_token());
  if (!fresh) return denied(previous);
  return {std::move(fresh->first), fresh->second};
}

void Consumer::keepalive(std::stop_token cancel) {
  auto id = current_.with([](auto& current) { return current; });
  if (!id || !*id) return;
  EitherStop stop(cancel, cancel_.get_token());
  // The refreshed authority is not used: the request itself keeps the action alive.
  (void)client_->fresh(**id, consent_, stop.token());
}

void Consumer::invalidate() {
  stopped_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  cancel_.request_stop();
  active_.with([](auto& active) {
    if (active) active->runtime->invalidate();
  });
}

bool Consumer::stop(std::stop_token cancel) {
  invalidate();
  auto taken = active_.with([](auto& active) { return std::exchange(active, std::nullopt); });
  if (!taken) return false;
  bool ok = true;
  if (*taken && !(*taken)->runtime->stop()) ok = false;
  // The relay hears of the end once, from whichever stop comes first (the employee's, the relay's
  // own word, the poll loop's end).
  if (!relay_told_.exchange(true, std::memory_order_acq_rel) &&
      !client_->stop(consent_.session_id, std::move(cancel))) {
    ok = false;
  }
  return ok;
}

bool Consumer::begin_busy() {
  return busy_
      .with([](bool& busy) {
        if (busy) return false;
        busy = true;
        return true;
      })
      .value_or(false);
}

bool Consumer::end_busy() {
  return busy_.with([](bool& busy) { busy = false; });
}

std::optional<std::string> Consumer::current_request() {
  return current_.with([](auto& current) { return current; }).value_or(std::nullopt);
}

std::optional<Scope> Consumer::active_scope() {
  return active_
      .with([](auto& active) -> std::optional<Scope> {
        if (!active) return std::nullopt;
        return active->scope;
      })
      .value_or(std::nullopt);
}

}  // namespace veldro::desktop
