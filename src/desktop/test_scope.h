// The authority scope the desktop bridge's tests share, valid under every check of the lease, and
// an authority for it.
#pragma once

#include <cstdint>

#include "src/desktop/authority.h"

namespace veldro::desktop {

inline Scope test_scope() {
  return {
      .origin = "https://relay.test",
      .company = "Acme Ltd",
      .worker = "wk-0123456789abcdef0123456789abcdef",
      .device = "dc-0123456789abcdef0123456789abcdef",
      .session = "ss-0123456789abcdef0123456789abcdef",
      .task = "tk-0123456789abcdef0123456789abcdef",
      .runtime = "rt-0123456789abcdef0123456789abcdef",
  };
}

// Permitted for `test_scope()`, valid from one second before `now` for five seconds.
inline Authority test_authority(std::uint64_t now) {
  return {.scope = test_scope(),
          .checked_at_ms = now - 1'000,
          .valid_until_ms = now + 4'000,
          .permitted = true,
          .task_running = true,
          .device_online = true};
}

}  // namespace veldro::desktop
