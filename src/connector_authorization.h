// Connector authorization: the notch page's route that opens an outside connector's link page in
// the default browser, and the launch that device linking uses too.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/opener.h"

namespace veldro::connector_authorization {

inline constexpr const char* kLaunchFailed = "No se pudo abrir la autorización en el navegador.";
// The outside connector service's link pages: this origin, then "/link/" and the link id.
inline constexpr std::string_view kLinkOrigin = "https://connect.veldro.com";
inline constexpr std::size_t kMaxLinkIdBytes = 160;

// The link page that "__veldro-window__/authorize-connector/<nonce>/<link id>" on the console asks
// for, or nothing. Pure.
std::optional<base::Url> authorization_control(const base::Url& console, const base::Url& url,
                                               std::string_view nonce);

// Opens `url` in the default browser through the system opener.
std::expected<void, std::string> launch(platform::Opener& opener, const base::Url& url);

}  // namespace veldro::connector_authorization
