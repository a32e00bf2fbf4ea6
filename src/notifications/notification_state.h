// Delivery notices as the rest of the program sees them for now: the managed state with its
// notice epoch, and the detach that every connection change and the exit call. Enabling and
// posting notices come with the notices themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/webview/app.h"

namespace veldro {

// The finished task a notice is about. Reading fixes only the shape; whether the ids have their
// "wk-", "ss-" and "tk-" forms is the notices' own check.
struct DeliveryRef {
  std::string worker_id;
  std::string session_id;
  std::string task_id;
  friend bool operator==(const DeliveryRef&, const DeliveryRef&) = default;
};

struct NotificationState {
  // The enabled notices of one connection; only its owner is kept until notices exist.
  struct Connected {
    std::uint64_t generation = 0;
  };

  std::mutex mutex;
  std::optional<Connected> connected;  // guarded by mutex
  // Raised by every detach; work that captured an older value gives up.
  std::atomic<std::uint64_t> epoch{0};
};

namespace notifications {

// Raises the epoch and forgets the enabled notices, whatever connection they belong to. Does
// nothing when no NotificationState is registered.
void detach(const platform::webview::App& app);

// A DeliveryRef as a page passes it: an object with exactly the members worker_id, session_id
// and task_id, all strings, or an array of those three strings in that order. Anything else:
// nullopt.
std::optional<DeliveryRef> read_delivery_ref(const base::json::Value& value);

}  // namespace notifications
}  // namespace veldro
