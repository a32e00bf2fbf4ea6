// The owners of the notch page's window-bridge routes, as the navigation guard hands them on: one
// small interface per owner, and the owners the application uses (each forwards to its module).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/webview/app.h"

namespace veldro::window_routes {

using platform::webview::App;

// The desktop bridge: desktop-status and desktop-stop with the window nonce on the console's
// origin, and every target whose path begins with "/__veldro-window__/desktop-pair/", whatever its
// origin. Runs on the main thread inside the navigation callback and must not wait.
class DesktopRoutes {
 public:
  virtual ~DesktopRoutes() = default;
  // True when the bridge claims `target`; it then acts, or drops a request that fails its checks.
  virtual bool offer(const App& app, const base::Url& target, const base::Url& console,
                     std::string_view nonce) = 0;
};

// Local folders: every target whose path begins with "/__veldro-window__/folders-", whatever its
// origin. As DesktopRoutes.
class FolderRoutes {
 public:
  virtual ~FolderRoutes() = default;
  virtual bool offer(const App& app, const base::Url& target, const base::Url& console,
                     std::string_view nonce) = 0;
};

// The global shortcut's route "__veldro-window__/shortcut/<nonce>/<accelerator or default>".
class ShortcutRoutes {
 public:
  virtual ~ShortcutRoutes() = default;
  // The accelerator text (or "default") that `target` asks for; nothing when it is no accepted
  // shortcut change. Pure.
  virtual std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                             std::string_view nonce) const = 0;
  // Registers `accelerator` as the global shortcut; the guard ignores a refusal.
  virtual std::expected<void, std::string> register_accelerator(const App& app,
                                                                std::string_view accelerator) = 0;
};

// The updater's route "__veldro-window__/update/<nonce>/<action>".
class UpdateRoutes {
 public:
  virtual ~UpdateRoutes() = default;
  // The action ("check", "download", "install", "idle", "busy", "signed-out") that `target`
  // asks for, or nothing. Pure.
  virtual std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                             std::string_view nonce) const = 0;
  virtual void handle(const App& app, std::string_view action, std::string_view nonce) = 0;
};

// Every owner; none is ever null in the guard's hands (application_owners fills the gaps).
struct Owners {
  std::shared_ptr<DesktopRoutes> desktop;
  std::shared_ptr<FolderRoutes> folders;
  std::shared_ptr<ShortcutRoutes> shortcut;
  std::shared_ptr<UpdateRoutes> update;
};

// The owners the application uses. Today's stand-ins where the owner's module is not built yet:
// the desktop bridge only recognises its routes (desktop-stop detaches it; status and pairing do
// nothing more).
Owners application_owners();

// `owners` with each missing owner taken from application_owners().
Owners completed(Owners owners);

}  // namespace veldro::window_routes
