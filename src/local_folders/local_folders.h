// Local folder sharing as the rest of the program sees it for now: the managed state and the
// attach, detach and navigation offer that the connection flow and the navigation guard call.
// The saved grants, the folder relay loop and the folder actions come with folder sharing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/webview/app.h"

namespace veldro {

struct LocalFolders {
  std::mutex mutex;
  // Guarded by mutex: what the current binding holds.
  std::optional<std::string> origin;  // ASCII serialisation of the console origin
  std::optional<std::filesystem::path> file;
  std::uint64_t generation = 0;
  bool online = false;
  bool picking = false;
  // Raised to stop the running folder loop of the current generation.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

namespace local_folders {

inline constexpr std::string_view kGrantsFile = "local-folders.json";
inline constexpr std::string_view kRoutePrefix = "/__veldro-window__/folders-";

// Detaches, then binds folder sharing to the console's origin and the grants file in the local
// data folder. No grants are loaded yet.
void attach(const platform::webview::App& app, const base::Url& console);

// Starts a new generation, stops the running loop and forgets origin, file and grants.
void detach(const platform::webview::App& app);

// True when folder sharing claims the navigation: every target whose path begins with
// "/__veldro-window__/folders-". The claimed actions are not carried out yet.
bool offer(const platform::webview::App& app, const base::Url& url, const base::Url& console,
           std::string_view nonce);

}  // namespace local_folders
}  // namespace veldro
