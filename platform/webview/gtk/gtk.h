// The GTK 3 + WebKitGTK 4.1 backend of the web-view framework: real windows and web views on
// X11, the GLib main loop, the embedded scheme, commands from pages, and single-instance launch.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/backend.h"
#include "platform/webview/error.h"

namespace platform::webview::gtk {

struct BackendOptions {
  // The application identifier: names the single-instance socket.
  std::string identifier;
  bool single_instance = true;
  // This process's arguments: handed to the running instance on a second launch, and given to
  // the new process on restart.
  std::vector<std::string> argv;
};

struct Launch {
  std::shared_ptr<Backend> backend;  // null when the launch was handed over
  // Another instance of this user runs and has received this launch: the program exits 0.
  bool handed_over = false;
};

// Makes GTK use its X11 backend: window positions and keep-above work only there. Must run
// before GTK starts; make_backend calls it.
void prefer_x11();

// Where the web process extension that hands held reply bytes to pages lies (the file
// kPageExtensionFile): the folder "web-extension" beside the executable, unless a program built
// elsewhere says otherwise before it makes its backend. Without it, replies carry their bytes
// inline.
inline constexpr const char* kPageExtensionFile = "libveldro-held-bytes.so";
void set_page_extension_folder(std::filesystem::path folder);
std::filesystem::path page_extension_folder();
// WebKit loads every module in the folder into each page's process, and finds the folder again
// by its path as each process starts. So the folder is used (by the path it resolves to, which
// this gives) only when it holds our extension alone, as a regular file and not a link, and
// nobody but `user` (this process's) or root can change what the path leads to: the extension,
// the folder and every folder above it are theirs and none can be written by anyone else (a
// folder above writable by all, as /tmp, only with its sticky bit, so that no one else may
// move what it holds). Else nothing.
std::optional<std::filesystem::path> usable_page_extension_folder(
    const std::filesystem::path& folder, uid_t user = ::geteuid());
bool page_extension_usable(const std::filesystem::path& folder, uid_t user = ::geteuid());

// Starts GTK and, with `single_instance`, claims the instance or hands this launch to the
// running one. An error when no display can be opened or the instance cannot be claimed.
std::expected<Launch, Error> make_backend(BackendOptions options);

}  // namespace platform::webview::gtk
