// Walking a GTK widget tree for its web view, and the top-level windows for a dialog.
#include "platform/webview/gtk/test_views.h"

namespace platform::webview::gtk::session {

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = find_web_view(GTK_WIDGET(it->data));
  }
  g_list_free(children);
  return found;
}

GtkWindow* mapped_dialog() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

}  // namespace platform::webview::gtk::session
