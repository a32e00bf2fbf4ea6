// Finding the WebKit view inside a native window, and the dialogs on screen, for desktop tests
// that look at the page itself or at what it opened.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>

namespace platform::webview::gtk {

// The bytes of long replies held for pages that still fetch them piece by piece, over every web
// view of the process (main thread).
std::size_t held_reply_bytes();

}  // namespace platform::webview::gtk

namespace platform::webview::gtk::session {

// The first WebKitWebView found under `widget` (itself included), or null.
WebKitWebView* find_web_view(GtkWidget* widget);

// The last mapped top-level dialog, or null.
GtkWindow* mapped_dialog();

}  // namespace platform::webview::gtk::session
