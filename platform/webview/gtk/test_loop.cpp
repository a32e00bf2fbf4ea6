// Driving GLib's default main context from a desktop test.
#include "platform/webview/gtk/test_loop.h"

#include <glib.h>

namespace platform::webview::gtk::session {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A steady tick so the blocking iteration wakes to look at the clock and the condition.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

}  // namespace platform::webview::gtk::session
