// The relay pump's loops: keep-alive, poll cycles, the idle pause, the back-off and the stop.
#include "src/desktop/pump.h"

#include <limits>
#include <utility>

#include "src/desktop/consumer.h"
#include "src/desktop/local.h"

namespace veldro::desktop::pump {
namespace {

bool wanted(const Context& context) {
  return !context.cancel.stop_requested() && context.current();
}

// The wall clock in milliseconds since the Unix epoch; nothing before it.
std::optional<std::uint64_t> wall_ms(const base::Clock& clock) {
  const std::int64_t now = clock.wall_ms();
  if (now < 0) return std::nullopt;
  return static_cast<std::uint64_t>(now);
}

// The relay consumer as the loops drive it; relay exchanges end early on `cancel` (shutdown).
class ConsumerEngine final : public Engine {
 public:
  ConsumerEngine(std::shared_ptr<Consumer> consumer, std::stop_token cancel)
      : consumer_(std::move(consumer)), cancel_(std::move(cancel)) {}

  bool stopped() const override { return consumer_->stopped(); }
  bool claim() override { return consumer_->begin_busy(); }
  bool release() override { return consumer_->end_busy(); }
  Cycle poll_effect() override {
    switch (consumer_->poll_effect(cancel_)) {
      case consumer::kIdle:
        return Cycle::kIdle;
      case consumer::kAccepted:
        return Cycle::kDone;
      default:
        return Cycle::kFailed;
    }
  }
  void keepalive() override { consumer_->keepalive(cancel_); }
  void invalidate() override { consumer_->invalidate(); }
  bool stop() override { return consumer_->stop(cancel_); }

 private:
  std::shared_ptr<Consumer> consumer_;
  std::stop_token cancel_;
};

Context context_of(const platform::webview::App& app, const Services& services,
                   std::uint64_t generation, std::stop_token cancel) {
  Context context;
  context.clock = services.clock;
  context.sleeper = services.sleeper;
  context.random = services.random;
  context.current = [app, generation] { return local::still_current(app, generation); };
  context.finished = [app, generation] { local::finished(app, generation); };
  context.cancel = std::move(cancel);
  return context;
}

embedded::HostFactory host_factory(const Services& services, std::filesystem::path resources) {
  if (!services.trust) {
    return [](const Scope&, authority::Mode,
              std::uint64_t) -> std::expected<std::shared_ptr<DriverHost>, Refused> {
      return std::unexpected(Refused{});
    };
  }
  return embedded::host_factory(std::move(resources), *services.trust, services.timing);
}

}  // namespace

void pause(const Context& context, std::int64_t ms, const Engine* engine) {
  const std::int64_t deadline = base::deadline_after(context.clock->monotonic_ms(), ms);
  while (context.clock->monotonic_ms() < deadline && wanted(context) &&
         (engine == nullptr || !engine->stopped())) {
    context.sleeper->sleep_for(kSliceMs, context.cancel);
  }
}

void keepalive_loop(const Context& context, Engine& engine) {
  while (wanted(context) && !engine.stopped()) {
    pause(context, kKeepaliveMs);
    engine.keepalive();
  }
}

void end_when_due(const Context& context, Engine& engine, std::int64_t local_end_ms) {
  for (;;) {
    if (!wanted(context) || engine.stopped()) return;
    const std::int64_t left = local_end_ms - context.clock->monotonic_ms();
    if (left <= 0) break;
    pause(context, left, &engine);
  }
  // As a stop does: the poll loop, wherever it is, finds the session stopped and ends it.
  engine.invalidate();
  (void)engine.stop();
}

void poll_loop(const Context& context, Engine& engine, std::uint64_t expires_at_ms,
               std::int64_t local_end_ms) {
  std::uint32_t failures = 0;
  for (;;) {
    if (!wanted(context) || engine.stopped()) break;
    const auto now = wall_ms(*context.clock);
    if (!now || *now >= expires_at_ms) break;
    if (context.clock->monotonic_ms() >= local_end_ms) break;
    const std::int64_t started = context.clock->monotonic_ms();
    if (engine.stopped()) break;

    bool failed = true;
    Cycle cycle = Cycle::kFailed;
    if (engine.claim()) {
      cycle = engine.poll_effect();
      failed = !engine.release() || cycle == Cycle::kFailed;
    }
    if (!failed) {
      failures = 0;
      if (cycle == Cycle::kIdle && context.clock->monotonic_ms() - started < kQuickCycleMs) {
        pause(context, kQuickCycleMs, &engine);
      }
      continue;
    }

    if (engine.stopped()) break;
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    pause(context, relay::backoff_ms(failures, context.random()), &engine);
  }
  engine.invalidate();
  (void)engine.stop();
  context.finished();
}

bool start(const platform::webview::App& app, const Services& services, std::uint64_t generation,
           std::shared_ptr<const relay::Client> client, wire::Consent consent, authority::Mode mode,
           std::int64_t local_end_ms) {
  auto resources = services.resources();
  if (!resources) return true;
  const std::uint64_t expires_at_ms = consent.expires_at_ms;
  auto consumer = std::make_shared<Consumer>(std::move(consent), std::move(client),
                                             host_factory(services, std::move(*resources)), mode,
                                             consumer::LocalEnd{services.clock, local_end_ms});
  if (local::admit(app, generation, consumer)) return true;

  (void)app.spawn_blocking([app, services, generation, consumer](std::stop_token cancel) {
    ConsumerEngine engine(consumer, cancel);
    keepalive_loop(context_of(app, services, generation, cancel), engine);
  });
  auto polling = app.spawn_blocking([app, services, generation, consumer, expires_at_ms,
                                     local_end_ms](std::stop_token cancel) {
    ConsumerEngine engine(consumer, cancel);
    poll_loop(context_of(app, services, generation, cancel), engine, expires_at_ms, local_end_ms);
  });
  if (!polling) {
    // The application is shutting down: nothing will end the admitted session but this.
    consumer->invalidate();
    local::finished(app, generation);
    return true;
  }
  // The session's end comes on time wherever the poll loop is, a helper's held call included.
  if (local_end_ms != std::numeric_limits<std::int64_t>::max()) {
    (void)app.spawn_blocking(
        [app, services, generation, consumer, local_end_ms](std::stop_token cancel) {
          ConsumerEngine engine(consumer, cancel);
          end_when_due(context_of(app, services, generation, cancel), engine, local_end_ms);
        });
  }
  return false;
}

}  // namespace veldro::desktop::pump
