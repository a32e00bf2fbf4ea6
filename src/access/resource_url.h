// Which outside links the notch page may have opened in the employee's browser: https links
// without credentials in the address, the query or the fragment. Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"

namespace veldro::resource_url {

inline constexpr std::size_t kMaxLinkBytes = 4096;

inline constexpr const char* kInvalidLink = "El enlace no es válido.";
inline constexpr const char* kUnsafeLink = "Usa un enlace HTTPS sin credenciales.";

// True when `key`, lower-cased in ASCII with "-" read as "_", is exactly one of the credential
// names ("access_token", "api_key", "password", ...).
bool credential_field(std::string_view key);

// The link parsed, query and fragment unchanged; or the sentence for a refused one.
std::expected<base::Url, std::string> parse_resource_url(std::string_view link);

}  // namespace veldro::resource_url
