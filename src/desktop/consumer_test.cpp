// The relay consumer against a scripted relay transport: one cycle from poll to completion with
// a scripted driver host (and once with the fake helper), the checks of offers, starts and
// authorities, the seen-request ledger, scope changes, empty polls and the session's end.
#include "src/desktop/consumer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "src/desktop/fake_host.h"
#include "src/desktop/fake_transport.h"
#include "testing/fake_qor_driver_trace.h"
#include "testing/fake_relay.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"
#include "testing/ticking_clock.h"

namespace veldro::desktop {
namespace {

using base::json::Value;
using consumer::kAccepted;
using consumer::kFailed;
using consumer::kIdle;
using testing_desktop::FakeTransport;

constexpr std::uint64_t kIssued = 1'700'000'000'000;
constexpr std::uint64_t kExpires = kIssued + 3'600'000;
constexpr std::uint64_t kConsumerNow = kIssued + 60'000;
constexpr std::string_view kResult = R"({"content":[],"isError":false})";

std::string request_id(int n) {
  std::string hex = std::to_string(n);
  return "dx-" + std::string(32 - hex.size(), '0') + hex;
}

// `value` with member `key` replaced.
Value with(Value value, const char* key, Value member) {
  value[key] = std::move(member);
  return value;
}

class ConsumerTest : public ::testing::Test {
 public:
  ConsumerTest() { reset(); }

  // A new consumer over a new transport for `consent`, ending at `local_end` on the test's
  // monotonic clock.
  void reset(std::optional<Value> consent = std::nullopt,
             std::int64_t local_end = std::numeric_limits<std::int64_t>::max()) {
    transport_ = std::make_shared<FakeTransport>();
    auto pair = wire::Pair::read(id_.pair());
    EXPECT_TRUE(pair);
    auto client = relay::Client::resume(transport_, fixtures::FakeRelay::kAddress, *pair);
    EXPECT_TRUE(client);
    auto read = wire::Consent::read(consent.value_or(id_.consent(kIssued, kExpires)));
    EXPECT_TRUE(read);
    consumer_ = std::make_shared<Consumer>(
        *read, std::make_shared<relay::Client>(std::move(*client)), factory(),
        authority::Mode::kStandard, consumer::LocalEnd{&local_clock_, local_end});
  }

  embedded::HostFactory factory() {
    return [this](const Scope& scope, authority::Mode mode,
                  std::uint64_t seconds) -> std::expected<std::shared_ptr<DriverHost>, Refused> {
      made_.push_back({scope, mode, seconds});
      if (!factory_ok_) return std::unexpected(Refused{});
      hosts_.push_back(std::make_shared<FakeHost>());
      if (prepare_host_) prepare_host_(*hosts_.back());
      return hosts_.back();
    };
  }

  // An offer of `id` in a poll reply, made at `now`.
  void offer(const std::string& id, std::uint64_t now = kConsumerNow,
             const fixtures::RelayIdentity* identity = nullptr,
             std::string_view action = "list_apps", std::string_view arguments = "{}") {
    const auto& who = identity ? *identity : id_;
    transport_->script(
        "poll", Value{{"request", who.offer(id, action, arguments, now)}, {"stopped", false}});
  }
  Value started(std::uint64_t now = kConsumerNow, const fixtures::RelayIdentity* identity = nullptr,
                bool allow = true) {
    const auto& who = identity ? *identity : id_;
    return {{"authority", who.authority(now - 1'000, now + 4'000)},
            {"now_ms", now},
            {"allow_start", allow}};
  }
  Value fresh(std::uint64_t now = kConsumerNow, const fixtures::RelayIdentity* identity = nullptr) {
    const auto& who = identity ? *identity : id_;
    return {
        {"authority", who.authority(now - 1'000, now + 4'000)}, {"now_ms", now}, {"allowed", true}};
  }
  // A whole accepted run of `id`: offer, started, fresh authorities, completion accepted.
  void script_run(const std::string& id, const fixtures::RelayIdentity* identity = nullptr) {
    offer(id, kConsumerNow, identity);
    transport_->script("started", started(kConsumerNow, identity), 20);
    transport_->script_always("authority", fresh(kConsumerNow, identity));
    transport_->script("completed", Value{{"accepted", true}});
  }

  struct Made {
    Scope scope;
    authority::Mode mode;
    std::uint64_t seconds;
  };

  fixtures::RelayIdentity id_;
  base::FakeClock local_clock_{kConsumerNow, 0};
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<Consumer> consumer_;
  std::vector<Made> made_;
  std::vector<std::shared_ptr<FakeHost>> hosts_;
  std::function<void(FakeHost&)> prepare_host_;
  bool factory_ok_ = true;
};

TEST_F(ConsumerTest, OfferIsStartedRunUnderAFreshAuthorityAndCompleted) {
  script_run(request_id(1));
  prepare_host_ = [](FakeHost& host) { host.result = std::string(kResult); };
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);

  // Poll, started, one refresh after the host started, one before and one after the call, done.
  EXPECT_EQ(transport_->paths(), (std::vector<std::string>{"poll", "started", "authority",
                                                           "authority", "authority", "completed"}));
  const auto requests = transport_->requests();
  EXPECT_EQ(requests[0].body, (Value{{"wait_ms", 20'000}}));
  EXPECT_EQ(requests[0].reply_cap, 1'114'112u);
  EXPECT_EQ(requests[1].body, (Value{{"request_id", request_id(1)}}));
  EXPECT_EQ(requests[1].reply_cap, 65'536u);
  for (const auto& request : requests) EXPECT_EQ(request.bearer, id_.device_token);
  EXPECT_EQ(requests[2].body, (Value{{"request_id", request_id(1)}}));
  EXPECT_EQ(requests[5].body,
            (Value{{"raw_json", kResult}, {"request_id", request_id(1)}, {"success", true}}));

  // The host of the authority's scope, for the consent's whole seconds left after the started
  // exchange (20 ms of it).
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].scope.task, id_.task);
  EXPECT_EQ(made_[0].seconds, (kExpires - (kConsumerNow + 20)) / 1'000);
  EXPECT_EQ(hosts_[0]->modes, std::vector<authority::Mode>{authority::Mode::kStandard});
  ASSERT_EQ(hosts_[0]->calls.size(), 1u);
  EXPECT_EQ(hosts_[0]->calls[0], (std::pair<std::string, std::string>{"list_apps", "{}"}));
  EXPECT_EQ(consumer_->current_request(), std::nullopt);
}

TEST_F(ConsumerTest, StaleOrForeignAuthorityIsDenied) {
  fixtures::RelayIdentity foreign = id_;
  foreign.session = "ss-" + std::string(32, '9');
  struct Case {
    const char* name;
    std::optional<Value> before_call;  // the refresh right before the driver call
  };
  const Case cases[] = {
      {"stale: its window ended before the clock",
       with(fresh(kConsumerNow + 10'000), "now_ms", kConsumerNow + 20'000)},
      {"foreign scope", fresh(kConsumerNow, &foreign)},
      {"not allowed", with(fresh(), "allowed", false)},
      {"refresh failed", std::nullopt},
  };
  for (const auto& c : cases) {
    reset();
    made_.clear();
    hosts_.clear();
    offer(request_id(1));
    transport_->script("started", started());
    transport_->script("authority", fresh());  // after the host start
    transport_->script("authority", c.before_call);
    transport_->script_always("authority", fresh());
    transport_->script("completed", Value{{"accepted", true}});
    EXPECT_EQ(consumer_->poll_effect(), kAccepted) << c.name;
    ASSERT_EQ(hosts_.size(), 1u) << c.name;
    EXPECT_TRUE(hosts_[0]->calls.empty()) << c.name;
    const auto completed = transport_->requests("completed");
    ASSERT_EQ(completed.size(), 1u) << c.name;
    // A failed action carries the empty text, not null.
    EXPECT_EQ(completed[0].body,
              (Value{{"raw_json", ""}, {"request_id", request_id(1)}, {"success", false}}))
        << c.name;
  }
}

TEST_F(ConsumerTest, ChecksBeforeTheRunFailTheCycleWithoutACompletion) {
  fixtures::RelayIdentity foreign = id_;
  foreign.session = "ss-" + std::string(32, '9');
  struct Case {
    const char* name;
    std::function<void(ConsumerTest&)> script;
    std::size_t started_requests;
  };
  const Case cases[] = {
      {"poll failed", [](ConsumerTest&) {}, 0},
      {"unknown action",
       [](ConsumerTest& t) { t.offer(request_id(1), kConsumerNow, nullptr, "format_disk"); }, 0},
      {"offer of another conversation",
       [&](ConsumerTest& t) { t.offer(request_id(1), kConsumerNow, &foreign); }, 0},
      {"offer made when the consent had ended",
       [](ConsumerTest& t) { t.offer(request_id(1), kExpires); }, 0},
      {"offer taken after the session's local end",
       [](ConsumerTest& t) {
         t.reset(std::nullopt, 0);
         t.offer(request_id(1));
       },
       0},
      {"started failed", [](ConsumerTest& t) { t.offer(request_id(1)); }, 1},
      {"start not allowed",
       [](ConsumerTest& t) {
         t.offer(request_id(1));
         t.transport_->script("started", t.started(kConsumerNow, nullptr, false));
       },
       1},
      {"started without authority",
       [](ConsumerTest& t) {
         t.offer(request_id(1));
         t.transport_->script("started", Value{{"now_ms", kConsumerNow}, {"allow_start", true}});
       },
       1},
      {"started with a foreign authority",
       [&](ConsumerTest& t) {
         t.offer(request_id(1));
         t.transport_->script("started", t.started(kConsumerNow, &foreign));
       },
       1},
      {"started clock overflows",
       [](ConsumerTest& t) {
         t.offer(request_id(1));
         t.transport_->script(
             "started", with(t.started(), "now_ms", std::numeric_limits<std::uint64_t>::max()), 1);
       },
       1},
      {"started authority already past",
       [](ConsumerTest& t) {
         t.offer(request_id(1));
         t.transport_->script("started", t.started(kConsumerNow), 5'000);
       },
       1},
  };
  for (const auto& c : cases) {
    reset();
    made_.clear();
    transport_->script_always("authority", fresh());
    c.script(*this);
    EXPECT_EQ(consumer_->poll_effect(), kFailed) << c.name;
    EXPECT_EQ(transport_->requests("started").size(), c.started_requests) << c.name;
    EXPECT_TRUE(transport_->requests("completed").empty()) << c.name;
    if (std::string_view(c.name) != "started authority already past") {
      EXPECT_TRUE(made_.empty()) << c.name;
    }
  }
}

TEST_F(ConsumerTest, ARequestIdRunsOnceEvenWhenItsFirstAttemptFailedEarly) {
  offer(request_id(7));  // no started reply: the attempt fails after "started"
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  script_run(request_id(7));
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  EXPECT_EQ(transport_->requests("started").size(), 1u);
  EXPECT_TRUE(transport_->requests("completed").empty());
}

TEST_F(ConsumerTest, AfterRequestIdsOfTheLedgerEveryFurtherOfferFails) {
  for (int n = 0; n < 4'096; ++n) {
    offer(request_id(n));
    ASSERT_EQ(consumer_->poll_effect(), kFailed);  // nothing answers "started"
  }
  EXPECT_EQ(transport_->requests("started").size(), 4'096u);
  script_run(request_id(5'000));
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  EXPECT_EQ(transport_->requests("started").size(), 4'096u);
}

TEST_F(ConsumerTest, OffersOfOneScopeShareTheRuntimeAndAnotherScopeRetiresIt) {
  script_run(request_id(1));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  script_run(request_id(2));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(hosts_[0]->modes.size(), 1u);
  EXPECT_EQ(hosts_[0]->calls.size(), 2u);

  fixtures::RelayIdentity other_task = id_;
  other_task.task = "tk-" + std::string(32, '1');
  script_run(request_id(3), &other_task);
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_EQ(hosts_[0]->stops, 1);
  EXPECT_EQ(hosts_[1]->calls.size(), 1u);
  EXPECT_EQ(consumer_->active_scope()->task, other_task.task);
}

TEST_F(ConsumerTest, EmptyPollStopsTheActiveRuntime) {
  transport_->script("poll", Value{{"stopped", false}});
  EXPECT_EQ(consumer_->poll_effect(), kIdle);  // nothing running: nothing to stop

  script_run(request_id(1));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  transport_->script("poll", Value{{"stopped", false}});
  EXPECT_EQ(consumer_->poll_effect(), kIdle);
  EXPECT_EQ(hosts_[0]->stops, 1);
  EXPECT_EQ(consumer_->active_scope(), std::nullopt);

  // The next offer starts a new host; a stop that fails gives 2.
  script_run(request_id(2));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  ASSERT_EQ(hosts_.size(), 2u);
  hosts_[1]->stop_ok = false;
  transport_->script("poll", Value{{"stopped", false}});
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
}

TEST_F(ConsumerTest, HostStartNeedsAWholeSecondOfConsentLeft) {
  // What is left by the relay's clock, and by the local one: the shorter counts.
  constexpr std::int64_t kNoLocalEnd = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t left_ms;
    std::int64_t local_left_ms;
    std::optional<std::uint64_t> seconds;  // none: no host is made
  };
  const Case cases[] = {
      {999, kNoLocalEnd, std::nullopt},
      {1'000, kNoLocalEnd, 1},
      {3'600'000, 999, std::nullopt},
      {3'600'000, 1'000, 1},
      {3'600'000, 5'999, 5},
      {2'000, 5'999, 2},
  };
  for (const Case c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left_ms << " " << c.local_left_ms);
    reset(std::nullopt, c.local_left_ms);
    made_.clear();
    hosts_.clear();
    const std::uint64_t now = kExpires - c.left_ms;
    offer(request_id(1), now);
    transport_->script("started", started(now));
    transport_->script_always("authority", fresh(now));
    transport_->script("completed", Value{{"accepted", true}});
    EXPECT_EQ(consumer_->poll_effect(), c.seconds ? kAccepted : kFailed);
    ASSERT_EQ(made_.size(), c.seconds ? 1u : 0u);
    if (c.seconds) {
      EXPECT_EQ(made_[0].seconds, *c.seconds);
    }
  }
}

TEST_F(ConsumerTest, RefusedHostOrFailedStartFailsWithoutCompletion) {
  factory_ok_ = false;
  script_run(request_id(1));
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  factory_ok_ = true;
  prepare_host_ = [](FakeHost& host) { host.start_ok = false; };
  script_run(request_id(2));
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  EXPECT_TRUE(transport_->requests("completed").empty());
  // The runtime of the failed start stays until an empty poll retires it.
  EXPECT_TRUE(consumer_->active_scope().has_value());
}

TEST_F(ConsumerTest, CompletionOutcomes) {
  struct Case {
    std::optional<Value> reply;
    int result;
  };
  for (const Case& c : {Case{Value{{"accepted", true}}, kAccepted},
                        Case{Value{{"accepted", false}}, kIdle}, Case{std::nullopt, kFailed}}) {
    reset();
    offer(request_id(1));
    transport_->script("started", started());
    transport_->script_always("authority", fresh());
    transport_->script("completed", c.reply);
    EXPECT_EQ(consumer_->poll_effect(), c.result);
  }
}

TEST_F(ConsumerTest, UnsendableResultIsPostedAsAFailedAction) {
  prepare_host_ = [](FakeHost& host) { host.result = std::string("\"\xff\""); };
  script_run(request_id(1));
  EXPECT_EQ(consumer_->poll_effect(), kAccepted);
  const auto completed = transport_->requests("completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body["success"], false);
  EXPECT_EQ(completed[0].body["raw_json"], "");
}

TEST_F(ConsumerTest, InvalidatedDuringTheCallPostsNothing) {
  prepare_host_ = [this](FakeHost& host) {
    host.during_call = [this] { consumer_->invalidate(); };
  };
  script_run(request_id(1));
  EXPECT_EQ(consumer_->poll_effect(), kIdle);
  EXPECT_TRUE(transport_->requests("completed").empty());
  // Once stopped, refreshes give the denied form without asking the relay.
  const std::size_t asked = transport_->requests("authority").size();
  Authority previous;
  previous.checked_at_ms = 5;
  previous.valid_until_ms = 9;
  previous.permitted = true;
  const auto denied = consumer_->fresh_or_denied(request_id(1), previous);
  EXPECT_FALSE(denied.authority.permitted);
  EXPECT_EQ(denied.clock, 9u);
  EXPECT_EQ(transport_->requests("authority").size(), asked);
  EXPECT_TRUE(consumer_->stopped());
}

TEST_F(ConsumerTest, AStopWhileTheRequestStartsLaunchesNothing) {
  // Stopped while "started" is exchanged, just after its answer came, or while the scope's host
  // is being made: no helper is made or started after the stop, and nothing is posted as
  // completed.
  enum class When { kDuringStarted, kAfterStarted, kWhileTheHostIsMade };
  const struct {
    const char* name;
    When when;
  } cases[] = {{"during started", When::kDuringStarted},
               {"just after started", When::kAfterStarted},
               {"while the host is made", When::kWhileTheHostIsMade}};
  for (const auto& c : cases) {
    reset();
    made_.clear();
    hosts_.clear();
    script_run(request_id(1));
    const auto stop = [this] { consumer_->invalidate(); };
    switch (c.when) {
      case When::kDuringStarted:
        transport_->during_next("started", stop);
        break;
      case When::kAfterStarted:
        transport_->after_next("started", stop);
        break;
      case When::kWhileTheHostIsMade:
        prepare_host_ = [&stop](FakeHost&) { stop(); };
        break;
    }
    EXPECT_EQ(consumer_->poll_effect(), kFailed) << c.name;
    EXPECT_EQ(made_.size(), c.when == When::kWhileTheHostIsMade ? 1u : 0u) << c.name;
    for (const auto& host : hosts_) EXPECT_TRUE(host->modes.empty()) << c.name;
    EXPECT_FALSE(consumer_->active_scope()) << c.name;
    EXPECT_TRUE(transport_->requests("completed").empty()) << c.name;
    prepare_host_ = nullptr;
  }
}

TEST_F(ConsumerTest, NewGenerationDuringThePollFailsTheCycle) {
  script_run(request_id(1));
  transport_->during_next("poll", [this] { consumer_->invalidate(); });
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
  EXPECT_TRUE(transport_->requests("started").empty());
}

TEST_F(ConsumerTest, KeepaliveRefreshesOnlyTheRequestRunning) {
  consumer_->keepalive();
  EXPECT_TRUE(transport_->requests("authority").empty());
  prepare_host_ = [this](FakeHost& host) {
    host.during_call = [this] {
      EXPECT_EQ(consumer_->current_request(), request_id(4));
      consumer_->keepalive();
    };
  };
  script_run(request_id(4));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  // Three refreshes of the runtime and the keep-alive's.
  const auto refreshes = transport_->requests("authority");
  ASSERT_EQ(refreshes.size(), 4u);
  for (const auto& r : refreshes) EXPECT_EQ(r.body, (Value{{"request_id", request_id(4)}}));
  consumer_->keepalive();
  EXPECT_EQ(transport_->requests("authority").size(), 4u);
}

TEST_F(ConsumerTest, RelayStopEndsTheSession) {
  script_run(request_id(1));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  transport_->script("poll", Value{{"stopped", true}});
  transport_->script("stop", Value{{"stopped", true}});
  EXPECT_EQ(consumer_->poll_effect(), kIdle);
  EXPECT_TRUE(consumer_->stopped());
  EXPECT_EQ(hosts_[0]->stops, 1);
  const auto stops = transport_->requests("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].body, (Value{{"session_id", id_.session}}));

  // The relay not confirming the stop is a failure; so is a failed runtime stop.
  reset();
  transport_->script("poll", Value{{"stopped", true}});
  transport_->script("stop", Value{{"stopped", false}});
  EXPECT_EQ(consumer_->poll_effect(), kFailed);
}

TEST_F(ConsumerTest, BusyFlag) {
  EXPECT_TRUE(consumer_->begin_busy());
  EXPECT_FALSE(consumer_->begin_busy());
  EXPECT_TRUE(consumer_->end_busy());
  EXPECT_TRUE(consumer_->begin_busy());
}

// ---- with the fake helper

using fixtures::no_children_left;

class ConsumerHelperTest : public ConsumerTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path helper = dir_.path() / "resources" / "desktop" / "qor-driver";
    fs::create_directories(helper.parent_path());
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper);
    ::chmod(helper.c_str(), 0755);
    std::ifstream in(helper, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    trust_ = {.pin = {.size = bytes.str().size(),
                      .digest = base::sha256(bytes.str()),
                      .requirement = "="},
              .signature = std::make_shared<platform::PinnedOnlyCodeSignature>()};
    make_consumer();
  }
  void TearDown() override { EXPECT_TRUE(no_children_left()); }

  // A consumer over a new transport whose hosts launch the fake helper with `timing_`.
  void make_consumer() {
    transport_ = std::make_shared<FakeTransport>();
    auto real = embedded::host_factory(dir_.path() / "resources", trust_, timing_);
    auto pair = wire::Pair::read(id_.pair());
    auto client = relay::Client::resume(transport_, fixtures::FakeRelay::kAddress, *pair);
    consumer_ = std::make_shared<Consumer>(*wire::Consent::read(id_.consent(kIssued, kExpires)),
                                           std::make_shared<relay::Client>(std::move(*client)),
                                           real, authority::Mode::kStandard);
  }

  // An offer of `id` whose start, refreshes and completion the relay accepts.
  void script_helper_run(const std::string& id, std::string_view action = "list_apps",
                         std::string_view arguments = "{}") {
    offer(id, kConsumerNow, nullptr, action, arguments);
    transport_->script("started", started());
    transport_->script_always("authority", fresh());
    transport_->script("completed", Value{{"accepted", true}});
  }

  std::vector<std::string> trace(std::string_view kind) const {
    return fixtures::fake_driver_trace(dir_.path() / "fake_qor_driver.trace", kind);
  }
  bool traced(std::string_view kind, std::string_view line) const {
    const auto lines = trace(kind);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits for what another thread or process does; the bound only keeps a broken run finite.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  fixtures::TempDir dir_;
  fixtures::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  HelperTrust trust_;
  EmbeddedHost::Timing timing_;
};

TEST_F(ConsumerHelperTest, ActionRunsOnTheHelperAndTheSessionStops) {
  offer(request_id(1), kConsumerNow, nullptr, "launch_app", R"({"name":"Notes"})");
  transport_->script("started", started());
  transport_->script_always("authority", fresh());
  transport_->script("completed", Value{{"accepted", true}});
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  const auto completed = transport_->requests("completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body["success"], true);
  auto result = base::json::parse(completed[0].body["raw_json"].get<std::string>());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["content"][0]["text"], R"(launch_app {"name":"Notes"})");

  transport_->script("stop", Value{{"stopped", true}});
  EXPECT_TRUE(consumer_->stop());
}

// A stop, or the application's end, while the helper holds an action: the call is cut off rather
// than waited for (the session's clock never reaches the reply's deadline), the helper is ended,
// and nothing is posted for the action.
TEST_F(ConsumerHelperTest, AStopWhileTheHelperHoldsAnActionEndsTheHelper) {
  enum class By { kStop, kApplicationEnd };
  const struct {
    const char* name;
    By by;
  } cases[] = {{"stop", By::kStop}, {"the application's end", By::kApplicationEnd}};
  for (const auto& c : cases) {
    // Each read of the session's clock moves it a second: a call waited for to its deadline
    // shows as two minutes passed.
    fixtures::TickingClock session_clock(1'000);
    timing_.driver.service.clock = &session_clock;
    timing_.driver.service.read_timeout_ms = 20;
    make_consumer();
    dir_.write("fake_qor_driver.scenario.json",
               R"({"replies":[{"method":"trusted_session_call","name":"click","hold":"never"}]})");
    script_helper_run(request_id(1), "click", R"({"x":1,"y":2})");
    transport_->script_always("stop", Value{{"stopped", true}});

    std::stop_source application;
    int result = -1;
    std::thread cycle([&] { result = consumer_->poll_effect(application.get_token()); });
    ASSERT_TRUE(eventually([&] { return traced("event", "hold"); })) << c.name;
    const std::int64_t held_at = session_clock.monotonic_ms();
    if (c.by == By::kStop) {
      EXPECT_TRUE(consumer_->stop()) << c.name;
      cycle.join();
    } else {
      application.request_stop();
      cycle.join();
      EXPECT_TRUE(consumer_->stop()) << c.name;  // what the pump does next
    }
    EXPECT_LT(session_clock.monotonic_ms() - held_at, 60'000) << c.name;
    EXPECT_EQ(result, kIdle) << c.name;
    EXPECT_TRUE(transport_->requests("completed").empty()) << c.name;
    EXPECT_TRUE(traced("event", "stdin closed")) << c.name;
    EXPECT_TRUE(no_children_left()) << c.name;
    std::filesystem::remove(dir_.path() / "fake_qor_driver.trace");
  }
}

// A helper that died between two actions fails at most the action that found it gone; the next
// offer of the scope starts a fresh helper.
TEST_F(ConsumerHelperTest, AHelperThatDiedBetweenActionsIsReplacedForTheNextOffer) {
  script_helper_run(request_id(1));
  ASSERT_EQ(consumer_->poll_effect(), kAccepted);
  ASSERT_EQ(trace("pid").size(), 1u);
  const pid_t first = std::stoi(trace("pid")[0]);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Gone for good: only its exit status is left to collect.
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  }));

  const auto outcome = [&](int n) {
    script_helper_run(request_id(n));
    EXPECT_EQ(consumer_->poll_effect(), kAccepted) << n;
    const auto completed = transport_->requests("completed");
    return completed.empty() ? Value() : completed.back().body["success"];
  };
  EXPECT_EQ(outcome(2), false);  // its outcome on a dead helper is unknown
  EXPECT_EQ(outcome(3), true);
  EXPECT_EQ(trace("pid").size(), 2u);
  EXPECT_EQ(outcome(4), true);
  EXPECT_EQ(trace("pid").size(), 2u) << "the fresh helper serves the scope from then on";

  transport_->script("stop", Value{{"stopped", true}});
  EXPECT_TRUE(consumer_->stop());
}

}  // namespace
}  // namespace veldro::desktop
