// The navigation guard of a connection's notch: owned_navigation decides every navigation of the
// notch web view, handing the window-bridge routes to their owners and allowing only the local
// workspace document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "platform/webview/app.h"
#include "src/access/connection_state.h"
#include "src/access/saved_access.h"
#include "src/window_routes.h"

namespace veldro::connection {
class LinkedAccess;
}  // namespace veldro::connection

namespace veldro::navigation {

// What the notch window holds for its guard.
struct Context {
  base::Url console;
  std::string nonce;
  std::shared_ptr<PendingAccess> pending;
  std::uint64_t generation = 0;
  window_routes::Owners owners;                    // completed: none is null
  std::shared_ptr<platform::Opener> opener;        // none: the process-wide system opener
  std::shared_ptr<platform::SecretStore> secrets;  // the keyring of saved accesses
  // A linked access the keyring does not keep, which a sign-out lets go; none: nothing is held.
  std::shared_ptr<connection::LinkedAccess> linked;
};

// True allows the navigation. Called on the main thread for every navigation request of the
// notch web view, the first load included; never waits.
bool owned_navigation(const platform::webview::App& app, ConnectionState& state,
                      const Context& context, std::string_view target);

}  // namespace veldro::navigation
