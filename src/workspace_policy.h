// Which documents may use the workspace bridge and which console requests it sends: the local
// workspace document, the route templates (compiled in from src/workspace_routes.json, which the
// workspace page's build reads too) and request_url. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace veldro::workspace_policy {

inline constexpr const char* kInvalidRequest = "La petición del espacio no es válida.";
inline constexpr std::size_t kMaxRequestTextBytes = 4096;
inline constexpr std::size_t kMaxSegmentBytes = 128;
inline constexpr std::uint64_t kMaxBodyBytes = 40'000'000;

struct RouteTemplate {
  std::string_view method;
  std::string_view path;  // segments separated by "/"; "{name}" is a placeholder
  std::vector<std::string_view> query;
};

// The templates in the data file's order.
std::span<const RouteTemplate> route_templates();

// True only for the embedded "/native-workspace.html" with the fragment "/wimble-notch", in a web
// view and window both labelled "notch": either form of the embedded origin, no port, user name,
// password or query (not even an empty one).
bool local_document(std::string_view webview_label, std::string_view window_label,
                    std::string_view url);

// The console URL of a workspace request: `path` (route path and optional query) on the
// allow-list for `method`, with the body rule, resolved against the console. kInvalidRequest for
// anything refused.
std::expected<base::Url, std::string> request_url(const base::Url& console, std::string_view path,
                                                  std::string_view method,
                                                  const std::optional<std::string>& body);

}  // namespace veldro::workspace_policy
