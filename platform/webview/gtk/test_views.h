// Finding the WebKit view inside a native window, and the dialogs on screen, for desktop tests
// that look at the page itself or at what it opened.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace platform::webview::gtk {

// The bytes of long replies held for pages that still fetch them piece by piece, and of reply
// bytes held apart for pages to take, over every web view of the process (main thread).
std::size_t held_reply_bytes();

}  // namespace platform::webview::gtk

namespace platform::webview::gtk::session {

// The first WebKitWebView found under `widget` (itself included), or null.
WebKitWebView* find_web_view(GtkWidget* widget);

// The last mapped top-level dialog, or null.
GtkWindow* mapped_dialog();

// The page's own answer to `expression`, evaluated in `view`'s main frame and turned into text as
// JavaScript's String() would ("true", "3", "undefined"); nothing when the page gave none within
// `bound` (the default main context runs meanwhile) or the evaluation threw. Each call waits for
// the answer to its own question, so an earlier answer is never taken for it.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& expression,
                                    std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace platform::webview::gtk::session
