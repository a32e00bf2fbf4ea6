// A private desktop session for the GTK tests and the start-up benchmark: an Xvfb server on a
// display it picks itself, a D-Bus session bus, and HOME and the XDG folders in a temporary folder.
#pragma once

#include <optional>

namespace platform::webview::gtk::session {

// The environment variable that marks a process running inside such a session.
inline constexpr const char* kSessionMarker = "VELDRO_GTK_SESSION";

// Outside a session: starts one, runs this program again inside it with the same arguments,
// tears the session down and returns the program's exit status. Inside a session, and for a
// GoogleTest listing (which needs no display), returns nullopt and the caller goes on.
std::optional<int> reenter_in_session(int argc, char** argv);

}  // namespace platform::webview::gtk::session
