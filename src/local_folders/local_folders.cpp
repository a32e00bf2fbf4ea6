// Binding and unbinding folder sharing.
#include "src/local_folders/local_folders.h"

namespace veldro::local_folders {

void detach(const platform::webview::App& app) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  ++state->generation;
  state->stop->store(true, std::memory_order_release);
  state->stop = std::make_shared<std::atomic<bool>>(false);
  state->origin.reset();
  state->file.reset();
  state->online = false;
  state->picking = false;
}

void attach(const platform::webview::App& app, const base::Url& console) {
  detach(app);
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::optional<std::filesystem::path> file;
  if (auto dir = app.local_data_dir()) file = *dir / kGrantsFile;
  std::lock_guard lock(state->mutex);
  state->origin = console.origin();
  state->file = std::move(file);
}

bool offer(const platform::webview::App&, const base::Url& url, const base::Url&,
           std::string_view) {
  return url.pathname().starts_with(kRoutePrefix);
}

}  // namespace veldro::local_folders
