// The local workspace document, the route templates and the console URL of a workspace request.
#include "src/workspace_policy.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/webview/origin.h"
#include "src/access/console_url.h"

namespace veldro::workspace_policy {
namespace {

// Generated at configure time from src/workspace_routes.json.
const std::vector<RouteTemplate>& templates() {
  static const std::vector<RouteTemplate> table = {
#include "src/workspace_routes.inc"
  };
  return table;
}

bool is_route_byte(char byte) { return console_url::is_identifier_byte(byte) || byte == '/'; }

// No "#" and no character at or below U+0020 or from U+007F to U+009F; invalid UTF-8 counts as
// refused too, since it cannot be decoded.
bool plain_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = base::text::next_code_point(text, at);
    if (!c || *c <= 0x20 || *c == '#' || base::text::is_control(*c)) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool placeholder_value(std::string_view segment) {
  return !segment.empty() && segment.size() <= kMaxSegmentBytes &&
         std::all_of(segment.begin(), segment.end(), console_url::is_identifier_byte);
}

bool path_matches(const RouteTemplate& route, std::string_view path) {
  const auto wanted = split(route.path, '/');
  const auto given = split(path, '/');
  if (wanted.size() != given.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].starts_with('{') && wanted[i].ends_with('}')) {
      if (!placeholder_value(given[i])) return false;
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  return true;
}

bool query_matches(const RouteTemplate& route, const std::optional<std::string_view>& query) {
  if (!query) return true;
  if (query->empty() || query->find('?') != std::string_view::npos) return false;
  std::vector<std::string_view> seen;
  for (std::string_view pair : split(*query, '&')) {
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos || equals + 1 == pair.size()) return false;
    const std::string_view key = pair.substr(0, equals);
    if (std::find(route.query.begin(), route.query.end(), key) == route.query.end()) return false;
    if (key != "state" && std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
  }
  return true;
}

}  // namespace

std::span<const RouteTemplate> route_templates() { return templates(); }

bool local_document(std::string_view webview_label, std::string_view window_label,
                    std::string_view url) {
  if (webview_label != "notch" || window_label != "notch") return false;
  if (!platform::webview::is_embedded_url(url)) return false;
  auto parsed = base::Url::parse(url);
  return parsed && !parsed->port() && !parsed->has_credentials() &&
         parsed->pathname() == "/native-workspace.html" && !parsed->query() &&
         parsed->fragment() == std::optional<std::string>("/wimble-notch");
}

std::expected<base::Url, std::string> request_url(const base::Url& console, std::string_view path,
                                                  std::string_view method,
                                                  const std::optional<std::string>& body) {
  const auto refused = [] { return std::unexpected(std::string(kInvalidRequest)); };
  // 1. Route path and query.
  const auto mark = path.find('?');
  const std::string_view route_path = path.substr(0, mark);
  std::optional<std::string_view> query;
  if (mark != std::string_view::npos) query = path.substr(mark + 1);
  // 2, 3. Size and characters.
  if (path.size() > kMaxRequestTextBytes) return refused();
  if (route_path.size() < 8 || !route_path.starts_with("/hosted/")) return refused();
  // No "." is a route byte, so no ".." gets past this either.
  if (!std::all_of(route_path.begin(), route_path.end(), is_route_byte)) return refused();
  if (!plain_text(path)) return refused();
  // 4. The allow-list.
  const bool listed = std::any_of(templates().begin(), templates().end(), [&](const auto& route) {
    return route.method == method && path_matches(route, route_path) && query_matches(route, query);
  });
  if (!listed) return refused();
  // 5. The body.
  if (method == "GET" ? body.has_value() : body && body->size() > kMaxBodyBytes) return refused();
  // 6. On the console's origin, at exactly that path. With today's route bytes no text gets here
  // that resolves elsewhere; this is still the one check made on the address the access is sent
  // to, rather than on the text it came from, so it stays should those rules ever widen.
  auto resolved = base::Url::parse(path, &console);
  if (!resolved || !console_url::same_origin(console, *resolved) ||
      resolved->pathname() != route_path) {
    return refused();
  }
  return std::move(*resolved);
}

}  // namespace veldro::workspace_policy
