// Registering the global shortcut.
#include "src/shortcut.h"

namespace veldro {

std::expected<void, std::string> UnavailableShortcutService::register_accelerator(
    std::string_view) {
  return std::unexpected(std::string("global shortcuts are not available"));
}

void FakeShortcutService::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::expected<void, std::string> FakeShortcutService::register_accelerator(
    std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  if (refusal_) return std::unexpected(*refusal_);
  registered_.emplace_back(accelerator);
  return {};
}

void FakeShortcutService::unregister(std::string_view accelerator) {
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
  if (auto registered = service->register_accelerator(accelerator); !registered) {
    return std::unexpected(registered.error());
  }
  auto previous = std::exchange(registry->accelerator, accelerator);
  if (previous) service->unregister(*previous);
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
