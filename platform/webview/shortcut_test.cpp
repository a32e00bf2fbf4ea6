// Global shortcuts: the canonical text of hotkeys, registration with the backend, and which
// events reach the application.
#include "platform/webview/shortcut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webview/app.h"
#include "platform/webview/backend.h"
#include "platform/webview/headless/headless.h"

namespace platform::webview {
namespace {

// Checks hotkey parsing by table, then the shortcut service of a built App against two backends.
// The headless backend raises presses and refusals on demand, and the handler's record of events
// shows which ones got through. WaitingBackend wraps it and holds one registration open until a
// press has been delivered from another thread, which proves that the service can deliver events
// while a registration is still under way.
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
  // Ctrl is 2 and Shift is 4, so the mask is 6 whichever of them was read first.
  EXPECT_EQ(hotkey->modifiers, kModifierCtrl | kModifierShift);
  EXPECT_EQ(hotkey->key, "KeyK");
  EXPECT_EQ(hotkey_text(*hotkey), "Ctrl+Shift+KeyK");
  // The same combination, however its modifiers were ordered, is the same hotkey.
  EXPECT_EQ(parse_hotkey("Ctrl+Shift+KeyK"), hotkey);
  EXPECT_NE(parse_hotkey("Ctrl+KeyK"), hotkey);
}

// Follows one hotkey through its life: pressed before registration, registered, refused as a
// duplicate, pressed and released, then unregistered. The handler writes to `events` by reference,
// so `events` is declared before the builder and the app and outlives both.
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
  // Never registered at this point, so its press must be missing from the two events expected
  // below.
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
  // Emptied so that the last check speaks for the press after unregistering alone.
  events.clear();
  backend->press_shortcut(alt_space);
  EXPECT_TRUE(events.empty());
}

// A backend whose hotkey registration, like a real one, waits for something the main thread
// does: here, the delivery of one press. Everything else is the headless backend's.
class WaitingBackend final : public Backend {
 public:
  // Keeps the host as well as passing it on, because press() calls it directly; press() therefore
  // needs the backend to be attached first.
  void attach(BackendHost& host) override {
    host_ = &host;
    inner_->attach(host);
  }
  void detach() override { inner_->detach(); }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  void wake() override { inner_->wake(); }
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(
      const WindowSettings& settings) override {
    return inner_->create_window(settings);
  }
  int run() override { return inner_->run(); }
  void quit(int code) override { inner_->quit(code); }
  void restart() override { inner_->restart(); }
  std::string ipc_transport() const override { return inner_->ipc_transport(); }
  // When armed, announces that it has been entered and waits for press() to finish. The wait
  // releases `mutex_`, which lets press() take it. If delivery is stuck behind this registration,
  // the wait gives up after five seconds and leaves `press_arrived_` false, so the test fails
  // instead of hanging.
  std::expected<void, Error> register_hotkey(const Hotkey& hotkey) override {
    std::unique_lock lock(mutex_);
    if (block_next_) {
      // Disarmed at once, so one call to block_next_registration() holds up a single registration.
      block_next_ = false;
      in_backend_ = true;
      changed_.notify_all();
      press_arrived_ = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pressed_; });
    }
    return inner_->register_hotkey(hotkey);
  }
  std::expected<void, Error> unregister_hotkey(const Hotkey& hotkey) override {
    return inner_->unregister_hotkey(hotkey);
  }

  void block_next_registration() {
    std::lock_guard lock(mutex_);
    block_next_ = true;
  }
  void wait_until_in_backend() {
    std::unique_lock lock(mutex_);
    // Tests a flag and not just the signal, so a registration that got there before this call is
    // not missed. The flag is never reset, so an instance can stage this wait once.
    changed_.wait(lock, [&] { return in_backend_; });
  }
  // Delivers a press as the main thread would, then lets the registration finish.
  void press(const Hotkey& hotkey) {
    // Delivered before `pressed_` is set and without holding `mutex_`. Setting the flag first
    // would let the registration finish even when delivery blocks, and the test would no longer
    // notice.
    host_->shortcut_event(hotkey, ShortcutState::kPressed);
    std::lock_guard lock(mutex_);
    pressed_ = true;
    changed_.notify_all();
  }
  bool press_arrived_during_registration() {
    std::lock_guard lock(mutex_);
    return press_arrived_;
  }

 private:
  std::shared_ptr<headless::Headless> inner_ = headless::Headless::create();
  BackendHost* host_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool block_next_ = false;
  bool in_backend_ = false;
  bool pressed_ = false;
  bool press_arrived_ = false;
};

// Registers one hotkey normally, then starts a second registration on another thread and presses
// the first while the second is held in the backend. A service that kept a lock needed for
// delivery across the backend call would fail here.
TEST(ShortcutServiceTest, PressesAreDeliveredWhileAnotherRegistrationWaitsOnTheSystem) {
  auto backend = std::make_shared<WaitingBackend>();
  std::vector<std::string> events;
  Builder builder;
  builder.on_shortcut(
      [&](App&, const Hotkey& hotkey, ShortcutState) { events.push_back(hotkey_text(hotkey)); });
  auto app = builder.build(AppContext{}, backend);
  ASSERT_TRUE(app);
  const Hotkey alt_space = *parse_hotkey("Alt+Space");
  const Hotkey other = *parse_hotkey("Ctrl+KeyK");
  // Done before the backend is armed, so this registration passes straight through.
  ASSERT_TRUE(app->register_shortcut(alt_space));

  backend->block_next_registration();
  std::expected<void, Error> registered;
  std::thread registering([&] { registered = app->register_shortcut(other); });
  // Without this the press could be delivered before the registration had reached the backend, and
  // the overlap would go untested.
  backend->wait_until_in_backend();
  backend->press(alt_space);
  // Joined before the checks, since the other thread writes `registered`.
  registering.join();

  EXPECT_TRUE(registered);
  // The check that matters most: it is true only if the press was fully delivered before the
  // five-second wait ran out.
  EXPECT_TRUE(backend->press_arrived_during_registration());
  EXPECT_EQ(events, std::vector<std::string>{"Alt+Space"});
  EXPECT_TRUE(app->shortcut_registered(other));
  app->shutdown();
}

}  // namespace
}  // namespace platform::webview
