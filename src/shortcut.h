// The global shortcut as start-up uses it: the registry of the one combination registered, the
// service that stands for the global-shortcut plug-in, registration, and the handler that
// receives its key events. Accelerator parsing, the navigation route and the key-press reaction
// come with the shortcut module.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/app.h"

namespace veldro {

enum class ShortcutState { kPressed, kReleased };

// The system's global-shortcut service. Events for registered accelerators go to the one
// handler, on whatever thread the service uses.
class ShortcutService {
 public:
  using Handler = std::function<void(std::string_view accelerator, ShortcutState state)>;
  virtual ~ShortcutService() = default;
  virtual void set_handler(Handler handler) = 0;
  // Connects the service to the framework before the application is built; most need nothing.
  virtual void install(platform::webview::Builder& builder) { (void)builder; }
  // Registers for `app`; the service's refusal as text.
  virtual std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                                std::string_view accelerator) = 0;
  virtual void unregister(const platform::webview::App& app, std::string_view accelerator) = 0;
};

// Where the platform has no global shortcuts: every registration is refused.
class UnavailableShortcutService final : public ShortcutService {
 public:
  void set_handler(Handler) override {}
  std::expected<void, std::string> register_accelerator(const platform::webview::App&,
                                                        std::string_view) override;
  void unregister(const platform::webview::App&, std::string_view) override {}
};

// The framework's global-shortcut service: accelerators are its canonical hotkey texts
// ("Alt+Space", "Ctrl+Shift+KeyK"), registered through the application on its main thread (from
// another thread the call waits up to 5 s for it); events come through the Builder's shortcut
// handler that install() sets.
class AppShortcutService final : public ShortcutService,
                                 public std::enable_shared_from_this<AppShortcutService> {
 public:
  void set_handler(Handler handler) override;
  void install(platform::webview::Builder& builder) override;
  std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                        std::string_view accelerator) override;
  // A refusal is not reported: the combination stays with the system until the process ends.
  void unregister(const platform::webview::App& app, std::string_view accelerator) override;

 private:
  void deliver(const platform::webview::Hotkey& hotkey, platform::webview::ShortcutState state);

  std::mutex mutex_;
  Handler handler_;  // guarded by mutex_
};

// Records registrations and delivers events on demand.
class FakeShortcutService final : public ShortcutService {
 public:
  void set_handler(Handler handler) override;
  std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                        std::string_view accelerator) override;
  void unregister(const platform::webview::App& app, std::string_view accelerator) override;

  void refuse(std::string reason);  // later registrations fail with `reason`
  std::vector<std::string> registered() const;
  bool has_handler() const;
  void fire(std::string_view accelerator, ShortcutState state) const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> registered_;
  std::optional<std::string> refusal_;
};

// The managed state: the accelerator this program last registered, and the service it went to.
// The service is owned by start-up, not by the application, so its handler may hold the
// application handle.
struct ShortcutRegistry {
  std::mutex mutex;
  std::optional<std::string> accelerator;  // guarded by mutex
  std::weak_ptr<ShortcutService> service;  // guarded by mutex
};

namespace shortcut {

inline constexpr std::string_view kDefault = "Alt+Space";

// Registers `text` ("default" meaning "Alt+Space") with the service and records it, giving up the
// previous one afterwards; the same accelerator again does nothing. Fails without a service or
// when the service refuses (the previous registration then stays).
std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                      std::string_view text);

// One event of the registered shortcut. Releases and accelerators other than the registered one
// are ignored; the reaction to a press comes with the shortcut module.
void handle(const platform::webview::App& app, std::string_view accelerator, ShortcutState state);

}  // namespace shortcut
}  // namespace veldro
