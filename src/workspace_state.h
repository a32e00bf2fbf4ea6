// The workspace bridge's managed state as start-up registers it, and the attach and detach the
// connection flow calls. Until the bridge is built, attaching only records the connection's
// binding; the bridge's commands come with it.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/webview/app.h"

namespace veldro {

struct WorkspaceState {
  // What a connection binds; the HTTP client joins it with the bridge.
  struct Binding {
    std::string console;  // the console address
    std::string access;   // never handed to a page
    std::string nonce;    // the connection's window nonce
    std::uint64_t generation = 0;
    bool handshaken = false;
  };

  std::mutex mutex;
  std::optional<Binding> binding;  // guarded by mutex
};

namespace workspace {

// Binds the workspace bridge to a connection, replacing any earlier binding. The error is the
// sentence to show; recording the binding cannot fail.
std::expected<void, std::string> attach(const platform::webview::App& app, const base::Url& console,
                                        std::string access, std::string nonce,
                                        std::uint64_t generation);
// Forgets the binding. Takes no lock but the bridge's own, so it may run under the gate's.
void detach(const platform::webview::App& app);

}  // namespace workspace
}  // namespace veldro
