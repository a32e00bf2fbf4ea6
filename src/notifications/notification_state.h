// Delivery notices as the rest of the program sees them for now: the managed state with its
// notice epoch, and the detach that every connection change and the exit call. Enabling and
// posting notices come with the notices themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/webview/app.h"

namespace veldro {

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

}  // namespace notifications
}  // namespace veldro
