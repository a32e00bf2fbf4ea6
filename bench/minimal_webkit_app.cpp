// The baseline of the start-up benchmark: the least a WebKitGTK program does to show one static
// page. Prints "loaded main" when the page has finished loading; with --second-window it then
// hides that window and shows a second one with its own static page, as a connection replaces
// the setup panel with the notch, and prints "loaded notch" once that page has loaded. With
// --sandbox its web processes run in WebKit's sandbox, as the application's do. Runs until it is
// told to end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

bool second_window = false;

GtkWidget* window_with_page(const char* text) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 106);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  const char* format = "<!doctype html><html><body><p>%s</p></body></html>";
  gchar* html = g_strdup_printf(format, text);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
  g_free(html);
  gtk_widget_show_all(window);
  return view;
}

void on_notch_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded notch\n");
  std::fflush(stdout);
}

void on_main_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded main\n");
  std::fflush(stdout);
  if (!second_window) return;
  second_window = false;
  gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GtkWidget* notch = window_with_page("VeldroBot workspace");
  g_signal_connect(notch, "load-changed", G_CALLBACK(&on_notch_loaded), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    second_window = second_window || !std::strcmp(argv[i], "--second-window");
    if (!std::strcmp(argv[i], "--sandbox")) {
      webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    }
  }
  GtkWidget* main = window_with_page("VeldroBot");
  g_signal_connect(main, "load-changed", G_CALLBACK(&on_main_loaded), nullptr);
  gtk_main();
  return 0;
}
