// Desktop tests of the GTK backend's global shortcuts: real key grabs on a private Xvfb display,
// real key presses through the X server (xdotool), and another X client holding a grab.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/internal.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_session.h"

namespace platform::webview::gtk {
namespace {

using namespace std::chrono_literals;
using platform::webview::gtk::session::spin_until;
using session::OtherClient;
using session::press_keys;

// A text that does not parse is recorded as a non-fatal failure, and the default Hotkey stands in
// so that the caller still gets a value to go on with.
Hotkey hotkey(std::string_view text) {
  auto parsed = parse_hotkey(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Hotkey{});
}

// ---- the accelerator texts keybinder is given

struct Translation {
  const char* hotkey;
  const char* accelerator;
};

// The modifiers come out in the fixed order Alt, Control, Shift, Super, because accelerator_text
// walks its own table of bits. The key's name follows the last bracket.
TEST(AcceleratorText, EveryModifierAndKindOfKeyIsTranslated) {
  const Translation table[] = {
      {"Alt+Space", "<Alt>space"},
      {"Ctrl+Shift+KeyK", "<Control><Shift>k"},
      {"Super+Digit1", "<Super>1"},
      {"Alt+Ctrl+Shift+Super+F12", "<Alt><Control><Shift><Super>F12"},
      {"Alt+F24", "<Alt>F24"},
      {"Ctrl+Enter", "<Control>Return"},
      {"Escape", "Escape"},
      {"Shift+Tab", "<Shift>Tab"},
      {"Alt+Backspace", "<Alt>BackSpace"},
      {"Super+ArrowUp", "<Super>Up"},
      {"Super+ArrowDown", "<Super>Down"},
      {"Super+ArrowLeft", "<Super>Left"},
      {"Super+ArrowRight", "<Super>Right"},
  };
  for (const Translation& t : table) {
    auto text = accelerator_text(hotkey(t.hotkey));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(text) << t.hotkey << ": " << text.error().text();
    EXPECT_EQ(*text, t.accelerator) << t.hotkey;
  }
}

TEST(AcceleratorText, EveryKeyTheFrameworkReadsNamesAnXKeysym) {
  std::vector<std::string> keys = {"Space",   "Enter",     "Escape",    "Tab",       "Backspace",
                                   "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"};
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string("Digit") + c);
  for (int n = 1; n <= 24; ++n) keys.push_back("F" + std::to_string(n));
  for (const std::string& key : keys) {
    auto text = accelerator_text(hotkey("Alt+" + key));
    ASSERT_TRUE(text) << key;
    // Cuts off the modifiers the way register_hotkey does: in "<Alt>space" the last '>' is at
    // index 4, so the keysym starts at 5.
    const std::string keysym = text->substr(text->rfind('>') + 1);
    // GDK answers VoidSymbol for a name it does not know, which register_hotkey would report as a
    // key missing from the keyboard.
    EXPECT_NE(gdk_keyval_from_name(keysym.c_str()), static_cast<guint>(GDK_KEY_VoidSymbol)) << key;
  }
}

TEST(AcceleratorText, WhatNoGrabCanExpressIsRefused) {
  // Built field by field instead of parsed, so that accelerator_text itself has to refuse them.
  // "F05" reads as the number 5 but is turned down for its leading zero, and "Keya" for its
  // lower-case letter.
  const Hotkey refused[] = {
      Hotkey{16, "Space", 0},          // a modifier bit the framework does not define
      Hotkey{kModifierAlt, "F25", 0},  // past the function keys
      Hotkey{kModifierAlt, "F05", 0}, Hotkey{kModifierAlt, "Keya", 0},
      Hotkey{kModifierAlt, "", 0},    Hotkey{kModifierAlt, "Minus", 0},
  };
  for (const Hotkey& h : refused) {
    auto text = accelerator_text(h);
    ASSERT_FALSE(text) << h.key;
    EXPECT_NE(text.error().text().find("cannot be expressed"), std::string::npos);
  }
}

// ---- grabs and presses on the X server

class KeyGrabTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use app_ without
  // checking it.
  void SetUp() override {
    auto launch = make_backend(BackendOptions{"test.veldro.hotkeys", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    Builder builder;
    builder.on_shortcut([this](App&, const Hotkey& hotkey, ShortcutState state) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(hotkey, state);
    });
    AppContext context;
    context.package.identifier = "test.veldro.hotkeys";
    auto app = builder.build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }
  using Event = std::pair<Hotkey, ShortcutState>;
  // Returns a copy taken under the lock, so callers can walk it while the handler appends.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until an event of `hotkey` arrived.
  bool await(const Hotkey& hotkey) {
    // Events are never cleared, so one that arrived before the call also counts, whatever its
    // state.
    return spin_until([&] {
      for (const Event& e : events()) {
        if (e.first == hotkey) return true;
      }
      return false;
    });
  }

  std::optional<App> app_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(KeyGrabTest, ARegisteredHotkeyIsPressedUntilItIsUnregistered) {
  const Hotkey alt_space = hotkey("Alt+Space");
  const Hotkey ctrl_k = hotkey("Ctrl+KeyK");
  ASSERT_TRUE(app_->register_shortcut(alt_space));
  OtherClient other;
  EXPECT_FALSE(other.grab("space")) << "the combination is not grabbed on the X server";

  ASSERT_TRUE(press_keys({"alt+space"}));
  ASSERT_TRUE(await(alt_space));
  // The whole list is compared: one press has to give exactly one kPressed event and nothing for
  // the release.
  EXPECT_EQ(events(), (std::vector<Event>{{alt_space, ShortcutState::kPressed}}));

  // Unregistered, the grab is given back: another client can take it.
  ASSERT_TRUE(app_->unregister_shortcut(alt_space));
  ASSERT_TRUE(other.grab("space"));
  other.ungrab("space");

  // The X server delivers in order: once the later Ctrl+K arrived, an Alt+Space event would
  // have arrived before it.
  ASSERT_TRUE(app_->register_shortcut(ctrl_k));
  ASSERT_TRUE(press_keys({"alt+space", "ctrl+k"}));
  ASSERT_TRUE(await(ctrl_k));
  // The first press is still in the list from before. A second Alt+Space entry would mean that the
  // unregistered hotkey still reports.
  EXPECT_EQ(events(), (std::vector<Event>{{alt_space, ShortcutState::kPressed},
                                          {ctrl_k, ShortcutState::kPressed}}));
}

TEST_F(KeyGrabTest, ACombinationAnotherClientHoldsIsRefused) {
  const Hotkey alt_space = hotkey("Alt+Space");
  OtherClient other;
  ASSERT_TRUE(other.grab("space"));
  auto refused = app_->register_shortcut(alt_space);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the shortcut Alt+Space could not be registered: another program holds it");
  EXPECT_FALSE(app_->shortcut_registered(alt_space));

  // Once the other program lets go, the same combination can be had.
  other.ungrab("space");
  // This also needs the refused attempt to leave nothing in the backend's map. register_hotkey
  // inserts the entry before it binds, and unless it were erased again this call would fail as
  // already registered.
  EXPECT_TRUE(app_->register_shortcut(alt_space));
}

TEST_F(KeyGrabTest, AKeyTheKeyboardLacksIsRefusedAsSuch) {
  OtherClient other;
  ASSERT_TRUE(other.connected());
  if (other.has_key("F24")) GTEST_SKIP() << "this display's keyboard has F24";
  // F24 passes accelerator_text, whose range is F1 to F24, so the refusal comes from the keymap
  // lookup, before any grab is tried.
  auto result = app_->register_shortcut(hotkey("Alt+F24"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the shortcut Alt+F24 has no key on this keyboard");
}

TEST_F(KeyGrabTest, ACallFromAnotherThreadIsMadeOnTheMainThread) {
  const Hotkey alt_space = hotkey("Alt+Space");
  std::optional<std::expected<void, Error>> registered;
  std::thread worker([&] { registered = app_->backend().register_hotkey(alt_space); });
  // The worker blocks until the main thread has run its task, so the loop must turn here before
  // the join. Joining first would hold up the main thread until the worker's wait timed out.
  ASSERT_TRUE(spin_until([&] { return registered.has_value(); }));
  worker.join();
  ASSERT_TRUE(*registered) << registered->error().text();
  OtherClient other;
  EXPECT_FALSE(other.grab("space"));

  // Nobody runs the loop: the bound ends the wait and the grab is never made.
  std::optional<std::expected<void, Error>> late;
  std::thread waiter([&] { late = app_->backend().register_hotkey(hotkey("Ctrl+KeyK")); });
  // Joining at once keeps the main thread from taking the task. It is still queued when the five
  // seconds of kMainThreadBound run out, so it is marked abandoned and the call returns kTimeout.
  waiter.join();
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().kind, ErrorKind::kTimeout);
  // The condition is never true, so this just gives the loop 50 ms to reach the abandoned task.
  // Without that turn, the free Ctrl+K below would not show that the late task does nothing.
  spin_until([] { return false; }, 50ms);
  EXPECT_TRUE(other.grab("k", session::kControlMask));
  EXPECT_TRUE(app_->backend().unregister_hotkey(alt_space));
}

}  // namespace
}  // namespace platform::webview::gtk

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which removes the flags it recognises from argv, so the session
  // code sees the full command line. When it yields a status, that is the exit code and no test
  // runs in this process.
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
