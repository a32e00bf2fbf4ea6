// Notch commands: the window-bridge navigations of the workspace page that change the notch,
// recognised purely from the console address and the navigated URL.
#pragma once

#include <optional>
#include <string_view>

#include "base/url.h"
#include "src/notch/layout.h"

namespace veldro::notch {

struct NotchCommand {
  enum class Kind { kOpenChat, kOpenDelivery, kLayout, kSettings, kNotificationSettings };
  Kind kind = Kind::kOpenChat;
  Layout layout{};       // kLayout only
  bool animate = false;  // kLayout only

  friend bool operator==(const NotchCommand&, const NotchCommand&) = default;
};

// The command a navigation asks for, or nothing when the URL is no notch command. Pure.
std::optional<NotchCommand> control(const base::Url& console, const base::Url& url);

// The route after "__veldro-window__/" read as a fit layout: "fit-N" or "fit-N-instant" with N of
// one to three ASCII digits in 168..560; else nothing. Pure.
std::optional<NotchCommand> fit_route(std::string_view route);

// "open-chat", "open-delivery", "layout", "settings", "notification-settings".
std::string_view command_kind_name(NotchCommand::Kind kind);

}  // namespace veldro::notch
