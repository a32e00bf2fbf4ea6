// The authority scope the desktop bridge's tests share: valid under every check of the lease.
#pragma once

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

}  // namespace veldro::desktop
