// The owners the application hands the window-bridge routes to, and the stand-ins of those whose
// module is not built yet.
#include "src/window_routes.h"

#include <utility>

#include "base/encoding.h"
#include "src/access/console_url.h"
#include "src/desktop/local_state.h"
#include "src/local_folders/local_folders.h"
#include "src/shortcut.h"
#include "src/updater/policy.h"
#include "src/updater/updater.h"

namespace veldro::window_routes {
namespace {

constexpr std::string_view kDesktopPairPrefix = "/__veldro-window__/desktop-pair/";

// The exact origin-absolute form "/__veldro-window__/<route>/<nonce>" over https on the console's
// origin, without credentials, query or fragment.
bool exact_desktop_route(const base::Url& target, const base::Url& console, std::string_view route,
                         std::string_view nonce) {
  if (!base::is_lower_hex(nonce, 32)) return false;
  if (target.scheme() != "https" || !console_url::same_origin(console, target)) return false;
  if (target.has_credentials() || target.query() || target.fragment()) return false;
  return target.pathname() == "/__veldro-window__/" + std::string(route) + "/" + std::string(nonce);
}

// Recognises the desktop routes; only desktop-stop acts until the desktop bridge is built.
class DesktopStandIn final : public DesktopRoutes {
 public:
  bool offer(const App& app, const base::Url& target, const base::Url& console,
             std::string_view nonce) override {
    if (exact_desktop_route(target, console, "desktop-status", nonce)) return true;
    if (exact_desktop_route(target, console, "desktop-stop", nonce)) {
      desktop::local::detach(app);
      return true;
    }
    return target.pathname().starts_with(kDesktopPairPrefix);
  }
};

class Folders final : public FolderRoutes {
 public:
  bool offer(const App& app, const base::Url& target, const base::Url& console,
             std::string_view nonce) override {
    return local_folders::offer(app, target, console, nonce);
  }
};

class Shortcut final : public ShortcutRoutes {
 public:
  std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                     std::string_view nonce) const override {
    return shortcut::control(console, target, nonce);
  }
  std::expected<void, std::string> register_accelerator(const App& app,
                                                        std::string_view accelerator) override {
    return shortcut::register_accelerator(app, accelerator);
  }
};

class Updates final : public UpdateRoutes {
 public:
  std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                     std::string_view nonce) const override {
    return updater::policy::control(console, target, nonce);
  }
  void handle(const App& app, std::string_view action, std::string_view nonce) override {
    updater::handle(app, action, nonce);
  }
};

}  // namespace

Owners application_owners() {
  return Owners{std::make_shared<DesktopStandIn>(), std::make_shared<Folders>(),
                std::make_shared<Shortcut>(), std::make_shared<Updates>()};
}

Owners completed(Owners owners) {
  Owners standard = application_owners();
  if (!owners.desktop) owners.desktop = std::move(standard.desktop);
  if (!owners.folders) owners.folders = std::move(standard.folders);
  if (!owners.shortcut) owners.shortcut = std::move(standard.shortcut);
  if (!owners.update) owners.update = std::move(standard.update);
  return owners;
}

}  // namespace veldro::window_routes
