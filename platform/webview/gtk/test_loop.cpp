// Driving GLib's default main context from a desktop test.
#include "platform/webview/gtk/test_loop.h"

#include <glib.h>

namespace platform::webview::gtk::session {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A steady tick so the blocking iteration wakes to look at the clock and the condition. At the
  // lowest priority: an iteration runs only the ready sources of the highest priority, and a tick
  // at the default one, due again whenever checking the condition takes longer than the tick (a
  // look at the screen on a loaded machine), was all every iteration ran, so GTK's layout and
  // drawing below it never ran and a page never reached the screen.
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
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
