// Where WebKit keeps the web views' data: in the application's own private folder, not in
// folders named after the executable beside it; and the sandbox's instance folders and proxy
// sockets of this process, removed once it needs them no more.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform::webview::gtk {

// A web context whose storage, caches and HSTS list live in "WebKit" inside the local data folder
// of `identifier` (made 0700 with any missing parent); one that keeps nothing on disk when that
// folder cannot be had.
WebKitWebContext* make_web_context(std::string_view identifier);

// Removes the folders "webkit-<this process id>-N" that WebKit's sandbox made in ".flatpak" of
// `runtime` (the user's runtime folder), and ".flatpak" too when that leaves it empty. For the end
// of the application: no web process of it is started afterwards.
void remove_sandbox_instances(const std::filesystem::path& runtime);

// The sandbox's bus proxies bind their sockets in "webkitgtk" of the runtime folder and remove
// them when they end, unless a signal ends them first: a terminal's Ctrl+C reaches the whole
// process group, the proxies with the application. What that folder held before the
// application's first web process, so that its end removes only sockets of its own run.
struct ProxySockets {
  bool folder = false;  // the folder was there
  std::set<std::string> names;
};
ProxySockets proxy_sockets(const std::filesystem::path& runtime);

// Removes the sockets in "webkitgtk" of `runtime` that were not in `before` and on which nobody
// listens any more, and the folder when that leaves it empty and it was not there before. With
// `ending_until`, the proxies had the signal that ends the application (a terminal's Ctrl+C):
// one still listening is about to end without removing its socket, so the sockets are looked at
// again until nobody listens on them, at most until then.
void remove_dead_proxy_sockets(
    const std::filesystem::path& runtime, const ProxySockets& before,
    std::optional<std::chrono::steady_clock::time_point> ending_until = std::nullopt);

}  // namespace platform::webview::gtk
