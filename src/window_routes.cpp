// The owners the application hands the window-bridge routes to, and the stand-ins of those whose
// module is not built yet.
#include "src/window_routes.h"

#include <utility>

#include "src/desktop/local.h"
#include "src/local_folders/local_folders.h"
#include "src/shortcut.h"
#include "src/updater/policy.h"
#include "src/updater/updater.h"

namespace veldro::window_routes {
namespace {

// Adapts the desktop, local-folder, shortcut and updater modules to the route interfaces: each
// override passes its arguments to one free function and hands back whatever that returns. The
// adapters have no fields, so any state a route needs lives outside them. completed builds a full
// default set through application_owners and moves out of it just the owners the caller left null.
class Desktop final : public DesktopRoutes {
 public:
  bool offer(const App& app, const base::Url& target, const base::Url& console,
             std::string_view nonce) override {
    return desktop::local::offer(app, target, console, nonce);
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
  // Aggregate initialisation goes by position, so this order must match the fields of Owners. Each
  // call makes new adapter objects.
  return Owners{std::make_shared<Desktop>(), std::make_shared<Folders>(),
                std::make_shared<Shortcut>(), std::make_shared<Updates>()};
}

Owners completed(Owners owners) {
  Owners standard = application_owners();
  // An owner already set wins. With just desktop set, the other three come from standard, and its
  // unused Desktop is released on return.
  if (!owners.desktop) owners.desktop = std::move(standard.desktop);
  if (!owners.folders) owners.folders = std::move(standard.folders);
  if (!owners.shortcut) owners.shortcut = std::move(standard.shortcut);
  if (!owners.update) owners.update = std::move(standard.update);
  return owners;
}

}  // namespace veldro::window_routes
