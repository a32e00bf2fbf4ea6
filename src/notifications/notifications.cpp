// Forgetting the enabled notices.
#include "src/notifications/notification_state.h"

namespace veldro::notifications {

void detach(const platform::webview::App& app) {
  auto state = app.state<NotificationState>();
  if (!state) return;
  state->epoch.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(state->mutex);
  state->connected.reset();
}

}  // namespace veldro::notifications
