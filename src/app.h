// Start-up of the application and the hooks it hands to the framework: the nine managed states,
// the plug-ins, the page-load hook, the command dispatcher, the setup hook with the close handler
// of "main", the context built on its own thread, and the run events.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "platform/notices.h"
#include "platform/secret_store.h"
#include "platform/webview/app.h"
#include "platform/webview/backend.h"
#include "platform/webview/context.h"
#include "src/access/connection_state.h"
#include "src/connection.h"
#include "src/context/update_key.h"
#include "src/desktop/local_state.h"
#include "src/desktop/services.h"
#include "src/desktop/surface.h"
#include "src/dispatcher.h"
#include "src/local_folders/local_folders.h"
#include "src/notch/morph_state.h"
#include "src/notch/services.h"
#include "src/notifications/notification_state.h"
#include "src/shortcut.h"
#include "src/updater/updater.h"
#include "src/window_routes.h"
#include "src/workspace_state.h"

namespace veldro {

// ---- page scripts

// Tells a page whether its window is shown.
inline constexpr std::string_view kHiddenScript =
    "Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:false,writable:false,"
    "configurable:true});window.dispatchEvent(new Event('veldro-native-visibility'));";
inline constexpr std::string_view kShownScript =
    "Object.defineProperty(window,'__VELDRO_NATIVE_VISIBLE',{value:true,writable:false,"
    "configurable:true});window.dispatchEvent(new Event('veldro-native-visibility'));";

// The plug-in that keeps the page context menu to text fields, injected into every page.
inline constexpr std::string_view kPageMenuPlugin = "no-page-menu";
inline constexpr std::string_view kPageMenuScript =
    "// SPDX-License-Identifier: Apache-2.0\n"
    "// VeldroBot windows are not browser tabs: right-click must not offer Back, Reload, Save as "
    "or Print.\n"
    "// Text fields keep the system edit menu (cut, copy, paste); keyboard shortcuts work "
    "everywhere.\n"
    "(() => {\n"
    "  const types = ['text', 'search', 'url', 'tel', 'email', 'number', 'password'];\n"
    "  const editable = (target) =>\n"
    "    target instanceof HTMLElement &&\n"
    "    (target.isContentEditable ||\n"
    "      target instanceof HTMLTextAreaElement ||\n"
    "      (target instanceof HTMLInputElement && types.includes(target.type)));\n"
    "  window.addEventListener(\n"
    "    'contextmenu',\n"
    "    (e) => {\n"
    "      if (!editable(e.target)) e.preventDefault();\n"
    "    },\n"
    "    true\n"
    "  );\n"
    "})();";

// ---- start-up

inline constexpr std::string_view kShortcutAccelerator = "Alt+Space";
inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
inline constexpr std::string_view kContextFailureLine =
    "VeldroBot: the generated application context failed during its creation";
inline constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kCouldNotStart = "the Veldro console client could not start";

// The nine managed states, in the one order they are registered.
using ManagedState =
    std::variant<std::shared_ptr<ConnectionState>, std::shared_ptr<WorkspaceState>,
                 std::shared_ptr<NotificationState>, std::shared_ptr<desktop::LocalState>,
                 std::shared_ptr<LocalFolders>, std::shared_ptr<desktop::Surface>,
                 std::shared_ptr<notch::MorphState>, std::shared_ptr<ShortcutRegistry>,
                 std::shared_ptr<updater::Runtime>>;

using ShortcutHandler = std::function<void(const platform::webview::App& app,
                                           std::string_view accelerator, ShortcutState state)>;

// What start-up hands to the framework, step by step.
class Assembly {
 public:
  virtual ~Assembly() = default;
  virtual void manage(ManagedState state) = 0;
  virtual void add_single_instance(platform::webview::SecondLaunchHandler handler) = 0;
  // A plug-in with no commands whose only content is a script run in every frame of every page
  // before the frame's own scripts.
  virtual void add_script_plugin(std::string_view name, std::string script) = 0;
  virtual void add_global_shortcut(std::shared_ptr<ShortcutService> service,
                                   ShortcutHandler handler) = 0;
  virtual void add_updater_plugin(std::string public_key) = 0;
  // What the notch uses of the system and of the parts above it (screens, opener, clock).
  virtual void provide_notch_services(std::shared_ptr<notch::NotchServices> services) = 0;
  virtual void on_page_load(platform::webview::PageLoadHandler handler) = 0;
  virtual void on_web_process_ended(platform::webview::WebProcessEndedHandler handler) = 0;
  virtual void invoke_handler(platform::webview::InvokeHandler handler) = 0;
  virtual void setup(platform::webview::SetupHandler handler) = 0;
};

struct BackendChoice {
  std::shared_ptr<platform::webview::Backend> backend;
  bool handed_over = false;  // another instance took this launch: end at once, status 0
};
using BackendFactory =
    std::function<std::expected<BackendChoice, std::string>(const platform::webview::AppContext&)>;

struct StartOptions {
  // The command bodies among them: none means the application's own (AppBodies).
  ShellServices services;
  // The keyring of saved accesses; none: the desktop's Secret Service.
  std::shared_ptr<platform::SecretStore> secrets;
  // Owners of the notch page's window-bridge routes; a missing one is the application's own.
  window_routes::Owners route_owners;
  // How the connection gate waits for a new connection's confirmation; a missing clock is
  // `clock` below.
  ConnectionState::Timing connection_timing;
  // Told as open_console passes each of its steps (connection::Services::on_step); none: nothing.
  std::function<void(connection::Step)> connection_steps;
  // The global-shortcut service; none: the platform has none.
  std::shared_ptr<ShortcutService> shortcuts = std::make_shared<UnavailableShortcutService>();
  std::string update_key = std::string(context::kUpdaterPublicKey);  // trusted update key
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // The system's notice centre; none: the desktop's notification server.
  std::shared_ptr<platform::NoticeCenter> notices;
  // The screens the notch follows; none: the desktop's.
  std::shared_ptr<platform::Screens> screens;
  // What the desktop bridge uses of the system; none: the real services on `clock` and
  // `sleeper`.
  std::optional<desktop::Services> desktop;
  // The chooser of folders to share; none: GTK's.
  std::shared_ptr<platform::FolderPicker> folder_picker;
  // Tests only: the relay transport of shared folders for a console origin; none: HTTPS to it.
  std::function<std::shared_ptr<const relay::Transport>(std::string_view origin)> folder_transport;
  // Tests only: where the update host really is, and what installs a package; none: the
  // update host itself and this process's own installer (an AppImage's, or none).
  base::HttpRouting update_routing;
  std::shared_ptr<updater::install::Installer> installer;
  // The save panel and share picker; none: GTK's.
  std::shared_ptr<platform::SavePanel> save_panel;
  std::shared_ptr<platform::SharePicker> share_picker;
  // How many threads the framework's worker pool has; none: its own choice.
  std::optional<std::size_t> worker_threads;
  // Starts the notch animation's thread; none: a detached thread.
  std::function<bool(std::function<void()>)> start_thread;
  std::function<platform::webview::AppContext()> build_context;
  BackendFactory backend;
};

// The trusted update public key of this build.
std::string built_in_update_key();

// Steps of start-up from the managed states to the setup hook, in order.
void assemble(Assembly& assembly, const StartOptions& options);

// Start-up over the framework's Builder. Keeps what must outlive the application's loop.
class Startup {
 public:
  explicit Startup(StartOptions options);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Builds the application from the assembled builder and `context` over `backend`.
  std::expected<platform::webview::App, platform::webview::Error> build(
      platform::webview::AppContext context, std::shared_ptr<platform::webview::Backend> backend);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A build that fails
// there writes kContextFailureLine to standard error and ends the process with status 101.
platform::webview::AppContext build_context_on_thread(
    const std::function<platform::webview::AppContext()>& build);

// The whole start-up and the event loop; the loop's exit code.
int run(StartOptions options);

// ---- hooks

// Registers the shortcut, makes "main" a collapsed overlay and installs its close handler.
std::expected<void, platform::webview::Error> setup_hook(platform::webview::App& app);
// The close request of "main": exits unless a connected notch can take the overlay back.
void close_main(const platform::webview::Window& main, platform::webview::CloseRequest& request);
// A finished page load: tells the page whether it is shown; the notch page also gets the notch
// geometry and the update status.
void page_load_hook(const platform::webview::WebView& webview,
                    const platform::webview::PageLoad& load);
// What ends the setup panel's work under way when its page ended, then loads it again
// (connection::panel_ended); main thread.
using PanelEnded =
    std::function<void(const platform::webview::App& app, const platform::webview::WebView& main)>;
// A web view's page ended with its web process: what it presented ends, its page is loaded
// again, and the person is told in one sentence. Posted to the main queue, so the web view may go
// in the reaction. Without `panel_ended`, the setup panel's page is only loaded again.
void web_process_hook(const platform::webview::WebView& webview,
                      platform::webview::WebProcessEnd reason, const PanelEnded& panel_ended = {});
// Tells the person `sentence` in a system notice of its own; nothing without a notice centre.
void tell(const std::shared_ptr<platform::NoticeCenter>& centre, std::string_view sentence);
// Detaches the notices on an exit request; brings the application forward on reopen.
void run_event_hook(platform::webview::App& app, platform::webview::RunEvent& event);
// Posts the second-launch reaction to the main thread.
void second_launch_hook(platform::webview::App& app, std::vector<std::string> argv,
                        std::string cwd);

}  // namespace veldro
