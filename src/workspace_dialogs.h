// The workspace page's save and share commands: the caller check before the dialog, the dialog,
// and the check after it that what the employee decided still belongs to the same connection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"
#include "src/dispatcher.h"

namespace veldro::workspace {

// What the commands read of the connection's workspace binding.
struct CallerBinding {
  std::string nonce;
  std::uint64_t generation = 0;
  bool handshaken = false;
};

// The bridge's caller check: a copy of the binding when `caller` is the live local workspace page
// of "notch", else the sentence to answer.
using Authorize = std::function<std::expected<CallerBinding, std::string>(
    const platform::webview::App&, const platform::webview::WebView&)>;

// The workspace bridge's own caller check (workspace::authorize), as the commands read it.
std::expected<CallerBinding, std::string> bridge_caller(const platform::webview::App& app,
                                                        const platform::webview::WebView& caller);

// workspace_save: "saved" or "cancelled". Blocks while the save panel is open: a worker's body.
platform::webview::Reply save(const platform::webview::App& app,
                              const platform::webview::WebView& caller,
                              const WorkspaceSaveArgs& args,
                              const Authorize& authorize = bridge_caller);

// workspace_share: "opened" or "cancelled". Blocks while the share picker is open: a worker's
// body.
platform::webview::Reply share(const platform::webview::App& app,
                               const platform::webview::WebView& caller,
                               const WorkspaceShareArgs& args,
                               const Authorize& authorize = bridge_caller);

}  // namespace veldro::workspace
