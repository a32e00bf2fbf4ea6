// Tests of the shell's global shortcut over the framework's own service: start-up registers
// "Alt+Space" with the framework, changes go through it, and its events reach the shell.
#include "src/shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "src/shell_fixture.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using ::testing::ElementsAre;
using testing_shell::ShellTest;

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
    return registry->accelerator;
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
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Ctrl+Shift+KeyK"));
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
  std::thread worker([&] { result = shortcut::register_accelerator(app(), "Ctrl+Digit1"); });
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

}  // namespace
}  // namespace veldro
