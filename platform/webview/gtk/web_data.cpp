// The web context's data manager over the application's folder, and the clean-up of the
// sandbox's instance folders.
#include "platform/webview/gtk/web_data.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/files.h"

namespace platform::webview::gtk {

namespace fs = std::filesystem;

WebKitWebContext* make_web_context(std::string_view identifier) {
  // This process runs no script: its JavaScript engine only turns the pages' messages and
  // replies into values and back. Without the JIT it starts some 2 MiB smaller. The engine's
  // options must be set before its first value exists and are fixed after, hence once, here,
  // before any view.
  [[maybe_unused]] static const bool interpreted =
      jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  WebKitWebsiteDataManager* manager = nullptr;
  auto folder = base::local_data_dir(identifier);
  if (folder && base::ensure_private_dir(*folder / "WebKit" / "cache")) {
    const std::string data = (*folder / "WebKit").string();
    const std::string cache = (*folder / "WebKit" / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

void remove_sandbox_instances(const fs::path& runtime) {
  const fs::path instances = runtime / ".flatpak";
  const std::string mine = "webkit-" + std::to_string(::getpid()) + "-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(instances, error)) {
    if (entry.path().filename().string().starts_with(mine) && entry.is_directory(error) &&
        !entry.is_symlink(error)) {
      fs::remove_all(entry.path(), error);
    }
  }
  if (fs::is_empty(instances, error) && !error) fs::remove(instances, error);
}

ProxySockets proxy_sockets(const fs::path& runtime) {
  ProxySockets found;
  std::error_code error;
  const fs::path folder = runtime / "webkitgtk";
  found.folder = fs::is_directory(fs::symlink_status(folder, error));
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    found.names.insert(entry.path().filename().string());
  }
  return found;
}

namespace {

// Whether a process listens on the socket at `path` (a socket whose process ended refuses).
bool proxy_socket_listened(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return true;  // cannot tell: keep it
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED;
  ::close(fd);
  return !refused;
}

}  // namespace

void remove_dead_proxy_sockets(const fs::path& runtime, const ProxySockets& before,
                               std::optional<std::chrono::steady_clock::time_point> ending_until) {
  // How often a socket still listened on is looked at again while its proxy ends.
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  const fs::path folder = runtime / "webkitgtk";
  std::error_code error;
  for (;;) {
    bool listened = false;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (before.names.contains(name)) continue;
      if (!fs::is_socket(fs::symlink_status(entry.path(), error))) continue;
      if (proxy_socket_listened(entry.path())) {
        listened = true;
      } else {
        fs::remove(entry.path(), error);
      }
    }
    if (!listened || !ending_until || std::chrono::steady_clock::now() >= *ending_until) break;
    std::this_thread::sleep_for(kLookAgain);
  }
  if (!before.folder && fs::is_empty(folder, error) && !error) fs::remove(folder, error);
}

}  // namespace platform::webview::gtk
