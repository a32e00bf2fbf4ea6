// Connector authorization: the route's checks and the launch of the link page.
#include "src/connector_authorization.h"

#include <algorithm>

#include "base/encoding.h"
#include "src/access/console_url.h"

namespace veldro::connector_authorization {

// Strips the expected prefix off the request's path and rebuilds the address on kLinkOrigin, so
// the request supplies nothing but the link id; a failed check gives nullopt.
std::optional<base::Url> authorization_control(const base::Url& console, const base::Url& url,
                                               std::string_view nonce) {
  // The nonce is spliced into the prefix below, so its form is checked first.
  if (!base::is_lower_hex(nonce, 32)) return std::nullopt;
  if (!console_url::same_origin(console, url) || url.query() || url.fragment()) {
    return std::nullopt;
  }
  auto prefix = base::Url::parse(
      "__veldro-window__/authorize-connector/" + std::string(nonce) + "/", &console);
  if (!prefix) return std::nullopt;
  const std::string path = url.pathname();
  const std::string lead = prefix->pathname();
  if (!path.starts_with(lead)) return std::nullopt;
  // A view into path, which must outlive it unchanged.
  const std::string_view link_id = std::string_view(path).substr(lead.size());
  // The prefix alone leaves an empty id and is refused; 160 bytes pass, 161 do not.
  if (link_id.empty() || link_id.size() > kMaxLinkIdBytes ||
      !std::all_of(link_id.begin(), link_id.end(), console_url::is_identifier_byte)) {
    return std::nullopt;
  }
  auto page = base::Url::parse(std::string(kLinkOrigin) + "/link/" + std::string(link_id));
  if (!page) return std::nullopt;
  return std::move(*page);
}

// A failed open yields the fixed kLaunchFailed text, without a cause.
std::expected<void, std::string> launch(platform::Opener& opener, const base::Url& url) {
  if (!opener.open(url.href())) return std::unexpected(std::string(kLaunchFailed));
  return {};
}

}  // namespace veldro::connector_authorization
