// The application context: everything fixed about the application that the framework reads
// (identity, start-up windows, content security policy, command access table, permission
// catalogue, plug-in settings, icon, embedded front end). Built once, read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/webview/settings.h"

namespace platform::webview {

struct PackageInfo {
  std::string product_name;
  std::string version;  // "major.minor.patch"
  std::uint64_t version_major = 0;
  std::uint64_t version_minor = 0;
  std::uint64_t version_patch = 0;
  std::string identifier;  // reverse-domain bundle identifier; names the local data folder
  std::string package_name;
  std::string description;
  std::string authors;
};

// One directive of the content security policy, e.g. {"img-src", {"'self'", "data:"}}.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// One grant of the resolved access table: `command` may be called from an embedded page when
// the calling web view's window (kWindow) or the calling web view itself (kWebView) carries
// `label`. Labels are plain labels (no wildcards).
enum class GrantTarget { kWindow, kWebView };

struct CommandGrant {
  std::string command;
  GrantTarget target = GrantTarget::kWindow;
  std::string label;
  bool local = true;  // limited to the embedded pages
};

struct CallOrigin {
  std::string_view command;
  std::string_view webview_label;
  std::string_view window_label;
  bool embedded_page = false;  // the calling page is served from the embedded origin
};

// True when some grant of `origin.command` admits the caller. A command absent from the table
// is refused.
bool access_allowed(std::span<const CommandGrant> table, const CallOrigin& origin);

struct Permission {
  std::string identifier;  // "allow-open-console", "deny-open-console"
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionManifest {
  std::string name;  // the manifest's owner ("__app-acl__" style names are the backend's own)
  std::vector<Permission> permissions;
};

// A raw RGBA image, 8 bits per channel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// One embedded file: its key (starts with "/") and its bytes compressed with Brotli.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The embedded front end: files by path, the script hashes that every page admits, and each
// page's own hashes. Hashes are complete CSP sources: "'sha256-<base64>'".
struct Assets {
  std::vector<Asset> files;  // sorted by path
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  const Asset* find(std::string_view key) const;
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowSettings> windows;  // created at start, in this order
  std::vector<CspDirective> csp;
  std::vector<CommandGrant> access;
  std::vector<PermissionManifest> permissions;
  std::map<std::string, base::json::Value, std::less<>> plugins;
  Icon default_window_icon;
  // The default icon as window managers take it, made at build time: its copies in the sizes
  // of 256 px and below, largest first (the icon itself when it is that small already). Empty:
  // the window icons are scaled from the default icon when the backend starts.
  std::vector<Icon> window_icons;
  Assets assets;
};

// The policy as one text: "name source source; name source" in directive order.
std::string csp_text(std::span<const CspDirective> csp);

}  // namespace platform::webview
