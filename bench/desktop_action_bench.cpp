// One desktop action from the offer the poll returns to the completion posted back, through the
// relay consumer, the lease and the real host factory on the fake helper, against the fake relay.
// Next to it, the two costs the bridge cannot avoid: the loopback round trips it needs and the
// helper's own time for the same click. Prints what is left: the bridge's overhead per action.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "src/desktop/consumer.h"
#include "src/desktop/embedded.h"
#include "src/desktop/relay.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/test_helper_pin.h"
#include "testing/fake_relay.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using fixtures::FakeRelay;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kArguments = R"({"x":10,"y":20})";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Bench {
  fixtures::TempDir dir;
  fixtures::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().string()};
  FakeRelay relay;
  fixtures::RelayIdentity identity;
  veldro::desktop::HelperTrust trust;
  std::shared_ptr<const veldro::relay::Https> transport;
  std::atomic<std::uint64_t> offers{0};

  Bench() {
    fs::create_directories(resources() / "desktop");
    const fs::path helper = resources() / "desktop" / "qor-driver";
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper);
    ::chmod(helper.c_str(), 0755);
    trust = veldro::desktop::pinned_trust(helper);

    const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
    relay.reply_json("started", identity.started(now));
    relay.reply_json("authority", identity.fresh(now));
    relay.reply_json("completed", Value{{"accepted", true}});
    relay.reply_json("stop", Value{{"stopped", true}});
    // Every poll offers a click with a fresh request id.
    relay.server().set_handler([this, now](const fixtures::RecordedRequest&) {
      char id[36];
      std::snprintf(id, sizeof id, "dx-%032llx",
                    static_cast<unsigned long long>(offers.fetch_add(1) + 1));
      return FakeRelay::json(
          Value{{"request", identity.offer(id, "click", kArguments, now)}, {"stopped", false}});
    });
    auto https = veldro::relay::Https::create(FakeRelay::kAddress, relay.routing());
    transport = std::make_shared<const veldro::relay::Https>(std::move(*https));
  }

  fs::path resources() const { return dir.path() / "resources"; }

  std::shared_ptr<veldro::desktop::Consumer> consumer() {
    auto client = veldro::relay::Client::resume(transport, FakeRelay::kAddress,
                                                *veldro::wire::Pair::read(identity.pair()));
    const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
    auto consent =
        veldro::wire::Consent::read(identity.consent(now - 1'000, now - 1'000 + 86'000'000));
    return std::make_shared<veldro::desktop::Consumer>(
        std::move(*consent), std::make_shared<const veldro::relay::Client>(std::move(*client)),
        veldro::desktop::embedded::host_factory(resources(), trust),
        veldro::desktop::authority::Mode::kStandard);
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

// The mean of `runs` timings of `step`, in microseconds.
template <class Step>
double mean_micros(int runs, Step&& step) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) step();
  return micros(Clock::now() - start) / runs;
}

void BM_OfferToCompleted(benchmark::State& state) {
  Bench& b = bench();
  auto consumer = b.consumer();
  // The first action starts the helper; it is not what is measured.
  if (consumer->poll_effect() != veldro::desktop::consumer::kAccepted) {
    return state.SkipWithError("the first action did not complete");
  }
  const std::size_t requests_before = b.relay.requests().size();
  // Each cycle is followed by one plain round trip of the same transport, as small as the
  // bridge's own, so both see the same load.
  double cycle_total = 0;
  double rtt_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int result = consumer->poll_effect();
    cycle_total += micros(Clock::now() - start);
    if (result != veldro::desktop::consumer::kAccepted) {
      return state.SkipWithError("an action did not complete");
    }
    state.PauseTiming();
    const auto posted = Clock::now();
    benchmark::DoNotOptimize(b.transport->post("completed", Value{{"request_id", "dx-1"}},
                                               b.identity.device_token, 65'536));
    rtt_total += micros(Clock::now() - posted);
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double cycle = cycle_total / iterations;
  const double rtt = rtt_total / iterations;
  const double round_trips =
      static_cast<double>(b.relay.requests().size() - requests_before) / iterations - 1;
  (void)consumer->stop();

  // The helper's own time for the same click, on a host of its own.
  const veldro::desktop::Scope scope{b.identity.origin, b.identity.company, b.identity.worker,
                                     b.identity.device, b.identity.session, b.identity.task,
                                     b.identity.runtime};
  auto host = veldro::desktop::embedded::host_factory(b.resources(), b.trust)(
      scope, veldro::desktop::authority::Mode::kStandard, 600);
  double helper = 0;
  if (host && (*host)->start(veldro::desktop::authority::Mode::kStandard)) {
    helper = mean_micros(200, [&] {
      benchmark::DoNotOptimize((*host)->call(veldro::desktop::Action::kClick, kArguments));
    });
    (void)(*host)->stop();
  }

  const double overhead = cycle - round_trips * rtt - helper;
  state.counters["cycle_us"] = cycle;
  state.counters["round_trips"] = round_trips;
  state.counters["rtt_us"] = rtt;
  state.counters["helper_us"] = helper;
  state.counters["overhead_us"] = overhead;
  std::printf(
      "offer to completed: %.0f us = %.1f round trips x %.0f us + helper %.0f us + "
      "bridge overhead %.0f us\n",
      cycle, round_trips, rtt, helper, overhead);
}
BENCHMARK(BM_OfferToCompleted)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
