// Console address rules: parse_console_url, same_origin and the access-control routes.
#include "src/access/console_url.h"

#include <algorithm>

#include "src/access/text_rules.h"

namespace veldro::console_url {
namespace {

// Decides which console addresses are accepted and how other addresses relate to a console's.
// `parse_console_url` checks the raw text first and the parsed parts after, and returns the
// sentence of the first rule that fails. `access_control` requires `same_origin`, then compares
// the path with routes resolved against the console address. The functions keep no state.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_loopback(const base::Url& url) {
  const std::string host = url.hostname();
  // The parser has already normalised the host, so `LOCALHOST`, `127.1` and `[0:0::1]` match as
  // well.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Absent, or non-empty, starting with "/", and made of letters, digits, "-", "/" and "_".
bool acceptable_fragment(const std::optional<std::string>& fragment) {
  if (!fragment) return true;
  if (fragment->empty() || fragment->front() != '/') return false;
  return std::ranges::all_of(
      *fragment, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '/' || c == '_'; });
}

std::optional<std::string> route_path(const base::Url& console, std::string_view route) {
  // Relative resolution replaces the last path segment: a console at `/app/` keeps its folder,
  // while `/app` resolves to the root.
  const auto resolved = base::Url::parse("__veldro-window__/" + std::string(route), &console);
  if (!resolved) return std::nullopt;
  return resolved->pathname();
}

}  // namespace

std::expected<base::Url, std::string> parse_console_url(std::string_view address) {
  if (address.size() > kMaxAddressBytes) return std::unexpected(kInvalidAddress);
  // Checked on the raw text because standard URL parsing strips outer blanks and drops tabs and
  // line feeds, which would hide them.
  if (!text_rules::utf8_without_white_space(address)) return std::unexpected(kInvalidAddress);
  auto url = base::Url::parse(address);
  if (!url) return std::unexpected(kIncompleteAddress);
  const bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && is_loopback(*url));
  // A lone `?` gives a query that is present but empty, so presence is tested and not length.
  if (!scheme_ok || !url->has_host() || url->has_credentials() || url->query().has_value()) {
    return std::unexpected(kUnsafeAddress);
  }
  if (!acceptable_fragment(url->fragment())) return std::unexpected(kFragmentAddress);
  return *std::move(url);
}

bool same_origin(const base::Url& console, const base::Url& other) {
  const std::string origin = console.origin();
  // Opaque origins serialise as this text, so two unrelated ones would otherwise compare equal.
  if (origin == "null") return false;
  return origin == other.origin() && !other.has_credentials();
}

std::optional<AccessControl> access_control(const base::Url& console, const base::Url& url) {
  if (!same_origin(console, url) || url.query().has_value() || url.fragment().has_value()) {
    return std::nullopt;
  }
  const std::string path = url.pathname();
  // An empty optional equals no string, so a route that does not resolve matches nothing.
  if (route_path(console, "confirm-access") == path) return AccessControl::kConfirm;
  if (route_path(console, "sign-out") == path) return AccessControl::kSignOut;
  return std::nullopt;
}

bool is_identifier_byte(char byte) { return is_ascii_alnum(byte) || byte == '-' || byte == '_'; }

}  // namespace veldro::console_url
