// Binding and unbinding the workspace bridge.
#include "src/workspace_state.h"

#include <utility>

namespace veldro::workspace {

std::expected<void, std::string> attach(const platform::webview::App& app, const base::Url& console,
                                        std::string access, std::string nonce,
                                        std::uint64_t generation) {
  auto state = app.state<WorkspaceState>();
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  state->binding = WorkspaceState::Binding{console.href(), std::move(access), std::move(nonce),
                                           generation, false};
  return {};
}

void detach(const platform::webview::App& app) {
  auto state = app.state<WorkspaceState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->binding.reset();
}

}  // namespace veldro::workspace
