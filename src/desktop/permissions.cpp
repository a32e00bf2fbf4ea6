// The permission commands of the consent view.
#include "src/desktop/permissions.h"

#include "base/json.h"
#include "src/desktop/local_state.h"
#include "src/desktop/surface.h"

namespace veldro::desktop {
namespace wv = platform::webview;

View View::of(std::string company, platform::MacOsPermissionStatus status, bool active) {
  View view;
  view.company = std::move(company);
  view.accessibility = status.accessibility;
  view.screen_capture = status.screen_capture;
  view.active = active;
  return view;
}

std::string View::json() const {
  base::json::Ordered out = base::json::Ordered::object();
  out["company"] = company;
  out["platform"] = platform;
  out["supported"] = supported;
  out["accessibility"] = accessibility;
  out["screen_capture"] = screen_capture;
  out["active"] = active;
  return base::json::write_ordered(out);
}

wv::Reply View::reply() const { return wv::json_text(json()); }

namespace local {
namespace {

// The company of the paired client and whether a session runs, read under the presentation
// guard. With an `approval` (desktop_permissions), it must be given and is recorded. The guard's
// sentence, or the command's own.
std::expected<std::pair<std::string, bool>, std::string> paired(const wv::App& app,
                                                                std::uint64_t presentation,
                                                                std::optional<bool> approval) {
  auto state = app.state<LocalState>();
  auto surface = app.state<Surface>();
  if (!state || !surface) return std::unexpected(kAuthorizationUnreadable);
  auto held = state->current(*surface, presentation);
  if (!held) return std::unexpected(held.error());
  local_state::Inner& inner = **held;
  if (approval && !*approval) return std::unexpected(kConfirmControlFirst);
  if (!inner.client) return std::unexpected(kPairFirst);
  if (approval) inner.approved = true;
  return std::pair{inner.client->pair().company_id, inner.consumer != nullptr};
}

}  // namespace

bool ready(platform::MacOsPermissionStatus status) {
  return status.accessibility && status.screen_capture;
}

wv::Reply desktop_permissions(const wv::App& app, const Services& services,
                              const wv::WebView& webview, std::uint64_t presentation,
                              bool approved) {
  if (auto authorized = surface::authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  auto found = paired(app, presentation, approved);
  if (!found) return std::unexpected(found.error());
  platform::OsPermissions& permissions = *services.permissions;
  (void)permissions.request_mac_os_permissions();
  const auto asked = permissions.current_mac_os_permission_status();
  if (!ready(asked)) {
    // Not waited for; a pane that cannot be opened changes nothing.
    (void)services.panes->open(!asked.screen_capture ? kScreenCapturePane : kAccessibilityPane);
  }
  return View::of(std::move(found->first), permissions.current_mac_os_permission_status(), false)
      .reply();
}

wv::Reply desktop_permission_status(const wv::App& app, const Services& services,
                                    const wv::WebView& webview, std::uint64_t presentation) {
  if (auto authorized = surface::authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  auto found = paired(app, presentation, std::nullopt);
  if (!found) return std::unexpected(found.error());
  return View::of(std::move(found->first), services.permissions->current_mac_os_permission_status(),
                  found->second)
      .reply();
}

}  // namespace local
}  // namespace veldro::desktop
