// Driving GLib's default main context from a desktop test: run it until a condition holds or a
// bound passes.
#pragma once

#include <chrono>
#include <functional>

namespace platform::webview::gtk::session {

// Runs the default main context until `done` holds or `bound` passes; whether it held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

// Runs the default main context for `span`.
void spin_for(std::chrono::milliseconds span);

}  // namespace platform::webview::gtk::session
