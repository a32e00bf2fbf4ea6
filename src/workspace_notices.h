// The workspace page's notice commands: workspace_notifications turns delivery notices on or off
// for the signed-in worker and reports the system authorization; workspace_notify offers one
// finished task for a notice. Both confirm with the console, through the workspace bridge and the
// connection's access, that the worker and the delivery are what the page says.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/webview.h"
#include "src/dispatcher.h"
#include "src/notifications/notification_state.h"
#include "src/workspace_state.h"

namespace veldro::workspace {

inline constexpr const char* kDeliveryUnverified = "No se pudo verificar la entrega.";
inline constexpr const char* kConnectWorker = "Conecta el espacio del trabajador.";
inline constexpr const char* kCompanyUnverified = "No se pudo verificar la empresa.";
inline constexpr const char* kBadNoticeReference = "La referencia del aviso no es válida.";
inline constexpr const char* kNoticesUnauthorized =
    "Los avisos no están autorizados en el sistema.";

// Each lookup is one GET of at most this many bytes of reply, within this time.
inline constexpr std::uint64_t kNoticeReplyLimit = 524'288;
inline constexpr std::int64_t kNoticeTimeoutMs = 8'000;
inline constexpr std::size_t kCompanyIdMaxBytes = 120;

// A console reply as the bridge's bounded read gives it.
struct ConsoleReply {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
};

// What the notice commands use of the workspace bridge.
struct NoticeBridge {
  // The bridge's check of the calling page: the generation of the binding, or the sentence.
  std::function<std::expected<std::uint64_t, std::string>(const platform::webview::App&,
                                                          const platform::webview::WebView&)>
      authorize;
  // One GET of `path` on the binding's console with its access as the bearer, JSON accepted,
  // kNoticeTimeoutMs and at most kNoticeReplyLimit bytes of reply; the sentence on failure.
  std::function<std::expected<ConsoleReply, std::string>(const WorkspaceState::Binding&,
                                                         const std::string& path)>
      get;
};

// The bridge as the workspace bridge serves it: workspace::authorize, and a GET built with
// request_url and read with read_response_bounded on the binding's own client.
NoticeBridge notice_bridge();

// A copy of the binding of `generation` with `nonce`, handshaken, while that connection is
// active; kConnectionCancelled otherwise.
std::expected<WorkspaceState::Binding, std::string> notification_binding(
    const platform::webview::App& app, std::uint64_t generation, std::string_view nonce);

// GET `path` for the binding, checked before and after: a 200 JSON reply, parsed.
std::expected<base::json::Value, std::string> notification_json(
    const platform::webview::App& app, const NoticeBridge& bridge,
    const WorkspaceState::Binding& binding, const std::string& path);

// The worker's company id from /hosted/me, when it is the signed-in worker `worker_id`.
std::expected<std::string, std::string> notification_worker(const base::json::Value& me,
                                                            std::string_view worker_id);

// Fetches the delivery's identity, session and task and checks them: whether the task failed.
std::expected<bool, std::string> notification_delivery(const platform::webview::App& app,
                                                       const NoticeBridge& bridge,
                                                       const NoticeContext& context,
                                                       const DeliveryRef& reference);

// The command bodies. The status comes with its members in the page's order.
std::expected<base::json::Ordered, std::string> workspace_notifications(
    const platform::webview::App& app, const NoticeBridge& bridge,
    const platform::webview::WebView& caller, const WorkspaceNotificationsArgs& args);
std::expected<OfferOutcome, std::string> workspace_notify(const platform::webview::App& app,
                                                          const NoticeBridge& bridge,
                                                          const platform::webview::WebView& caller,
                                                          const WorkspaceNotifyArgs& args);

// The two commands as the dispatcher calls them, on the workspace bridge: the status goes to the
// page as JSON text, so its members keep their order.
platform::webview::Reply notifications_body(const platform::webview::App& app,
                                            const platform::webview::WebView& caller,
                                            const WorkspaceNotificationsArgs& args);
platform::webview::Reply notify_body(const platform::webview::App& app,
                                     const platform::webview::WebView& caller,
                                     const WorkspaceNotifyArgs& args);

}  // namespace veldro::workspace
