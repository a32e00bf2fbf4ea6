// The workspace bridge's commands: workspace_handshake and workspace_request, and the bounded
// reply read that the notice lookups share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"
#include "src/dispatcher.h"

namespace veldro::workspace {

inline constexpr std::uint8_t kProtocol = 3;
inline constexpr std::string_view kUiVersion = "0.1.21";
inline constexpr std::uint64_t kReplyLimit = 40'000'000;

inline constexpr const char* kUpdateToOpen = "Actualiza VeldroBot para abrir este espacio.";
inline constexpr const char* kNoContact = "No se pudo contactar con tu empresa.";
inline constexpr const char* kTooLarge = "La respuesta de empresa es demasiado grande.";
inline constexpr const char* kUnreadable = "No se pudo leer la respuesta de empresa.";

struct Response {
  std::uint16_t status = 0;
  std::string content_type;
  std::string bytes;
};

// Sends `request` on `client` and reads its reply under `limit` bytes (inclusive): any status is
// passed through; a declared length above the limit is refused before the body is read.
// `keep_going` is asked while the exchange runs (about once a second); when it answers false the
// exchange ends and `abandoned` is the answer. The error is the sentence to answer; `unreachable`,
// when given, tells whether the console was never reached (refused, unresolved, no TLS). With
// `into` the body goes there as it is read, and the response's bytes stay empty.
std::expected<Response, std::string> read_response_bounded(
    const base::HttpClient& client, const base::HttpRequest& request, std::uint64_t limit,
    const std::function<bool()>& keep_going = {}, std::string_view abandoned = kNoContact,
    bool* unreachable = nullptr, platform::webview::ReplyBytes* into = nullptr);

// The command bodies. A Handshake and a Reply are JSON objects with their members in a fixed
// order, so they reach the page as JSON text (platform::webview::json_text).
platform::webview::Reply handshake(const platform::webview::App& app,
                                   const platform::webview::WebView& caller,
                                   const HandshakeArgs& args);
platform::webview::Reply request(const platform::webview::App& app,
                                 const platform::webview::WebView& caller,
                                 const WorkspaceRequestArgs& args);

// {"status":…,"content_type":…,"bytes":{"__veldro_bytes__":"<base64>"}}: the body in the
// transport's byte-string form (platform::webview::json_text_with_bytes), which the page receives
// as a Uint8Array.
std::vector<std::uint8_t> reply_json(const Response& response);
// The same with the status and content type of `head` and the body read into `body`: held apart
// for document `document` of `caller` when it is large and can be (platform::webview::
// append_bytes), else inline. An error sentence when the body cannot be read back.
std::expected<std::vector<std::uint8_t>, std::string> reply_json(
    const Response& head, platform::webview::ReplyBytes body,
    const platform::webview::WebView& caller, std::uint64_t document);

}  // namespace veldro::workspace
