// Binding, unbinding and authorizing the workspace bridge.
#include "src/workspace_state.h"

#include <utility>

#include "src/access/connection_state.h"
#include "src/workspace_policy.h"

namespace veldro::workspace {

namespace wv = platform::webview;

// Keeps at most one binding in the application's WorkspaceState: attach builds and stores it,
// detach empties it, and authorize hands out a copy once the caller's page and the connection gate
// both agree. attach builds the client without the mutex and stores the binding as its last step,
// so a failure on the way leaves an earlier binding in place. authorize checks the page first, so
// a wrong page is not told whether a binding exists.
std::expected<void, std::string> attach(const wv::App& app, const base::Url& console,
                                        std::string access, std::string nonce,
                                        std::uint64_t generation) {
  auto state = app.state<WorkspaceState>();
  if (!state) return std::unexpected(std::string(kSpaceUnprepared));
  base::HttpPolicy policy;
  // An https console is never left for plain http; an http one is loopback only by its rules.
  policy.schemes = console.scheme() == "https" ? std::vector<std::string>{"https"}
                                               : std::vector<std::string>{"http", "https"};
  policy.connect_timeout_ms = kConnectTimeoutMs;
  policy.total_timeout_ms = kExchangeTimeoutMs;
  {
    std::lock_guard lock(state->mutex);
    policy.routing = state->routing;
  }
  std::shared_ptr<const base::HttpClient> client;
  try {
    base::initialize_tls();
    client = std::make_shared<const base::HttpClient>(std::move(policy));
  } catch (...) {
    return std::unexpected(std::string(kClientUnprepared));
  }
  std::string href = console.href();
  if (console.fragment()) href.resize(href.size() - console.fragment()->size() - 1);
  auto bare = base::Url::parse(href);
  if (!bare) return std::unexpected(std::string(kClientUnprepared));
  std::lock_guard lock(state->mutex);
  state->binding = Binding{std::move(*bare),  std::move(access), std::move(nonce),
                           std::move(client), generation,        false};
  return {};
}

void detach(const wv::App& app) {
  auto state = app.state<WorkspaceState>();
  if (!state) return;
  std::optional<Binding> dropped;
  {
    std::lock_guard lock(state->mutex);
    dropped.swap(state->binding);
  }
  // The client (and its pooled connections) goes outside the lock.
}

std::expected<Binding, std::string> authorize(const wv::App& app, const wv::WebView& caller) {
  auto url = caller.url();
  if (!url) return std::unexpected(std::string(kLocalUnverified));
  if (!workspace_policy::local_document(caller.label(), caller.window_label(), *url)) {
    return std::unexpected(std::string(kOpenIncluded));
  }
  auto state = app.state<WorkspaceState>();
  if (!state) return std::unexpected(std::string(kConnectFirst));
  std::optional<Binding> copy;
  {
    std::lock_guard lock(state->mutex);
    copy = state->binding;
  }
  if (!copy) return std::unexpected(std::string(kConnectFirst));
  // Asked after the mutex is released: detach may run under the gate's lock and then takes this
  // mutex, so holding both here in the opposite order could deadlock. The check is on the copy's
  // generation, so a binding left from an earlier connection is refused.
  auto gate = app.state<ConnectionState>();
  if (!gate || !gate->owns(copy->generation)) {
    return std::unexpected(std::string(kConnectionCancelled));
  }
  return std::move(*copy);
}

}  // namespace veldro::workspace
