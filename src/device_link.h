// Device linking: the employee confirms this computer on the console's link page and the console
// hands out an access, which is stored for the console. One linking is live at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"

namespace veldro::connection {
class LinkedAccess;
}  // namespace veldro::connection

namespace veldro::device_link {

inline constexpr const char* kCancelled = "Vinculación cancelada.";
inline constexpr const char* kClientUnprepared = "No se pudo preparar la conexión de empresa.";
inline constexpr const char* kSavedUnread = "No se pudo leer el acceso guardado.";
inline constexpr const char* kBadAddress = "Dirección no válida.";
inline constexpr const char* kNoContact = "No se pudo contactar con tu empresa.";
inline constexpr const char* kNotAllowed = "Tu empresa no permite vincular este ordenador ahora.";
inline constexpr const char* kBadAnswer = "La respuesta de empresa no es válida.";
inline constexpr const char* kBadLink = "La empresa devolvió un enlace no válido.";
inline constexpr const char* kTooLate = "No se confirmó a tiempo. Vuelve a intentarlo.";
inline constexpr const char* kExpired = "El enlace caducó. Vuelve a intentarlo.";
inline constexpr const char* kNotSaved = "No se pudo guardar el acceso.";

inline constexpr std::size_t kMaxAnswerBytes = 16'384;
inline constexpr std::int64_t kConnectTimeoutMs = 5'000;
inline constexpr std::int64_t kExchangeTimeoutMs = 15'000;

// The process-wide attempt counter: each linking and each cancel_connection raises it; a linking
// is current while it still holds that linking's number.
inline std::atomic<std::uint64_t>& attempt() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Ends the linking under way, if any: the attempt counter moves on, and a write of its access in
// flight is noted at once (AccessKeeper::attempts_changed). Every raise of the counter goes
// through here.
std::uint64_t supersede();

// Nothing while `attempt` is current, else "Vinculación cancelada.".
std::expected<void, std::string> current(std::uint64_t attempt);

// "VeldroBot · <kept characters of the host name>", or "VeldroBot" when none is left.
std::string device_name(std::optional<std::string_view> host_name);

// The console's own "/link?code=<user code>", when `verification_uri` is exactly that.
std::expected<base::Url, std::string> verification_url(const base::Url& console,
                                                       std::string_view verification_uri,
                                                       std::string_view user_code);

// What one POST got back: the status, and the body only for a 2xx (over_limit when it passed
// 16,384 bytes, unread_body when reading it failed).
struct Answer {
  long status = 0;
  std::string body;
  bool over_limit = false;
  bool unread_body = false;
};

// One POST of `body` as compact JSON with JSON content type and accept.
std::expected<Answer, base::HttpError> post(const base::HttpClient& client, const base::Url& url,
                                            const base::json::Ordered& body);

// What a linking uses besides the console.
struct Linking {
  std::shared_ptr<platform::SecretStore> secrets;
  // Where an access not to be remembered, or one the keyring could not take, waits for the
  // connections that follow; none: every access goes to the keyring, or the linking fails.
  std::shared_ptr<connection::LinkedAccess> linked;
  std::shared_ptr<platform::Opener> opener;  // none: the system opener
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // The computer's host name; empty: the system's.
  std::function<std::optional<std::string>()> host_name;
  std::int64_t exchange_timeout_ms = kExchangeTimeoutMs;
};

// The command: null once the access is stored (in the keyring, or held for the connections to the
// console that follow), else the sentence that ended it.
platform::webview::Reply link_device(const platform::webview::App& app, const Linking& linking,
                                     std::string_view address, bool remember = true);

}  // namespace veldro::device_link
