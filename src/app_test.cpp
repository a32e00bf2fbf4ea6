// Tests of start-up and the hooks: the order of registrations, the page scripts, the setup hook,
// the close handler of "main", the page-load hook, run events, second launches and the context
// thread.
#include "src/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <typeindex>
#include <utility>

#include "base/http.h"
#include "platform/webview/core.h"
#include "src/connection.h"
#include "src/notch/apply.h"
#include "src/notch/command.h"
#include "src/notch/window.h"
#include "src/reopen.h"
#include "src/shell_fixture.h"
#include "src/updater/policy.h"

namespace veldro {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testing_shell::Op;
using testing_shell::ShellTest;

namespace wv = platform::webview;

// ---- order of registrations and hooks

class RecordingAssembly final : public Assembly {
 public:
  std::vector<std::string> steps;
  std::vector<std::size_t> state_order;
  std::string script_plugin;
  std::string script;
  std::string updater_key;
  std::shared_ptr<notch::NotchServices> services;
  std::shared_ptr<updater::Runtime> runtime;

  void manage(ManagedState state) override {
    steps.push_back("state");
    state_order.push_back(state.index());
    if (auto* r = std::get_if<std::shared_ptr<updater::Runtime>>(&state)) runtime = *r;
  }
  void add_single_instance(wv::SecondLaunchHandler handler) override {
    steps.push_back(handler ? "single-instance" : "single-instance without handler");
  }
  void add_script_plugin(std::string_view name, std::string text) override {
    steps.push_back("script-plugin");
    script_plugin = name;
    script = std::move(text);
  }
  void add_global_shortcut(std::shared_ptr<ShortcutService> service,
                           ShortcutHandler handler) override {
    steps.push_back(service && handler ? "global-shortcut" : "global-shortcut incomplete");
  }
  void add_updater_plugin(std::string key) override {
    steps.push_back("updater-plugin");
    updater_key = std::move(key);
  }
  void provide_notch_services(std::shared_ptr<notch::NotchServices> s) override {
    steps.push_back("notch-services");
    services = std::move(s);
  }
  void on_page_load(wv::PageLoadHandler) override { steps.push_back("page-load"); }
  void on_web_process_ended(wv::WebProcessEndedHandler) override { steps.push_back("web-process"); }
  void invoke_handler(wv::InvokeHandler) override { steps.push_back("dispatcher"); }
  void setup(wv::SetupHandler) override { steps.push_back("setup"); }
};

StartOptions plain_options(std::string key = built_in_update_key()) {
  StartOptions options;
  options.services.opener = std::make_shared<platform::FakeOpener>();
  options.update_key = std::move(key);
  return options;
}

TEST(Assemble, RegistersStatesPluginsAndHooksInOrder) {
  RecordingAssembly assembly;
  assemble(assembly, plain_options());
  EXPECT_THAT(
      assembly.steps,
      ElementsAre("state", "state", "state", "state", "state", "state", "state", "state", "state",
                  "notch-services", "single-instance", "script-plugin", "global-shortcut",
                  "updater-plugin", "page-load", "web-process", "dispatcher", "setup"));
  // ConnectionState, WorkspaceState, NotificationState, LocalState, LocalFolders, Surface,
  // MorphState, ShortcutRegistry, updater::Runtime.
  EXPECT_THAT(assembly.state_order, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(assembly.script_plugin, "no-page-menu");
  EXPECT_EQ(assembly.script, kPageMenuScript);
  EXPECT_EQ(assembly.updater_key, built_in_update_key());
}

TEST(Assemble, BuildsTheUpdaterFromTheVersionTheKeyAndThePackage) {
  // Updates install only into the AppImage this program runs from (APPIMAGE naming it).
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  struct Case {
    std::string key;
    const char* appimage;
    const char* phase;
  };
  const Case cases[] = {
      {built_in_update_key(), nullptr, "unsupported"},
      {built_in_update_key(), "/usr/bin/env", "unsupported"},
      {built_in_update_key(), self.c_str(), "idle"},
      {"bm90IGEga2V5", self.c_str(), "disabled"},
      {"bm90IGEga2V5", nullptr, "disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + (c.appimage ? c.appimage : "(no APPIMAGE)"));
    if (c.appimage) {
      ::setenv("APPIMAGE", c.appimage, 1);
    } else {
      ::unsetenv("APPIMAGE");
    }
    RecordingAssembly assembly;
    assemble(assembly, plain_options(c.key));
    ::unsetenv("APPIMAGE");
    ASSERT_TRUE(assembly.runtime);
    const auto state = assembly.runtime->snapshot();
    EXPECT_EQ(state.status.phase, c.phase);
    EXPECT_EQ(state.status.current_version, "0.1.21");
    EXPECT_EQ(assembly.runtime->services().installer != nullptr,
              c.appimage != nullptr && c.appimage == self.c_str());
  }
}

// The check schedule is spread by a seed drawn afresh at every start: four starts at the same
// instant do not all get the same schedule.
TEST(Assemble, EveryStartDrawsItsOwnUpdaterSeed) {
  base::FakeClock clock;
  std::set<std::pair<std::int64_t, std::int64_t>> schedules;
  for (int start = 0; start < 4; ++start) {
    RecordingAssembly assembly;
    auto options = plain_options();
    options.clock = &clock;
    assemble(assembly, options);
    ASSERT_TRUE(assembly.runtime);
    const auto state = assembly.runtime->snapshot();
    schedules.emplace(state.next_check_ms, state.jitter_ms);
  }
  EXPECT_GT(schedules.size(), 1u);
}

TEST(Assemble, TheBuiltInKeyIsTheContextsAndIsTrusted) {
  EXPECT_EQ(built_in_update_key().size(), 152u);
  EXPECT_TRUE(updater::policy::trusted_key(built_in_update_key()));
}

TEST(Assemble, NotchServicesSeeTheConsentSurfaceAndOpenLinksWithTheOpener) {
  RecordingAssembly assembly;
  auto opener = std::make_shared<platform::FakeOpener>();
  auto options = plain_options();
  options.services.opener = opener;
  assemble(assembly, options);
  ASSERT_TRUE(assembly.services && assembly.services->consent_shown);
  EXPECT_FALSE(assembly.services->consent_shown());
  assembly.services->open_in_browser(*base::Url::parse("https://example.com/a"));
  EXPECT_THAT(opener->opened(), ElementsAre("https://example.com/a"));
}

class Started : public ShellTest {};

TEST_F(Started, RegistersTheNineStatesInOrderOnTheFramework) {
  ASSERT_TRUE(app_) << build_error_;
  const auto& states = app().core()->states;
  const std::vector<std::type_index> expected{
      typeid(ConnectionState),     typeid(WorkspaceState),   typeid(NotificationState),
      typeid(desktop::LocalState), typeid(LocalFolders),     typeid(desktop::Surface),
      typeid(notch::MorphState),   typeid(ShortcutRegistry), typeid(updater::Runtime)};
  ASSERT_GE(states.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(states[i].first, expected[i]) << "state " << i + 1;
  }
  EXPECT_EQ(app().state<updater::Runtime>()->plugin_key(), built_in_update_key());
}

// ---- page scripts

TEST(PageScripts, HaveTheirExactTexts) {
  EXPECT_EQ(kHiddenScript.size(), 163u);
  EXPECT_EQ(kShownScript.size(), 162u);
  EXPECT_EQ(reopen::kOpenChatScript.size(), 128u);
  EXPECT_EQ(kPageMenuScript.size(), 688u);
  EXPECT_EQ(kHiddenScript,
            "Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:false,writable:false,"
            "configurable:true});window.dispatchEvent(new Event('veldro-native-visibility'));");
  EXPECT_EQ(reopen::kOpenChatScript,
            "window.dispatchEvent(new Event('veldro-open-chat'));window.dispatchEvent(new "
            "CustomEvent('veldro-open-panel',{detail:{ask:''}}))");
  // The notch tells its pages the same way.
  EXPECT_EQ(notch::visibility_script(false), kHiddenScript);
  EXPECT_EQ(notch::visibility_script(true), kShownScript);
}

TEST(PageScripts, PageMenuScriptStartsWithItsThreeCommentLines) {
  EXPECT_TRUE(kPageMenuScript.starts_with(
      "// SPDX-License-Identifier: Apache-2.0\n"
      "// VeldroBot windows are not browser tabs: right-click must not offer Back, Reload, Save as "
      "or Print.\n"
      "// Text fields keep the system edit menu (cut, copy, paste); keyboard shortcuts work "
      "everywhere.\n"));
  for (std::string_view type :
       {"'text'", "'search'", "'url'", "'tel'", "'email'", "'number'", "'password'"}) {
    EXPECT_NE(kPageMenuScript.find(type), std::string_view::npos) << type;
  }
  EXPECT_NE(kPageMenuScript.find("'contextmenu'"), std::string_view::npos);
}

TEST_F(Started, InjectsThePageMenuScriptIntoEveryFrameOfEveryPage) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  for (const char* label : {"main", "notch"}) {
    auto state = backend().webview_state(label);
    ASSERT_TRUE(state) << label;
    EXPECT_THAT(state->settings.frame_scripts, Contains(std::string(kPageMenuScript))) << label;
  }
}

// ---- setup hook

TEST_F(Started, SetupRegistersTheShortcutAndMakesMainACollapsedOverlay) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_THAT(shortcuts_->registered(), ElementsAre("Alt+Space"));
  EXPECT_TRUE(shortcuts_->has_handler());
  auto main = backend().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->always_on_top);
  EXPECT_EQ(main->size.width, notch::kSetupCollapsed.width);
  EXPECT_EQ(main->size.height, notch::kSetupCollapsed.height);
  EXPECT_FALSE(main->visible);  // shown later, by the page's own request
}

class RefusedShortcut : public ShellTest {
  void configure(StartOptions&) override { shortcuts_->refuse("taken by another program"); }
};

TEST_F(RefusedShortcut, StartsWithoutTheShortcut) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_TRUE(shortcuts_->registered().empty());
  EXPECT_TRUE(app().window("main"));
}

class WithoutMain : public ShellTest {
  bool with_main() const override { return false; }
};

TEST_F(WithoutMain, SetupEndsQuietlyWithoutMain) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_THAT(shortcuts_->registered(), ElementsAre("Alt+Space"));
  EXPECT_TRUE(backend().journal().empty() || backend().journal("main").empty());
}

// A save of the shared folders' store that the program's end cut short left its temporary file,
// which holds the folder-sharing token, beside the store: the next start removes it.
class LeftoverSave : public ShellTest {
 protected:
  const std::string leftover_ = ".local-folders-0f8fad5b-d9cb-469f-a165-70867728950e";
  void configure(StartOptions&) override {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / leftover_) << R"({"device_token":"dt-secret"})";
    std::ofstream(data_dir() / "local-folders.json") << "{}";
  }
};

TEST_F(LeftoverSave, TheNextStartRemovesIt) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_FALSE(std::filesystem::exists(data_dir() / leftover_));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "local-folders.json"));
}

// ---- close handler of "main"

struct CloseCase {
  const char* what;
  bool connected;
  bool notch;
  bool closes;  // the close of "main" proceeds
  bool exits;   // the application is asked to exit (status 0)
};

class CloseMain : public ShellTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseMain, FollowsTheTable) {
  ASSERT_TRUE(app_) << build_error_;
  const CloseCase& c = GetParam();
  if (c.notch) open_notch();
  morph().connected_notch.store(c.connected);
  morph().layout.set(notch::Layout{notch::LayoutKind::kCard});
  ASSERT_TRUE(notch::set_visible(*app().window("main"), true));
  backend().pump();
  const auto epoch = notices().epoch.load();

  EXPECT_EQ(backend().request_close("main"), c.closes);
  backend().pump();

  EXPECT_EQ(backend().quit_called(), c.exits);
  if (c.exits) {
    EXPECT_EQ(backend().quit_code(), 0);
    EXPECT_GT(notices().epoch.load(), epoch);  // the exit request detached the notices
  } else {
    ASSERT_TRUE(app().window("main"));
    EXPECT_FALSE(shown("main"));
    EXPECT_EQ(backend().evaluated("main").back(), kHiddenScript);
    EXPECT_EQ(notices().epoch.load(), epoch);
    // The notch layout is re-applied: the notch is shown at its stored layout.
    EXPECT_TRUE(shown("notch"));
    EXPECT_EQ(backend().window_state("notch")->size, (wv::LogicalSize{656, 168}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseMain,
    ::testing::Values(CloseCase{"not connected, no notch", false, false, true, true},
                      CloseCase{"not connected, notch left", false, true, true, true},
                      CloseCase{"connected notch", true, true, false, false},
                      // No window would be left to bring back: the program ends instead.
                      CloseCase{"connected flag without notch", true, false, true, true}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---- page-load hook

TEST_F(Started, AFinishedLoadTellsThePageWhetherItsWindowIsShown) {
  ASSERT_TRUE(app_) << build_error_;
  // "main" was created hidden.
  EXPECT_THAT(backend().evaluated("main"), Contains(std::string(kHiddenScript)));
  EXPECT_THAT(backend().evaluated("main"), Not(Contains(std::string(kShownScript))));

  ASSERT_TRUE(app().window("main")->show());
  backend().reload("main");
  backend().pump();
  EXPECT_EQ(backend().evaluated("main").back(), kShownScript);

  // An unanswered question counts as hidden.
  backend().fail("main", Op::kIsVisible);
  backend().reload("main");
  backend().pump();
  EXPECT_EQ(backend().evaluated("main").back(), kHiddenScript);
}

TEST_F(Started, AStartedLoadChangesNothing) {
  ASSERT_TRUE(app_) << build_error_;
  const auto before = backend().evaluated("main").size();
  page_load_hook(*app().webview("main"), wv::PageLoad{wv::PageLoadEvent::kStarted, ""});
  EXPECT_EQ(backend().evaluated("main").size(), before);
}

TEST_F(Started, AFinishedNotchLoadAlsoPublishesGeometryAndUpdateStatus) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto scripts = backend().evaluated("notch");
  ASSERT_GE(scripts.size(), 3u);
  EXPECT_EQ(scripts.front(), kHiddenScript);
  EXPECT_NE(scripts[1].find("__VELDRO_HARDWARE_NOTCH"), std::string::npos) << scripts[1];
  EXPECT_EQ(scripts.back(),
            updater::publish_script(app().state<updater::Runtime>()->snapshot().status));
}

// ---- web processes that end

std::vector<std::string> said(const platform::FakeNoticeCenter& centre) {
  std::vector<std::string> out;
  for (const platform::Notice& notice : centre.posted()) {
    EXPECT_EQ(notice.title, "VeldroBot");
    EXPECT_TRUE(notice.identifier.starts_with("veldro-page-")) << notice.identifier;
    out.push_back(notice.body);
  }
  return out;
}

std::size_t count_ops(const std::vector<wv::headless::Record>& journal, Op op) {
  return static_cast<std::size_t>(
      std::ranges::count_if(journal, [op](const auto& record) { return record.op == op; }));
}

// The notch page is loaded again in the web view it had, with the connection's scripts its web
// view was made with (the nonce among them), and a notice says so.
TEST_F(Started, AnEndedNotchPageIsLoadedAgainAndSaidSo) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string nonce = "Object.defineProperty(window,'__VELDRO_NATIVE_NONCE',{value:'n1'});";
  ASSERT_TRUE(notch::build_notch(
      app(), nonce, [](const wv::WebView&, std::string_view) { return true; }, 1));
  backend().pump();
  const auto before = backend().webview_state("notch");
  ASSERT_TRUE(before);
  backend().clear_journal();

  backend().end_web_process("notch");
  // Nothing happens inside the engine's report: the reaction is queued.
  EXPECT_EQ(count_ops(backend().journal("notch"), Op::kReload), 0u);
  backend().pump();
  EXPECT_EQ(count_ops(backend().journal("notch"), Op::kReload), 1u);
  const auto after = backend().webview_state("notch");
  EXPECT_EQ(after->loads, before->loads + 1);
  EXPECT_EQ(after->url, before->url);
  EXPECT_THAT(after->settings.init_scripts, Contains(nonce));
  EXPECT_THAT(said(*notice_centre_), ElementsAre(notch::kNotchPageEnded));
  // The page loaded again is told its geometry and update status, as at its first load.
  ASSERT_FALSE(backend().evaluated("notch").empty());
  EXPECT_EQ(backend().evaluated("notch").back(),
            updater::publish_script(app().state<updater::Runtime>()->snapshot().status));
}

// The setup panel's page starts as at launch (sizing the panel, connecting with a saved access):
// behind a connected notch it is loaded again only when the panel is next shown; then, or at once
// otherwise, its status says what happened once it has loaded.
TEST_F(Started, AnEndedSetupPanelPageIsLoadedAgainWhenItCanBeSeen) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    std::string name;
    bool connected;
    bool shown;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"no connection, panel hidden", false, false, true},
      {"no connection, panel shown", false, true, true},
      {"connected, panel shown over the notch", true, true, true},
      {"connected, panel hidden behind the notch", true, false, false},
  };
  auto morph = app().state<notch::MorphState>();
  auto main = *app().window("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morph->connected_notch.store(c.connected);
    ASSERT_TRUE(c.shown ? main.show() : main.hide());
    backend().pump();
    backend().clear_journal();
    const std::uint64_t loads = backend().webview_state("main")->loads;

    backend().end_web_process("main");
    backend().pump();
    EXPECT_EQ(backend().webview_state("main")->loads, loads + (c.at_once ? 1 : 0));
    if (!c.at_once) {
      EXPECT_EQ(count_ops(backend().journal("main"), Op::kReload), 0u);
      EXPECT_TRUE(backend().evaluated("main").empty());
      EXPECT_FALSE(shown("main"));
      ASSERT_TRUE(notch::set_visible(main, true));
      backend().pump();
      EXPECT_EQ(backend().webview_state("main")->loads, loads + 1);
    }
    EXPECT_EQ(count_ops(backend().journal("main"), Op::kReload), 1u);
    EXPECT_EQ(backend().evaluated("main").back(), notch::once_loaded(notch::kPanelEndedScript));
    // Said once: a later load of the page says nothing.
    backend().reload("main");
    backend().pump();
    EXPECT_NE(backend().evaluated("main").back(), notch::once_loaded(notch::kPanelEndedScript));
  }
  EXPECT_TRUE(notice_centre_->posted().empty());
}

// A setup panel whose page ended behind the notch is loaded again as it is shown, and comes back
// in the state it is shown for: what the settings command, a sign-out or a failed save hand its
// page reaches the new page once it has loaded, after the line that says it ended; never the
// page that ended, nor the new one before its own scripts run.
TEST_F(Started, AReloadedSetupPanelGetsWhatItWasShownFor) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    std::string name;
    std::function<void()> show;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"the settings command",
       [&] {
         notch::apply(app(), notch::NotchCommand{notch::NotchCommand::Kind::kSettings, {}, false});
       },
       notch::kSettingsScript},
      {"a failed save", [&] { connection::show_access_save_failure(app()); },
       std::string(connection::kSaveFailureScript)},
  };
  auto morph = app().state<notch::MorphState>();
  auto main = *app().window("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morph->connected_notch.store(true);
    ASSERT_TRUE(main.hide());
    backend().end_web_process("main");
    backend().pump();
    backend().clear_journal();

    c.show();
    EXPECT_THAT(backend().evaluated("main"), Not(Contains(c.script)))
        << "handed to a page that is not there yet";
    backend().pump();
    const std::vector<std::string> after = backend().evaluated("main");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], notch::once_loaded(notch::kPanelEndedScript));
    EXPECT_EQ(after.back(), notch::once_loaded(c.script));
    // Once: a later load of the page gets neither again.
    backend().reload("main");
    backend().pump();
    EXPECT_NE(backend().evaluated("main").back(), notch::once_loaded(c.script));
  }
}

// The consent view's end, its web process's or its load's, reaches the consent surface, whose
// sentence goes out as a notice and whose word reaches the notch page.
TEST_F(Started, AnEndedConsentViewIsWithdrawnAndSaidSo) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* sentence;
    const char* word;
  };
  const Case cases[] = {
      {"its web process ended", [&] { backend().end_web_process("desktop-consent"); },
       desktop::kConsentViewEnded, "ended"},
      {"its load failed", [&] { backend().fail_load("desktop-consent"); },
       desktop::kConsentNeverDrawn, "never-shown"},
  };
  std::uint64_t presentation = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = notice_centre_->posted().size();
    open_consent(presentation);
    surface().created.store(presentation++);
    c.end();
    // Nothing is closed inside the engine's report: the reaction is queued.
    EXPECT_TRUE(app().webview("desktop-consent"));
    backend().pump();
    EXPECT_FALSE(app().webview("desktop-consent"));
    EXPECT_FALSE(surface().is_shown());
    EXPECT_EQ(said(*notice_centre_).size(), before + 1);
    EXPECT_EQ(said(*notice_centre_).back(), c.sentence);
    EXPECT_EQ(backend().evaluated("notch").back(),
              std::string("window.dispatchEvent(new CustomEvent('veldro-desktop-withdrawn',"
                          "{detail:'") +
                  c.word + "'}));");
  }
}

// ---- run events

TEST_F(Started, AnExitRequestDetachesTheNoticesAndIsNotPrevented) {
  ASSERT_TRUE(app_) << build_error_;
  const auto epoch = notices().epoch.load();
  EXPECT_TRUE(backend().request_exit(3));
  EXPECT_EQ(notices().epoch.load(), epoch + 1);
  EXPECT_EQ(backend().quit_code(), 3);
}

TEST_F(Started, ReopenBringsTheSetupPanelForward) {
  ASSERT_TRUE(app_) << build_error_;
  backend().reopen();
  backend().pump();
  EXPECT_TRUE(shown("main"));
  EXPECT_TRUE(backend().window_state("main")->focused);
}

// ---- second launch

TEST_F(Started, ASecondLaunchWithOnlyTheSetupPanelOpensNoChat) {
  ASSERT_TRUE(app_) << build_error_;
  backend().second_launch({"veldro-ruvo"}, "/");
  backend().pump();
  EXPECT_TRUE(shown("main"));
  EXPECT_TRUE(backend().window_state("main")->focused);
  EXPECT_THAT(backend().evaluated("main"), Not(Contains(std::string(reopen::kOpenChatScript))));
}

TEST_F(Started, ASecondLaunchBringsTheConnectedNotchAndOpensItsChat) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  morph().connected_notch.store(true);
  backend().clear_journal();
  backend().second_launch({"veldro-ruvo", "--x"}, "/tmp");
  backend().pump();
  EXPECT_TRUE(shown("notch"));
  EXPECT_TRUE(backend().window_state("notch")->focused);
  EXPECT_FALSE(shown("main"));
  EXPECT_EQ(backend().evaluated("notch").back(), reopen::kOpenChatScript);
}

TEST_F(Started, ASecondLaunchOverAVisibleSetupPanelOpensNoChat) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  morph().connected_notch.store(true);
  ASSERT_TRUE(app().window("main")->show());
  backend().second_launch({}, "");
  backend().pump();
  EXPECT_TRUE(backend().window_state("main")->focused);
  EXPECT_THAT(backend().evaluated("notch"), Not(Contains(std::string(reopen::kOpenChatScript))));
}

// ---- the context thread

TEST(ContextThread, BuildsOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  auto context = build_context_on_thread([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    return testing_shell::test_context();
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_EQ(context.package.version, "0.1.21");
}

TEST(ContextThreadDeathTest, AFailedBuildWritesTheLineAndExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_thread(
                  []() -> wv::AppContext { throw std::runtime_error("context data corrupt"); }),
              ::testing::ExitedWithCode(101),
              "^VeldroBot: the generated application context failed during its creation\n$");
}

// A start-up whose context cannot be built; the backend factory says so if it is ever reached.
void run_with_failing_context() {
  StartOptions options = plain_options();
  options.build_context = []() -> wv::AppContext { throw std::bad_alloc(); };
  options.backend = [](const wv::AppContext&) -> std::expected<BackendChoice, std::string> {
    std::fputs("backend made\n", stderr);
    return std::unexpected(std::string("unused"));
  };
  run(std::move(options));
}

TEST(ContextThreadDeathTest, RunEndsWith101BeforeAnyBackendIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_failing_context(), ::testing::ExitedWithCode(101),
              "^VeldroBot: the generated application context failed during its creation\n$");
}

// TLS waits for the first request that needs it: nothing of it is started before the windows.
void run_up_to_the_backend() {
  StartOptions options = plain_options();
  options.build_context = [] { return testing_shell::test_context(); };
  options.backend = [](const wv::AppContext&) -> std::expected<BackendChoice, std::string> {
    std::_Exit(base::http_testing::tls_started() ? 1 : 0);
  };
  run(std::move(options));
}

TEST(ContextThreadDeathTest, RunStartsNoTlsBeforeTheWindows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_up_to_the_backend(), ::testing::ExitedWithCode(0), "");
}

TEST(Run, EndsAtOnceWhenTheLaunchWasHandedOver) {
  StartOptions options = plain_options();
  options.build_context = [] { return testing_shell::test_context(); };
  options.backend = [](const wv::AppContext&) -> std::expected<BackendChoice, std::string> {
    return BackendChoice{nullptr, true};
  };
  EXPECT_EQ(run(std::move(options)), 0);
}

}  // namespace
}  // namespace veldro
