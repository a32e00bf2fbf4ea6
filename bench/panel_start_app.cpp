// Start-up benchmark subject: the framework application over the GTK backend with the generated
// context's start-up window ("main", the setup panel), shown as the shell shows it. Prints
// "loaded" when the panel's page has finished loading, then runs until it is told to end.
#include <cstdio>

#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "src/context/context.h"

int main(int argc, char** argv) {
  using namespace platform::webview;
  auto launch = gtk::make_backend({"com.veldro.ruvo.bench", false, {argv, argv + argc}});
  if (!launch || !launch->backend) {
    std::fprintf(stderr, "panel_start_app: %s\n",
                 launch ? "handed over" : launch.error().text().c_str());
    return 2;
  }
  Builder builder;
  builder.on_page_load([](const WebView& webview, const PageLoad& load) {
    if (webview.label() == "main" && load.event == PageLoadEvent::kFinished) {
      std::printf("loaded\n");
      std::fflush(stdout);
    }
  });
  builder.setup([](App& app) -> std::expected<void, Error> {
    if (auto main = app.window("main")) (void)main->show();
    return {};
  });
  auto app = builder.build(veldro::context::build(), launch->backend);
  if (!app) {
    std::fprintf(stderr, "panel_start_app: %s\n", app.error().text().c_str());
    return 2;
  }
  return app->run();
}
