// Global shortcuts: the canonical text of hotkeys, registration with the backend, and which
// events reach the application.
#include "platform/webview/shortcut.h"

#include <gtest/gtest.h>

#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"

namespace platform::webview {
namespace {

TEST(HotkeyTest, ReadsCanonicalTextsOnly) {
  struct Case {
    std::string_view text;
    bool accepted;
  } cases[] = {
      {"Alt+Space", true},
      {"Ctrl+Shift+KeyK", true},
      {"Super+Digit1", true},
      {"Alt+F5", true},
      {"Alt+F24", true},
      {"Space", true},
      {"Alt+Ctrl+Shift+Super+KeyA", true},
      {"Alt+F25", false},
      {"Alt+F0", false},
      {"Alt+F05", false},
      {"Alt+K", false},
      {"Alt+1", false},
      {"alt+Space", false},
      {"Alt+Alt+Space", false},
      {"Alt++Space", false},
      {"Alt+", false},
      {"", false},
      {"Meta+Space", false},
      {"Alt+Keyk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hotkey(c.text).has_value(), c.accepted) << c.text;

  auto hotkey = parse_hotkey("Shift+Ctrl+KeyK");
  ASSERT_TRUE(hotkey);
  EXPECT_EQ(hotkey->modifiers, kModifierCtrl | kModifierShift);
  EXPECT_EQ(hotkey->key, "KeyK");
  EXPECT_EQ(hotkey_text(*hotkey), "Ctrl+Shift+KeyK");
  // The same combination, however its modifiers were ordered, is the same hotkey.
  EXPECT_EQ(parse_hotkey("Ctrl+Shift+KeyK"), hotkey);
  EXPECT_NE(parse_hotkey("Ctrl+KeyK"), hotkey);
}

TEST(ShortcutServiceTest, OnlyRegisteredHotkeysReachTheHandler) {
  auto backend = headless::Headless::create();
  std::vector<std::string> events;
  Builder builder;
  builder.on_shortcut([&](App&, const Hotkey& hotkey, ShortcutState state) {
    events.push_back(hotkey_text(hotkey) + (state == ShortcutState::kPressed ? " down" : " up"));
  });
  auto app = builder.build(AppContext{}, backend);
  ASSERT_TRUE(app);
  const Hotkey alt_space = *parse_hotkey("Alt+Space");
  const Hotkey other = *parse_hotkey("Ctrl+KeyK");

  backend->press_shortcut(alt_space);
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(app->register_shortcut(alt_space));
  EXPECT_TRUE(app->shortcut_registered(alt_space));
  EXPECT_FALSE(app->register_shortcut(alt_space)) << "already registered";
  backend->press_shortcut(alt_space);
  backend->press_shortcut(alt_space, ShortcutState::kReleased);
  backend->press_shortcut(other);
  EXPECT_EQ(events, (std::vector<std::string>{"Alt+Space down", "Alt+Space up"}));

  // A refusal of the system leaves nothing registered.
  backend->fail("Ctrl+KeyK", headless::Op::kRegisterHotkey, "held by another application");
  auto refused = app->register_shortcut(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "held by another application");
  EXPECT_FALSE(app->shortcut_registered(other));

  ASSERT_TRUE(app->unregister_shortcut(alt_space));
  EXPECT_FALSE(app->unregister_shortcut(alt_space));
  events.clear();
  backend->press_shortcut(alt_space);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace platform::webview
