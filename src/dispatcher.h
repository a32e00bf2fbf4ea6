// The command dispatcher: the 22 commands the pages may call, each argument read from the call's
// object by its exact key, the thread each body runs on, and the one reply. The shell's own
// bodies are in shell_commands.h; the others are reached through CommandBodies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/opener.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "src/notifications/notification_state.h"

namespace veldro {

using platform::webview::Reply;

enum class Runs { kMainThread, kAsyncTask };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The 22 commands in table order.
std::span<const CommandInfo> command_table();
std::optional<CommandInfo> find_command(std::string_view name);

// ---- decoded arguments, one record per argument shape
struct NoArgs {
  friend bool operator==(const NoArgs&, const NoArgs&) = default;
};
struct AddressArgs {
  std::string address;
  friend bool operator==(const AddressArgs&, const AddressArgs&) = default;
};
struct LinkDeviceArgs {
  std::string address;
  std::optional<bool> remember;  // absent: the linked access is kept in the keyring
  friend bool operator==(const LinkDeviceArgs&, const LinkDeviceArgs&) = default;
};
struct ExpandSetupArgs {
  bool expanded = false;
  bool animate = false;
  friend bool operator==(const ExpandSetupArgs&, const ExpandSetupArgs&) = default;
};
struct OpenConsoleArgs {
  std::string address;
  std::optional<std::string> access;
  std::optional<bool> remember;
  std::optional<bool> show_chat;
  friend bool operator==(const OpenConsoleArgs&, const OpenConsoleArgs&) = default;
};
struct PresentationArgs {
  std::uint64_t presentation = 0;
  friend bool operator==(const PresentationArgs&, const PresentationArgs&) = default;
};
struct DesktopConsentArgs {
  std::uint64_t presentation = 0;
  bool approved = false;
  std::string mode;
  std::uint64_t duration_seconds = 0;
  std::optional<std::string> duration;
  friend bool operator==(const DesktopConsentArgs&, const DesktopConsentArgs&) = default;
};
struct DesktopPermissionsArgs {
  std::uint64_t presentation = 0;
  bool approved = false;
  friend bool operator==(const DesktopPermissionsArgs&, const DesktopPermissionsArgs&) = default;
};
struct HandshakeArgs {
  std::uint8_t protocol = 0;
  std::string ui_version;
  friend bool operator==(const HandshakeArgs&, const HandshakeArgs&) = default;
};
struct WorkspaceRequestArgs {
  std::string nonce;
  std::string path;
  std::string method;
  std::string accept;
  std::optional<std::string> body;
  // Not an argument: the calling page's document, which large reply bytes are held for.
  std::uint64_t document = 0;
  friend bool operator==(const WorkspaceRequestArgs&, const WorkspaceRequestArgs&) = default;
};
struct WorkspaceSaveArgs {
  std::string nonce;
  std::string name;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const WorkspaceSaveArgs&, const WorkspaceSaveArgs&) = default;
};
struct WorkspaceShareArgs {
  std::string nonce;
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  friend bool operator==(const WorkspaceShareArgs&, const WorkspaceShareArgs&) = default;
};
struct WorkspaceNotifyArgs {
  std::string nonce;
  DeliveryRef reference;
  std::string language;
  friend bool operator==(const WorkspaceNotifyArgs&, const WorkspaceNotifyArgs&) = default;
};
struct WorkspaceNotificationsArgs {
  std::string nonce;
  std::string worker_id;
  std::optional<bool> enabled;
  platform::webview::Channel review;
  friend bool operator==(const WorkspaceNotificationsArgs& a, const WorkspaceNotificationsArgs& b) {
    return a.nonce == b.nonce && a.worker_id == b.worker_id && a.enabled == b.enabled &&
           a.review.id() == b.review.id();
  }
};

using CommandArgs =
    std::variant<NoArgs, AddressArgs, LinkDeviceArgs, ExpandSetupArgs, OpenConsoleArgs,
                 PresentationArgs, DesktopConsentArgs, DesktopPermissionsArgs, HandshakeArgs,
                 WorkspaceRequestArgs, WorkspaceSaveArgs, WorkspaceShareArgs, WorkspaceNotifyArgs,
                 WorkspaceNotificationsArgs>;

struct DecodedCall {
  CommandInfo command;
  CommandArgs args;
};

// Reads the arguments of `command` in table order; the framework's argument error for a missing
// required key or a value of the wrong type. nullopt-free: an unknown name is kNotFound.
std::expected<DecodedCall, platform::webview::Error> decode(std::string_view command,
                                                            const platform::webview::Args& args);

inline constexpr const char* kNotAvailable = "Esta función aún no está disponible.";

// Bodies that belong to other parts of the program. Each answers the page with a JSON value or
// a Spanish sentence. A body whose part is not built yet answers kNotAvailable.
class CommandBodies {
 public:
  virtual ~CommandBodies() = default;
  using App = platform::webview::App;
  using WebView = platform::webview::WebView;

  virtual Reply open_console(const App& app, const OpenConsoleArgs& args);
  virtual Reply cancel_connection(const App& app);
  virtual Reply access_saved(const App& app, const AddressArgs& args);
  virtual Reply forget_access(const App& app, const AddressArgs& args);
  virtual Reply link_device(const App& app, const LinkDeviceArgs& args);
  virtual Reply desktop_pair_pending(const App& app, const WebView& caller,
                                     const PresentationArgs& args);
  virtual Reply desktop_consent(const App& app, const WebView& caller,
                                const DesktopConsentArgs& args);
  virtual Reply desktop_permission_status(const App& app, const WebView& caller,
                                          const PresentationArgs& args);
  virtual Reply desktop_permissions(const App& app, const WebView& caller,
                                    const DesktopPermissionsArgs& args);
  virtual Reply desktop_return(const App& app, const WebView& caller, const PresentationArgs& args);
  virtual Reply workspace_handshake(const App& app, const WebView& caller,
                                    const HandshakeArgs& args);
  virtual Reply workspace_request(const App& app, const WebView& caller,
                                  const WorkspaceRequestArgs& args);
  virtual Reply workspace_save(const App& app, const WebView& caller,
                               const WorkspaceSaveArgs& args);
  virtual Reply workspace_share(const App& app, const WebView& caller,
                                const WorkspaceShareArgs& args);
  virtual Reply workspace_notify(const App& app, const WebView& caller,
                                 const WorkspaceNotifyArgs& args);
  virtual Reply workspace_notifications(const App& app, const WebView& caller,
                                        const WorkspaceNotificationsArgs& args);
};

// Every body answers kNotAvailable.
class UnavailableBodies final : public CommandBodies {};

// What the dispatcher serves the shell's own bodies with.
struct ShellServices {
  std::shared_ptr<platform::Opener> opener = platform::system_opener();
  // None: the application's own (start-up makes them); the dispatcher alone falls back to
  // UnavailableBodies.
  std::shared_ptr<CommandBodies> bodies;
};

// The dispatcher handed to the framework. Main-thread bodies run at once on the delivering
// thread; the others run on the blocking pool, each on a thread of its own, and reply when they
// end.
platform::webview::InvokeHandler make_dispatcher(ShellServices services);

}  // namespace veldro
