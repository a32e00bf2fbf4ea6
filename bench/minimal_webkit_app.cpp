// The baseline of the start-up benchmark: the least a WebKitGTK program does to show one static
// page. Prints "loaded" when the page has finished loading, then runs until it is told to end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 106);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><p>VeldroBot</p></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
