// The global shortcut as start-up uses it: the registry of the one combination registered, the
// service that stands for the global-shortcut plug-in, registration, and the handler that
// receives its key events; the accelerators the page may ask for, its navigation route, and the
// reaction to a key press.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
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

// The managed state: the hotkey this program last registered, and the service it went to. The
// service is owned by start-up, not by the application, so its handler may hold the application
// handle.
struct ShortcutRegistry {
  std::mutex mutex;
  std::optional<platform::webview::Hotkey> hotkey;  // guarded by mutex
  std::weak_ptr<ShortcutService> service;           // guarded by mutex
};

namespace shortcut {

inline constexpr std::string_view kDefault = "Alt+Space";
inline constexpr std::string_view kCollapseScript =
    "window.dispatchEvent(new Event('veldro-collapse-notch'))";
inline constexpr std::string_view kOpenScript =
    "window.dispatchEvent(new Event('veldro-open-chat'));window.dispatchEvent(new "
    "CustomEvent('veldro-open-panel',{detail:{ask:''}}))";

// Reads an accelerator as the page writes it: one to four distinct modifiers among "Alt",
// "Ctrl", "Shift" and "Super", then "+" and one key: "A".."Z", "0".."9", "Space" or "F1".."F12".
// That is never more than 26 bytes, well inside the 40 the page may send. Nothing for anything
// else.
std::optional<platform::webview::Hotkey> parse(std::string_view text);

// Registers `text` ("default" meaning "Alt+Space") with the service and records it; the new
// combination is registered before the previous one is given up, and the same combination again
// does nothing. Fails for an unusable accelerator, without a service, or when the service refuses
// (the previous registration then stays).
std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                      std::string_view text);

// Whether the notch page's navigation to `target` asks for a shortcut change: a path
// "__veldro-window__/shortcut/<nonce>/<accelerator>" under the console address, on its origin,
// without query or fragment, with the connection's `nonce`. The accelerator ("default" or one
// that parse() accepts) as it stands in the path. Pure.
std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                   std::string_view nonce);

// One event of the global-shortcut service. A press of the registered combination while a
// connected notch is live collapses the notch when it is shown in an open layout, and otherwise
// shows and focuses it and opens the chat. Anything else does nothing.
void handle(const platform::webview::App& app, std::string_view accelerator, ShortcutState state);

}  // namespace shortcut
}  // namespace veldro
