// End to end on a desktop: the real program under a private Xvfb display, D-Bus session and
// keyring, driven with xdotool as a newcomer would drive it, against the fake console.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/secret_store.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_session.h"
#include "src/access/saved_access.h"
#include "testing/child.h"
#include "testing/fake_console.h"
#include "testing/notification_server.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::webview::gtk::session::xdotool;

// Generous bounds: the machine may be loaded and the program built with sanitizers.
constexpr auto kStartBound = 90s;
constexpr auto kStepBound = 60s;

using fixtures::wait_for;

// Runs `args` and gives its standard output, or nothing when it failed.
std::optional<std::string> capture(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  fixtures::CStrings argv(args);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv.get()[0], &actions, nullptr, argv.get(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (error == 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
  }
  ::close(fds[0]);
  if (error != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

struct Geometry {
  long window = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometry(long window) {
  auto out = capture({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
  if (!out) return std::nullopt;
  std::map<std::string, int> values;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  if (!values.contains("WIDTH")) return std::nullopt;
  return Geometry{window, values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// The shown top-level windows of process `pid`, oldest first.
std::vector<long> shown_windows(pid_t pid) {
  auto out = capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                      "^VeldroBot$"});
  std::vector<long> windows;
  if (!out) return windows;
  std::istringstream lines(*out);
  for (long id = 0; lines >> id;) windows.push_back(id);
  std::sort(windows.begin(), windows.end());
  return windows;
}

std::optional<long> focused_window() {
  auto out = capture({"xdotool", "getwindowfocus"});
  if (!out) return std::nullopt;
  return std::atol(out->c_str());
}

bool click_at(const Geometry& window, int dx, int dy) {
  return xdotool(
      {"mousemove", std::to_string(window.x + dx), std::to_string(window.y + dy), "click", "1"});
}

bool type_text(const std::string& text) { return xdotool({"type", "--delay", "40", text}); }

// What the screen shows of `window`, kept as a PNG beside the build (never in the sources).
std::string screenshot(const Geometry& window, const std::string& name) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), window.x, window.y,
                                                 window.width, window.height);
  if (pixbuf == nullptr) return {};
  const std::string path = std::string(VELDRO_BINARY_DIR) + "/e2e-" + name + ".png";
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? path : std::string();
}

// The pixels of `window` on screen below its top `skip` rows (rows of three bytes a pixel).
std::vector<guchar> pixels_below(const Geometry& window, int skip) {
  std::vector<guchar> out;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), window.x, window.y + skip,
                                 window.width, std::max(1, window.height - skip));
  if (pixbuf == nullptr) return out;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      out.insert(out.end(), p, p + 3);
    }
  }
  g_object_unref(pixbuf);
  return out;
}

// How many pixels of `window` on screen are within `tolerance` of the colour on every channel.
int pixels_like(const Geometry& window, int r, int g, int b, int tolerance = 12) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), window.x, window.y,
                                                 window.width, window.height);
  if (pixbuf == nullptr) return 0;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int found = 0;
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      found += std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
               std::abs(p[2] - b) <= tolerance;
    }
  }
  g_object_unref(pixbuf);
  return found;
}

// The window once its page shows something (a window just resized shows black until the page
// draws again) and its size held across two looks. The notch may be open or folded into its bar.
std::optional<Geometry> settled(long window) {
  std::optional<Geometry> now;
  std::optional<Geometry> last;
  const bool still = wait_for(
      [&] {
        now = geometry(window);
        if (!now) return false;
        auto seen = pixels_below(*now, 0);
        int lit = 0;
        for (std::size_t i = 0; i + 2 < seen.size(); i += 3) {
          lit += seen[i] > 96 || seen[i + 1] > 96 || seen[i + 2] > 96;
        }
        const bool same = last && last->width == now->width && last->height == now->height;
        last = now;
        return same && lit > 100;
      },
      kStepBound);
  return still ? now : std::nullopt;
}

// One run of the program with its own home and XDG folders, its output in a log beside them.
class Ruvo {
 public:
  Ruvo(std::string program, const fs::path& root, std::vector<std::string> extra_env)
      : program_(std::move(program)), root_(root), env_(fixtures::isolated_environment(root)) {
    // A sanitizer's report names where it happened.
    if (std::getenv("UBSAN_OPTIONS") == nullptr) {
      env_.push_back("UBSAN_OPTIONS=print_stacktrace=1");
    }
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
  }
  ~Ruvo() {
    for (pid_t pid : {pid_, second_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts the program; a later call is a second launch beside the first. With `own_group` it
  // runs as a terminal's job: the leader of a process group of its own.
  pid_t launch(bool own_group = false) {
    const pid_t pid = fixtures::spawn_logged(program_, env_, root_ / "ruvo.log", own_group);
    (pid_ <= 0 ? pid_ : second_) = pid;
    return pid;
  }

  // The exit status of `pid` once it ended within `bound`; nothing while it still runs.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    std::optional<int> result;
    wait_for(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        bound);
    if (result) (pid == pid_ ? pid_ : second_) = 0;
    return result;
  }

  pid_t pid() const { return pid_; }
  fs::path data_home() const { return root_ / "data"; }
  std::string log() const {
    std::ifstream in(root_ / "ruvo.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string program_;
  fs::path root_;
  std::vector<std::string> env_;
  pid_t pid_ = 0;
  pid_t second_ = 0;
};

// Offsets inside the setup panel expanded to 656 x 274 (fixed by the page's layout).
constexpr int kAddressX = 172, kFieldsY = 119;
constexpr int kRememberX = 29, kActionsY = 163;
constexpr int kSignInX = 392;
constexpr int kQuitX = 583, kQuitY = 249;
constexpr int kExpandedWidth = 656, kExpandedHeight = 274;
// The primary button's blue: on screen once the expanded panel is drawn.
constexpr int kBlue[3] = {0x25, 0x63, 0xEB};
constexpr int kButtonPixels = 1500;
// "Cerrar sesión" in the notch's settings view.
constexpr int kSignOutX = 65, kSignOutY = 212;
constexpr int kSettingsHeight = 257;
// The notch's fit takes a difference this small for rounding, so the settings view settles on
// any height within it of its own, depending on the frame it was first measured in.
constexpr int kFitSlack = 2;
// "Avisarme de entregas" in the same view.
constexpr int kNoticesX = 24, kNoticesY = 76;
constexpr int kHeaderRows = 40;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root_template = ::testing::TempDir() + "/veldro-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    root_ = root_template;
    auto text = base::read_bounded(fs::path(VELDRO_SOURCE_DIR) / "testing/console_views.json",
                                   16 * 1024 * 1024);
    ASSERT_TRUE(text);
    auto script = fixtures::FakeConsole::load_script(*text);
    ASSERT_TRUE(script) << script.error();
    console_.apply_script(*script);
    script_ = std::move(*script);
    // Taken before the program starts, so the bus starts no installed server in its place.
    notices_.emplace();
    ASSERT_TRUE(notices_->owns_name());
  }
  void TearDown() override {
    if (HasFailure() && ruvo_) {
      std::cerr << "program output:\n" << ruvo_->log() << "\nconsole requests:\n";
      for (const auto& request : console_.requests())
        std::cerr << request.method << " " << request.target << "\n";
    }
    ruvo_.reset();
    notices_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Ruvo& start(const char* program, std::vector<std::string> extra_env = {}) {
    ruvo_.emplace(program, root_, std::move(extra_env));
    return *ruvo_;
  }

  // The setup panel, shown collapsed at start and expanded from the keyboard as a person with
  // the pointer over it would (Tab to the toggle, Return).
  std::optional<Geometry> expand_setup(Ruvo& ruvo) {
    std::optional<Geometry> main;
    if (!wait_for(
            [&] {
              auto shown = shown_windows(ruvo.pid());
              if (shown.size() != 1) return false;
              main = geometry(shown.front());
              return main.has_value();
            },
            kStartBound)) {
      ADD_FAILURE() << "the setup panel never showed";
      return std::nullopt;
    }
    main_window_ = main->window;
    xdotool({"mousemove", std::to_string(main->x + 20), std::to_string(main->y + 12)});
    xdotool({"key", "Tab", "Return"});
    if (!wait_for(
            [&] {
              main = geometry(main_window_);
              return main && main->width == kExpandedWidth && main->height == kExpandedHeight &&
                     pixels_like(*main, kBlue[0], kBlue[1], kBlue[2]) > kButtonPixels;
            },
            kStepBound)) {
      ADD_FAILURE() << "the setup panel did not expand";
      return std::nullopt;
    }
    return main;
  }

  // Types the console's address into the panel's first field, replacing what it holds.
  void type_address(const Geometry& main) {
    ASSERT_TRUE(click_at(main, kAddressX, kFieldsY));
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(type_text(console_.address()));
  }

  // Fills the panel and acts with `attempt` until `done`: keys typed before the field took the
  // focus are lost, and nothing on the screen tells it, so a try that the console never heard of
  // within `each` is made again in full (every field replaced, so a second try types the same).
  // Whether `done` held.
  static bool fill_until(const std::function<void()>& attempt, const std::function<bool()>& done,
                         std::chrono::milliseconds each, int tries = 3) {
    for (int n = 0; n < tries && !done(); ++n) {
      attempt();
      wait_for(done, each);
    }
    return done();
  }

  // The notch window: shown beside the setup panel, with the workspace page's first console
  // request made with `access` as bearer.
  std::optional<Geometry> wait_for_notch(Ruvo& ruvo, const std::string& access) {
    std::optional<Geometry> notch;
    const bool shown = wait_for(
        [&] {
          for (long id : shown_windows(ruvo.pid())) {
            if (id != main_window_) notch = geometry(id);
          }
          return notch.has_value();
        },
        kStepBound);
    if (!shown) {
      ADD_FAILURE() << "the notch never showed";
      return std::nullopt;
    }
    if (!wait_for([&] { return !bearer_requests("/hosted/me", access).empty(); }, kStepBound)) {
      ADD_FAILURE() << "the workspace page never asked the console with the access";
      return std::nullopt;
    }
    return notch;
  }

  std::vector<fixtures::RecordedRequest> bearer_requests(std::string_view path,
                                                         const std::string& access) {
    std::vector<fixtures::RecordedRequest> found;
    for (auto& request : console_.requests("GET", path)) {
      if (request.header("authorization") == "Bearer " + access) found.push_back(request);
    }
    return found;
  }

  std::optional<std::string> saved_access() {
    auto store = platform::make_secret_service_store();
    auto read = access_vault::platform::read(*store, console_.address());
    if (!read) return std::string("(keyring failure: " + read.error() + ")");
    return *read;
  }

  // Opens the notch's settings as a person would: Ctrl+K for the palette, "ajustes", Return.
  // What tells that it worked is the settings view's own height, a property of the window; the
  // screen only hints when to type. A try that does not reach the settings (the page's own motion
  // passed for the palette opening, or the keys came before the palette took them) is closed with
  // Escape and made again, for as long as the generous bound allows.
  std::optional<Geometry> open_settings(long notch_window) {
    auto settings = try_open_settings(notch_window, 4 * kStepBound);
    if (!settings) ADD_FAILURE() << "the settings view did not open";
    return settings;
  }
  std::optional<Geometry> try_open_settings(long notch_window, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto notch = geometry(notch_window);
      if (!notch) break;
      // The keyboard reaches the notch while the pointer is over it.
      xdotool(
          {"mousemove", std::to_string(notch->x + notch->width / 2), std::to_string(notch->y + 8)});
      const auto before = pixels_below(*notch, kHeaderRows);
      xdotool({"key", "ctrl+k"});
      wait_for(
          [&] {
            auto palette = geometry(notch_window);
            return palette && pixels_below(*palette, kHeaderRows) != before;
          },
          10s);
      type_text("ajustes");
      xdotool({"key", "Return"});
      // The settings view has a height of its own.
      std::optional<Geometry> settings;
      if (wait_for([&] { return (settings = settings_view(notch_window)).has_value(); }, 30s)) {
        // The resized window shows black until the page draws the view: wait for the
        // "Cerrar sesión" button, the lowest of the view's controls.
        const bool drawn = wait_for(
            [&] {
              Geometry button{settings->window, settings->x + kSignOutX - 40,
                              settings->y + kSignOutY - 8, 80, 16};
              return pixels_below(button, 0) != std::vector<guchar>(80 * 16 * 3, 0);
            },
            kStepBound);
        if (drawn) return settings;
      }
      xdotool({"key", "Escape", "Escape"});
    }
    return std::nullopt;
  }

  // The notch window while it has the settings view's height.
  static std::optional<Geometry> settings_view(long notch_window) {
    auto notch = geometry(notch_window);
    if (!notch || std::abs(notch->height - kSettingsHeight) > kFitSlack) return std::nullopt;
    return notch;
  }

  // Clicks `dx`, `dy` into the window `where` gives, until `done`: a click that came before the
  // page took it is made again, at most every 20 s, never where the window is gone. Whether `done`
  // held within the bound.
  bool click_until(const std::function<std::optional<Geometry>()>& where, int dx, int dy,
                   const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (auto window = where()) click_at(*window, dx, dy);
      wait_for(done, 20s);
    }
    return done();
  }

  // Signs out from the notch's settings, sees the notch go and the setup panel back, and quits
  // from the panel; the program must end with status 0.
  void sign_out_and_quit(Ruvo& ruvo, long notch_window) {
    auto settings = open_settings(notch_window);
    ASSERT_TRUE(settings);
    screenshot(*settings, "notch-settings");
    // Clicked again (the settings opened again first) while the notch stays.
    EXPECT_TRUE(click_until(
        [&]() -> std::optional<Geometry> {
          if (auto shown = settings_view(notch_window)) return shown;
          return try_open_settings(notch_window, kStepBound);
        },
        kSignOutX, kSignOutY,
        [&] {
          auto shown = shown_windows(ruvo.pid());
          return shown.size() == 1 && shown.front() == main_window_;
        },
        3 * kStepBound))
        << "after signing out the notch should close and the setup panel come back";
    EXPECT_TRUE(wait_for([&] { return saved_access() == std::nullopt; }, kStepBound))
        << "signing out forgets the saved access";

    auto main = geometry(main_window_);
    ASSERT_TRUE(main);
    if (main->height != kExpandedHeight) main = expand_setup(ruvo);
    ASSERT_TRUE(main);
    std::optional<int> status;
    const pid_t pid = ruvo.pid();
    EXPECT_TRUE(click_until([&] { return geometry(main_window_); }, kQuitX, kQuitY,
                            [&] {
                              if (!status) status = ruvo.wait_exit(pid, 0ms);
                              return status.has_value();
                            },
                            2 * kStepBound))
        << "the program did not end after \"Salir\"";
    EXPECT_EQ(status, 0) << "quitting ends with status 0";
    expect_nothing_left(ruvo);
  }

  // Nothing of WebKit's is left beside the application's own private folder, and nothing of the
  // run in the runtime folder: no instance lock or socket, no sandbox instance folder, no socket
  // of WebKit's.
  void expect_nothing_left(Ruvo& ruvo) {
    for (const char* folder : {"data", "cache"}) {
      for (const auto& entry : fs::directory_iterator(root_ / folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "com.veldro.ruvo" || name == "keyrings" || name == "mesa_shader_cache")
            << "left in " << folder << ": " << name;
      }
    }
    EXPECT_EQ(fs::status(ruvo.data_home() / "com.veldro.ruvo").permissions() & fs::perms::all,
              fs::perms::owner_all);
    std::error_code none;
    EXPECT_FALSE(fs::exists(root_ / "runtime" / ".flatpak", none)) << "sandbox instances left";
    for (auto it = fs::recursive_directory_iterator(root_ / "runtime", none);
         !none && it != fs::recursive_directory_iterator(); it.increment(none)) {
      EXPECT_TRUE(it->is_directory(none)) << "left in the runtime folder: " << it->path();
    }
  }

  // The first reply of a route of the script.
  base::json::Value scripted(std::string_view method, std::string_view path) const {
    for (const auto& route : script_["routes"]) {
      if (route["method"] == method && route["path"] == path) return route["replies"][0]["json"];
    }
    return nullptr;
  }

  fs::path root_;
  base::json::Value script_;
  fixtures::FakeConsole console_;
  std::optional<fixtures::NotificationServer> notices_;
  std::optional<Ruvo> ruvo_;
  long main_window_ = 0;
};

TEST_F(EndToEndTest, ANewcomerConnectsWithAnAccessKeyRemembersItAndSignsOut) {
  const std::string access = "e2e-typed-" + base::random_hex32();
  Ruvo& ruvo = start(VELDRO_RUVO);
  ASSERT_GT(ruvo.launch(), 0);
  auto main = expand_setup(ruvo);
  ASSERT_TRUE(main);

  // "Guardar acceso en este equipo" stays checked; Return in the key field opens the console.
  ASSERT_TRUE(fill_until(
      [&] {
        type_address(*main);
        click_at(*main, kAddressX + 300, kFieldsY);
        xdotool({"key", "ctrl+a"});
        type_text(access);
        EXPECT_FALSE(screenshot(*main, "setup-panel").empty());
        xdotool({"key", "Return"});
      },
      [&] { return !bearer_requests("/hosted/compatibility", access).empty(); }, kStepBound))
      << "the console never heard of the connection";

  auto notch = wait_for_notch(ruvo, access);
  ASSERT_TRUE(notch);
  // The page's requests go through the native bridge: the access reaches the console as bearer.
  for (const char* path : {"/hosted/compatibility", "/hosted/sessions", "/hosted/tasks"}) {
    EXPECT_TRUE(wait_for([&] { return !bearer_requests(path, access).empty(); }, kStepBound))
        << path;
  }
  const fs::path url_file = ruvo.data_home() / "com.veldro.ruvo" / "console-url";
  EXPECT_TRUE(wait_for([&] { return fs::exists(url_file); }, kStepBound));
  EXPECT_EQ(base::read_bounded(url_file, 4096).value_or(""), console_.address());
  EXPECT_TRUE(wait_for([&] { return saved_access() == access; }, kStepBound))
      << "remembered access: " << saved_access().value_or("(none)");

  // Once the page has drawn itself and holds still.
  notch = settled(notch->window);
  ASSERT_TRUE(notch) << "the notch page never drew itself";
  EXPECT_FALSE(screenshot(*notch, "notch-connected").empty());

  // Delivery notices: the employee turns them on in the settings; from then on each look at the
  // tasks finds a new finished one, until the page offers one and the native side, having checked
  // the delivery with the console, posts it to the desktop's notification server.
  std::atomic<bool> finishing = false;
  auto tasks = scripted("GET", "/hosted/tasks");
  ASSERT_TRUE(tasks.is_array());
  const std::string session = "ss-11111111111111111111111111111111";
  const std::string worker = "wk-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  console_.route_handler("GET", "/hosted/tasks",
                         [&, tasks](const fixtures::RecordedRequest&) mutable {
                           if (finishing.load()) {
                             char id[40];
                             std::snprintf(id, sizeof id, "tk-e2e%029zx", tasks.size());
                             char created[32];
                             std::snprintf(created, sizeof created, "2026-02-01T%02zu:%02zu:00Z",
                                           tasks.size() / 60 % 24, tasks.size() % 60);
                             tasks.push_back({{"id", id},
                                              {"session_id", session},
                                              {"state", "completed"},
                                              {"prompt", "Resume el informe"},
                                              {"result", "El resumen está listo."},
                                              {"created_at", created},
                                              {"updated_at", created}});
                           }
                           return fixtures::FakeConsole::json(tasks);
                         });
  console_.route_json(
      "GET", "/hosted/sessions/" + session,
      {{"company_id", "Acme"}, {"session", {{"id", session}, {"worker_id", worker}}}});
  const auto task_page = scripted("GET", "/hosted/task-page");
  console_.route_handler("GET", "/hosted/task-page", [=](const fixtures::RecordedRequest& request) {
    const auto at = request.query.find("task_id=");
    if (at == std::string::npos) return fixtures::FakeConsole::json(task_page);
    const std::string task = request.query.substr(at + 8, 35);
    base::json::Value item = {{"identity",
                               {{"company_id", "Acme"},
                                {"worker_id", worker},
                                {"session_id", session},
                                {"task_id", task},
                                {"runtime_id", nullptr}}},
                              {"task",
                               {{"id", task},
                                {"worker_id", worker},
                                {"session_id", session},
                                {"runtime_id", nullptr},
                                {"state", "completed"},
                                {"result", "El resumen está listo."}}}};
    return fixtures::FakeConsole::json({{"items", base::json::Value::array({item})}});
  });
  auto settings = open_settings(notch->window);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(click_at(*settings, kNoticesX, kNoticesY));
  finishing = true;
  if (auto after = settled(notch->window)) screenshot(*after, "notch-notices-on");
  EXPECT_TRUE(wait_for([&] { return !notices_->posted().empty(); }, 3 * kStepBound))
      << "no delivery notice reached the notification server";
  if (!notices_->posted().empty()) {
    const auto posted = notices_->posted().front();
    EXPECT_EQ(posted.app_name, "VeldroBot");
    EXPECT_EQ(posted.body, "Tu entrega está lista");
  }
  EXPECT_FALSE(console_.requests("GET", "/hosted/sessions/" + session).empty());

  // A second launch hands over to the running program, which brings the notch forward with
  // its chat open and the keyboard focus.
  const auto before = geometry(notch->window);
  ASSERT_TRUE(before);
  const pid_t second = ruvo.launch();
  ASSERT_GT(second, 0);
  EXPECT_EQ(ruvo.wait_exit(second, kStepBound), 0) << "the second launch ends with status 0";
  EXPECT_TRUE(wait_for([&] { return focused_window() == notch->window; }, kStepBound))
      << "the notch takes the focus";
  std::optional<Geometry> forward;
  EXPECT_TRUE(wait_for(
      [&] {
        forward = geometry(notch->window);
        return forward && forward->height > before->height;
      },
      kStepBound))
      << "the chat opens";
  if (auto shown = settled(notch->window)) screenshot(*shown, "notch-second-launch");
  EXPECT_EQ(shown_windows(ruvo.pid()), std::vector<long>{notch->window})
      << "no new window for the second launch";

  sign_out_and_quit(ruvo, notch->window);
  // What the address was stays for the next start.
  EXPECT_EQ(base::read_bounded(url_file, 4096).value_or(""), console_.address());
}

// Ctrl+C in the terminal signals the program's whole process group, WebKit's helpers with it:
// the program ends with status 0 and leaves nothing behind.
TEST_F(EndToEndTest, CtrlCInTheTerminalEndsTheProgramAndLeavesNothingBehind) {
  Ruvo& ruvo = start(VELDRO_RUVO);
  ASSERT_GT(ruvo.launch(true), 0);
  auto main = expand_setup(ruvo);
  ASSERT_TRUE(main);
  ASSERT_EQ(::kill(-ruvo.pid(), SIGINT), 0);
  EXPECT_EQ(ruvo.wait_exit(ruvo.pid(), kStepBound), 0) << "Ctrl+C ends with status 0";
  expect_nothing_left(ruvo);
}

TEST_F(EndToEndTest, DeviceLinkingOpensTheLinkPageAndTheLinkedAccessConnects) {
  const std::string linked = "kd-" + base::random_hex32();
  const std::string code = "WXYZ-2468";
  const std::string link = console_.address() + "link?code=" + code;
  console_.route_json(
      "POST", "/hosted/auth/device/start",
      base::json::parse(R"({"device_code":"dc-e2e","user_code":")" + code +
                        R"(","verification_uri":")" + link + R"(","expires_in":600,"interval":2})")
          .value());
  console_.route_sequence(
      "POST", "/hosted/auth/device/token",
      {fixtures::FakeConsole::json(base::json::parse(R"({"status":"pending"})").value()),
       fixtures::FakeConsole::json(
           base::json::parse(R"({"status":"linked","access_token":")" + linked + R"("})")
               .value())});

  const fs::path opened = root_ / "opened.txt";
  Ruvo& ruvo = start(VELDRO_RUVO_RECORDING, {"VELDRO_RECORDED_OPENS=" + opened.string()});
  ASSERT_GT(ruvo.launch(), 0);
  auto main = expand_setup(ruvo);
  ASSERT_TRUE(main);
  ASSERT_TRUE(fill_until(
      [&] {
        type_address(*main);
        click_at(*main, kSignInX, kActionsY);
      },
      [&] { return !console_.requests("POST", "/hosted/auth/device/start").empty(); }, kStepBound))
      << "the sign-in never started a device link";

  // The link page goes to the system opener, and nothing else.
  EXPECT_TRUE(wait_for([&] { return fs::exists(opened); }, kStepBound));
  EXPECT_EQ(base::read_bounded(opened, 4096).value_or(""), link + "\n");
  auto starts = console_.requests("POST", "/hosted/auth/device/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts.front().body.find(R"("platform":"macos")") != std::string::npos)
      << starts.front().body;

  // Linked: the access is kept and the console opens with it.
  auto notch = wait_for_notch(ruvo, linked);
  ASSERT_TRUE(notch);
  EXPECT_EQ(saved_access(), linked);
  for (auto& poll : console_.requests("POST", "/hosted/auth/device/token")) {
    EXPECT_NE(poll.body.find(R"("device_code":"dc-e2e")"), std::string::npos) << poll.body;
  }
  sign_out_and_quit(ruvo, notch->window);
}

}  // namespace
}  // namespace veldro

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Inside the session: a keyring of its own, unlocked with a throw-away password, for the saved
  // accesses. Its daemon leaves with the session bus.
  if (std::getenv(platform::webview::gtk::session::kSessionMarker) != nullptr) {
    ::setenv("VELDRO_E2E_KEYRING_PASSWORD", base::random_hex32().c_str(), 1);
    const int started = std::system(
        "printf %s \"$VELDRO_E2E_KEYRING_PASSWORD\" |"
        " gnome-keyring-daemon --unlock --components=secrets >/dev/null");
    if (started != 0) {
      std::fprintf(stderr, "the keyring daemon did not start\n");
      return 2;
    }
    gtk_init(nullptr, nullptr);
  }
  return RUN_ALL_TESTS();
}
