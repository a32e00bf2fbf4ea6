// Entry point of VeldroBot: chooses the framework backend (the desktop one, or the in-memory one
// when asked with --headless or VELDRO_BACKEND=headless) and hands over to start-up.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/headless/headless.h"
#include "src/app.h"
#include "src/context/context.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* backend_name = std::getenv("VELDRO_BACKEND");
  bool headless = backend_name != nullptr && std::string_view(backend_name) == "headless";
  for (const std::string& arg : args) headless = headless || arg == "--headless";

  veldro::StartOptions options;
  options.update_key = veldro::built_in_update_key();
  options.build_context = veldro::context::build;
#ifdef VELDRO_TEST_OPENER_PROGRAM
  // Only in the copy built for the end-to-end tests: links go to a program that records them
  // instead of the desktop's browser. The installed program has no such switch.
  options.services.opener = std::make_shared<platform::ProcessOpener>(VELDRO_TEST_OPENER_PROGRAM);
#endif
  // Both backends offer the framework's global shortcuts (the desktop one on X11 only).
  options.shortcuts = std::make_shared<veldro::AppShortcutService>();
  options.backend = [headless, args](const platform::webview::AppContext& context)
      -> std::expected<veldro::BackendChoice, std::string> {
    if (headless) return veldro::BackendChoice{platform::webview::headless::Headless::create()};
    auto launch = platform::webview::gtk::make_backend({context.package.identifier, true, args});
    if (!launch) return std::unexpected(launch.error().text());
    return veldro::BackendChoice{launch->backend, launch->handed_over};
  };
  return veldro::run(std::move(options));
}
