// Walking a GTK widget tree for its web view.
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

}  // namespace platform::webview::gtk::session
