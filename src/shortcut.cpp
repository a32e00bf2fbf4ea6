// Registering the global shortcut, and the services it is registered with.
#include "src/shortcut.h"

#include <chrono>

namespace veldro {
namespace {

namespace wv = platform::webview;

// How long a registration from another thread waits for the main thread.
constexpr std::chrono::milliseconds kMainThreadBound{5000};

}  // namespace

std::expected<void, std::string> UnavailableShortcutService::register_accelerator(
    const wv::App&, std::string_view) {
  return std::unexpected(std::string("global shortcuts are not available"));
}

void AppShortcutService::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void AppShortcutService::install(wv::Builder& builder) {
  // Weak: the application keeps this handler, and the service must not keep itself alive
  // through it.
  builder.on_shortcut(
      [service = weak_from_this()](wv::App&, const wv::Hotkey& hotkey, wv::ShortcutState state) {
        if (auto self = service.lock()) self->deliver(hotkey, state);
      });
}

std::expected<void, std::string> AppShortcutService::register_accelerator(
    const wv::App& app, std::string_view accelerator) {
  auto hotkey = wv::parse_hotkey(accelerator);
  if (!hotkey) {
    return std::unexpected("the accelerator \"" + std::string(accelerator) + "\" is not usable");
  }
  // The framework's shortcuts belong to the main thread; at once when called there.
  auto done = app.call_on_main<std::expected<void, wv::Error>>(
      [app, hotkey = *hotkey] { return app.register_shortcut(hotkey); }, kMainThreadBound);
  if (!done) return std::unexpected(done.error().text());
  if (!*done) return std::unexpected(done->error().text());
  return {};
}

void AppShortcutService::unregister(const wv::App& app, std::string_view accelerator) {
  auto hotkey = wv::parse_hotkey(accelerator);
  if (!hotkey) return;
  (void)app.call_on_main<std::expected<void, wv::Error>>(
      [app, hotkey = *hotkey] { return app.unregister_shortcut(hotkey); }, kMainThreadBound);
}

void AppShortcutService::deliver(const wv::Hotkey& hotkey, wv::ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return;
  handler(wv::hotkey_text(hotkey), state == wv::ShortcutState::kPressed ? ShortcutState::kPressed
                                                                        : ShortcutState::kReleased);
}

void FakeShortcutService::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::expected<void, std::string> FakeShortcutService::register_accelerator(
    const wv::App&, std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  if (refusal_) return std::unexpected(*refusal_);
  registered_.emplace_back(accelerator);
  return {};
}

void FakeShortcutService::unregister(const wv::App&, std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  std::erase(registered_, std::string(accelerator));
}

void FakeShortcutService::refuse(std::string reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

std::vector<std::string> FakeShortcutService::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool FakeShortcutService::has_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

void FakeShortcutService::fire(std::string_view accelerator, ShortcutState state) const {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(accelerator, state);
}

namespace shortcut {

std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                      std::string_view text) {
  const std::string accelerator(text == "default" ? kDefault : text);
  auto registry = app.state<ShortcutRegistry>();
  if (!registry) return std::unexpected(std::string("no shortcut registry"));
  std::lock_guard lock(registry->mutex);
  auto service = registry->service.lock();
  if (!service) return std::unexpected(std::string("no global-shortcut service"));
  if (registry->accelerator == accelerator) return {};
  if (auto registered = service->register_accelerator(app, accelerator); !registered) {
    return std::unexpected(registered.error());
  }
  auto previous = std::exchange(registry->accelerator, accelerator);
  if (previous) service->unregister(app, *previous);
  return {};
}

void handle(const platform::webview::App& app, std::string_view accelerator, ShortcutState state) {
  if (state != ShortcutState::kPressed) return;
  auto registry = app.state<ShortcutRegistry>();
  if (!registry) return;
  {
    std::lock_guard lock(registry->mutex);
    if (registry->accelerator != accelerator) return;
  }
  // The press reaction (collapse or bring the notch forward) is the shortcut module's.
}

}  // namespace shortcut
}  // namespace veldro
