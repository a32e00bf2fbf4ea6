// Helpers shared by the URL parser's source files (url.cpp, url_host.cpp); not for other users.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"

namespace base::url_internal {

// The URL Standard's percent-encode sets. Every byte of a non-ASCII code point is in all of them,
// so encoding UTF-8 byte by byte gives the same result as encoding code point by code point.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c`, percent-encoded when it is in `set`.
void percent_encode_byte(char c, EncodeSet set, std::string& out);

bool is_valid_utf8(std::string_view s);
// Appends `s` with each ill-formed UTF-8 sequence replaced by U+FFFD, as the Encoding
// Standard's decoder does.
void append_valid_utf8(std::string_view s, std::string& out);

// Names the code point `s` starts with for an error message: "' '" or "U+0009".
std::string describe_code_point(std::string_view s);

// The host parser: IPv6 in brackets, opaque hosts (`is_opaque`, for non-special schemes),
// otherwise percent-decoding, domain to ASCII and IPv4. Returns the serialised host.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque);

}  // namespace base::url_internal
