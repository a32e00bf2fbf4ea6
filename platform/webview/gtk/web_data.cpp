// The web context's data manager over the application's folder, and the clean-up of the
// sandbox's instance folders.
#include "platform/webview/gtk/web_data.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "base/files.h"

namespace platform::webview::gtk {

namespace fs = std::filesystem;

WebKitWebContext* make_web_context(std::string_view identifier) {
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

}  // namespace platform::webview::gtk
