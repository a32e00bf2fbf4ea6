// The workspace bridge's managed state as start-up registers it: the binding of the current
// connection, if any. The bridge's commands and its attach and detach come with the bridge.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace veldro {

struct WorkspaceState {
  // What a connection binds; the access and the HTTP client join it with the bridge.
  struct Binding {
    std::string console;  // the console address
    std::string nonce;    // the connection's window nonce
    std::uint64_t generation = 0;
    bool handshaken = false;
  };

  std::mutex mutex;
  std::optional<Binding> binding;  // guarded by mutex
};

}  // namespace veldro
