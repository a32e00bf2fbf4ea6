// Delivery notices: the managed state of the notices of the current connection (who they belong
// to, the ledger, the notice epoch), enabling and disabling them, the permission query, posting
// one notice, clicks that lead back into the workspace page, and the check of fetched delivery
// data. The system's side is in system.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "platform/notices.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "src/notifications/ledger.h"

namespace veldro {

// The system authorization as the page reads it. The native side gives only the first three;
// "unavailable" is the page's own answer when the handshake reports notices unsupported.
enum class Authorization { kNotDetermined, kDenied, kAuthorized, kUnavailable };
std::string_view authorization_text(Authorization authorization);

enum class OfferOutcome { kSubmitted, kIgnored };
std::string_view outcome_text(OfferOutcome outcome);

// Who the notices of a connection belong to. Copies share the review channel.
struct NoticeContext {
  std::string nonce;       // the workspace page's window nonce
  std::string worker_id;   // "wk-" + 32 hex: whose tasks are announced
  std::string company_id;  // as the console reported it when notices were enabled
  platform::webview::Channel review;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;  // the notice epoch of the call that enabled notices
};

// Fetches and checks a delivery again for a clicked notice: the failed flag or the sentence.
using DeliveryLookup = std::function<std::expected<bool, std::string>(
    const platform::webview::App&, const NoticeContext&, const DeliveryRef&)>;

// What the notices use of the system and of the parts above them.
struct NoticeServices {
  std::shared_ptr<::platform::NoticeCenter> centre;
  const base::Clock* clock = &base::real_clock();
  // Waits on `changed` (lock held on entry and on return) for at most the given time and may
  // return early; none: a real wait. Tests substitute one that advances a fake clock.
  std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&,
                     std::chrono::milliseconds)>
      block;
  // The workspace bridge's lookup (it sits above this library); none: clicks lead nowhere.
  DeliveryLookup delivery;
};

struct NotificationState {
  // The enabled notices of one connection and one worker.
  struct Connected {
    NoticeLedger ledger;
    NoticeContext context;
    std::int64_t started_ms = 0;  // monotonic; the ledger's clock counts from here
  };

  NotificationState() = default;
  explicit NotificationState(NoticeServices s) : services(std::move(s)) {}

  const NoticeServices services;
  std::once_flag receiver_installed;  // the centre's click receiver, set on first use
  std::mutex mutex;
  std::optional<Connected> connected;  // guarded by mutex
  // Raised by every detach, disable and workspace_notifications call; work that captured an
  // older value gives up.
  std::atomic<std::uint64_t> epoch{0};
};

namespace notifications {

inline constexpr std::string_view kTitle = "VeldroBot";
inline constexpr std::string_view kIdentifierPrefix = "veldro-notice-";
inline constexpr std::chrono::milliseconds kPermissionBound{30'000};
inline constexpr std::chrono::milliseconds kShowBound{15'000};

inline constexpr const char* kRequestCancelled = "La solicitud de aviso fue cancelada.";
inline constexpr const char* kEnableFailed = "No se pudo activar el aviso.";
inline constexpr const char* kPermissionNotAsked = "No se pudo consultar el permiso de avisos.";
inline constexpr const char* kPermissionUnconfirmed = "No se pudo confirmar el permiso de avisos.";
inline constexpr const char* kShowNotPrepared = "No se pudo preparar el aviso.";
inline constexpr const char* kShowUnconfirmed = "No se pudo confirmar el aviso.";
inline constexpr const char* kDeliveryGone = "La entrega ya no está disponible.";

// A fresh notice identifier: the prefix and 32 hex digits of a random UUID.
std::string new_identifier();
// The notice's body: Spanish for exactly "es", English otherwise.
std::string_view notice_body(std::string_view language, bool failed);

// The reply of workspace_notifications and the message of an opened notice, their members in
// the order the page reads them.
base::json::Ordered status_json(bool enabled, Authorization authorization);
base::json::Ordered review_json(const std::string& nonce, const DeliveryRef& reference);

// A DeliveryRef as a page passes it: an object with exactly the members worker_id, session_id
// and task_id, all strings, or an array of those three strings in that order. Anything else:
// nullopt.
std::optional<DeliveryRef> read_delivery_ref(const base::json::Value& value);

// Installs `context` under the connection gate for its generation, unless the epoch moved.
std::expected<void, std::string> enable(const platform::webview::App& app, NoticeContext context,
                                        std::uint64_t epoch);
// Raises the epoch and forgets the enabled notices of `generation`, withdrawing their notices.
void disable(const platform::webview::App& app, std::uint64_t generation);
// The same whatever connection they belong to. Does nothing without a NotificationState.
void detach(const platform::webview::App& app);

bool enabled(const platform::webview::App& app, std::uint64_t generation,
             std::string_view worker_id);
// The context of the enabled notices, when they have `generation` and the reference's worker.
std::optional<NoticeContext> current(const platform::webview::App& app, std::uint64_t generation,
                                     const DeliveryRef& reference);
// The epoch has not moved since `context` was enabled and the enabled notices are still its.
bool is_current(const platform::webview::App& app, const NoticeContext& context);
// One reservation in the ledger of the enabled notices of `generation` and the reference's
// worker.
bool reserve(const platform::webview::App& app, std::uint64_t generation,
             const DeliveryRef& reference);

// Reads (or, with `request`, asks for) the system authorization through the main thread and
// waits for it up to 30 s. Not on the main thread.
std::expected<Authorization, std::string> permission(const platform::webview::App& app,
                                                     std::uint64_t generation,
                                                     std::optional<std::uint64_t> epoch,
                                                     bool request);
// Posts one notice through the main thread and waits for the system's answer up to 15 s. Not on
// the main thread.
std::expected<void, std::string> show(const platform::webview::App& app,
                                      const NoticeContext& context, const DeliveryRef& reference,
                                      std::string_view language, bool failed);

// The notice is tracked by the enabled notices of `generation` and that connection is active.
bool active_id(const platform::webview::App& app, std::uint64_t generation,
               std::string_view identifier);
// After the system answered a post: keeps the notice, or forgets and withdraws it.
void completed(const platform::webview::App& app, std::uint64_t generation,
               const std::string& identifier, bool posted);
// The employee clicked the notice: it is fetched and checked again, then the page is told to
// review it and the notch comes forward. Returns at once.
void activate(const platform::webview::App& app, const std::string& identifier);

// Checks what /hosted/me, /hosted/sessions/{id} and /hosted/task-page said about the delivery:
// whether the task failed, or kDeliveryGone.
std::expected<bool, std::string> verified_delivery(const DeliveryRef& reference,
                                                   const base::json::Value& me,
                                                   const base::json::Value& session,
                                                   const base::json::Value& task_page);

}  // namespace notifications
}  // namespace veldro
