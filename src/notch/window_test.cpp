// Tests of the notch on live windows of the in-memory framework backend: the display reading and
// its script, placement around the cutout, stale placements, the frame thread on a fake clock,
// the commands' effects, the notch window's settings and handlers, and the access tasks.
#include "src/notch/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "platform/opener.h"
#include "platform/screens.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "platform/webview/origin.h"
#include "src/access/connection_state.h"
#include "src/notch/apply.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/motion.h"
#include "src/notch/services.h"

namespace veldro::notch {
namespace {

namespace wv = platform::webview;
using wv::headless::Headless;
using wv::headless::Op;

constexpr Rect kScreenFrame{0, 0, 1512, 982};

// The cutout is the space between the two auxiliary areas: the left one ends at 663 and the right
// one starts at 849, so it is 186 wide, centred on 756, and 32 high. Frames count y upwards, hence
// 950 = 982 - 32.
platform::Screen camera_screen() {
  platform::Screen screen;
  screen.name = "built-in";
  screen.frame = {0, 0, 1512, 982};
  screen.safe_area_top = 32;
  screen.auxiliary_top_left = platform::ScreenRect{0, 950, 663, 32};
  screen.auxiliary_top_right = platform::ScreenRect{849, 950, 663, 32};
  return screen;
}

platform::Screen plain_screen() {
  platform::Screen screen;
  screen.name = "plain";
  screen.frame = {0, 0, 1512, 982};
  return screen;
}

// A second display to the right of the primary one, tops aligned.
platform::Screen side_screen() {
  // With y counted upwards the top is 182 + 800 = 982, level with the primary screen's top, and
  // the left edge at 1512 touches the primary's right edge.
  platform::Screen screen;
  screen.name = "side";
  screen.frame = {1512, 182, 1280, 800};
  return screen;
}

NotchCommand layout_command(Layout layout, bool animate) {
  return {NotchCommand::Kind::kLayout, layout, animate};
}

// Posted tasks wait until pump, and animation bodies wait in animations_ until a test runs them. A
// test can therefore stop between posting, superseding and running, and check each stage without
// real timing.
class NotchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { start({camera_screen()}); }

  // May be called again within a test to begin with other screens: backend, application and states
  // are made anew, while the clock, animations_, opened_ and consent_shown_ carry over.
  void start(std::vector<platform::Screen> screens) {
    backend_ = Headless::create();
    screens_ = std::make_shared<platform::FakeScreens>(std::move(screens));
    services_ = std::make_shared<NotchServices>();
    services_->screens = screens_;
    services_->clock = &clock_;
    services_->sleeper = &clock_;
    services_->consent_shown = [this] { return consent_shown_.load(); };
    // With this function set, build_notch's link handler does not turn to opener_, so accepted
    // links are found in opened_.
    services_->open_in_browser = [this](const base::Url& url) { opened_.push_back(url.href()); };
    services_->opener = opener_;
    // Accepting a body without running it stands for a thread that has not been scheduled yet;
    // refusing gives the case where no thread can be started.
    services_->start_thread = [this](std::function<void()> body) {
      if (refuse_threads_) return false;
      animations_.push_back(std::move(body));
      return true;
    };
    state_ = std::make_shared<MorphState>();
    gate_ = std::make_shared<ConnectionState>();

    wv::WindowSettings main;
    main.label = kMainLabel;
    main.title = "VeldroBot";
    main.inner_size = {256, 32};
    main.visible = true;
    main.transparent = true;
    main.decorations = false;
    main.webview.label = kMainLabel;
    main.webview.url = "index.html";
    wv::AppContext context;
    context.windows.push_back(main);

    wv::Builder builder;
    // The window code looks its states up through the application, so they have to be registered
    // before it is built.
    builder.manage(state_).manage(gate_).manage(services_);
    auto app = builder.build(std::move(context), backend_);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    app_.emplace(*app);
    backend_->pump();
  }

  // A connection and its notch, configured and pumped.
  wv::Window open_notch() {
    // The connection begins before the window is made, because the window's handlers keep the
    // generation and test against it.
    generation_ = gate_->begin();
    auto built = build_notch(
        *app_, "window.__init=1;", [](const wv::WebView&, std::string_view) { return true; },
        generation_);
    EXPECT_TRUE(built.has_value());
    backend_->pump();
    auto window = app_->window(kNotchLabel);
    EXPECT_TRUE(window.has_value());
    return *window;
  }

  // Runs the started animations on this (the main) thread, oldest first; the fake clock makes
  // every 16 ms sleep instant.
  void run_animations() {
    while (!animations_.empty()) {
      // Taken off the queue before it runs, so a body that starts another animation can append to
      // it without disturbing this one.
      auto body = std::move(animations_.front());
      animations_.pop_front();
      body();
      backend_->pump();
    }
  }

  wv::headless::WindowState window_state(const char* label) {
    auto state = backend_->window_state(label);
    EXPECT_TRUE(state.has_value());
    return state.value_or(wv::headless::WindowState{});
  }

  // The window's frame in screen coordinates (the fake's native space starts at the primary's
  // top-left corner, so y is flipped against the 982-point primary).
  Rect frame_of(const char* label) {
    auto s = window_state(label);
    const auto position = s.position.value_or(wv::LogicalPosition{});
    // A window 40 high at the very top has position y 0 and gives 982 - 0 - 40 = 942, the frame's
    // lower edge.
    return {position.x, 982 - position.y - s.size.height, s.size.width, s.size.height};
  }

  std::size_t count(const char* label, Op op) {
    auto journal = backend_->journal(label);
    // Failed calls are in the journal too; they are left out so that an injected failure does not
    // count as an effect.
    return std::ranges::count_if(journal, [op](const auto& r) { return r.op == op && !r.failed; });
  }

  // Declared first and so destroyed last: services_ holds plain pointers to it as clock and
  // sleeper.
  base::FakeClock clock_;
  std::shared_ptr<Headless> backend_;
  std::shared_ptr<platform::FakeScreens> screens_;
  std::shared_ptr<NotchServices> services_;
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<MorphState> state_;
  std::shared_ptr<ConnectionState> gate_;
  std::optional<wv::App> app_;
  std::deque<std::function<void()>> animations_;
  std::vector<std::string> opened_;
  std::atomic<bool> consent_shown_{false};
  bool refuse_threads_ = false;
  std::uint64_t generation_ = 0;
};

TEST_F(NotchWindowTest, ConfiguringTheNotchPublishesTheSampleCutout) {
  open_notch();
  const DisplayInfo expected{kScreenFrame, Cutout{186, 32, 756}};
  EXPECT_EQ(state_->display.get(), expected);
  const auto scripts = backend_->evaluated(kNotchLabel);
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), geometry_script(expected));
  EXPECT_NE(scripts.back().find("available:true,gap_px:186.000,height_px:32.000"),
            std::string::npos);
  EXPECT_NE(scripts.back().find("'--notch-width-limit','672.000px'"), std::string::npos);
  EXPECT_TRUE(window_state(kNotchLabel).always_on_top);
}

TEST_F(NotchWindowTest, LayoutsLandAroundTheCutoutAtTheTopOfTheScreen) {
  open_notch();
  struct Case {
    Layout layout;
    Rect frame;
  };
  // Each frame is centred on the cutout at 756 and ends at the top edge, 982: peek has x = 756 -
  // 266 / 2 = 623 and y = 982 - 40 = 942.
  const Case cases[] = {
      {{LayoutKind::kPeek}, {623, 942, 266, 40}},
      {{LayoutKind::kCompact}, {603, 942, 306, 40}},
      {{LayoutKind::kExpand}, {428, 742, 656, 240}},
      {{LayoutKind::kReview}, {356, 362, 800, 620}},
  };
  for (const auto& c : cases) {
    apply(*app_, layout_command(c.layout, false));
    backend_->pump();
    EXPECT_EQ(frame_of(kNotchLabel), c.frame) << layout_name(c.layout);
    EXPECT_TRUE(window_state(kNotchLabel).visible);
  }
  // Without animation each placement is direct, so no thread was asked for.
  EXPECT_TRUE(animations_.empty());
}

TEST_F(NotchWindowTest, WithoutACutoutPeekIsCentredOnTheScreen) {
  start({plain_screen()});
  open_notch();
  EXPECT_NE(backend_->evaluated(kNotchLabel)
                .back()
                .find("macNotch='false';d.style.setProperty('--mac-notch-gap','0.000px');"
                      "d.style.setProperty('--mac-notch-height','0.000px');"
                      "d.style.setProperty('--notch-width-limit','672.000px')"),
            std::string::npos);
  apply(*app_, layout_command({LayoutKind::kPeek}, true));  // hidden: a jump
  backend_->pump();
  // With no cutout the middle is that of the screen, 1512 / 2 = 756, so x = 756 - 96 / 2 = 708 and
  // y = 982 - 32 = 950. The size stays at 96 x 32, where the cutout makes it 266 x 40.
  EXPECT_EQ(frame_of(kNotchLabel), (Rect{708, 950, 96, 32}));
}

TEST_F(NotchWindowTest, SetupPanelGainsTheCutoutHeightButTheNotchDoesNot) {
  auto main = app_->window(kMainLabel);
  ASSERT_TRUE(main);
  ASSERT_TRUE(resize(*main, true, true));
  backend_->pump();
  // 274 plus the cutout's 32 gives 306; the connected notch asks for the same size below and keeps
  // 274.
  EXPECT_EQ(window_state(kMainLabel).size, (wv::LogicalSize{656, 306}));
  auto notch = open_notch();
  EXPECT_EQ(geometry(notch, 656, 274).value(), (Size{656, 274}));
  EXPECT_EQ(geometry(*main, 256, 32).value(), (Size{306, 40}));
}

TEST_F(NotchWindowTest, WithoutAReadingSizesFollowTheMonitor) {
  backend_->set_monitors(wv::Monitor{"m", {0, 0}, {1280, 800}, 2.0}, std::nullopt);
  auto main = app_->window(kMainLabel);
  // Clearing the reading makes geometry fall back on the monitor: 1280 x 800 pixels at scale 2 are
  // 640 x 400 points, and the result is 16 less each way, 624 x 384.
  state_->display.set(std::nullopt);
  EXPECT_EQ(geometry(*main, 800, 620).value(), (Size{624, 384}));
  // No monitor at all leaves the requested size uncut, whereas a query that fails is passed on as
  // an error.
  backend_->set_monitors(std::nullopt, std::nullopt);
  EXPECT_EQ(geometry(*main, 800, 620).value(), (Size{800, 620}));
  backend_->fail(kMainLabel, Op::kCurrentMonitor);
  EXPECT_FALSE(geometry(*main, 800, 620).has_value());
}

TEST_F(NotchWindowTest, StalePlacementsAreDropped) {
  auto notch = open_notch();
  const auto before = window_state(kNotchLabel).size;
  // The generation is drawn first and outdated by the advance after the join, so the outcome is
  // the same on each run despite the real thread.
  const std::uint64_t g = state_->advance();
  // Posted from another thread, then superseded before the main thread runs it.
  std::thread([&] { ASSERT_TRUE(set_geometry(notch, {266, 40}, g)); }).join();
  state_->advance();
  backend_->pump();
  EXPECT_EQ(window_state(kNotchLabel).size, before);
  // The same placement with a current generation lands.
  const std::uint64_t current = state_->advance();
  std::thread([&] { ASSERT_TRUE(set_geometry(notch, {266, 40}, current)); }).join();
  backend_->pump();
  EXPECT_EQ(window_state(kNotchLabel).size, (wv::LogicalSize{266, 40}));
}

TEST_F(NotchWindowTest, AnimatedMorphStepsEvery16MsUntilSettled) {
  auto notch = open_notch();
  apply(*app_, layout_command({LayoutKind::kPeek}, false));  // shows it at 266 x 40
  backend_->pump();
  // Cleared so that the count below holds the animation's placements and not the direct one
  // before.
  backend_->clear_journal();
  apply(*app_, layout_command({LayoutKind::kExpand}, true));
  ASSERT_EQ(animations_.size(), 1u);
  run_animations();
  const auto sizes = count(kNotchLabel, Op::kSetSize);
  EXPECT_GT(sizes, 5u);
  const auto sleeps = clock_.sleeps();
  // Each frame places a size and each pause sits between two frames, so n placements go with n - 1
  // sleeps.
  ASSERT_EQ(sleeps.size(), sizes - 1);  // no sleep after the settled frame
  EXPECT_TRUE(std::ranges::all_of(sleeps, [](auto ms) { return ms == kFrameIntervalMs; }));
  EXPECT_EQ(frame_of(kNotchLabel), (Rect{428, 742, 656, 240}));
  auto springs = state_->springs.get();
  ASSERT_TRUE(springs);
  EXPECT_TRUE(springs->width.at_rest() && springs->height.at_rest());
}

TEST_F(NotchWindowTest, AMorphToTheRestingSizeGivesOneSettledFrame) {
  open_notch();
  apply(*app_, layout_command({LayoutKind::kPeek}, false));
  backend_->pump();
  backend_->clear_journal();
  apply(*app_, layout_command({LayoutKind::kPeek}, true));
  run_animations();
  // Springs already on their target still yield one frame, so the window is placed once even when
  // nothing moves.
  EXPECT_EQ(count(kNotchLabel, Op::kSetSize), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(NotchWindowTest, ANewerMorphStopsTheOlderThreadAndKeepsTheMotion) {
  open_notch();
  apply(*app_, layout_command({LayoutKind::kPeek}, false));
  backend_->pump();
  apply(*app_, layout_command({LayoutKind::kReview}, true));
  // The first animation has moved a little when the second change arrives.
  const std::uint64_t first = state_->generation.load();
  // Drives the first animation by hand: its body is still queued, so the two 0.05 s steps move the
  // springs without any placement.
  next_frame(*state_, first, 800, 0.05);
  next_frame(*state_, first, 800, 0.05);
  const auto moving = state_->springs.get();
  ASSERT_TRUE(moving && moving->width.velocity() > 15);
  apply(*app_, layout_command({LayoutKind::kCompact}, true));
  const auto retargeted = state_->springs.get();
  // The springs are aimed anew and not rebuilt: position and speed carry over, and the motion
  // bends towards 306 without a jerk.
  EXPECT_EQ(retargeted->width.value(), moving->width.value());
  EXPECT_EQ(retargeted->width.velocity(), moving->width.velocity());
  EXPECT_EQ(retargeted->height.velocity(), moving->height.velocity());
  EXPECT_EQ(retargeted->width.target(), 306);
  ASSERT_EQ(animations_.size(), 2u);
  backend_->clear_journal();
  // Run after being superseded, the older body must find its generation stale before it places
  // anything, or the two would fight over the window.
  auto older = std::move(animations_.front());
  animations_.pop_front();
  older();
  backend_->pump();
  EXPECT_EQ(count(kNotchLabel, Op::kSetSize), 0u);  // stale at its first frame
  run_animations();
  EXPECT_EQ(frame_of(kNotchLabel), (Rect{603, 942, 306, 40}));
}

TEST_F(NotchWindowTest, AMissingThreadLandsOnTheTargetAtOnce) {
  open_notch();
  apply(*app_, layout_command({LayoutKind::kPeek}, false));
  backend_->pump();
  // The morph cannot animate now and must still end at the requested frame instead of leaving the
  // window at 266 x 40.
  refuse_threads_ = true;
  apply(*app_, layout_command({LayoutKind::kExpand}, true));
  backend_->pump();
  EXPECT_EQ(frame_of(kNotchLabel), (Rect{428, 742, 656, 240}));
}

TEST_F(NotchWindowTest, TheFirstMorphStartsFromTheWindowsSizeInPoints) {
  backend_->set_scale_factor(2.0);
  auto notch = open_notch();
  // A hidden window would jump straight to its target, and the springs' starting size could not be
  // seen.
  ASSERT_TRUE(notch.show());
  backend_->pump();
  apply(*app_, layout_command({LayoutKind::kExpand}, true));
  auto springs = state_->springs.get();
  ASSERT_TRUE(springs);
  // At scale 2 the window is 384 x 108 pixels; starting from that would double the first frame.
  EXPECT_EQ(springs->width.value(), 192);
  EXPECT_EQ(springs->height.value(), 54);
  EXPECT_EQ(springs->width.target(), 656);
  animations_.clear();
}

// Two ways the notch's display changes: the screens change under it, or the notch arrives on
// another screen (or its scale changes). Either refreshes the reading, republishes the script to
// the notch page and the consent view, and re-morphs the notch to its layout on its display, but
// only while the connected notch holds the overlay.
TEST_F(NotchWindowTest, DisplayChangesRefreshAndReMorphTheConnectedNotch) {
  struct Case {
    const char* name;
    bool connected;
    bool setup_shown;
    bool consent_shown;
  };
  const Case cases[] = {
      {"connected notch", true, false, false},
      {"not connected", false, false, false},
      {"setup panel shown", true, true, false},
      {"consent view shown", true, false, true},
  };
  for (const bool moved : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (moved ? ", notch moved" : ", screens changed"));
      start({camera_screen(), side_screen()});
      auto notch = open_notch();
      wv::WebViewSettings consent;
      consent.label = kConsentLabel;
      consent.url = "desktop-consent.html";
      ASSERT_TRUE(notch.add_child(consent, {0, 0}, {192, 54}));
      apply(*app_, layout_command({LayoutKind::kPeek}, false));
      backend_->pump();
      // Set after the layout, which marks the notch as connected itself, so each case can override
      // that mark.
      state_->connected_notch = c.connected;
      state_->setup_shown = c.setup_shown;
      consent_shown_ = c.consent_shown;
      const Rect before = frame_of(kNotchLabel);

      DisplayInfo now;
      Rect remorphed;
      if (moved) {
        // x = 1612 lies 100 points inside the side screen, which starts at 1512. The fake screens
        // are then told of the move explicitly.
        ASSERT_TRUE(notch.set_position({1612, 10}));
        backend_->pump();
        screens_->report_window_change();
        now = {{1512, 182, 1280, 800}, std::nullopt};
        // The side screen's middle is 1512 + 1280 / 2 = 2152, so a 96-wide peek starts at 2104;
        // its top is 982 too, which gives y = 950 again.
        remorphed = {2104, 950, 96, 32};
      } else {
        screens_->set_screens({plain_screen(), side_screen()});
        now = {kScreenFrame, std::nullopt};
        remorphed = {708, 950, 96, 32};
      }
      backend_->pump();
      EXPECT_EQ(state_->display.get(), now);
      EXPECT_EQ(backend_->evaluated(kNotchLabel).back(), geometry_script(now));
      EXPECT_EQ(backend_->evaluated(kConsentLabel).back(), geometry_script(now));
      // The reading and the scripts are refreshed in each of the cases; the three flags decide
      // just whether the notch is morphed as well.
      const bool remorphs = c.connected && !c.setup_shown && !c.consent_shown;
      EXPECT_EQ(animations_.empty(), !remorphs);
      run_animations();
      if (remorphs) {
        EXPECT_EQ(frame_of(kNotchLabel), remorphed);
      } else if (!moved) {
        // Left out for a moved notch, whose frame the test itself changed.
        EXPECT_EQ(frame_of(kNotchLabel), before);
      }
      // This flag outlives start(), and left set it would keep the next round's layout from being
      // applied.
      consent_shown_ = false;
    }
  }
}

TEST_F(NotchWindowTest, BeforeTheFirstNotchNoObserverFollowsTheScreens) {
  // Configuring the setup panel publishes a reading but installs no watcher, so the screen change
  // below goes unnoticed.
  ASSERT_TRUE(configure_overlay(*app_->window(kMainLabel)));
  backend_->pump();
  const auto scripts = backend_->evaluated(kMainLabel).size();
  EXPECT_EQ(screens_->watcher_count(), 0u);
  screens_->set_screens({plain_screen()});
  backend_->pump();
  EXPECT_EQ(backend_->evaluated(kMainLabel).size(), scripts);
  EXPECT_TRUE(state_->display.get()->cutout.has_value());  // still the old reading
  auto first = open_notch();
  ASSERT_TRUE(first.destroy());  // as the connection flow does before the next connection
  backend_->pump();
  open_notch();  // the next connection's notch keeps the one observer
  EXPECT_EQ(screens_->watcher_count(), 1u);
  EXPECT_EQ(screens_->window_watcher_count(), 1u);  // and follows only the new window
  // Back to the camera screen first, so that the following loss of the cutout is a real change the
  // second notch has to pick up.
  screens_->set_screens({camera_screen()});
  backend_->pump();
  EXPECT_TRUE(state_->display.get()->cutout.has_value());
  screens_->set_screens({plain_screen()});
  backend_->pump();
  EXPECT_FALSE(state_->display.get()->cutout.has_value());  // the new notch was refreshed
}

TEST_F(NotchWindowTest, TheConsentViewGetsTheSameGeometryScript) {
  auto notch = open_notch();
  wv::WebViewSettings consent;
  consent.label = kConsentLabel;
  consent.url = "desktop-consent.html";
  ASSERT_TRUE(notch.add_child(consent, {0, 0}, {192, 54}));
  backend_->pump();
  // The consent view was added after the notch's first script, so the geometry has to be published
  // again to reach it.
  ASSERT_TRUE(publish_geometry(notch));
  backend_->pump();
  const auto scripts = backend_->evaluated(kConsentLabel);
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), geometry_script({kScreenFrame, Cutout{186, 32, 756}}));
}

TEST_F(NotchWindowTest, LayoutWhileTheSetupPanelHoldsTheOverlayWaitsForResume) {
  auto notch = open_notch();
  state_->setup_shown = true;
  // The layout is stored and the notch marked as connected, yet neither window is shown or hidden
  // until resume.
  apply(*app_, layout_command({LayoutKind::kCard}, false));
  backend_->pump();
  EXPECT_TRUE(state_->connected_notch.load());
  EXPECT_EQ(state_->layout.get(), Layout{LayoutKind::kCard});
  EXPECT_FALSE(window_state(kNotchLabel).visible);
  EXPECT_TRUE(window_state(kMainLabel).visible);
  resume(*app_);
  backend_->pump();
  EXPECT_FALSE(state_->setup_shown.load());
  EXPECT_TRUE(window_state(kNotchLabel).visible);
  EXPECT_EQ(window_state(kNotchLabel).size, (wv::LogicalSize{656, 168}));
}

TEST_F(NotchWindowTest, LayoutHidesTheSetupPanel) {
  open_notch();
  apply(*app_, layout_command({LayoutKind::kPeek}, false));
  backend_->pump();
  EXPECT_FALSE(window_state(kMainLabel).visible);
  EXPECT_EQ(backend_->evaluated(kMainLabel).back(), visibility_script(false));
}

TEST_F(NotchWindowTest, WhileTheConsentViewIsShownOnlyLayoutsAreRecorded) {
  open_notch();
  consent_shown_ = true;
  apply(*app_, layout_command({LayoutKind::kReview}, true));
  apply(*app_, NotchCommand{NotchCommand::Kind::kOpenChat, {}, false});
  apply(*app_, NotchCommand{NotchCommand::Kind::kSettings, {}, false});
  backend_->pump();
  EXPECT_EQ(state_->layout.get(), Layout{LayoutKind::kReview});
  // The layout alone is kept; connected_notch stays false, so the overlay was not handed over
  // while the consent view is on screen.
  EXPECT_FALSE(state_->connected_notch.load());
  EXPECT_FALSE(state_->setup_shown.load());
  EXPECT_FALSE(window_state(kNotchLabel).visible);
}

TEST_F(NotchWindowTest, OpenDeliveryShowsTheWorkspaceAtOnceFocusesAndThenTellsThePage) {
  open_notch();
  backend_->clear_journal();
  apply(*app_, NotchCommand{NotchCommand::Kind::kOpenDelivery, {}, false});
  backend_->pump();
  EXPECT_EQ(state_->layout.get(), Layout{LayoutKind::kWorkspace});
  EXPECT_EQ(window_state(kNotchLabel).size, (wv::LogicalSize{656, 308}));
  EXPECT_TRUE(window_state(kNotchLabel).visible);
  EXPECT_TRUE(window_state(kNotchLabel).focused);
  EXPECT_TRUE(animations_.empty());
  auto journal = backend_->journal(kNotchLabel);
  auto focus = std::ranges::find_if(journal, [](auto& r) { return r.op == Op::kFocus; });
  auto event = std::ranges::find_if(
      journal, [](auto& r) { return r.op == Op::kEval && r.detail == kOpenDeliveryScript; });
  ASSERT_NE(focus, journal.end());
  ASSERT_NE(event, journal.end());
  // The page's event must come after the focus; the positions in the journal show the order.
  EXPECT_LT(focus - journal.begin(), event - journal.begin());
}

TEST_F(NotchWindowTest, SettingsHidesTheNotchAndShowsTheCollapsedSetupPanel) {
  open_notch();
  apply(*app_, layout_command({LayoutKind::kExpand}, false));
  backend_->pump();
  apply(*app_, NotchCommand{NotchCommand::Kind::kSettings, {}, false});
  backend_->pump();
  EXPECT_TRUE(state_->setup_shown.load());
  EXPECT_TRUE(window_state(kMainLabel).visible);
  EXPECT_TRUE(window_state(kMainLabel).focused);
  // 256 x 32 was asked for and the cutout makes it 306 x 40.
  EXPECT_EQ(window_state(kMainLabel).size, (wv::LogicalSize{306, 40}));
  const auto main_scripts = backend_->evaluated(kMainLabel);
  EXPECT_NE(std::ranges::find(main_scripts, std::string(kSettingsScript)), main_scripts.end());
  EXPECT_FALSE(window_state(kNotchLabel).visible);
  EXPECT_EQ(backend_->evaluated(kNotchLabel).back(), visibility_script(false));
}

// The desktop's own notification settings open, never a macOS pane; a desktop whose settings are
// unknown opens nothing.
TEST_F(NotchWindowTest, NotificationSettingsOpenTheDesktopsOwnSettings) {
  std::string desktop = "ubuntu:GNOME";
  std::vector<std::string> started;
  // Reads the variable at each call, so assigning desktop below switches the desktop between the
  // two commands.
  services_->current_desktop = [&] { return desktop; };
  services_->start_settings = [&](std::string_view program, std::string_view argument) {
    started.push_back(std::string(program) + " " + std::string(argument));
  };
  apply(*app_, NotchCommand{NotchCommand::Kind::kNotificationSettings, {}, false});
  desktop = "XFCE";
  apply(*app_, NotchCommand{NotchCommand::Kind::kNotificationSettings, {}, false});
  // One entry for two commands: XFCE started nothing and did not fall back on the system opener
  // either.
  EXPECT_EQ(started, std::vector<std::string>{"/usr/bin/gnome-control-center notifications"});
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_FALSE(state_->setup_shown.load());
}

TEST_F(NotchWindowTest, SetVisibleTellsThePageBeforeTheWindowChanges) {
  auto main = *app_->window(kMainLabel);
  backend_->clear_journal();
  ASSERT_TRUE(set_visible(main, false));
  backend_->pump();
  // The journal of the whole backend keeps both calls in order, so their positions can be
  // compared.
  auto journal = backend_->journal();
  auto eval = std::ranges::find_if(journal, [](auto& r) { return r.op == Op::kEval; });
  auto hide = std::ranges::find_if(journal, [](auto& r) { return r.op == Op::kHide; });
  ASSERT_NE(eval, journal.end());
  ASSERT_NE(hide, journal.end());
  EXPECT_LT(eval - journal.begin(), hide - journal.begin());
  EXPECT_EQ(eval->detail,
            "Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:false,writable:false,"
            "configurable:true});window.dispatchEvent(new Event('veldro-native-visibility'));");
  ASSERT_TRUE(set_visible(main, true));
  backend_->pump();
  EXPECT_TRUE(window_state(kMainLabel).visible);
}

TEST_F(NotchWindowTest, ShowingTheNotchLeavesTheFocusWhereItWas) {
  auto notch = open_notch();
  // Another window gets the focus first, so a notch that took it would be noticed.
  ASSERT_TRUE(app_->window(kMainLabel)->focus());
  backend_->clear_journal();
  ASSERT_TRUE(set_visible(notch, true));
  backend_->pump();
  EXPECT_TRUE(window_state(kNotchLabel).visible);
  EXPECT_FALSE(window_state(kNotchLabel).focused);
  EXPECT_TRUE(window_state(kMainLabel).focused);
  EXPECT_EQ(count(kNotchLabel, Op::kFocus), 0u);
  EXPECT_EQ(backend_->evaluated(kNotchLabel).back(), visibility_script(true));
}

TEST_F(NotchWindowTest, TheNotchWindowIsAHiddenBorderlessOverlay) {
  open_notch();
  const auto s = window_state(kNotchLabel).settings;
  EXPECT_EQ(s.title, "VeldroBot · Ruvo");
  EXPECT_EQ(s.inner_size, (wv::LogicalSize{192, 54}));
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.visible);
  EXPECT_TRUE(s.transparent);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(s.always_on_bottom);
  EXPECT_FALSE(s.focus);
  EXPECT_FALSE(s.shadow);
  auto view = backend_->webview_state(kNotchLabel);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->settings.url, wv::embedded_url("native-workspace.html#/wimble-notch"));
  EXPECT_TRUE(view->settings.transparent);
  EXPECT_FALSE(view->settings.focus);
  EXPECT_FALSE(view->settings.devtools);
  EXPECT_FALSE(view->settings.drag_drop_handler);
  EXPECT_TRUE(view->settings.accept_first_mouse);
  // Looked up among the scripts and not compared as a whole list, so further init scripts do not
  // matter.
  EXPECT_NE(std::ranges::find(view->settings.init_scripts, "window.__init=1;"),
            view->settings.init_scripts.end());
  // False means that the download was refused.
  EXPECT_FALSE(backend_->request_download(kNotchLabel, "https://acme.example/file.zip"));
}

TEST_F(NotchWindowTest, ABuildFailureIsTheSpanishSentence) {
  // The failure is injected at window creation, the step whose framework error build_notch
  // replaces with its own sentence.
  backend_->fail(kNotchLabel, Op::kCreateWindow);
  auto built = build_notch(*app_, "", {}, gate_->begin());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), kNotchOpenFailed);
}

TEST_F(NotchWindowTest, NewWindowLinksOpenInTheBrowserOnlyForALiveConnection) {
  open_notch();
  backend_->request_new_window(kNotchLabel, "https://docs.example/guide");
  // Refused for the access token in its query. The next one has a scheme that is not a web
  // address, so both are dropped and one link remains.
  backend_->request_new_window(kNotchLabel, "https://docs.example/?access_token=x");
  backend_->request_new_window(kNotchLabel, "javascript:alert(1)");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://docs.example/guide"});
  gate_->retire_current();
  backend_->request_new_window(kNotchLabel, "https://docs.example/other");
  EXPECT_EQ(opened_.size(), 1u);
  // Still the setup panel and the notch: no link made a window.
  EXPECT_EQ(app_->windows().size(), 2u);
}

TEST_F(NotchWindowTest, ClosingTheNotchNeverClosesItAndHandsOverToSetupWhileActive) {
  open_notch();
  // False means that the close was prevented.
  EXPECT_FALSE(backend_->request_close(kNotchLabel));
  backend_->pump();
  EXPECT_TRUE(state_->setup_shown.load());
  EXPECT_TRUE(window_state(kMainLabel).visible);
  // Reset so that the second request would show if it opened the settings again.
  state_->setup_shown = false;
  gate_->retire_current();
  EXPECT_FALSE(backend_->request_close(kNotchLabel));
  backend_->pump();
  EXPECT_FALSE(state_->setup_shown.load());
  EXPECT_TRUE(app_->window(kNotchLabel).has_value());
}

TEST_F(NotchWindowTest, ConfigureOverlayLeavesOtherWindowsAlone) {
  wv::WindowSettings other;
  other.label = "other";
  other.webview.label = "other";
  other.webview.url = "index.html";
  auto window = app_->create_window(other);
  ASSERT_TRUE(window);
  backend_->clear_journal();
  EXPECT_TRUE(configure_overlay(*window));
  EXPECT_TRUE(publish_geometry(*window));
  backend_->pump();
  // Both calls succeed and yet leave no trace, as the label is neither of the overlays'.
  EXPECT_TRUE(backend_->journal("other").empty());
}

TEST_F(NotchWindowTest, ResumeWithoutANotchOnlyClearsTheSetupFlag) {
  state_->setup_shown = true;
  backend_->clear_journal();
  resume(*app_);
  backend_->pump();
  EXPECT_FALSE(state_->setup_shown.load());
  // There is no notch to morph, and the setup panel must not be resized in its place.
  EXPECT_EQ(count(kMainLabel, Op::kSetSize), 0u);
}

TEST_F(NotchWindowTest, AccessTaskFailuresAreReportedOnlyForTheirConnection) {
  open_notch();
  int shown = 0;
  auto fail = [] { return std::expected<void, std::string>(std::unexpected("keychain")); };
  auto succeed = [] { return std::expected<void, std::string>(); };
  // A success with no held notch posts nothing, so its callback is not run and shown comes to 1
  // from the failing task alone.
  run_confirm_task(*app_, generation_, succeed, [&] { ++shown; });
  run_confirm_task(*app_, generation_, fail, [&] { ++shown; });
  backend_->pump();
  EXPECT_EQ(shown, 1);
  run_forget_task(*app_, generation_, fail);
  backend_->pump();
  EXPECT_EQ(backend_->evaluated(kMainLabel).back(), kForgetFailedScript);

  // Owned but no longer active (its wait ran out, or a sign-out deactivated it): only the
  // forget task still reports.
  ASSERT_FALSE(gate_->wait(generation_, std::chrono::milliseconds(0)));
  auto scripts = backend_->evaluated(kMainLabel).size();
  run_confirm_task(*app_, generation_, fail, [&] { ++shown; });
  run_forget_task(*app_, generation_, fail);
  backend_->pump();
  EXPECT_EQ(shown, 1);
  // The one added script is the forget failure's; the confirm task sent nothing.
  EXPECT_EQ(backend_->evaluated(kMainLabel).size(), scripts + 1);

  // Now the generation is not owned either, so the forget task falls silent too.
  gate_->retire_current();
  scripts = backend_->evaluated(kMainLabel).size();
  run_confirm_task(*app_, generation_, fail, [&] { ++shown; });
  run_forget_task(*app_, generation_, fail);
  backend_->pump();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(backend_->evaluated(kMainLabel).size(), scripts);
}

TEST(FrameLoop, AFrameThreadPausedForASecondIsSteppedAsFiveHundredths) {
  // A sleeper that oversleeps: every 16 ms pause takes a whole second.
  struct Oversleeper final : base::Sleeper {
    base::FakeClock& clock;
    explicit Oversleeper(base::FakeClock& c) : clock(c) {}
    bool sleep_for(std::int64_t, std::stop_token) override {
      clock.advance(1000);
      return true;
    }
  };
  base::FakeClock clock;
  Oversleeper sleeper(clock);
  MorphState state;
  state.springs.set(Springs{Spring(96, kWidthMin, kWidthMax), Spring(32, kHeightMin, kHeightMax)});
  state.springs.with([](auto& s) {
    s->width.retarget(656);
    s->height.retarget(240);
  });
  const std::uint64_t g = state.advance();
  std::vector<Size> frames;
  run_frame_loop(state, g, 800, clock, sleeper, [&](Size s) {
    frames.push_back(s);
    // Returning false ends the loop, so it stops after the third frame and need not settle.
    return frames.size() < 3;
  });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Size{96, 32}));  // the first frame has no time behind it
  // A spring stepped alone by 0.05 s gives the expected widths: each pause of 1 s is cut to that
  // length.
  Spring width(96, kWidthMin, kWidthMax);
  width.retarget(656);
  width.step(0.05);
  EXPECT_EQ(frames[1].width, width.value());
  width.step(0.05);
  EXPECT_EQ(frames[2].width, width.value());
}

TEST(FrameLoop, WidthIsBoundedByTheWidestAndStaleEndsTheLoop) {
  base::FakeClock clock;
  MorphState state;
  state.springs.set(
      Springs{Spring(700, kWidthMin, kWidthMax), Spring(600, kHeightMin, kHeightMax)});
  const std::uint64_t g = state.advance();
  // The springs rest at 700 x 600; the widest of 500 cuts the width and leaves the height.
  EXPECT_EQ(next_frame(state, g, 500, 0.016).size, (Size{500, 600}));
  EXPECT_EQ(next_frame(state, g, 500, 0.016).state, Frame::State::kSettled);
  state.advance();
  EXPECT_EQ(next_frame(state, g, 500, 0.016).state, Frame::State::kStale);
  int placed = 0;
  // The fake clock serves as both time source and sleeper. A stale generation ends the loop before
  // the callback is called once.
  run_frame_loop(state, g, 500, clock, clock, [&](Size) { return ++placed, true; });
  EXPECT_EQ(placed, 0);
  MorphState empty;
  // Here the generation is current, but there are no springs to step; that too counts as stale.
  EXPECT_EQ(next_frame(empty, empty.generation.load(), 500, 0.016).state, Frame::State::kStale);
}

}  // namespace
}  // namespace veldro::notch
