// Tests of the delivery notices on the in-memory framework backend with a fake notice centre and
// a fake clock: enabling and its epoch, the ledger through the state, the permission query and
// the post with their answers and time limits, clicks back into the page, and the delivery check.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/notices.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/access/connection_state.h"
#include "src/notch/morph_state.h"
#include "src/notifications/notification_state.h"
#include "src/notifications/system.h"
#include "src/notifications/test_ids.h"
#include "testing/notification_server.h"

namespace veldro::notifications {
namespace {

using namespace notices_testing;  // NOLINT: the shared test ids

namespace wv = ::platform::webview;
using ::platform::FakeNoticeCenter;
using ::platform::NoticeAuthorization;
using wv::headless::Headless;
using Json = base::json::Value;

// Runs the real notification code on a headless backend. The test's own thread plays the main
// thread: posted steps run only while it pumps, and the fake centre's answers arrive only when it
// settles, so a test can stop between a request and its answer.
class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = Headless::create();
    gate_ = std::make_shared<ConnectionState>();
    NoticeServices services;
    services.centre = system_centre();
    services.clock = &clock_;
    // Every bounded wait spends its whole time at once while `expire_` is set; otherwise it
    // waits briefly for the answer.
    services.block = [this](std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                            std::chrono::milliseconds at_most) {
      // Advancing the fake clock by the whole remaining time makes the waiting call reach its
      // bound without real delay.
      if (expire_.load()) {
        clock_.advance(at_most.count());
        return;
      }
      // A short real wait that leaves the fake clock alone, so without `expire_` a call can wait
      // as long as the test needs and not reach its bound.
      changed.wait_for(lock, std::chrono::milliseconds(2));
    };
    services.delivery = [this](const wv::App& app, const NoticeContext& context,
                               const DeliveryRef& reference) -> std::expected<bool, std::string> {
      // The hook runs before the mutex is taken, so it may block without stopping lookups() on the
      // test's thread. It also means that a recorded lookup has already left its hook.
      if (during_lookup_) during_lookup_(app);
      std::lock_guard lock(lookups_mutex_);
      lookups_.push_back({context.nonce, reference});
      return lookup_answer_;
    };
    state_ = std::make_shared<NotificationState>(std::move(services));

    wv::WindowSettings notch;
    notch.label = "notch";
    notch.visible = false;
    notch.webview.label = "notch";
    notch.webview.url = "native-workspace.html#/wimble-notch";
    wv::AppContext context;
    // The notch window starts hidden, so a test that finds it visible knows that a click brought
    // it forward.
    context.windows.push_back(notch);
    wv::Builder builder;
    builder.manage(gate_).manage(state_).manage(std::make_shared<notch::MorphState>());
    builder.worker_threads(1);  // as few as the framework allows, as on a small machine
    auto app = builder.build(std::move(context), backend_);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    app_.emplace(*app);
    backend_->pump();
    // Begins the connection whose generation the tests pass around; without an active one the gate
    // refuses enable.
    generation_ = gate_->begin();
  }

  // The notice centre the application uses: the fake by default.
  virtual std::shared_ptr<::platform::NoticeCenter> system_centre() { return centre_; }

  void TearDown() override {
    // Answers still queued are delivered while the application is up, before it is shut down and
    // released.
    centre_->settle();
    if (app_) app_->shutdown();
    app_.reset();
  }

  // A review channel of the notch page, as a page passes it.
  wv::Channel review_channel(std::uint32_t id = 5) {
    // The channel is read from command arguments as a real page's would be. The id, 5 by default,
    // comes back as the first argument of the script that delivers a message.
    auto view = app_->webview("notch");
    Json payload = {{"review", {{"__channel__", id}}}};
    wv::Args args("workspace_notifications", payload, *view);
    auto channel = args.channel("review");
    EXPECT_TRUE(channel.has_value());
    return channel.value_or(wv::Channel());
  }

  // Takes the epoch as it is now, so a context made before a disable or detach is out of date
  // afterwards and a new one is needed.
  NoticeContext context(std::string worker = kWorker) {
    return {kNonce, std::move(worker), "co-1", review_channel(), generation_, state_->epoch.load()};
  }

  // Returns the context that was enabled, which show and is_current compare with the record.
  NoticeContext enable_now(std::string worker = kWorker) {
    NoticeContext c = context(std::move(worker));
    EXPECT_TRUE(enable(*app_, c, c.epoch).has_value());
    return c;
  }

  // Runs `work` on another thread, as a command body would, while this (the main) thread runs
  // the posted steps and the centre's answers.
  template <class Work>
  auto off_main(Work work) {
    // The work needs its own thread because show and permission wait for a step on the main
    // thread; called directly from the test they would block the only thread that can run it.
    auto future = std::async(std::launch::async, std::move(work));
    backend_->pump_until(
        [&] {
          // Settled on every turn, because the centre's answer can only be queued after a pump has
          // run the posted step.
          centre_->settle();
          return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(20));
    return future.get();
  }

  // Returns a copy under the lock, since lookups are recorded on the blocking pool's threads while
  // the test reads them.
  std::vector<std::pair<std::string, DeliveryRef>> lookups() {
    std::lock_guard lock(lookups_mutex_);
    return lookups_;
  }

  // Picks out the scripts that deliver channel messages, so other scripts evaluated in the notch
  // page do not disturb the comparison.
  std::vector<std::string> channel_messages() {
    std::vector<std::string> out;
    for (const std::string& script : backend_->evaluated("notch")) {
      if (script.find("__VELDRO_IPC__.channel(") != std::string::npos) out.push_back(script);
    }
    return out;
  }

  base::FakeClock clock_;
  // Atomic because the test sets it while another thread is inside a bounded wait.
  std::atomic<bool> expire_{false};
  std::shared_ptr<FakeNoticeCenter> centre_ = std::make_shared<FakeNoticeCenter>();
  std::shared_ptr<Headless> backend_;
  std::shared_ptr<ConnectionState> gate_;
  std::shared_ptr<NotificationState> state_;
  std::optional<wv::App> app_;
  std::uint64_t generation_ = 0;

  std::mutex lookups_mutex_;
  std::vector<std::pair<std::string, DeliveryRef>> lookups_;
  // What the substitute lookup returns: false stands for a completed delivery, an error for one
  // that is gone.
  std::expected<bool, std::string> lookup_answer_ = false;
  // What happens meanwhile, while a click's delivery is fetched.
  std::function<void(const wv::App&)> during_lookup_;
};

// ---- enabling, the epoch and the ledger through the state

TEST_F(NoticesTest, EnableNeedsTheActiveGenerationAndTheSameEpoch) {
  NoticeContext c = context();
  // The context was made with the earlier epoch, as if a disable had come between the request and
  // its end.
  state_->epoch.fetch_add(1);
  EXPECT_EQ(enable(*app_, c, c.epoch), std::unexpected(std::string(kRequestCancelled)));
  EXPECT_FALSE(enabled(*app_, generation_, kWorker));
  c.epoch = state_->epoch.load();
  EXPECT_TRUE(enable(*app_, c, c.epoch).has_value());
  EXPECT_TRUE(enabled(*app_, generation_, kWorker));
  EXPECT_FALSE(enabled(*app_, generation_, "wk-" + hex(9)));
  EXPECT_TRUE(is_current(*app_, c));
  ASSERT_TRUE(current(*app_, generation_, task(1)).has_value());
  EXPECT_FALSE(current(*app_, generation_ + 1, task(1)).has_value());

  // The epoch is unchanged here, so the refusal comes from the gate alone and has the other
  // sentence.
  gate_->cancel_owned(generation_);
  EXPECT_EQ(enable(*app_, c, c.epoch), std::unexpected(std::string(kConnectionCancelled)));
}

TEST_F(NoticesTest, ReenablingTheSameWorkerKeepsTheLedger) {
  enable_now();
  EXPECT_TRUE(reserve(*app_, generation_, task(1)));
  // One millisecond short of the 10'000 the ledger requires between two reservations.
  clock_.advance(9'999);
  EXPECT_FALSE(reserve(*app_, generation_, task(2)));
  enable_now();  // same connection and worker: only the context changes
  clock_.advance(1);
  // The gap is now 9'999 + 1 = 10'000, so time no longer stands in the way: the refusal shows that
  // the ledger still remembers task 1. Being refused, it spends nothing, and task 2 passes in the
  // same millisecond.
  EXPECT_FALSE(reserve(*app_, generation_, task(1)));
  EXPECT_TRUE(reserve(*app_, generation_, task(2)));

  // Another worker starts empty, and its offers are the only ones reserved.
  const std::string other = "wk-" + hex(0xee);
  enable_now(other);
  // The reference names the earlier worker, so it is refused before the new ledger is asked.
  EXPECT_FALSE(reserve(*app_, generation_, task(3)));
  // The clock has not moved since task 2 was reserved. This passes only because the new worker's
  // ledger has no last reservation to count from.
  EXPECT_TRUE(reserve(*app_, generation_, {other, kSession, "tk-" + hex(1)}));
}

TEST_F(NoticesTest, DisableRemovesTrackedNoticesAndEnablingAnotherWorkerDoesNot) {
  NoticeContext c = enable_now();
  std::string posted;
  {
    std::lock_guard lock(state_->mutex);
    // Tracked directly instead of through show, so that the identifier is known and no post is
    // involved.
    state_->connected->ledger.track("veldro-notice-a", task(1));
  }
  enable_now("wk-" + hex(0xee));
  EXPECT_TRUE(centre_->removed().empty());
  {
    std::lock_guard lock(state_->mutex);
    state_->connected->ledger.track("veldro-notice-b", task(1));
  }
  const std::uint64_t before = state_->epoch.load();
  disable(*app_, generation_ + 1);  // another generation: nothing taken
  // The epoch moves even though no record matched, which cancels requests already under way.
  EXPECT_EQ(state_->epoch.load(), before + 1);
  EXPECT_TRUE(centre_->removed().empty());
  disable(*app_, generation_);
  // Only the second notice: the first was in the ledger that enabling the other worker replaced,
  // and was left on the screen.
  EXPECT_EQ(centre_->removed(), std::vector<std::string>{"veldro-notice-b"});
  EXPECT_FALSE(is_current(*app_, c));

  // Works after the disable because the helper takes the new epoch.
  enable_now();
  {
    std::lock_guard lock(state_->mutex);
    state_->connected->ledger.track("veldro-notice-c", task(1));
  }
  detach(*app_);
  // The detach is given no generation and still finds the record; the list also keeps the earlier
  // withdrawal.
  EXPECT_EQ(centre_->removed(), (std::vector<std::string>{"veldro-notice-b", "veldro-notice-c"}));
  EXPECT_FALSE(enabled(*app_, generation_, kWorker));
}

// ---- the permission query

TEST_F(NoticesTest, PermissionAnswersWhatTheSettingsSay) {
  centre_->set_authorization(NoticeAuthorization::kAuthorized);
  EXPECT_EQ(off_main([&] { return permission(*app_, generation_, std::nullopt, false); }),
            Authorization::kAuthorized);
  // Without `request` the settings are only read, so the user is not prompted.
  EXPECT_EQ(centre_->requests(), 0);

  // A request is answered by the settings read afterwards, not by what was granted.
  centre_->set_authorization(NoticeAuthorization::kNotDetermined);
  // The outcome that the settings will show once the request has been made.
  centre_->set_request_result(NoticeAuthorization::kDenied);
  EXPECT_EQ(off_main([&] { return permission(*app_, generation_, std::nullopt, true); }),
            Authorization::kDenied);
  EXPECT_EQ(centre_->requests(), 1);

  // The request now fails with a message of its own; the caller gets the fixed sentence and not
  // that text.
  centre_->set_request_result(NoticeAuthorization::kAuthorized, "no");
  EXPECT_EQ(off_main([&] { return permission(*app_, generation_, std::nullopt, true); }),
            std::unexpected(std::string(platform::kSystemPermissionFailed)));
}

TEST_F(NoticesTest, PermissionOfAnEndedConnectionOrMovedEpochIsCancelled) {
  const std::uint64_t epoch = state_->epoch.load();
  state_->epoch.fetch_add(1);
  // Checked on the main thread before the system is asked, then again after the wait.
  EXPECT_EQ(off_main([&] { return permission(*app_, generation_, epoch, false); }),
            std::unexpected(std::string(kRequestCancelled)));
  // The step found the epoch moved and ended before asking the centre. The caller still reads
  // kRequestCancelled, because the check after the wait replaces the step's answer.
  EXPECT_EQ(centre_->reads(), 0);

  // The epoch moves while the answer is awaited.
  centre_->set_authorization(NoticeAuthorization::kAuthorized);
  const std::uint64_t now = state_->epoch.load();
  // Started by hand instead of through off_main, which would settle the centre at once and leave
  // no moment to move the epoch.
  auto future =
      std::async(std::launch::async, [&] { return permission(*app_, generation_, now, false); });
  // One read means that the step has passed its own check and the question is with the centre,
  // still unanswered.
  backend_->pump_until([&] { return centre_->reads() == 1; }, std::chrono::seconds(10));
  detach(*app_);
  // The centre now answers "authorized", but the check after the wait discards it.
  centre_->settle();
  EXPECT_EQ(future.get(), std::unexpected(std::string(kRequestCancelled)));

  // The last query passes no epoch, so the gate alone has to notice that the connection ended.
  gate_->cancel_owned(generation_);
  EXPECT_EQ(off_main([&] { return permission(*app_, generation_, std::nullopt, false); }),
            std::unexpected(std::string(kRequestCancelled)));
}

TEST_F(NoticesTest, PermissionWaitsThirtySeconds) {
  // Set before the call, and nobody pumps: the step stays queued and the first wait uses up the
  // whole bound.
  expire_ = true;
  const std::int64_t start = clock_.monotonic_ms();
  auto answer = std::async(std::launch::async, [&] {
                  return permission(*app_, generation_, std::nullopt, false);
                }).get();
  EXPECT_EQ(answer, std::unexpected(std::string(kPermissionUnconfirmed)));
  // Exactly the bound, measured on the fake clock, so the machine's speed has no part in it.
  EXPECT_EQ(clock_.monotonic_ms() - start, 30'000);
}

// ---- posting

TEST_F(NoticesTest, ShowPostsTracksAndAnswers) {
  NoticeContext c = enable_now();
  EXPECT_TRUE(off_main([&] { return show(*app_, c, task(1), "es", false); }).has_value());
  auto posted = centre_->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title, "VeldroBot");
  EXPECT_EQ(posted[0].body, "Tu entrega está lista");
  // The part after the prefix must be 32 lower-case hex digits, the same rule as for the typed
  // ids.
  EXPECT_TRUE(identifier(posted[0].identifier, "veldro-notice-"));
  EXPECT_TRUE(active_id(*app_, generation_, posted[0].identifier));
  EXPECT_TRUE(centre_->removed().empty());

  // "fr" and "ES" show that everything except exactly "es" gets the English text.
  struct Case {
    const char* language;
    bool failed;
    const char* body;
  } cases[] = {{"es", true, "Una tarea necesita revisión"},
               {"en", false, "Your delivery is ready"},
               {"fr", true, "A task needs review"},
               {"ES", false, "Your delivery is ready"}};
  for (const Case& k : cases) EXPECT_EQ(notice_body(k.language, k.failed), k.body);
}

TEST_F(NoticesTest, ARefusedPostIsWithdrawnAndForgotten) {
  NoticeContext c = enable_now();
  // Makes the centre refuse the next post; its own message is not passed on, and the caller gets
  // the fixed sentence.
  centre_->fail_next_post("the server said no");
  EXPECT_EQ(off_main([&] { return show(*app_, c, task(1), "en", true); }),
            std::unexpected(std::string(platform::kSystemShowFailed)));
  // The fake lists refused posts as well, which is how the identifier is found here.
  const std::string id = centre_->posted().at(0).identifier;
  // A refused post is withdrawn all the same: completed removes whatever it does not keep.
  EXPECT_EQ(centre_->removed(), std::vector<std::string>{id});
  EXPECT_FALSE(active_id(*app_, generation_, id));
}

TEST_F(NoticesTest, APostAcceptedAfterTheConnectionEndedIsWithdrawn) {
  NoticeContext c = enable_now();
  auto future =
      std::async(std::launch::async, [&] { return show(*app_, c, task(1), "en", false); });
  // Waits until the centre has the post but has not answered it, the only moment at which this
  // case can arise.
  backend_->pump_until([&] { return centre_->queued() == 1; }, std::chrono::seconds(10));
  // The record stays enabled and the notice tracked; only the gate says that the connection is
  // over, and active_id asks it too.
  gate_->cancel_owned(generation_);
  backend_->pump_until(
      [&] {
        centre_->settle();
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(future.get(), std::unexpected(std::string(kConnectionCancelled)));
  EXPECT_EQ(centre_->removed(), std::vector<std::string>{centre_->posted().at(0).identifier});
  EXPECT_TRUE(centre_->on_screen().empty());
}

TEST_F(NoticesTest, ShowForAContextNoLongerCurrentPostsNothing) {
  NoticeContext c = enable_now();
  // The record is still installed and matches in every field. The moved epoch alone makes the step
  // refuse.
  state_->epoch.fetch_add(1);
  EXPECT_EQ(off_main([&] { return show(*app_, c, task(1), "en", false); }),
            std::unexpected(std::string(kConnectionCancelled)));
  EXPECT_TRUE(centre_->posted().empty());
}

TEST_F(NoticesTest, The33rdNoticeWithdrawsTheOldest) {
  NoticeContext c = enable_now();
  for (unsigned n = 1; n <= 33; ++n) {
    // The clock need not advance between these, since the rate limit belongs to reserve and show
    // does not call it.
    ASSERT_TRUE(off_main([&] { return show(*app_, c, task(n), "en", false); }).has_value());
  }
  auto posted = centre_->posted();
  // The ledger has room for 32, so tracking the 33rd gives up the first, and that one is
  // withdrawn.
  EXPECT_EQ(centre_->removed(), std::vector<std::string>{posted.front().identifier});
  EXPECT_EQ(centre_->on_screen().size(), 32u);
  // Clicking the evicted notice afterwards does nothing.
  centre_->click(posted.front().identifier);
  backend_->pump();
  EXPECT_TRUE(lookups().empty());
  // Still the one withdrawal from the eviction: a click on an unknown identifier returns before it
  // removes anything.
  EXPECT_EQ(centre_->removed().size(), 1u);
}

TEST_F(NoticesTest, ShowWaitsFifteenSeconds) {
  NoticeContext c = enable_now();
  auto future =
      std::async(std::launch::async, [&] { return show(*app_, c, task(1), "en", false); });
  // The post reaches the centre, which never answers.
  backend_->pump_until([&] { return centre_->queued() == 1; }, std::chrono::seconds(10));
  // Read before `expire_` is set. Until then the waiting thread loops in short real waits and the
  // fake clock stands still, so the difference is the bound alone.
  const std::int64_t start = clock_.monotonic_ms();
  expire_ = true;
  EXPECT_EQ(future.get(), std::unexpected(std::string(kShowUnconfirmed)));
  EXPECT_EQ(clock_.monotonic_ms() - start, 15'000);
}

// The desktop's notification server over libnotify, on a private session bus with a server of
// the test's own.
class LibnotifyNoticesTest : public NoticesTest {
 protected:
  // The fixture calls this from SetUp, when the derived object is complete; from the base
  // constructor the override would not be reached.
  std::shared_ptr<::platform::NoticeCenter> system_centre() override {
    return ::platform::make_libnotify_center("VeldroBot");
  }
};

// A notification server that does not answer: the post waits on neither the main thread nor the
// connection gate (both answer at once meanwhile), and fails with its sentence at its bound.
TEST_F(LibnotifyNoticesTest, AServerThatDoesNotAnswerHoldsNeitherTheMainThreadNorTheGate) {
  // Outside the private session the test starts itself again inside one and only reports how that
  // run went. The name passed on has to match this test's own, or the inner run would not select
  // it.
  if (!fixtures::in_private_session()) {
    EXPECT_TRUE(fixtures::run_in_private_session(
        "LibnotifyNoticesTest.AServerThatDoesNotAnswerHoldsNeitherTheMainThreadNorTheGate"))
        << "the run inside the private session failed";
    return;
  }
  constexpr auto kPromptly = std::chrono::milliseconds(250);
  fixtures::NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  // Held answers keep the post pending for the rest of the test.
  server.hold_answers();
  NoticeContext c = enable_now();
  // Once the server holds the notice, the gate is asked from another thread, as any command
  // would; it must answer at once.
  auto gate_answer = std::async(std::launch::async, [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The time limit keeps a post that never arrives from hanging the test; the count asserted
    // further down then fails instead.
    while (server.held() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The time is taken only once the server holds the post, so it covers the gate's answer and
    // not the wait for the notice.
    const auto asked = std::chrono::steady_clock::now();
    (void)gate_->owns(generation_);
    return std::chrono::steady_clock::now() - asked;
  });
  auto future =
      std::async(std::launch::async, [&] { return show(*app_, c, task(1), "es", false); });
  // The main thread runs the post's step and is free again at once, whatever the server does:
  // no turn of it takes long.
  std::chrono::steady_clock::duration longest{};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.held() == 0 && std::chrono::steady_clock::now() < give_up) {
    const auto turn = std::chrono::steady_clock::now();
    backend_->pump();
    // Keeps the slowest single turn, because one blocked turn would be lost in an average.
    longest = std::max(longest, std::chrono::steady_clock::now() - turn);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asserted before the timings, which mean nothing unless the server really was holding the post.
  ASSERT_EQ(server.held(), 1u);
  EXPECT_LT(longest, kPromptly);
  EXPECT_LT(gate_answer.get(), kPromptly);

  const std::int64_t start = clock_.monotonic_ms();
  // Only now is the bound allowed to run out; the post is still unanswered.
  expire_ = true;
  EXPECT_EQ(future.get(), std::unexpected(std::string(kShowUnconfirmed)));
  EXPECT_EQ(clock_.monotonic_ms() - start, 15'000);
  EXPECT_EQ(server.posted().size(), 1u);
}

// ---- clicks

TEST_F(NoticesTest, AClickFetchesAgainTellsThePageAndShowsTheNotch) {
  NoticeContext c = enable_now();
  ASSERT_TRUE(off_main([&] { return show(*app_, c, task(1), "en", false); }).has_value());
  const std::string id = centre_->posted().at(0).identifier;
  ASSERT_TRUE(centre_->has_activation_handler());
  centre_->click(id);
  // Already withdrawn before the backend is pumped: the click itself removes the notice, and the
  // lookup comes later.
  EXPECT_EQ(centre_->removed(), std::vector<std::string>{id});
  // The message needs two hops, the lookup on the blocking pool and then a step on the main
  // thread, so the backend is pumped until it shows up.
  backend_->pump_until([&] { return !channel_messages().empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(lookups().size(), 1u);
  EXPECT_EQ(lookups()[0].second, task(1));
  EXPECT_EQ(
      channel_messages(),
      std::vector<std::string>{"window.__VELDRO_IPC__&&window.__VELDRO_IPC__.channel(5,"
                               "{\"nonce\":\"" +
                               kNonce + "\",\"worker_id\":\"" + kWorker + "\",\"session_id\":\"" +
                               kSession + "\",\"task_id\":\"tk-" + hex(1) + "\"})"});
  backend_->pump();
  auto window = backend_->window_state("notch");
  // The window is shown and focused after the message is sent, in the same step.
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  // The click took the reference out of the ledger, so the notice is no longer tracked.
  EXPECT_FALSE(active_id(*app_, generation_, id));

  // A second click on the same notice finds nothing.
  centre_->click(id);
  backend_->pump();
  EXPECT_EQ(lookups().size(), 1u);
}

// A click leads nowhere when its delivery is gone, or when the notices it belongs to were
// switched off while the delivery was fetched.
TEST_F(NoticesTest, AClickWhoseDeliveryOrNoticesAreGoneSendsNothing) {
  struct Case {
    const char* name;
    std::expected<bool, std::string> lookup;
    bool disabled_meanwhile;
  };
  const Case cases[] = {
      {"delivery gone", std::unexpected(std::string(kDeliveryGone)), false},
      {"notices off meanwhile", false, true},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enabled anew for each case, since a case may leave the notices disabled and the epoch moved.
    NoticeContext context = enable_now();
    ASSERT_TRUE(off_main([&] { return show(*app_, context, task(++n), "en", false); }));
    lookup_answer_ = c.lookup;
    if (c.disabled_meanwhile) {
      // Disables the notices from inside the lookup, so the lookup succeeds and only the later
      // is_current check can stop the message.
      during_lookup_ = [generation = generation_](const wv::App& app) { disable(app, generation); };
    }
    // Lookups add up over the cases, so the wait below is for one more than before and not for a
    // fixed count.
    const std::size_t before = lookups().size();
    centre_->click(centre_->posted().back().identifier);
    backend_->pump_until([&] { return lookups().size() > before; }, std::chrono::seconds(10));
    // One more pump gives a step posted after the lookup the chance to run; without it a wrongly
    // sent message could go unseen.
    backend_->pump();
    EXPECT_TRUE(channel_messages().empty());
    EXPECT_FALSE(backend_->window_state("notch")->visible);
    // Cleared so that the hook does not act on a later case.
    during_lookup_ = nullptr;
  }
}

// A click's lookups may wait on the console for long: they wait on threads of their own, so the
// framework's few worker threads stay free for the short tasks they are for.
TEST_F(NoticesTest, ClicksWhoseLookupsWaitLeaveTheWorkerThreadsFree) {
  NoticeContext context = enable_now();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int waiting = 0;
  // Holds each lookup until the test releases it and counts those waiting. It refers to this
  // function's locals, so no lookup may still be inside it when the test returns.
  during_lookup_ = [&](const wv::App&) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  // Two clicks against the single worker thread set up by the fixture: lookups run there would
  // leave nothing free, and the second would not even start.
  for (int n : {1, 2}) {
    ASSERT_TRUE(off_main([&] { return show(*app_, context, task(n), "en", false); }));
    centre_->click(centre_->posted().back().identifier);
  }
  auto both_waiting = [&] {
    std::lock_guard lock(mutex);
    return waiting == 2;
  };
  EXPECT_TRUE(backend_->pump_until(both_waiting, std::chrono::seconds(10)));

  std::atomic<bool> ran = false;
  ASSERT_TRUE(app_->spawn([&](std::stop_token) { ran = true; }));
  // The short task has to run while both lookups are still blocked; the release comes only
  // afterwards.
  EXPECT_TRUE(backend_->pump_until([&] { return ran.load(); }, std::chrono::milliseconds(250)));

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // A lookup is recorded after its hook returns, so a count of two means that neither still uses
  // the locals above, and the hook can be cleared.
  EXPECT_TRUE(
      backend_->pump_until([&] { return lookups().size() == 2; }, std::chrono::seconds(10)));
  during_lookup_ = nullptr;
}

TEST_F(NoticesTest, AClickAfterDisableIsIgnoredAndTheNoticeStays) {
  NoticeContext c = enable_now();
  ASSERT_TRUE(off_main([&] { return show(*app_, c, task(1), "en", false); }).has_value());
  const std::string id = centre_->posted().at(0).identifier;
  enable_now("wk-" + hex(0xee));  // replaced without withdrawing
  centre_->click(id);
  backend_->pump();
  // The identifier was tracked in the replaced ledger, so the click finds nothing and starts no
  // lookup.
  EXPECT_TRUE(lookups().empty());
  EXPECT_TRUE(centre_->removed().empty());
}

// ---- the delivery check

Json me() { return {{"role", "worker"}, {"subject_id", kWorker}, {"company_id", "co-1"}}; }
// Agrees with me() and task_page() on company, worker and session, so each table row needs to
// change only the one thing it tests.
Json session() {
  return {{"company_id", "co-1"}, {"session", {{"id", kSession}, {"worker_id", kWorker}}}};
}
// Builds a page that passes and then applies the patches. In a merge patch null deletes the
// member, so {"result", nullptr} gives a task without a result, not one whose result is null.
Json task_page(Json task_patch = Json::object(), Json identity_patch = Json::object()) {
  Json identity = {{"company_id", "co-1"},
                   {"worker_id", kWorker},
                   {"session_id", kSession},
                   {"task_id", "tk-" + hex(1)},
                   {"runtime_id", "rt-1"}};
  Json task = {{"id", "tk-" + hex(1)}, {"worker_id", kWorker}, {"session_id", kSession},
               {"runtime_id", "rt-1"}, {"state", "completed"}, {"result", "done"}};
  identity.merge_patch(identity_patch);
  task.merge_patch(task_patch);
  return {{"items", Json::array({{{"identity", identity}, {"task", task}}})}};
}

TEST(VerifiedDeliveryTest, Table) {
  const DeliveryRef reference = task(1);
  const std::expected<bool, std::string> gone = std::unexpected(std::string(kDeliveryGone));
  Json two_items = task_page();
  // The same valid item twice, so only the number of items can be the reason for the refusal.
  two_items["items"].push_back(two_items["items"][0]);
  Json no_runtime_on_identity = task_page();
  no_runtime_on_identity["items"][0]["identity"].erase("runtime_id");
  Json other_company_session = session();
  other_company_session["company_id"] = "co-2";
  Json no_runtime_on_task = task_page();
  no_runtime_on_task["items"][0]["task"].erase("runtime_id");
  // The nulls are assigned directly because a merge patch would erase the members, and a missing
  // runtime is refused where a null on both sides is accepted.
  Json runtime_null = task_page();
  runtime_null["items"][0]["identity"]["runtime_id"] = nullptr;
  runtime_null["items"][0]["task"]["runtime_id"] = nullptr;
  // A number where a string is required; the check refuses it before comparing it with the other
  // replies.
  Json numeric_company_me = me();
  numeric_company_me["company_id"] = 7;

  struct Case {
    const char* name;
    Json me;
    Json session;
    Json page;
    std::expected<bool, std::string> result;
  } cases[] = {
      {"completed", me(), session(), task_page(), false},
      {"failed without result", me(), session(),
       task_page({{"state", "failed"}, {"result", nullptr}}), true},
      {"running", me(), session(), task_page({{"state", "running"}}), gone},
      {"result of spaces", me(), session(), task_page({{"result", " \t\u3000 "}}), gone},
      {"result missing", me(), session(), task_page({{"result", nullptr}}), gone},
      {"32000 characters", me(), session(), task_page({{"result", std::string(32'000, 'a')}}),
       false},
      {"32000 characters of two bytes", me(), session(),
       task_page({{"result",
                   [] {
                     std::string s;
                     // Two bytes for each character, 64'000 in all: a limit counted in bytes would
                     // refuse this result, one counted in characters accepts it.
                     for (int i = 0; i < 32'000; ++i) s += "\u00e9";
                     return s;
                   }()}}),
       false},
      {"32001 characters", me(), session(), task_page({{"result", std::string(32'001, 'a')}}),
       gone},
      {"no items", me(), session(), Json{{"items", Json::array()}}, gone},
      {"two items", me(), session(), two_items, gone},
      {"runtime null on both", me(), session(), runtime_null, false},
      {"runtime missing on the identity", me(), session(), no_runtime_on_identity, gone},
      {"runtime missing on the task", me(), session(), no_runtime_on_task, gone},
      {"runtime differs", me(), session(), task_page({{"runtime_id", "rt-2"}}), gone},
      {"not a worker", Json{{"role", "admin"}, {"subject_id", kWorker}, {"company_id", "co-1"}},
       session(), task_page(), gone},
      {"company not a string", numeric_company_me, session(), task_page(), gone},
      {"session of another company", me(), other_company_session, task_page(), gone},
      {"identity of another company", me(), session(),
       task_page(Json::object(), {{"company_id", "co-2"}}), gone},
      {"task of another session", me(), session(), task_page({{"session_id", "ss-" + hex(9)}}),
       gone},
      {"me not an object", Json::array(), session(), task_page(), gone},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, since all rows share this one line.
    EXPECT_EQ(verified_delivery(reference, c.me, c.session, c.page), c.result) << c.name;
  }
  DeliveryRef upper = reference;
  // Upper-case digits make the reference itself malformed, and it is refused before any of the
  // replies is looked at.
  upper.task_id = "tk-" + std::string(32, 'A');
  EXPECT_EQ(verified_delivery(upper, me(), session(), task_page()), gone);
}

TEST(NoticeRecordsTest, MembersInThePagesOrder) {
  // The text is compared as a whole, so a change in the order of the members fails here as well as
  // a change in their values.
  EXPECT_EQ(base::json::write_ordered(status_json(false, Authorization::kNotDetermined)),
            R"({"supported":true,"enabled":false,"authorization":"not_determined"})");
  // Short placeholders will do, because review_json copies the ids without checking their form.
  EXPECT_EQ(base::json::write_ordered(review_json("n", {"w", "s", "t"})),
            R"({"nonce":"n","worker_id":"w","session_id":"s","task_id":"t"})");
}

}  // namespace
}  // namespace veldro::notifications
