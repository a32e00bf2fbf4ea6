// The desktop bridge on the in-memory backend: its presentation and event, the notch page's
// desktop routes, the consent surface's presentations, refusals and retirements, the engine's
// admission and end, and detaching with and without a session.
#include "src/desktop/local.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "src/desktop/bridge_fixture.h"
#include "src/notch/morph_state.h"
#include "src/notch/motion.h"
#include "src/notch/window.h"
#include "testing/busy_workers.h"

namespace veldro::desktop {
namespace {

using base::json::Value;
using testing_desktop::BridgeTest;
using testing_desktop::Op;
namespace wv = platform::webview;

const std::string kLocalCode(48, 'C');
const std::string kLocalWorker = "wk-" + std::string(32, 'e');
const std::string kLocalSession = "ss-" + std::string(32, '5');

std::string event(std::string_view json) {
  return "window.dispatchEvent(new CustomEvent('veldro-desktop-state',{detail:" +
         std::string(json) + "}));";
}

// ---- presentation, without an application

TEST(PresentationTest, FromInnerAndItsJson) {
  local_state::Inner inner;
  // Nothing at all: four empty texts, both flags false.
  EXPECT_EQ(Presentation::from_inner(inner, false).json(),
            R"({"active":false,"awaiting":false,"origin":"","revision":1,"company":"","worker":"",)"
            R"("session":""})");
  // Consecutive revisions also when nothing changed.
  EXPECT_EQ(Presentation::from_inner(inner, false).revision, 2u);

  Presentation offered = inner.offered(
      PairIntent{"https://acme.example", kLocalCode, "Acmé \"Ltd\"", kLocalWorker, kLocalSession});
  EXPECT_EQ(offered.json(), R"({"active":false,"awaiting":true,"origin":"https://acme.example",)"
                            R"("revision":3,"company":"Acmé \"Ltd\"","worker":")" +
                                kLocalWorker + R"(","session":")" + kLocalSession + R"("})");
  // Active wins over awaiting.
  EXPECT_FALSE(Presentation::from_inner(inner, true).awaiting);

  // A failed pairing still names what failed, no longer awaiting; only for its own generation.
  EXPECT_FALSE(inner.pairing_failed(inner.generation + 1));
  inner.approved = true;
  auto failed = inner.pairing_failed(inner.generation);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->awaiting);
  EXPECT_FALSE(failed->active);
  EXPECT_EQ(failed->company, "Acmé \"Ltd\"");
  EXPECT_EQ(failed->session, kLocalSession);
  EXPECT_EQ(inner.generation, 1u);
  EXPECT_FALSE(inner.approved);
  EXPECT_FALSE(inner.pending);
  EXPECT_FALSE(inner.pairing_failed(inner.generation));  // nothing awaiting any more
}

TEST(PresentationTest, CountersStayAtTheirLargestValue) {
  local_state::Inner inner;
  inner.revision = std::numeric_limits<std::uint64_t>::max();
  inner.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(Presentation::from_inner(inner, false).revision, inner.revision);
  (void)inner.cancelled();
  EXPECT_EQ(inner.generation, std::numeric_limits<std::uint64_t>::max());
}

TEST(PresentationTest, ReservationClearsOnlyItsOwnGeneration) {
  auto state = std::make_shared<LocalState>();
  state->inner.with([](auto& inner) { inner.reserving = true; });
  { Reservation kept(state, 0); }
  EXPECT_FALSE(*state->inner.with([](auto& inner) { return inner.reserving; }));

  state->inner.with([](auto& inner) { inner.reserving = true; });
  {
    Reservation stale(state, 0);
    state->inner.with([](auto& inner) { inner.advance_generation(); });
  }
  EXPECT_TRUE(*state->inner.with([](auto& inner) { return inner.reserving; }));
}

TEST(PresentationTest, BrokenLockRefusesEveryLaterHolder) {
  LocalState state;
  Surface surface;
  surface.shown = true;
  surface.presentation = 4;
  EXPECT_TRUE(state.current(surface, 4).has_value());
  EXPECT_EQ(state.current(surface, 3).error(), kAuthorizationCancelled);
  surface.shown = false;
  EXPECT_EQ(state.current(surface, 4).error(), kAuthorizationCancelled);
  surface.shown = true;

  // A holder that fails while holding the lock leaves it broken.
  try {
    auto held = state.current(surface, 4);
    held.value()->approved = true;
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.inner.broken());
  EXPECT_EQ(state.current(surface, 4).error(), kAuthorizationUnreadable);
  EXPECT_FALSE(state.inner.with([](auto&) { return 1; }));
}

// ---- the bridge on the in-memory backend

class LocalTest : public BridgeTest {
 protected:
  base::Url console() const { return *base::Url::parse(kConsole); }
  bool navigate(const std::string& path, std::string_view nonce = kNonce) {
    (void)nonce;
    return local::offer(*app_, *base::Url::parse(std::string(kConsole) + path), console(), kNonce);
  }
  static std::string pair_path(std::string_view nonce = kNonce) {
    return "/__veldro-window__/desktop-pair/" + std::string(nonce) + "/" + kLocalCode + "/QWNtZQ/" +
           kLocalWorker + "/" + kLocalSession;
  }
  std::string awaiting_json(std::uint64_t revision) const {
    return R"({"active":false,"awaiting":true,"origin":"https://acme.example","revision":)" +
           std::to_string(revision) + R"(,"company":"Acme","worker":")" + kLocalWorker +
           R"(","session":")" + kLocalSession + R"("})";
  }
  local_state::Inner inner() {
    return *state_->inner.with([](auto& inner) { return inner; });
  }
  std::optional<platform::webview::WebView> consent() { return app_->webview(kConsentLabel); }
  // A pairing request shown in the consent view, then paired; with `running` its session admitted.
  std::shared_ptr<Consumer> paired_session(bool running = true) {
    open_notch();
    EXPECT_TRUE(navigate(pair_path()));
    EXPECT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
    state_->inner.with([&](auto& inner) {
      inner.client = client();
      inner.session = kLocalSession;
      inner.approved = running;
    });
    if (!running) return nullptr;
    auto session = consumer();
    EXPECT_FALSE(local::admit(*app_, 1, session));
    return session;
  }
  bool consent_alive() {
    auto view = backend_->webview_state(kConsentLabel);
    return view && !view->closed;
  }
};

TEST_F(LocalTest, PairingRouteStoresTheRequestAndPresentsTheConsentView) {
  open_notch();
  EXPECT_TRUE(navigate(pair_path()));
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  backend_->pump();

  // The detach of the previous generation publishes first, then the awaiting request.
  const auto scripts = events();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], event(R"({"active":false,"awaiting":false,"origin":"","revision":1,)"
                              R"("company":"","worker":"","session":""})"));
  EXPECT_EQ(scripts[1], event(awaiting_json(2)));
  EXPECT_EQ(inner().generation, 1u);
  EXPECT_EQ(inner().pending->code, kLocalCode);

  // Presentation 2 (the detach retired number 1), its script before the page's own.
  EXPECT_TRUE(surface_->is_shown());
  EXPECT_EQ(surface_->presentation.load(), 2u);
  auto view = backend_->webview_state(kConsentLabel);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->window_label, "notch");
  EXPECT_EQ(view->url, "veldro://localhost/desktop-consent.html");
  EXPECT_EQ(view->settings.init_scripts.back(),
            "Object.defineProperty(window,'__VELDRO_DESKTOP_PRESENTATION',{value:2,"
            "writable:false,configurable:false});");
  // Until its page has drawn the view stays unseen and the notch as it was: no empty pane, no
  // other size.
  EXPECT_FALSE(view->visible);
  EXPECT_TRUE(backend_->webview_state("notch")->visible);
  EXPECT_EQ(std::ranges::count(backend_->evaluated("notch"), notch::visibility_script(false)), 0);
  const auto sized = [&] {
    return std::ranges::count_if(backend_->journal("notch"),
                                 [](const auto& record) { return record.op == Op::kSetSize; });
  };
  EXPECT_EQ(sized(), 0);
  page_draws(240);
  view = backend_->webview_state(kConsentLabel);
  // The notch page is told it is covered and its own view hidden; the setup window is hidden.
  const auto notch_scripts = backend_->evaluated("notch");
  const std::string hidden =
      "Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:false,writable:false,"
      "configurable:true});window.dispatchEvent(new Event('veldro-native-visibility'));";
  EXPECT_NE(std::find(notch_scripts.begin(), notch_scripts.end(), hidden), notch_scripts.end());
  EXPECT_FALSE(backend_->webview_state("notch")->visible);
  EXPECT_TRUE(view->visible);
  EXPECT_FALSE(backend_->window_state("main")->visible);
  // The notch takes the view's height at once, as the view shows.
  EXPECT_EQ(animations_, 0);
  EXPECT_EQ(backend_->window_state("notch")->size, (wv::LogicalSize{656, 240}));
  EXPECT_EQ(view->bounds->size, (wv::LogicalSize{656, 240}));
}

TEST_F(LocalTest, APairingThatCannotBePresentedIsDropped) {
  // No notch to show the consent view in: the request does not wait for a view that never comes.
  EXPECT_TRUE(navigate(pair_path()));
  const auto now = inner();
  EXPECT_FALSE(now.awaiting || now.pending);
  EXPECT_EQ(now.generation, 2u);
  EXPECT_FALSE(surface_->is_shown());
}

TEST_F(LocalTest, DesktopRoutesThatAreIgnoredOrNotOurs) {
  open_notch();
  EXPECT_TRUE(navigate(pair_path("f123456789abcdef0123456789abcdef")));  // wrong nonce: dropped
  EXPECT_FALSE(navigate("/__veldro-window__/folders-status/" + std::string(kNonce)));
  EXPECT_FALSE(navigate("/__veldro-window__/desktop-pai"));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_FALSE(
      local::offer(*app_,
                   *base::Url::parse("https://acme.example/__veldro-window__/desktop-status/"
                                     "0123456789abcdef0123456789abcdef/"),
                   console(), kNonce));

  // Status republishes with a new revision and changes nothing else.
  EXPECT_TRUE(navigate("/__veldro-window__/desktop-status/" + std::string(kNonce)));
  EXPECT_TRUE(navigate("/__veldro-window__/desktop-status/" + std::string(kNonce)));
  const auto scripts = events();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(R"("revision":1)"), std::string::npos);
  EXPECT_NE(scripts[1].find(R"("revision":2)"), std::string::npos);
  EXPECT_EQ(inner().generation, 0u);
}

TEST_F(LocalTest, PairingWhileTheConsentViewIsShownIsDropped) {
  open_notch();
  ASSERT_TRUE(navigate(pair_path()));
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  const auto before = events().size();
  EXPECT_TRUE(navigate(pair_path()));
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(inner().generation, 1u);
}

TEST_F(LocalTest, TwoRefusalsWhileOpeningOrShown) {
  EXPECT_EQ(surface_->present(*app_).error(), kNotchMissing);
  open_notch();
  ASSERT_TRUE(surface_->present(*app_).has_value());
  EXPECT_EQ(surface_->present(*app_).error(), kConsentOpening);
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  EXPECT_EQ(surface_->present(*app_).error(), kConsentAlreadyShown);
  EXPECT_EQ(surface_->presentation.load(), 1u);
  EXPECT_FALSE(surface_->opening.load());
}

TEST_F(LocalTest, BrokenSurfaceLockFailsThePresentation) {
  open_notch();
  (void)surface_->current.with([](auto&) -> int { throw std::runtime_error("broken"); });
  EXPECT_EQ(surface_->present(*app_).error(), kConsentOpenFailed);
  EXPECT_EQ(surface_->presentation.load(), 2u);  // advanced past the failed number
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_FALSE(surface_->opening.load());
}

TEST_F(LocalTest, AuthorizeAcceptsOnlyTheLiveConsentDocument) {
  open_notch();
  const std::uint64_t n = present();
  auto view = consent();
  ASSERT_TRUE(view);
  EXPECT_TRUE(surface::authorize(*view, n).has_value());
  EXPECT_EQ(surface::authorize(*view, n - 1).error(), kConsentElsewhere);  // stale number
  EXPECT_EQ(surface::authorize(*app_->webview("notch"), n).error(), kConsentElsewhere);
  // The page cannot leave the document (the handler refuses) and an unreadable address is said so.
  EXPECT_FALSE(backend_->navigate(kConsentLabel, "veldro://localhost/desktop-consent.html?x"));
  backend_->fail(kConsentLabel, Op::kUrl, "gone", 1);
  EXPECT_EQ(surface::authorize(*view, n).error(), kConsentUnverified);

  // The commands of a retired presentation fail even while a newer view is shown.
  ASSERT_TRUE(local::desktop_stop(*app_, *view, n).has_value());
  const std::uint64_t m = present();
  auto newer = consent();
  ASSERT_TRUE(newer);
  EXPECT_EQ(local::desktop_stop(*app_, *newer, n).error(), kConsentElsewhere);
  EXPECT_TRUE(surface::authorize(*newer, m).has_value());
}

TEST(SurfaceTest, LocalDocument) {
  struct Case {
    std::string label, window, url;
    bool local;
  };
  const Case cases[] = {
      {"desktop-consent", "notch", "veldro://localhost/desktop-consent.html", true},
      {"desktop-consent", "notch", "http://veldro.localhost/desktop-consent.html", true},
      {"desktop-consent", "main", "veldro://localhost/desktop-consent.html", false},
      {"notch", "notch", "veldro://localhost/desktop-consent.html", false},
      {"desktop-consent", "notch", "veldro://localhost/desktop-consent.html?x", false},
      {"desktop-consent", "notch", "veldro://localhost/desktop-consent.html#x", false},
      {"desktop-consent", "notch", "veldro://localhost:1/desktop-consent.html", false},
      {"desktop-consent", "notch", "veldro://u@localhost/desktop-consent.html", false},
      {"desktop-consent", "notch", "veldro://localhost/index.html", false},
      {"desktop-consent", "notch", "https://localhost/desktop-consent.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(surface::local_document(c.label, c.window, c.url), c.local) << c.url;
  }
}

TEST(SurfaceTest, FitRequestIsAFitRouteOnTheEmbeddedOrigin) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> height;
  };
  const Case cases[] = {
      {"veldro://localhost/__veldro-window__/fit-240", 240},
      {"veldro://localhost/__veldro-window__/fit-240-instant", 240},
      {"http://veldro.localhost/__veldro-window__/fit-240", 240},
      {"veldro://localhost/__veldro-window__/fit-168", 168},
      {"veldro://localhost/__veldro-window__/fit-560", 560},
      {"veldro://localhost/__veldro-window__/fit-167", std::nullopt},
      {"veldro://localhost/__veldro-window__/fit-561", std::nullopt},
      {"veldro://localhost/__veldro-window__/fit-0240", std::nullopt},
      {"veldro://localhost/__veldro-window__/fit-24x", std::nullopt},
      {"veldro://localhost/__veldro-window__/review", std::nullopt},
      {"veldro://localhost/__veldro-window__/fit-240?x", std::nullopt},
      {"veldro://localhost/__veldro-window__/fit-240#x", std::nullopt},
      {"veldro://localhost:1/__veldro-window__/fit-240", std::nullopt},
      {"veldro://localhost/x/__veldro-window__/fit-240", std::nullopt},
      {"https://acme.example/__veldro-window__/fit-240", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(surface::fit_request(c.url), c.height) << c.url;
}

// The consent document asks for the window that fits it: the notch window and the view in it take
// that height at once, the navigation goes nowhere, and the notch page's own layout is kept; the
// notch page, covered, is not told it is shown.
TEST_F(LocalTest, ConsentDocumentSizesItsWindow) {
  open_notch();
  const std::uint64_t n = present();
  auto view = consent();
  ASSERT_TRUE(view);
  const auto kept = app_->state<notch::MorphState>()->layout.get();
  const auto told_shown = [&] {
    return std::ranges::count(backend_->evaluated("notch"), notch::visibility_script(true));
  };
  const auto shown = told_shown();
  EXPECT_FALSE(backend_->navigate(kConsentLabel, "veldro://localhost/__veldro-window__/fit-240"));
  backend_->pump();
  EXPECT_EQ(told_shown(), shown);
  // The springs rest where the window is: a later animation starts from there.
  auto springs = app_->state<notch::MorphState>()->springs.get();
  ASSERT_TRUE(springs);
  EXPECT_TRUE(springs->height.at_rest());
  EXPECT_EQ(springs->height.value(), 240);
  EXPECT_EQ(backend_->window_state("notch")->size, (wv::LogicalSize{656, 240}));
  const auto bounds = backend_->webview_state(kConsentLabel)->bounds;
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->position, (wv::LogicalPosition{0, 0}));
  EXPECT_EQ(bounds->size, (wv::LogicalSize{656, 240}));
  EXPECT_EQ(backend_->webview_state(kConsentLabel)->url, "veldro://localhost/desktop-consent.html");
  EXPECT_EQ(app_->state<notch::MorphState>()->layout.get(), kept);
  // Another web view asks for nothing, even while the consent view is live.
  surface::fit(*app_, *app_->webview("notch"), 300);
  backend_->pump();
  EXPECT_EQ(backend_->window_state("notch")->size, (wv::LogicalSize{656, 240}));

  // A retired presentation's view asks for nothing.
  ASSERT_TRUE(local::desktop_stop(*app_, *view, n).has_value());
  backend_->pump();
  const auto after = backend_->window_state("notch")->size;
  surface::fit(*app_, *view, 300);
  backend_->pump();
  EXPECT_EQ(backend_->window_state("notch")->size, after);
}

TEST_F(LocalTest, SupersededPresentationClosesTheNewView) {
  open_notch();
  ASSERT_TRUE(surface_->present(*app_).has_value());
  // Retired before its view exists: the blocking part waits on the main thread until pumped.
  const Closing closing = surface::prepare_close(*app_);
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  backend_->pump();
  EXPECT_FALSE(consent_alive());
  EXPECT_TRUE(backend_->webview_state("notch")->visible);
  const auto scripts = backend_->evaluated("notch");
  EXPECT_EQ(std::find(scripts.begin(), scripts.end(), notch::visibility_script(false)),
            scripts.end());
  surface::dismiss(*app_, closing);
  EXPECT_FALSE(surface_->is_shown());
}

// The consent view is created unseen at the workspace layout's size and shown once its page has
// drawn at the height it is shown at: in one turn the notch page is told it is covered, its view
// hidden, the window sized to the view and the view shown; and only once.
TEST_F(LocalTest, TheConsentViewShowsOnceItsPageHasDrawn) {
  const auto fit = [&](int height) {
    EXPECT_FALSE(backend_->navigate(
        kConsentLabel, "veldro://localhost/__veldro-window__/fit-" + std::to_string(height)));
    backend_->pump();
  };
  struct Case {
    std::string name;
    std::function<void()> before;  // what the page does while the view is unseen
    std::function<void()> show;    // what shows it
    double height;                 // the height it shows at
  };
  const std::vector<Case> cases = {
      {"drawn at another height: given that height, shown once drawn there",
       [&] {
         fit(240);
         EXPECT_EQ(backend_->webview_state(kConsentLabel)->bounds->size,
                   (wv::LogicalSize{656, 240}));
       },
       [&] { fit(240); }, 240},
      {"drawn at the height it was given", [] {}, [&] { fit(308); }, 308},
  };
  open_notch();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    notch::size_to(*app_->window("notch"), notch::Layout{notch::LayoutKind::kCard});
    ASSERT_TRUE(surface_->present(*app_).has_value());
    ASSERT_TRUE(pump_until([&] { return waits_.asked().size() == i + 1; }));
    EXPECT_EQ(waits_.asked().back(), kFirstDrawBoundMs);
    backend_->pump();
    const auto unseen = backend_->webview_state(kConsentLabel);
    ASSERT_TRUE(unseen);
    EXPECT_EQ(unseen->bounds->size, (wv::LogicalSize{656, 308}));
    c.before();
    EXPECT_FALSE(backend_->webview_state(kConsentLabel)->visible);
    EXPECT_TRUE(backend_->webview_state("notch")->visible);
    EXPECT_EQ(backend_->window_state("notch")->size, (wv::LogicalSize{656, 168}));

    c.show();
    ASSERT_TRUE(pump_until([&] { return backend_->webview_state(kConsentLabel)->visible; }));
    EXPECT_EQ(surface_->revealed.load(), surface_->presentation.load());
    EXPECT_FALSE(backend_->webview_state("notch")->visible);
    EXPECT_EQ(backend_->window_state("notch")->size, (wv::LogicalSize{656, c.height}));
    EXPECT_EQ(backend_->webview_state(kConsentLabel)->bounds->size,
              (wv::LogicalSize{656, c.height}));
    const auto covered = [&] {
      return std::ranges::count(backend_->evaluated("notch"), notch::visibility_script(false));
    };
    const auto hidden = covered();
    // Once: the page's next request for the same height shows and hides nothing again.
    fit(static_cast<int>(c.height));
    EXPECT_EQ(covered(), hidden);

    ASSERT_TRUE(local::desktop_stop(*app_, *consent(), surface_->presentation.load()).has_value());
    backend_->pump();
  }
}

// A retired presentation's view stays unseen: neither its page's request nor the bound shows it,
// and the notch stays as it was.
TEST_F(LocalTest, ARetiredConsentViewNeverShows) {
  open_notch();
  ASSERT_TRUE(surface_->present(*app_).has_value());
  // Made, and waiting out the bound.
  ASSERT_TRUE(pump_until([&] { return waits_.asked().size() == 1; }));
  backend_->pump();
  auto view = consent();
  ASSERT_TRUE(view);
  const Closing closing = surface::prepare_close(*app_);
  EXPECT_FALSE(backend_->navigate(kConsentLabel, "veldro://localhost/__veldro-window__/fit-308"));
  backend_->pump();
  waits_.pass();
  ASSERT_TRUE(pump_posted()) << "the bound's end was not posted";
  EXPECT_FALSE(backend_->webview_state(kConsentLabel)->visible);
  EXPECT_TRUE(backend_->webview_state("notch")->visible);
  EXPECT_EQ(std::ranges::count(backend_->evaluated("notch"), notch::visibility_script(false)), 0);
  surface::dismiss(*app_, closing);
}

// A consent view the person did not close goes as their return would: a request not yet answered
// is declined and the relay told, a session already approved stays; the notch page comes back
// (never an empty pane over it) and the person is told in one sentence, in a notice and in the
// notch page, which hears its word.
TEST_F(LocalTest, AConsentViewThatEndsUnclosedIsWithdrawnAndSaidSo) {
  std::vector<std::string> told;
  surface_->tell = [&told](std::string_view sentence) { told.emplace_back(sentence); };
  transport_->script_always("stop", Value{{"stopped", true}});
  enum class End { kProcess, kLoad, kBound };
  struct Case {
    std::string name;
    bool running;  // a session was approved from the view
    bool drawn;    // the page had drawn and the view was shown
    End end;
    const char* said;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"the process of a shown view", false, true, End::kProcess, kConsentViewEnded, "ended"},
      {"the process of a view not drawn yet", false, false, End::kProcess, kConsentViewEnded,
       "ended"},
      {"the process of a view whose session runs", true, true, End::kProcess,
       kConsentViewEndedActive, "ended-active"},
      {"the load of a view not drawn yet fails", false, false, End::kLoad, kConsentNeverDrawn,
       "never-shown"},
      {"the load of a shown view fails", false, true, End::kLoad, kConsentViewEnded, "ended"},
      {"the bound passes before the page has drawn", false, false, End::kBound, kConsentNeverDrawn,
       "never-shown"},
      {"the bound passes before the page of a view whose session runs has drawn", true, false,
       End::kBound, kConsentViewEndedActive, "ended-active"},
  };
  const auto heard = [&] {
    std::vector<std::string> out;
    for (const auto& script : backend_->evaluated("notch")) {
      if (script.find("'veldro-desktop-withdrawn'") != std::string::npos) out.push_back(script);
    }
    return out;
  };
  open_notch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    const std::size_t words = heard().size();
    const std::size_t waited = waits_.asked().size();
    EXPECT_TRUE(navigate(pair_path()));
    ASSERT_TRUE(pump_until([&] { return waits_.asked().size() == waited + 1; }));
    state_->inner.with([&](auto& inner) {
      inner.client = client();
      inner.session = kLocalSession;
      inner.approved = c.running;
    });
    std::shared_ptr<Consumer> running;
    if (c.running) {
      running = consumer();
      ASSERT_FALSE(local::admit(*app_, inner().generation, running));
    }
    backend_->pump();
    if (c.drawn) page_draws(kWorkspaceHeight);
    ASSERT_EQ(backend_->webview_state(kConsentLabel)->visible, c.drawn);
    const std::uint64_t generation = inner().generation;
    const std::size_t stops = transport_->requests("stop").size();

    switch (c.end) {
      case End::kProcess:
        backend_->end_web_process(kConsentLabel);
        surface::page_ended(*app_, *consent());
        break;
      case End::kLoad:
        backend_->fail_load(kConsentLabel);
        surface::load_failed(*app_, *consent());
        break;
      case End::kBound:
        waits_.advance(kFirstDrawBoundMs);
        ASSERT_TRUE(pump_until([&] { return !consent_alive(); }));
        break;
    }
    backend_->pump();
    EXPECT_FALSE(consent_alive());
    EXPECT_FALSE(surface_->is_shown());
    EXPECT_NE(surface_->revealed.load(), surface_->presentation.load());
    EXPECT_TRUE(backend_->webview_state("notch")->visible);
    EXPECT_EQ(told, std::vector<std::string>{c.said});
    ASSERT_EQ(heard().size(), words + 1);
    EXPECT_EQ(heard().back(),
              "window.dispatchEvent(new CustomEvent('veldro-desktop-withdrawn',"
              "{detail:'" +
                  c.word + "'}));");
    if (c.running) {
      EXPECT_FALSE(running->stopped());
      EXPECT_TRUE(inner().consumer);
      EXPECT_NE(events().back().find(R"({"active":true,"awaiting":false)"), std::string::npos);
      local::detach(*app_);
      ASSERT_TRUE(pump_until([&] { return transport_->requests("stop").size() == stops + 1; }));
    } else {
      // Declined: the generation is cancelled and the relay told of the paired request once.
      EXPECT_EQ(inner().generation, generation + 1);
      EXPECT_FALSE(inner().client);
      EXPECT_NE(events().back().find(R"({"active":false,"awaiting":false)"), std::string::npos);
      ASSERT_TRUE(pump_until([&] { return transport_->requests("stop").size() == stops + 1; }));
    }
    // The bound of a withdrawn view ends without a word.
    if (c.end != End::kBound) {
      waits_.pass();
      ASSERT_TRUE(pump_posted());
    }
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(heard().size(), words + 1);
  }
}

// A page that is slow to draw, on a loaded machine, is waited for as long as its process lives and
// its load goes on: the unseen view stays, the notch page on show and nothing said, until the
// bound; once it draws it shows, and stays when the bound passes.
TEST_F(LocalTest, ASlowConsentPageIsWaitedForUntilTheBound) {
  std::vector<std::string> told;
  surface_->tell = [&told](std::string_view sentence) { told.emplace_back(sentence); };
  open_notch();
  ASSERT_TRUE(surface_->present(*app_).has_value());
  ASSERT_TRUE(pump_until([&] { return waits_.asked().size() == 1; }));
  backend_->pump();
  for (const std::int64_t ms :
       {std::int64_t{8'000}, std::int64_t{22'000}, kFirstDrawBoundMs - 30'000 - 1}) {
    waits_.advance(ms);
    ASSERT_EQ(waits_.waiting(), 1u) << "the bound ended early";
    backend_->pump();
    ASSERT_TRUE(consent_alive());
    EXPECT_TRUE(surface_->is_shown());
    EXPECT_FALSE(backend_->webview_state(kConsentLabel)->visible);
    EXPECT_TRUE(backend_->webview_state("notch")->visible);
  }
  EXPECT_TRUE(told.empty());
  page_draws(kWorkspaceHeight);
  EXPECT_TRUE(backend_->webview_state(kConsentLabel)->visible);
  waits_.advance(1);
  EXPECT_EQ(waits_.waiting(), 0u);
  ASSERT_TRUE(pump_posted()) << "the bound's end was not posted";
  EXPECT_TRUE(consent_alive());
  EXPECT_TRUE(surface_->is_shown());
  EXPECT_TRUE(backend_->webview_state(kConsentLabel)->visible);
  EXPECT_TRUE(told.empty());
}

// Only the live presentation's view is withdrawn: an end heard for a view already retired, or
// after the presentation ended, changes nothing and says nothing.
TEST_F(LocalTest, AnEndedViewThatIsNoLongerTheLiveOneChangesNothing) {
  std::vector<std::string> told;
  surface_->tell = [&told](std::string_view sentence) { told.emplace_back(sentence); };
  open_notch();
  const std::uint64_t n = present();
  auto view = consent();
  ASSERT_TRUE(view);
  const Closing closing = surface::prepare_close(*app_);
  surface::page_ended(*app_, *view);
  EXPECT_TRUE(consent_alive());  // its retirement closes it
  surface::dismiss(*app_, closing);
  EXPECT_FALSE(consent_alive());
  surface::page_ended(*app_, *view);
  EXPECT_NE(surface_->presentation.load(), n);
  EXPECT_TRUE(told.empty());
}

TEST_F(LocalTest, FailedCreationDetaches) {
  open_notch();
  backend_->fail(kConsentLabel, Op::kCreateWebView);
  ASSERT_TRUE(surface_->present(*app_).has_value());
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_EQ(surface_->presentation.load(), 2u);
  EXPECT_EQ(events().size(), 1u);  // the inactive state
  EXPECT_FALSE(consent_alive());
}

TEST_F(LocalTest, StaleClosingClosesTheOldViewOnly) {
  open_notch();
  present();
  const Closing first = surface::prepare_close(*app_);
  const Closing second = surface::prepare_close(*app_);
  const std::string shown_script = notch::visibility_script(true);
  surface::dismiss(*app_, first);
  backend_->pump();
  auto scripts = backend_->evaluated("notch");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), shown_script), 0);
  EXPECT_FALSE(consent_alive());
  EXPECT_TRUE(surface_->is_shown());
  EXPECT_FALSE(backend_->webview_state("notch")->visible);
  surface::dismiss(*app_, second);
  backend_->pump();
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_TRUE(backend_->webview_state("notch")->visible);
  scripts = backend_->evaluated("notch");
  EXPECT_GE(std::count(scripts.begin(), scripts.end(), shown_script), 1);
  EXPECT_FALSE(*surface_->current.with([](auto& c) { return c.has_value(); }));
}

TEST_F(LocalTest, DetachWithoutASession) {
  open_notch();
  local::detach(*app_);
  EXPECT_EQ(events(), std::vector<std::string>{
                          event(R"({"active":false,"awaiting":false,"origin":"","revision":1,)"
                                R"("company":"","worker":"","session":""})")});
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_EQ(inner().generation, 1u);
  EXPECT_TRUE(transport_->requests().empty());
  // No notch: nothing to publish into, nothing fails.
  app_->window("notch")->destroy();
  local::detach(*app_);
}

TEST_F(LocalTest, DetachWithASessionStopsItAndRetiresTheView) {
  auto running = paired_session();
  ASSERT_TRUE(running);
  transport_->script_always("stop", Value{{"stopped", true}});

  EXPECT_TRUE(navigate("/__veldro-window__/desktop-stop/" + std::string(kNonce)));
  EXPECT_TRUE(running->stopped());
  EXPECT_FALSE(consent_alive());
  EXPECT_FALSE(surface_->is_shown());
  const auto now = inner();
  EXPECT_EQ(now.generation, 2u);
  EXPECT_FALSE(now.consumer || now.client || now.session || now.approved);
  // The event still names the company that was paired, inactive.
  const auto scripts = events();
  EXPECT_NE(scripts.back().find(R"("active":false,"awaiting":false,"origin":"https://relay.test")"),
            std::string::npos);
  // One press, one stop of the relay session: the running session's stop posts it, in the
  // background, and the poll loop's end, which stops the session again, posts nothing more.
  ASSERT_TRUE(pump_until([&] { return !transport_->requests("stop").empty(); }));
  (void)running->stop();
  const auto stops = transport_->requests("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].body, (Value{{"session_id", identity_.session}}));
}

// The stops a detach starts wait on peers (the relay, the helper's grace): they do not queue
// behind the short tasks of the worker pool.
TEST_F(LocalTest, DetachStopsDoNotWaitBehindShortTasks) {
  auto running = paired_session();
  ASSERT_TRUE(running);
  transport_->script_always("stop", Value{{"stopped", true}});
  fixtures::BusyWorkers busy(*app_);
  ASSERT_TRUE(busy.spawned());

  EXPECT_TRUE(navigate("/__veldro-window__/desktop-stop/" + std::string(kNonce)));
  EXPECT_TRUE(pump_until([&] { return transport_->requests("stop").size() == 1; }));
}

TEST_F(LocalTest, ReturnKeepsARunningSession) {
  auto running = paired_session();
  ASSERT_TRUE(running);
  auto view = consent();
  ASSERT_TRUE(view);
  const std::uint64_t n = surface_->presentation.load();
  ASSERT_TRUE(surface::desktop_return(*app_, *view, n).has_value());
  EXPECT_FALSE(running->stopped());
  EXPECT_FALSE(consent_alive());
  EXPECT_FALSE(surface_->is_shown());
  EXPECT_TRUE(backend_->webview_state("notch")->visible);
  EXPECT_NE(events().back().find(R"({"active":true,"awaiting":false)"), std::string::npos);
  EXPECT_TRUE(inner().consumer);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(LocalTest, ReturnWithoutASessionCancelsThePairing) {
  ASSERT_FALSE(paired_session(false));
  transport_->script_always("stop", Value{{"stopped", true}});
  auto view = consent();
  ASSERT_TRUE(view);
  ASSERT_TRUE(surface::desktop_return(*app_, *view, surface_->presentation.load()).has_value());
  EXPECT_EQ(inner().generation, 2u);
  EXPECT_FALSE(inner().client);
  ASSERT_TRUE(pump_until([&] { return transport_->requests("stop").size() == 1; }));
}

TEST_F(LocalTest, AdmitStillCurrentAndFinished) {
  open_notch();
  auto running = consumer();
  EXPECT_TRUE(local::admit(*app_, 0, running));  // not approved
  EXPECT_FALSE(local::still_current(*app_, 0));
  state_->inner.with([&](auto& inner) {
    inner.approved = true;
    inner.client = client();
    inner.session = kLocalSession;
  });
  EXPECT_TRUE(local::admit(*app_, 1, running));  // another generation
  EXPECT_TRUE(local::still_current(*app_, 0));
  EXPECT_FALSE(local::admit(*app_, 0, running));
  EXPECT_TRUE(local::admit(*app_, 0, consumer()));  // one session at a time
  EXPECT_NE(events().back().find(R"({"active":true)"), std::string::npos);

  local::finished(*app_, 1);  // not its generation
  EXPECT_TRUE(inner().consumer);
  local::finished(*app_, 0);
  const auto now = inner();
  EXPECT_FALSE(now.consumer || now.client || now.session || now.approved);
  EXPECT_EQ(now.generation, 0u);
  EXPECT_EQ(events().back(), event(R"({"active":false,"awaiting":false,"origin":"","revision":2,)"
                                   R"("company":"","worker":"","session":""})"));
  EXPECT_FALSE(local::still_current(*app_, 0));
}

TEST_F(LocalTest, PairingFailedPublishesOnlyForItsGeneration) {
  open_notch();
  ASSERT_TRUE(navigate(pair_path()));
  ASSERT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
  const auto before = events().size();
  local::pairing_failed(*app_, 0);
  EXPECT_EQ(events().size(), before);
  local::pairing_failed(*app_, 1);
  EXPECT_EQ(
      events().back(),
      event(R"({"active":false,"awaiting":false,"origin":"https://acme.example","revision":3,)"
            R"("company":"Acme","worker":")" +
            kLocalWorker + R"(","session":")" + kLocalSession + R"("})"));
  EXPECT_EQ(inner().generation, 2u);
}

TEST_F(LocalTest, BrokenLocalStateLockSkipsEveryChange) {
  open_notch();
  (void)state_->inner.with([](auto&) -> int { throw std::runtime_error("broken"); });
  EXPECT_TRUE(local::admit(*app_, 0, consumer()));
  EXPECT_FALSE(local::still_current(*app_, 0));
  local::snapshot(*app_);
  local::detach(*app_);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(local::prepare_detach(*app_).retired);
}

}  // namespace
}  // namespace veldro::desktop
