// Where embedded pages come from: the framework's own URL scheme and its HTTP stand-in host,
// the IPC origins that pages may connect to, and the test of whether a page is one of ours.
#pragma once

#include <string>
#include <string_view>

namespace platform::webview {

// Embedded pages are served as "veldro://localhost/<path>", or where a backend cannot register
// a scheme as "http://veldro.localhost/<path>". Both forms are the one embedded origin.
inline constexpr std::string_view kAssetScheme = "veldro";
inline constexpr std::string_view kAssetSchemeHost = "localhost";
inline constexpr std::string_view kAssetHttpHost = "veldro.localhost";

// The IPC origins named in the connect-src directive: the IPC scheme, then the local IPC
// endpoint over plain HTTP.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcEndpoint = "http://ipc.localhost";

// "veldro://localhost/" + path (a leading "/" of `path` is not doubled; a fragment is kept).
std::string embedded_url(std::string_view path);

// True when `url` is on the HTTP stand-in form of the embedded origin. A backend that serves
// its own scheme must refuse to load these: whatever answers on that loopback host is not ours.
bool is_embedded_http_form(std::string_view url);

// True when `url` is on the embedded origin in either form, with no user name, password or
// explicit port. Every command grant is limited to such pages.
bool is_embedded_url(std::string_view url);

}  // namespace platform::webview
