// The shell's test application over the in-memory backend.
#include "src/shell_fixture.h"

#include <unistd.h>

#include <cstdlib>

namespace veldro::testing_shell {

namespace wv = platform::webview;

// Builds a small application on the headless backend for each test and takes it down again. SetUp
// points the data folder at a fresh temporary directory, fills the start options with the
// fixture's fakes, lets the test adjust them and then builds from the context made here. Commands
// invoked through a page label reach the recording bodies, which keep the arguments and thread for
// the test to read back. Labels tie the parts together: the grants name "main", "notch" and
// "desktop-consent", and the helpers that open views must use the same names.
wv::AppContext test_context(bool with_main) {
  wv::AppContext context;
  context.package.product_name = "VeldroBot";
  context.package.version = "0.1.21";
  context.package.version_minor = 1;
  context.package.version_patch = 21;
  context.package.identifier = "com.veldro.ruvo.test";
  context.package.package_name = "veldro-ruvo";
  // Without "main" only the window is left out; the grants for its label are still added below.
  if (with_main) {
    wv::WindowSettings main;
    main.label = "main";
    main.title = "VeldroBot";
    main.inner_size = {360, 106};
    main.resizable = false;
    main.visible = false;
    main.focus = false;
    main.transparent = true;
    main.decorations = false;
    main.always_on_top = true;
    main.skip_taskbar = true;
    main.shadow = false;
    main.private_api = true;
    main.webview.label = "main";
    main.webview.url = "index.html";
    main.webview.transparent = true;
    context.windows.push_back(main);
  }
  auto grant = [&](const char* command, wv::GrantTarget target, const char* label) {
    context.access.push_back(wv::CommandGrant{command, target, label, true});
  };
  for (const char* c :
       {"access_saved", "cancel_connection", "console_address", "expand_setup", "forget_access",
        "link_device", "open_console", "open_in_browser", "quit_app"}) {
    grant(c, wv::GrantTarget::kWindow, "main");
  }
  // These grants are bound to the web view's label, not the window's, because the consent view
  // lives as a child inside the "notch" window.
  for (const char* c :
       {"desktop_consent", "desktop_pair_pending", "desktop_permission_status",
        "desktop_permissions", "desktop_restart", "desktop_return", "desktop_stop"}) {
    grant(c, wv::GrantTarget::kWebView, "desktop-consent");
  }
  for (const char* c : {"workspace_handshake", "workspace_notifications", "workspace_notify",
                        "workspace_request", "workspace_save", "workspace_share"}) {
    grant(c, wv::GrantTarget::kWebView, "notch");
  }
  return context;
}

// Returns a copy taken under the lock, so a test can walk it while other threads still record
// calls.
std::vector<RecordingBodies::Call> RecordingBodies::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Reply RecordingBodies::note(std::string command, CommandArgs args) {
  // The answer runs before the lock is taken, so it may itself read calls() without deadlock; the
  // call being answered is not in that list yet.
  Reply reply = answer ? answer(command, args) : Reply(base::json::Value("done"));
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{std::move(command), std::move(args), std::this_thread::get_id()});
  return reply;
}

void ShellTest::SetUp() {
  // An unset variable leaves saved_xdg_ empty, which TearDown reads as "unset it again" rather
  // than restoring an empty value.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) saved_xdg_ = xdg;
  // The process id keeps test processes running side by side out of each other's folder.
  data_home_ = std::filesystem::temp_directory_path() /
               ("veldro-shell-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(data_home_);
  std::filesystem::create_directories(data_home_);
  ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);

  platform::Screen screen;
  screen.frame = {0, 0, 1512, 982};
  screens_ = std::make_shared<platform::FakeScreens>(std::vector<platform::Screen>{screen});

  StartOptions options;
  options.services.opener = opener_;
  options.services.bodies = bodies_;
  options.shortcuts = shortcuts_;
  options.update_key = built_in_update_key();
  options.clock = &clock_;
  options.sleeper = &clock_;
  options.screens = screens_;
  options.notices = notice_centre_;
  // Runs the body inline on the calling thread, so the work is finished by the time the start
  // returns.
  options.start_thread = [](std::function<void()> body) {
    body();
    return true;
  };
  // Runs after the defaults are filled in, so an override can replace any of them, and before the
  // backend exists, so it must not use backend().
  configure(options);
  headless_ = Headless::create();
  startup_ = std::make_unique<Startup>(std::move(options));
  auto built = startup_->build(test_context(with_main()), headless_);
  // A failed build is kept as text instead of failing the test here; app_ then stays empty, and
  // app() must not be used.
  if (!built) {
    build_error_ = built.error().text();
    return;
  }
  app_ = *built;
  headless_->pump();
}

void ShellTest::TearDown() {
  // As at quit: the pools are stopped and joined, so no task of this test (a sign-out's forget
  // finishing on the keyring's thread) outlives it.
  if (app_) app_->shutdown();
  app_.reset();
  startup_.reset();
  headless_.reset();
  // Removed only after the shutdown above, when no task is left to write into the folder.
  std::filesystem::remove_all(data_home_);
  if (saved_xdg_) {
    ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The last part repeats the identifier set in test_context; the two must change together.
std::filesystem::path ShellTest::data_dir() const { return data_home_ / "com.veldro.ruvo.test"; }

std::optional<Reply> ShellTest::call(std::string_view label, std::string command,
                                     base::json::Value payload) {
  auto pending = headless_->invoke(label, std::move(command), std::move(payload));
  // The reply needs the backend's loop to turn, so this thread pumps it while waiting, for ten
  // seconds at most.
  headless_->pump_until([&] { return pending.ready(); }, std::chrono::seconds(10));
  return pending.get();
}

wv::Window ShellTest::open_notch() {
  wv::WindowSettings settings;
  settings.label = "notch";
  settings.visible = false;
  settings.focus = false;
  settings.transparent = true;
  settings.decorations = false;
  settings.webview.label = "notch";
  settings.webview.url = "native-workspace.html#/wimble-notch";
  auto window = app_->create_window(settings);
  EXPECT_TRUE(window.has_value());
  headless_->pump();
  return *window;
}

wv::WebView ShellTest::open_consent(std::uint64_t presentation) {
  auto notch_window = app_->window("notch");
  // Reuses the notch window when a test has already opened it, since the consent view needs it as
  // parent.
  if (!notch_window) notch_window = open_notch();
  wv::WebViewSettings settings;
  settings.label = "desktop-consent";
  settings.url = "desktop-consent.html";
  auto view = notch_window->add_child(settings, {0, 0}, {400, 300});
  EXPECT_TRUE(view.has_value());
  headless_->pump();
  // The presentation number is stored before the shown flag, so a reader that sees the flag set
  // also finds the matching number.
  surface().presentation.store(presentation);
  surface().shown.store(true);
  return *view;
}

// A label the backend has no window state for counts as not shown.
bool ShellTest::shown(std::string_view label) const {
  auto state = headless_->window_state(label);
  return state && state->visible;
}

}  // namespace veldro::testing_shell
