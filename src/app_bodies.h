// The command bodies of the application's own parts, as the dispatcher reaches them. Commands of
// parts not built yet keep the base class's answer that they are not available.
#pragma once

#include "src/connection.h"
#include "src/desktop/consent.h"
#include "src/desktop/pairing.h"
#include "src/desktop/permissions.h"
#include "src/desktop/services.h"
#include "src/desktop/surface.h"
#include "src/device_link.h"
#include "src/dispatcher.h"
#include "src/workspace_bridge.h"
#include "src/workspace_dialogs.h"
#include "src/workspace_notices.h"

namespace veldro {

// Turns dispatcher commands into calls of free functions in the connection, device_link, desktop
// and workspace namespaces, and returns their replies unchanged. Connection commands share one
// connection_ object, and the consent, pairing and permission commands share desktop_; the
// workspace commands and desktop_return get neither. Connecting and linking also mark themselves
// as the setup panel's work before they start, in the same panel_work that panel_ended later hands
// on. That method is no command: it is for the reaction to a lost page.
class AppBodies final : public CommandBodies {
 public:
  // Both bundles are taken by value and moved in, so the object keeps its own. Leaving out desktop
  // gives the desktop commands a default-made bundle.
  explicit AppBodies(connection::Services connection, desktop::Services desktop = {})
      : connection_(std::move(connection)), desktop_(std::move(desktop)) {}

  // The setup panel's connection and sign-in are its work under way until answered.
  Reply open_console(const App& app, const OpenConsoleArgs& args) override {
    // The result needs a name: an unnamed temporary would be gone at the semicolon, before
    // open_console runs. As a local it lasts until the reply has been made, on an early or failed
    // answer too.
    const auto work = connection::PanelWork::begin(connection_.panel_work,
                                                   connection::PanelWork::Kind::kConnecting);
    return connection::open_console(app, connection_, args);
  }
  Reply cancel_connection(const App& app) override {
    return connection::cancel_connection(app, connection_);
  }
  Reply access_saved(const App& app, const AddressArgs& args) override {
    return connection::access_saved(app, connection_, args);
  }
  Reply forget_access(const App& app, const AddressArgs& args) override {
    return connection::forget_access(app, connection_, args);
  }
  Reply link_device(const App& app, const LinkDeviceArgs& args) override {
    // Held across the whole link_device call for the same reason as in open_console, but under its
    // own kind.
    const auto work =
        connection::PanelWork::begin(connection_.panel_work, connection::PanelWork::Kind::kLinking);
    // Linking gets just these five parts of connection_, so a sign-in uses the same keyring,
    // opener and time source as a connection. Any other field keeps its default.
    device_link::Linking linking;
    linking.secrets = connection_.secrets;
    linking.linked = connection_.linked;
    linking.opener = connection_.opener;
    linking.clock = connection_.clock;
    linking.sleeper = connection_.sleeper;
    // An absent remember counts as true, while an explicit false stays false.
    return device_link::link_device(app, linking, args.address, args.remember.value_or(true));
  }
  // The setup panel's page ended with its web process.
  void panel_ended(const App& app, const WebView& main) const {
    // Must pass the same connection_ that the two begin calls used, or the work they marked would
    // not be found.
    connection::panel_ended(app, connection_, main);
  }
  Reply desktop_pair_pending(const App& app, const WebView& caller,
                             const PresentationArgs& args) override {
    return desktop::local::desktop_pair_pending(app, desktop_, caller, args.presentation);
  }
  Reply desktop_consent(const App& app, const WebView& caller,
                        const DesktopConsentArgs& args) override {
    // These five values are matched by position, not by name, so their order must follow the
    // receiving type.
    return desktop::local::desktop_consent(
        app, desktop_, caller,
        {args.presentation, args.approved, args.mode, args.duration_seconds, args.duration});
  }
  Reply desktop_permission_status(const App& app, const WebView& caller,
                                  const PresentationArgs& args) override {
    return desktop::local::desktop_permission_status(app, desktop_, caller, args.presentation);
  }
  Reply desktop_permissions(const App& app, const WebView& caller,
                            const DesktopPermissionsArgs& args) override {
    return desktop::local::desktop_permissions(app, desktop_, caller, args.presentation,
                                               args.approved);
  }
  Reply desktop_return(const App& app, const WebView& caller,
                       const PresentationArgs& args) override {
    // Takes the presentation number from the page's arguments, along with the web view that sent
    // it.
    return desktop::surface::desktop_return(app, caller, args.presentation);
  }
  Reply workspace_handshake(const App& app, const WebView& caller,
                            const HandshakeArgs& args) override {
    return workspace::handshake(app, caller, args);
  }
  Reply workspace_request(const App& app, const WebView& caller,
                          const WorkspaceRequestArgs& args) override {
    return workspace::request(app, caller, args);
  }
  Reply workspace_save(const App& app, const WebView& caller,
                       const WorkspaceSaveArgs& args) override {
    return workspace::save(app, caller, args);
  }
  Reply workspace_share(const App& app, const WebView& caller,
                        const WorkspaceShareArgs& args) override {
    return workspace::share(app, caller, args);
  }
  Reply workspace_notify(const App& app, const WebView& caller,
                         const WorkspaceNotifyArgs& args) override {
    return workspace::notify_body(app, caller, args);
  }
  Reply workspace_notifications(const App& app, const WebView& caller,
                                const WorkspaceNotificationsArgs& args) override {
    return workspace::notifications_body(app, caller, args);
  }

 private:
  // Kept for the life of the object, since later commands and panel_ended read it again.
  connection::Services connection_;
  desktop::Services desktop_;
};

}  // namespace veldro
