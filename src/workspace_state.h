// The workspace bridge's managed state and its binding to one connection: attach and detach, which
// the connection flow calls, and authorize, the first step of every workspace command.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/url.h"
#include "platform/webview/app.h"
#include "platform/webview/webview.h"

namespace veldro {

struct WorkspaceState {
  // What a connection binds. Callers work on copies, so no lock is held during a request.
  struct Binding {
    base::Url console;   // the console address, without its fragment
    std::string access;  // sent only as the bearer of requests; never handed to a page
    std::string nonce;   // the connection's window nonce
    // Shared by every copy; requests may run on it at once.
    std::shared_ptr<const base::HttpClient> client;
    std::uint64_t generation = 0;
    bool handshaken = false;
  };

  std::mutex mutex;
  std::optional<Binding> binding;  // guarded by mutex
  // Where console requests really go; empty in production (tests map a host onto a loopback
  // server). Guarded by mutex; read when a binding's client is built.
  base::HttpRouting routing;
};

namespace workspace {

using Binding = WorkspaceState::Binding;

inline constexpr const char* kClientUnprepared = "No se pudo preparar la conexión de empresa.";
inline constexpr const char* kSpaceUnprepared = "No se pudo preparar el espacio.";
inline constexpr const char* kLocalUnverified = "No se pudo verificar el espacio local.";
inline constexpr const char* kOpenIncluded = "Abre el espacio incluido en VeldroBot.";
inline constexpr const char* kConnectFirst = "Conecta primero tu empresa.";

// The binding's HTTP client: no proxy, no redirects, https only for an https console, 5 s to
// connect and 30 s for a whole exchange.
inline constexpr std::int64_t kConnectTimeoutMs = 5'000;
inline constexpr std::int64_t kExchangeTimeoutMs = 30'000;

// Binds the bridge to a connection, replacing any earlier binding (and its client). The error is
// the sentence to show; nothing is stored then.
std::expected<void, std::string> attach(const platform::webview::App& app, const base::Url& console,
                                        std::string access, std::string nonce,
                                        std::uint64_t generation);
// Forgets the binding. Takes no lock but the bridge's own, so it may run under the gate's.
void detach(const platform::webview::App& app);

// The first step of every workspace command: `caller` must be the local workspace document of
// "notch" and the connection gate must still own the binding's generation. A copy of the binding
// (handshaken or not: the callers look), or the sentence to answer.
std::expected<Binding, std::string> authorize(const platform::webview::App& app,
                                              const platform::webview::WebView& caller);

}  // namespace workspace
}  // namespace veldro
