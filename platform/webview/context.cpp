// The access check of a command call and the policy text of the application context.
#include "platform/webview/context.h"

#include <algorithm>

namespace platform::webview {

bool access_allowed(std::span<const CommandGrant> table, const CallOrigin& origin) {
  for (const CommandGrant& grant : table) {
    if (grant.command != origin.command) continue;
    if (!grant.local || !origin.embedded_page) continue;
    const std::string_view caller =
        grant.target == GrantTarget::kWindow ? origin.window_label : origin.webview_label;
    if (grant.label == caller) return true;
  }
  return false;
}

const Asset* Assets::find(std::string_view key) const {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == files.end() || it->path != key) return nullptr;
  return &*it;
}

std::string csp_text(std::span<const CspDirective> csp) {
  std::string text;
  for (const CspDirective& directive : csp) {
    if (!text.empty()) text.append("; ");
    text.append(directive.name);
    for (const std::string& source : directive.sources) text.append(" ").append(source);
  }
  return text;
}

}  // namespace platform::webview
