// The embedded origin and the test of whether a page address belongs to it.
#include "platform/webview/origin.h"

#include <string>

namespace platform::webview {
namespace {

// True when `url` starts with `prefix` followed by the end, "/", "?" or "#": so
// "veldro://localhost.example/" or "veldro://localhost:1/" do not count as the host.
bool on_origin(std::string_view url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return false;
  if (url.size() == prefix.size()) return true;
  const char next = url[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

std::string embedded_url(std::string_view path) {
  std::string url;
  url.append(kAssetScheme).append("://").append(kAssetSchemeHost);
  if (!path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

bool is_embedded_http_form(std::string_view url) {
  return on_origin(url, "http://" + std::string(kAssetHttpHost));
}

bool is_embedded_url(std::string_view url) {
  // Addresses come serialised by the web view, so the scheme and host are in lowercase and a
  // user name, password or port would sit between the host and the path.
  const std::string scheme_form = std::string(kAssetScheme) + "://" + std::string(kAssetSchemeHost);
  return on_origin(url, scheme_form) || is_embedded_http_form(url);
}

}  // namespace platform::webview
