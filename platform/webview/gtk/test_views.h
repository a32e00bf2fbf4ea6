// Finding the WebKit view inside a native window, for desktop tests that look at the page itself.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::webview::gtk::session {

// The first WebKitWebView found under `widget` (itself included), or null.
WebKitWebView* find_web_view(GtkWidget* widget);

}  // namespace platform::webview::gtk::session
