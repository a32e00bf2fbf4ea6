// Where WebKit keeps the web views' data: in the application's own private folder, not in
// folders named after the executable beside it; and the sandbox's instance folders of this
// process, removed once it needs them no more.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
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

}  // namespace platform::webview::gtk
