// Forgetting the enabled notices, and reading the delivery reference a page passes.
#include "src/notifications/notification_state.h"

namespace veldro::notifications {

void detach(const platform::webview::App& app) {
  auto state = app.state<NotificationState>();
  if (!state) return;
  state->epoch.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(state->mutex);
  state->connected.reset();
}

std::optional<DeliveryRef> read_delivery_ref(const base::json::Value& value) {
  if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
        !value[2].is_string()) {
      return std::nullopt;
    }
    return DeliveryRef{value[0].get<std::string>(), value[1].get<std::string>(),
                       value[2].get<std::string>()};
  }
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  auto worker = base::json::get_string(value, "worker_id");
  auto session = base::json::get_string(value, "session_id");
  auto task = base::json::get_string(value, "task_id");
  if (!worker || !session || !task) return std::nullopt;
  return DeliveryRef{std::move(*worker), std::move(*session), std::move(*task)};
}

}  // namespace veldro::notifications
