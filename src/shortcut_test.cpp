// Tests of the global shortcut: the accelerators the page may ask for, their navigation route,
// registration over the framework's own service (start-up registers "Alt+Space", changes go
// through it, its events reach the shell), and the reaction to a key press.
#include "src/shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "src/notch/morph_state.h"
#include "src/shell_fixture.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using ::testing::ElementsAre;
using testing_shell::ShellTest;

std::string upper_nonce() { return "0123456789ABCDEF0123456789ABCDEF"; }

wv::Hotkey hotkey(std::string_view text) {
  auto parsed = wv::parse_hotkey(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(wv::Hotkey{});
}

class FrameworkShortcut : public ShellTest {
 protected:
  void configure(StartOptions& options) override { options.shortcuts = service_; }

  // The hotkey operations that reached the backend, as "register Alt+Space".
  std::vector<std::string> hotkey_calls() const {
    std::vector<std::string> calls;
    for (const auto& record : headless_->journal()) {
      if (record.op == wv::headless::Op::kRegisterHotkey)
        calls.push_back("register " + record.label);
      if (record.op == wv::headless::Op::kUnregisterHotkey) {
        calls.push_back("unregister " + record.label);
      }
    }
    return calls;
  }
  std::optional<std::string> recorded() {
    auto registry = app().state<ShortcutRegistry>();
    std::lock_guard lock(registry->mutex);
    if (!registry->hotkey) return std::nullopt;
    return wv::hotkey_text(*registry->hotkey);
  }

  std::shared_ptr<AppShortcutService> service_ = std::make_shared<AppShortcutService>();
};

TEST_F(FrameworkShortcut, StartUpRegistersAltSpaceWithTheFramework) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_THAT(hotkey_calls(), ElementsAre("register Alt+Space"));
  EXPECT_TRUE(app().shortcut_registered(hotkey("Alt+Space")));
  EXPECT_EQ(recorded(), "Alt+Space");
}

TEST_F(FrameworkShortcut, AChangeRegistersTheNewOneBeforeGivingUpTheOld) {
  ASSERT_TRUE(app_) << build_error_;
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Ctrl+Shift+K"));
  EXPECT_THAT(hotkey_calls(), ElementsAre("register Alt+Space", "register Ctrl+Shift+KeyK",
                                          "unregister Alt+Space"));
  EXPECT_FALSE(app().shortcut_registered(hotkey("Alt+Space")));
  EXPECT_TRUE(app().shortcut_registered(hotkey("Ctrl+Shift+KeyK")));
  EXPECT_EQ(recorded(), "Ctrl+Shift+KeyK");
}

TEST_F(FrameworkShortcut, TheSystemsRefusalKeepsThePreviousOne) {
  ASSERT_TRUE(app_) << build_error_;
  backend().fail("Super+F5", wv::headless::Op::kRegisterHotkey, "held by another program");
  auto refused = shortcut::register_accelerator(app(), "Super+F5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "held by another program");
  EXPECT_TRUE(app().shortcut_registered(hotkey("Alt+Space")));
  EXPECT_EQ(recorded(), "Alt+Space");
}

TEST_F(FrameworkShortcut, AnAcceleratorTheFrameworkCannotReadIsRefusedBeforeTheSystem) {
  ASSERT_TRUE(app_) << build_error_;
  for (std::string_view text : {"Alt+Minus", "alt+Space", "Alt+Alt+Space", ""}) {
    auto refused = shortcut::register_accelerator(app(), text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "the accelerator \"" + std::string(text) + "\" is not usable");
  }
  EXPECT_THAT(hotkey_calls(), ElementsAre("register Alt+Space"));
  EXPECT_EQ(recorded(), "Alt+Space");
}

TEST_F(FrameworkShortcut, FromAnotherThreadTheRegistrationRunsOnTheMainThread) {
  ASSERT_TRUE(app_) << build_error_;
  std::optional<std::expected<void, std::string>> result;
  std::thread worker([&] { result = shortcut::register_accelerator(app(), "Ctrl+1"); });
  // The framework's main thread is this one: the registration waits until it runs its queue.
  ASSERT_TRUE(
      backend().pump_until([&] { return hotkey_calls().size() == 3; }, std::chrono::seconds(10)));
  worker.join();
  ASSERT_TRUE(result && *result);
  EXPECT_THAT(hotkey_calls(),
              ElementsAre("register Alt+Space", "register Ctrl+Digit1", "unregister Alt+Space"));
}

TEST_F(FrameworkShortcut, TheFrameworksEventsReachTheHandlerAsAcceleratorTexts) {
  ASSERT_TRUE(app_) << build_error_;
  std::vector<std::pair<std::string, ShortcutState>> events;
  service_->set_handler([&](std::string_view accelerator, ShortcutState state) {
    events.emplace_back(accelerator, state);
  });
  backend().press_shortcut(hotkey("Alt+Space"), wv::ShortcutState::kPressed);
  backend().press_shortcut(hotkey("Alt+Space"), wv::ShortcutState::kReleased);
  backend().press_shortcut(hotkey("Ctrl+KeyK"));  // not registered: the framework drops it
  EXPECT_THAT(
      events,
      ElementsAre(std::pair<std::string, ShortcutState>{"Alt+Space", ShortcutState::kPressed},
                  std::pair<std::string, ShortcutState>{"Alt+Space", ShortcutState::kReleased}));
}

// ---- parse

TEST(ShortcutParse, TheAcceleratorsThePageMayAskFor) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // the service's text of the hotkey
  };
  const Case cases[] = {
      {"Alt+Space", "Alt+Space"},
      {"Ctrl+Alt+Shift+Super+F12", "Alt+Ctrl+Shift+Super+F12"},
      {"Shift+0", "Shift+Digit0"},
      {"Ctrl+Shift+K", "Ctrl+Shift+KeyK"},
      {"Super+1", "Super+Digit1"},
      {"Shift+Ctrl+Z", "Ctrl+Shift+KeyZ"},  // the same combination in another order
      {"Alt+F1", "Alt+F1"},
      {"Alt+F5", "Alt+F5"},
      {"Alt+F9", "Alt+F9"},
      {"Alt+F10", "Alt+F10"},
      {"Alt+F12", "Alt+F12"},
      {"Space", std::nullopt},
      {"K", std::nullopt},
      {"alt+Space", std::nullopt},
      {"Alt+space", std::nullopt},
      {"Alt+a", std::nullopt},
      {"Alt+Alt+A", std::nullopt},
      {"Alt++A", std::nullopt},
      {"+A", std::nullopt},
      {"Alt+", std::nullopt},
      {"", std::nullopt},
      {"Cmd+A", std::nullopt},
      {"Alt+F0", std::nullopt},
      {"Alt+F01", std::nullopt},
      {"Alt+F13", std::nullopt},
      {"Alt+F24", std::nullopt},
      {"Alt+F", "Alt+KeyF"},       // the letter F, as the workspace page offers it
      {"Alt+KeyA", std::nullopt},  // the service's own names are not the page's
      {"Alt+Digit1", std::nullopt},
      {"Alt+Enter", std::nullopt},
      {"Alt+AB", std::nullopt},
      {"Alt+Shift", std::nullopt},
  };
  for (const Case& c : cases) {
    auto hotkey = shortcut::parse(c.text);
    EXPECT_EQ(hotkey ? std::optional(wv::hotkey_text(*hotkey)) : std::nullopt, c.canonical)
        << c.text;
  }
}

TEST(ShortcutParse, FortyBytesAtMost) {
  // The longest accelerators are well-formed; anything past 40 bytes would need a repeated
  // modifier or a longer key, so the grammar alone refuses it.
  EXPECT_TRUE(shortcut::parse("Ctrl+Alt+Shift+Super+F12"));
  EXPECT_TRUE(shortcut::parse("Super+Shift+Ctrl+Alt+Space"));
  const std::string padded(41, 'A');
  EXPECT_FALSE(shortcut::parse(padded));
  EXPECT_FALSE(shortcut::parse("Ctrl+Alt+Shift+Super+" + std::string(20, 'F')));
}

// ---- control

TEST(ShortcutControl, OnlyTheConnectionsOwnRouteWithAUsableAccelerator) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  auto console = base::Url::parse("https://console.example/empresa/").value();
  const std::string route = "https://console.example/empresa/__veldro-window__/shortcut/";
  struct Case {
    std::string target;
    std::string nonce;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {route + nonce + "/Ctrl+Shift+K", nonce, "Ctrl+Shift+K"},
      {route + nonce + "/default", nonce, "default"},
      {route + nonce + "/Alt+F12", nonce, "Alt+F12"},
      {route + nonce + "/", nonce, std::nullopt},
      {route + nonce + "/Alt+a", nonce, std::nullopt},
      {route + nonce + "/Default", nonce, std::nullopt},
      {route + nonce + "/Alt+Space/", nonce, std::nullopt},
      {route + nonce + "/x/Alt+Space", nonce, std::nullopt},
      {route + nonce + "/Alt+Space?x=1", nonce, std::nullopt},
      {route + nonce + "/Alt+Space?", nonce, std::nullopt},
      {route + nonce + "/Alt+Space#top", nonce, std::nullopt},
      {route + nonce + "/Alt%2BSpace", nonce, std::nullopt},  // taken as written: no decoding
      {route + upper_nonce() + "/Alt+Space", upper_nonce(), std::nullopt},
      {route + nonce + "/Alt+Space", nonce.substr(1), std::nullopt},
      {route + "fedcba9876543210fedcba9876543210/Alt+Space", nonce, std::nullopt},
      {"https://console.example/__veldro-window__/shortcut/" + nonce + "/Alt+Space", nonce,
       std::nullopt},
      {"https://other.example/empresa/__veldro-window__/shortcut/" + nonce + "/Alt+Space", nonce,
       std::nullopt},
      {"http://console.example/empresa/__veldro-window__/shortcut/" + nonce + "/Alt+Space", nonce,
       std::nullopt},
      {"https://console.example:444/empresa/__veldro-window__/shortcut/" + nonce + "/Alt+Space",
       nonce, std::nullopt},
      {"https://user@console.example/empresa/__veldro-window__/shortcut/" + nonce + "/Alt+Space",
       nonce, std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = base::Url::parse(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(shortcut::control(console, *target, c.nonce), c.expected) << c.target;
  }
}

TEST(ShortcutControl, TheRouteIsResolvedAgainstTheConsoleAddress) {
  // Without a trailing "/" the console's last segment is replaced, as a relative link would.
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  auto console = base::Url::parse("https://console.example/empresa").value();
  auto under =
      base::Url::parse("https://console.example/__veldro-window__/shortcut/" + nonce + "/Alt+Space")
          .value();
  EXPECT_EQ(shortcut::control(console, under, nonce), "Alt+Space");
}

// ---- register and the reaction to a key press, over the fake service

class ShortcutReaction : public ShellTest {
 protected:
  std::vector<std::string> notch_calls() {
    std::vector<std::string> calls;
    for (const auto& record : headless_->journal("notch")) {
      if (record.op == wv::headless::Op::kEval) {
        calls.push_back("eval " + record.detail);
      } else if (record.op == wv::headless::Op::kShow || record.op == wv::headless::Op::kFocus ||
                 record.op == wv::headless::Op::kHide) {
        calls.push_back(std::string(wv::headless::op_name(record.op)));
      }
    }
    return calls;
  }
  // The notch of a connection that has applied its layout, shown or hidden.
  void live_notch(notch::Layout layout, bool visible) {
    auto window = open_notch();
    if (visible) {
      ASSERT_TRUE(window.show());
    }
    morph().layout.set(layout);
    morph().connected_notch.store(true);
    headless_->pump();
    headless_->clear_journal();
  }
  void press(std::string_view accelerator, ShortcutState state = ShortcutState::kPressed) {
    shortcuts_->fire(accelerator, state);
    headless_->pump();
  }
};

const std::string kShown = std::string("eval ") + std::string(kShownScript);

TEST_F(ShortcutReaction, RegisteringTheSameCombinationAgainDoesNothing) {
  ASSERT_TRUE(app_) << build_error_;
  ASSERT_TRUE(shortcut::register_accelerator(app(), "default"));
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Alt+Space"));
  EXPECT_THAT(shortcuts_->registered(), ElementsAre("Alt+Space"));
  // Another spelling of one combination is the same hotkey.
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Shift+Ctrl+K"));
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Ctrl+Shift+K"));
  EXPECT_THAT(shortcuts_->registered(), ElementsAre("Ctrl+Shift+KeyK"));
}

TEST_F(ShortcutReaction, ARefusedRegistrationKeepsTheOldOneWorking) {
  ASSERT_TRUE(app_) << build_error_;
  live_notch(notch::Layout{notch::LayoutKind::kPeek}, false);
  shortcuts_->refuse("held by another program");
  EXPECT_FALSE(shortcut::register_accelerator(app(), "Ctrl+K"));
  press("Ctrl+KeyK");
  EXPECT_TRUE(notch_calls().empty());
  press("Alt+Space");
  EXPECT_FALSE(notch_calls().empty());
}

TEST_F(ShortcutReaction, OpenLayoutsShownCollapse) {
  ASSERT_TRUE(app_) << build_error_;
  for (notch::Layout layout :
       {notch::Layout{notch::LayoutKind::kWorkspace}, notch::Layout{notch::LayoutKind::kReview},
        notch::Layout::fit(300)}) {
    live_notch(layout, true);
    press("Alt+Space");
    EXPECT_THAT(notch_calls(), ElementsAre("eval " + std::string(shortcut::kCollapseScript)))
        << notch::layout_name(layout);
    ASSERT_TRUE(app().window("notch")->destroy());
    headless_->pump();
  }
}

TEST_F(ShortcutReaction, HiddenOrClosedLayoutsShowFocusAndOpenTheChat) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    notch::Layout layout;
    bool visible;
  };
  const Case cases[] = {
      {notch::Layout{notch::LayoutKind::kWorkspace}, false},
      {notch::Layout{notch::LayoutKind::kReview}, false},
      {notch::Layout::fit(200), false},
      {notch::Layout{notch::LayoutKind::kPeek}, true},
      {notch::Layout{notch::LayoutKind::kCompact}, false},
      {notch::Layout{notch::LayoutKind::kNotice}, true},
      {notch::Layout{notch::LayoutKind::kExpand}, true},
      {notch::Layout{notch::LayoutKind::kCard}, false},
  };
  for (const Case& c : cases) {
    live_notch(c.layout, c.visible);
    press("Alt+Space");
    EXPECT_THAT(notch_calls(),
                ElementsAre(kShown, "show", "focus", "eval " + std::string(shortcut::kOpenScript)))
        << notch::layout_name(c.layout) << (c.visible ? " shown" : " hidden");
    ASSERT_TRUE(app().window("notch")->destroy());
    headless_->pump();
  }
}

TEST_F(ShortcutReaction, AFailedStepDoesNotStopTheNextOnes) {
  ASSERT_TRUE(app_) << build_error_;
  live_notch(notch::Layout{notch::LayoutKind::kPeek}, false);
  backend().fail("notch", wv::headless::Op::kShow);
  backend().fail("notch", wv::headless::Op::kFocus);
  press("Alt+Space");
  EXPECT_THAT(headless_->evaluated("notch"),
              ::testing::Contains(std::string(shortcut::kOpenScript)));
}

TEST_F(ShortcutReaction, AFailedVisibilityQueryCountsAsHidden) {
  ASSERT_TRUE(app_) << build_error_;
  live_notch(notch::Layout{notch::LayoutKind::kWorkspace}, true);
  backend().fail("notch", wv::headless::Op::kIsVisible);
  press("Alt+Space");
  EXPECT_THAT(notch_calls(),
              ElementsAre(kShown, "show", "focus", "eval " + std::string(shortcut::kOpenScript)));
}

TEST_F(ShortcutReaction, NothingHappensWithoutALiveNotchOrForOtherEvents) {
  ASSERT_TRUE(app_) << build_error_;
  // No notch window at all.
  morph().connected_notch.store(true);
  press("Alt+Space");
  // A notch before its first layout (or after sign-out): the flag is clear.
  live_notch(notch::Layout{notch::LayoutKind::kPeek}, false);
  morph().connected_notch.store(false);
  press("Alt+Space");
  EXPECT_TRUE(notch_calls().empty());
  // With a live notch: a release, and a combination that is not the registered one.
  morph().connected_notch.store(true);
  press("Alt+Space", ShortcutState::kReleased);
  press("Ctrl+KeyK");
  EXPECT_TRUE(notch_calls().empty());
  // After a change the old combination no longer reacts, the new one does.
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Ctrl+K"));
  press("Alt+Space");
  EXPECT_TRUE(notch_calls().empty());
  press("Ctrl+KeyK");
  EXPECT_FALSE(notch_calls().empty());
}

}  // namespace
}  // namespace veldro
