// Start-up, the setup hook, the close handler of "main", the page-load hook and run events.
#include "src/app.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "platform/webview/window.h"
#include "src/app_bodies.h"
#include "src/context/update_key.h"
#include "src/desktop/surface.h"
#include "src/notch/display.h"
#include "src/notch/window.h"
#include "src/reopen.h"
#include "src/shell_commands.h"
#include "src/updater/policy.h"
#include "src/workspace_notices.h"

namespace veldro {
namespace {

using platform::webview::App;
using platform::webview::Error;

// Ends the process with status 101 after writing one line to standard error. The length goes in
// through `%.*s` because a string_view need not end in a null. std::exit doesn't unwind the stack,
// so destructors of the caller's locals don't run.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(101);
}

// The application handle, once it exists, for events that arrive from outside the framework.
class AppSlot {
 public:
  // Replaces whatever the slot held; Startup::build calls it once the builder has returned an
  // application.
  void set(App app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    app_.reset();
  }
  // Returns a copy, so the lock is released before the caller uses the application and a handler
  // can run for long without blocking set or clear. The result is empty before a successful build
  // and again after clear.
  std::optional<App> get() const {
    std::lock_guard lock(mutex_);
    return app_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<App> app_;
};

// Passes what assemble registers on to the webview builder, and keeps the shortcut registry and
// updater runtime as they go by. Both must therefore be managed before add_global_shortcut and
// add_updater_plugin, which look for them here. It holds the builder by reference and lives only
// as long as the Startup constructor, so the shortcut handler captures the slot and not this
// object.
class BuilderAssembly final : public Assembly {
 public:
  BuilderAssembly(platform::webview::Builder& builder, std::shared_ptr<AppSlot> slot)
      : builder_(builder), slot_(std::move(slot)) {}

  void manage(ManagedState state) override {
    if (auto* registry = std::get_if<std::shared_ptr<ShortcutRegistry>>(&state)) {
      registry_ = *registry;
    }
    if (auto* runtime = std::get_if<std::shared_ptr<updater::Runtime>>(&state)) {
      runtime_ = *runtime;
    }
    // The visit hands the builder the concrete pointer held in the variant, not the variant
    // itself.
    std::visit([this](auto& value) { builder_.manage(value); }, state);
  }
  void add_single_instance(platform::webview::SecondLaunchHandler handler) override {
    builder_.on_second_launch(std::move(handler));
  }
  void add_script_plugin(std::string_view, std::string script) override {
    builder_.add_frame_script(std::move(script));
  }
  void add_global_shortcut(std::shared_ptr<ShortcutService> service,
                           ShortcutHandler handler) override {
    // With no service nothing is installed and the registry keeps its present one. Startup puts in
    // an UnavailableShortcutService beforehand, so this matters to other callers of assemble.
    if (!service) return;
    if (registry_) {
      std::lock_guard lock(registry_->mutex);
      registry_->service = service;
    }
    // No application exists yet when this runs, so the handler captures the slot and asks it at
    // each key press. A press that arrives before build has succeeded, or after the slot is
    // cleared, is dropped.
    service->set_handler([slot = slot_, handler = std::move(handler)](std::string_view accelerator,
                                                                      ShortcutState state) {
      if (auto app = slot->get()) handler(*app, accelerator, state);
    });
    service->install(builder_);
  }
  // Without a runtime managed earlier the key is silently discarded.
  void add_updater_plugin(std::string public_key) override {
    if (runtime_) runtime_->configure_plugin(std::move(public_key));
  }
  void provide_notch_services(std::shared_ptr<notch::NotchServices> services) override {
    builder_.manage(std::move(services));
  }
  void on_page_load(platform::webview::PageLoadHandler handler) override {
    builder_.on_page_load(std::move(handler));
  }
  void on_web_process_ended(platform::webview::WebProcessEndedHandler handler) override {
    builder_.on_web_process_ended(std::move(handler));
  }
  void invoke_handler(platform::webview::InvokeHandler handler) override {
    builder_.invoke_handler(std::move(handler));
  }
  void setup(platform::webview::SetupHandler handler) override {
    builder_.setup(std::move(handler));
  }

 private:
  platform::webview::Builder& builder_;
  std::shared_ptr<AppSlot> slot_;
  std::shared_ptr<ShortcutRegistry> registry_;
  std::shared_ptr<updater::Runtime> runtime_;
};

// Shared between build_context_on_thread and its thread. It sits on the waiting thread's stack and
// borrows `build`, which holds up because that thread joins before it returns.
struct ContextJob {
  const std::function<platform::webview::AppContext()>* build = nullptr;
  std::optional<platform::webview::AppContext> context;
};

// Entry point of the context thread. No exception may leave a pthread entry function, hence the
// catch-all. An empty `build` function also leaves the context unset, so both cases end in the
// same fatal line.
void* build_context_thread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
  pthread_setname_np(pthread_self(), "veldro-context");
  try {
    if (*job->build) job->context.emplace((*job->build)());
  } catch (...) {
    // Reported by the waiting thread: the context stays empty.
  }
  return nullptr;
}

}  // namespace

std::string built_in_update_key() { return std::string(context::kUpdaterPublicKey); }

// Registers state, services, hooks and commands in an order that counts: the shortcut registry and
// the updater runtime come before the calls that use them. `options.clock` must be set, as it is
// dereferenced here for the start time.
void assemble(Assembly& assembly, const StartOptions& options) {
  ConnectionState::Timing timing = options.connection_timing;
  // A clock given with the timing wins; otherwise the connection state shares the clock of the
  // rest of the application.
  if (timing.clock == nullptr) timing.clock = options.clock;
  assembly.manage(std::make_shared<ConnectionState>(std::move(timing)));
  assembly.manage(std::make_shared<WorkspaceState>());
  NoticeServices notices;
  notices.centre = options.notices;
  if (!notices.centre) notices.centre = platform::make_libnotify_center("VeldroBot");
  notices.clock = options.clock;
  notices.delivery = [](const App& app, const NoticeContext& context,
                        const DeliveryRef& reference) {
    return workspace::notification_delivery(app, workspace::notice_bridge(), context, reference);
  };
  // Copied out before `notices` is moved away on the next line, since the surface's `tell` below
  // needs the same centre.
  const std::shared_ptr<platform::NoticeCenter> notices_centre = notices.centre;
  assembly.manage(std::make_shared<NotificationState>(std::move(notices)));
  assembly.manage(std::make_shared<desktop::LocalState>());
  local_folders::Services folder_services;
  folder_services.opener = options.services.opener;
  folder_services.picker = options.folder_picker;
  folder_services.clock = options.clock;
  folder_services.sleeper = options.sleeper;
  folder_services.transport = options.folder_transport;
  assembly.manage(std::make_shared<LocalFolders>(std::move(folder_services)));
  auto surface = std::make_shared<desktop::Surface>();
  surface->tell = [centre = notices_centre](std::string_view sentence) { tell(centre, sentence); };
  assembly.manage(surface);
  assembly.manage(std::make_shared<notch::MorphState>());
  assembly.manage(std::make_shared<ShortcutRegistry>());

  const bool trusted = updater::policy::trusted_key(options.update_key);
  const std::int64_t start_ms = options.clock->monotonic_ms();
  const std::uint64_t seed = updater::seed_from_uuid(base::uuid_v4_bytes());
  // Updates install only where this copy can replace itself (an AppImage).
  auto installer = options.installer ? options.installer : updater::install::from_environment();
  // The state is told whether an installer exists and the services receive that same pointer, so
  // the two agree: a null installer gives false here and null there.
  assembly.manage(std::make_shared<updater::Runtime>(
      updater::state::State::create(std::string(updater::kVersion), trusted, installer != nullptr,
                                    start_ms, seed),
      updater::Services{options.clock, options.update_routing, installer}));

  // Not one of the nine: the notch's view of the system and of the consent surface above it.
  auto services = std::make_shared<notch::NotchServices>();
  services->screens = options.screens;
  services->opener = options.services.opener;
  // Captures the shared pointer, so the surface stays alive as long as the notch services can ask
  // about it.
  services->consent_shown = [surface] { return surface->is_shown(); };
  services->open_in_browser = [opener = options.services.opener](const base::Url& url) {
    if (opener) (void)shell::launch_browser(*opener, url.href());
  };
  services->clock = options.clock;
  services->sleeper = options.sleeper;
  services->start_thread = options.start_thread;
  services->save_panel = options.save_panel;
  services->share_picker = options.share_picker;
  assembly.provide_notch_services(std::move(services));

  assembly.add_single_instance(second_launch_hook);
  assembly.add_script_plugin(kPageMenuPlugin, std::string(kPageMenuScript));
  assembly.add_global_shortcut(options.shortcuts, shortcut::handle);
  assembly.add_updater_plugin(options.update_key);

  ShellServices shell = options.services;
  // The keyring of the application's own connection flow, when it serves the commands, and what
  // ends the setup panel's work when its page ends.
  std::shared_ptr<platform::SecretStore> keyring;
  // Stays empty when the caller brings its own bodies; web_process_hook tests for that before
  // calling it.
  PanelEnded panel_ended;
  // Bodies supplied by the caller replace the whole connection flow. No keyring is opened then,
  // `keyring` stays null, and the setup handler skips the noted forgets.
  if (!shell.bodies) {
    connection::Services connection;
    connection.secrets = options.secrets;
    if (!connection.secrets) connection.secrets = platform::make_secret_service_store();
    connection.routes = options.route_owners;
    connection.opener = options.services.opener;
    connection.clock = options.clock;
    connection.sleeper = options.sleeper;
    connection.on_step = options.connection_steps;
    connection.linked = std::make_shared<connection::LinkedAccess>();
    connection.panel_work = std::make_shared<connection::PanelWork>();
    // Taken before `connection` is moved into AppBodies, so that the setup handler can use the
    // same store.
    keyring = connection.secrets;
    desktop::Services desktop;
    desktop.clock = options.clock;
    desktop.sleeper = options.sleeper;
    // `options` is const, so a supplied desktop set is copied; the local one built above is used
    // only when none was supplied.
    auto bodies = std::make_shared<AppBodies>(std::move(connection),
                                              options.desktop.value_or(std::move(desktop)));
    // The hook holds the bodies weakly and doesn't prolong their life; once they are gone it does
    // nothing. It has to be made before the move into `shell.bodies`, which would leave `bodies`
    // null and the weak pointer empty.
    panel_ended = [bodies = std::weak_ptr<AppBodies>(bodies)](
                      const App& app, const platform::webview::WebView& main) {
      if (auto live = bodies.lock()) live->panel_ended(app, main);
    };
    shell.bodies = std::move(bodies);
  }
  assembly.on_page_load(page_load_hook);
  assembly.on_web_process_ended([panel_ended](const platform::webview::WebView& webview,
                                              platform::webview::WebProcessEnd reason) {
    web_process_hook(webview, reason, panel_ended);
  });
  assembly.invoke_handler(make_dispatcher(std::move(shell)));
  // Noted forgets are finished before setup_hook runs, and its result decides whether setup
  // succeeded.
  assembly.setup([keyring](App& app) {
    if (keyring) connection::finish_noted_forgets(app, keyring);
    return setup_hook(app);
  });
}

struct Startup::Impl {
  StartOptions options;
  platform::webview::Builder builder;
  std::shared_ptr<AppSlot> slot = std::make_shared<AppSlot>();
};

// Fills in the missing shortcut service before assemble reads the options, then assembles
// everything into the builder. The application itself is made later, by build.
Startup::Startup(StartOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.shortcuts) {
    impl_->options.shortcuts = std::make_shared<UnavailableShortcutService>();
  }
  if (impl_->options.worker_threads) impl_->builder.worker_threads(*impl_->options.worker_threads);
  BuilderAssembly assembly(impl_->builder, impl_->slot);
  assemble(assembly, impl_->options);
  impl_->builder.on_run_event(run_event_hook);
}

// The installed handler shares ownership of the slot, so the slot can outlive this object.
// Emptying it, and not merely dropping the pointer, is what releases the application.
Startup::~Startup() {
  // The shortcut handler holds the application; let it go with the start-up.
  impl_->slot->clear();
}

// A copy of the application goes into the slot only on success, which is the moment shortcut
// presses start to reach their handler. On failure the slot stays empty and the error goes to the
// caller.
std::expected<App, Error> Startup::build(platform::webview::AppContext context,
                                         std::shared_ptr<platform::webview::Backend> backend) {
  auto app = impl_->builder.build(std::move(context), std::move(backend));
  if (app) impl_->slot->set(*app);
  return app;
}

// Runs `build` on a thread with a stack of kContextStackBytes and blocks until it ends. It returns
// a context or ends the process; it never reports failure to the caller.
platform::webview::AppContext build_context_on_thread(
    const std::function<platform::webview::AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) fatal(kNoContextThread);
  pthread_t thread;
  // The thread is created only if the stack size was accepted, so `thread` is valid for the join
  // only when `created` is true.
  const bool created = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) fatal(kNoContextThread);
  // The join also makes the thread's write to `job.context` visible here, so the job needs no
  // lock.
  pthread_join(thread, nullptr);
  if (!job.context) fatal(kContextFailureLine);
  return std::move(*job.context);
}

// Start-up from options to event loop. The result is 0 when the backend choice was handed over,
// otherwise what the application's own run returns; failures on the way exit through fatal with
// 101.
int run(StartOptions options) {
  // Both functions are moved out first, because the options themselves are moved into Startup two
  // lines below.
  BackendFactory make_backend = std::move(options.backend);
  std::function<platform::webview::AppContext()> build_context = std::move(options.build_context);
  Startup startup(std::move(options));
  platform::webview::AppContext context = build_context_on_thread(build_context);
  // An empty factory is turned into an error, so it takes the same path as a failing one and
  // prints kCouldNotStart followed by ": no backend". The context is only lent here; build takes
  // it over afterwards.
  auto choice =
      make_backend
          ? make_backend(context)
          : std::expected<BackendChoice, std::string>(std::unexpected(std::string("no backend")));
  if (!choice) fatal(std::string(kCouldNotStart) + ": " + choice.error());
  if (choice->handed_over) return 0;
  auto app = startup.build(std::move(context), choice->backend);
  if (!app) fatal(std::string(kCouldNotStart) + ": " + app.error().text());
  return app->run();
}

// ---- hooks

std::expected<void, Error> setup_hook(App& app) {
  // Before any connection can save the folders' store again.
  local_folders::remove_leftovers(app);
  (void)shortcut::register_accelerator(app, kShortcutAccelerator);
  // A missing "main", or one without a single webview, counts as a successful setup: the overlay
  // steps and the close handler are skipped.
  auto main = app.window(notch::kMainLabel);
  if (!main || !main->single_webview()) return {};
  if (auto configured = notch::configure_overlay(*main); !configured) {
    return std::unexpected(configured.error());
  }
  if (auto resized = notch::resize(*main, false, true); !resized) {
    return std::unexpected(resized.error());
  }
  main->on_close_requested(close_main);
  return {};
}

// Either ends the program or turns the close into hiding "main". Ending is the choice unless the
// connected flag is set and the notch window exists. For example, a set flag with the notch window
// gone still exits with 0.
void close_main(const platform::webview::Window& main, platform::webview::CloseRequest& request) {
  auto app = main.app();
  if (!app) return;
  auto morph = app->state<notch::MorphState>();
  const bool connected = morph && morph->connected_notch.load(std::memory_order_acquire);
  // Without a notch to take the overlay back, closing "main" would leave a process with no
  // window that no relaunch can reach: end the program, as when no notch is connected.
  if (!connected || !app->window(notch::kNotchLabel)) {
    app->exit(0);
    return;
  }
  request.prevent();
  notch::resume(*app);
  // The window is looked up again because resume has run in between and "main" may no longer be
  // there.
  if (auto still = app->window(notch::kMainLabel)) (void)notch::set_visible(*still, false);
}

// Acts on failed and finished loads only. A finished page is first told whether it is shown, then
// the label decides the rest: "main" goes to panel_loaded, while the notch gets its geometry and
// the updater's state.
void page_load_hook(const platform::webview::WebView& webview,
                    const platform::webview::PageLoad& load) {
  if (load.event == platform::webview::PageLoadEvent::kFailed) {
    // The consent view without its page goes at once, after the signal that told it.
    auto app = webview.app();
    if (app && webview.label() == desktop::kConsentLabel) {
      (void)app->post([app = *app, webview] {
        // The posted task runs later, so the view may have gone by then and is checked first.
        if (webview.alive()) desktop::surface::load_failed(app, webview);
      });
    }
    return;
  }
  if (load.event != platform::webview::PageLoadEvent::kFinished) return;
  auto window = webview.window();
  // A missing window or a failed visibility query counts as hidden.
  const bool visible = window && window->is_visible().value_or(false);
  (void)webview.eval(visible ? kShownScript : kHiddenScript);
  auto app = webview.app();
  if (!app) return;
  if (webview.label() == notch::kMainLabel) notch::panel_loaded(*app, webview);
  if (webview.label() != notch::kNotchLabel) return;
  if (auto notch_window = app->window(notch::kNotchLabel)) {
    (void)notch::publish_geometry(*notch_window);
    updater::publish(*app);
  }
}

// Logs the end of a web process at once and leaves the response to a posted task, which picks it
// by label. `panel_ended` is copied into that task because the reference may not last until it
// runs.
void web_process_hook(const platform::webview::WebView& webview,
                      platform::webview::WebProcessEnd reason, const PanelEnded& panel_ended) {
  auto app = webview.app();
  if (!app) return;
  const std::string_view why = platform::webview::web_process_end_text(reason);
  std::fprintf(stderr, "VeldroBot: the web process of \"%s\" ended (%.*s)\n",
               webview.label().c_str(), static_cast<int>(why.size()), why.data());
  (void)app->post([app = *app, webview, panel_ended] {
    if (!webview.alive()) return;
    if (webview.label() == desktop::kConsentLabel) {
      desktop::surface::page_ended(app, webview);
      return;
    }
    // With an empty `panel_ended`, "main" isn't handled here and falls through to
    // notch::page_ended like any remaining label.
    if (webview.label() == notch::kMainLabel && panel_ended) {
      panel_ended(app, webview);
      return;
    }
    // The user is told only when page_ended returns true and the notification state is registered.
    if (notch::page_ended(app, webview)) {
      auto notices = app.state<NotificationState>();
      if (notices) tell(notices->services.centre, notch::kNotchPageEnded);
    }
  });
}

// Posts one notice under the application's title; a null centre makes it a no-op. The fresh UUID
// gives each notice its own identifier, so the same sentence posted twice makes two separate
// notices. The callback ignores its result.
void tell(const std::shared_ptr<platform::NoticeCenter>& centre, std::string_view sentence) {
  if (!centre) return;
  const std::string identifier = "veldro-page-" + base::hex_encode(base::uuid_v4_bytes());
  centre->post(
      platform::Notice{identifier, std::string(notifications::kTitle), std::string(sentence)},
      [](std::optional<std::string>) {});
}

// Exit requests detach the notifications and reopen events show the application again; other
// events pass without action.
void run_event_hook(App& app, platform::webview::RunEvent& event) {
  switch (event.kind()) {
    case platform::webview::RunEventKind::kExitRequested:
      notifications::detach(app);
      break;
    case platform::webview::RunEventKind::kReopen:
      (void)reopen::show(app);
      break;
    default:
      break;
  }
}

// Ignores the arguments and the string of the second launch. The work is posted with its own copy
// of the application, so this hook returns without waiting for it.
void second_launch_hook(App& app, std::vector<std::string>, std::string) {
  (void)app.post([app] { reopen::second_launch(app); });
}

}  // namespace veldro
