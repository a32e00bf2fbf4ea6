// Which company console addresses are accepted, how two addresses are compared, and how the
// confirm-access and sign-out navigations of the notch page are recognised. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace veldro::console_url {

inline constexpr std::size_t kMaxAddressBytes = 2048;

inline constexpr const char* kInvalidAddress = "La dirección de la consola no es válida.";
inline constexpr const char* kIncompleteAddress = "Escribe una dirección completa de la consola.";
inline constexpr const char* kUnsafeAddress =
    "Usa HTTPS para tu empresa o HTTP en localhost, sin claves en la dirección.";
// An address that is safe but for a part after "#" that is not a notch route: what to remove.
inline constexpr const char* kFragmentAddress =
    "Quita de la dirección de tu empresa la parte que empieza por «#».";

// The console address typed by the employee, parsed; or the sentence to show them. Nothing is
// trimmed: https on any host, or http only on localhost, 127.0.0.1 or [::1]; any port; no
// credentials or query; no fragment, or one like "/wimble-notch" (any other has its own sentence).
std::expected<base::Url, std::string> parse_console_url(std::string_view address);

// Same scheme, host and port (default filled in), and `other` carries no user name or password.
// Opaque origins match nothing.
bool same_origin(const base::Url& console, const base::Url& other);

enum class AccessControl { kConfirm, kSignOut };

// The confirm-access or sign-out route of `console` when `url` is exactly that navigation: same
// origin, no query or fragment (even empty), and the route's path byte for byte.
std::optional<AccessControl> access_control(const base::Url& console, const base::Url& url);

// ASCII letter, digit, "-" or "_": the bytes allowed in a connector identifier.
bool is_identifier_byte(char byte);

}  // namespace veldro::console_url
