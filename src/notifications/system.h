// The notices' side of the system notice centre: installing the click receiver once, asking for
// or reading the authorization, posting one notice, withdrawing notices, and turning the
// centre's answers into replies for the waiting callers. Nothing here blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notices.h"
#include "platform/webview/app.h"
#include "src/notifications/notification_state.h"

namespace veldro::notifications::platform {

inline constexpr const char* kSystemPermissionFailed =
    "El sistema no pudo confirmar el permiso de avisos.";
inline constexpr const char* kSystemShowFailed = "El sistema no pudo presentar el aviso.";

// A reply to a caller that may have stopped waiting: the answer is then dropped.
using AuthorizationReply = std::function<void(std::expected<Authorization, std::string>)>;
using ShowReply = std::function<void(std::expected<void, std::string>)>;

// The registered notice centre, with its click receiver installed on first use; null without
// one.
::platform::NoticeCenter* centre(const ::platform::webview::App& app);

// With `request`, asks the system and then reads the settings; otherwise only reads them.
void permission(const ::platform::webview::App& app, std::uint64_t generation, bool request,
                AuthorizationReply reply);
void settings(const ::platform::webview::App& app, std::uint64_t generation,
              AuthorizationReply reply);
// Posts one notice; its answer first goes through notifications::completed.
void show(const ::platform::webview::App& app, std::uint64_t generation,
          const std::string& identifier, std::string_view language, bool failed, ShowReply reply);
// Withdraws notices, waiting or shown. Any thread.
void remove(const ::platform::webview::App& app, std::vector<std::string> identifiers);

}  // namespace veldro::notifications::platform
