// The run's world (folders, peers, the application), the faults, the page's side of the flows and
// the order of a run.
#include "testing/soak/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "platform/webview/command.h"
#include "src/context/context.h"
#include "src/desktop/relay.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/services.h"
#include "src/desktop/test_helper_pin.h"
#include "src/device_link.h"
#include "src/shortcut.h"
#include "src/updater/install.h"
#include "src/updater/policy.h"
#include "src/updater/update_fixture.h"
#include "src/workspace_bridge.h"
#include "src/workspace_state.h"
#include "testing/processes.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::RecordedRequest;
using fixtures::ScriptedReply;

namespace {

// A name within runtime_dir_. It is given to the helper in its "hold" rule, and service() or
// lift() creates the file to let the held request go on.
constexpr std::string_view kReleaseFile = "soak-release";
constexpr std::string_view kScenarioFile = "fake_qor_driver.scenario.json";
constexpr std::string_view kTraceFile = "fake_qor_driver.trace";
// How long an exchange waits for the main thread to take the employee's action.
constexpr auto kActionWait = 5s;
// One byte more than 32 MiB.
constexpr std::size_t kOversizedHelperLine = 32u * 1024 * 1024 + 1;

std::size_t count_entries(const char* folder, bool sockets_only) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder);
  // A folder that cannot be opened counts as empty, so a failed reading shows up as zero and not
  // as an error.
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Reading /proc/self/fd itself needs a descriptor, which appears in the listing; leaving it
    // out keeps the count from including its own scan.
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    if (sockets_only) {
      char target[256] = {};
      const std::string link = std::string(folder) + "/" + entry->d_name;
      // readlink() writes no terminating zero, so the text is taken by the returned length. A
      // socket's link reads "socket:[inode]"; a link that cannot be read is not counted.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).rfind("socket:", 0) != 0)
        continue;
    }
    ++count;
  }
  ::closedir(dir);
  return count;
}

// Whether the process has ended: gone, or only its exit status left to collect.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat file means that the process is gone altogether.
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold spaces and parentheses, so the last
  // ") " is the one that ends it. In "42 (a) b) Z 1" that is the one before Z, and the state
  // letter follows two characters on. Z is a zombie, X a dead process; a line too short to have a
  // state counts as ended too.
  const auto name_end = line.rfind(") ");
  return name_end == std::string::npos || name_end + 2 >= line.size() ||
         line[name_end + 2] == 'Z' || line[name_end + 2] == 'X';
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened reads as an empty string, which is why read_if_present() checks
  // for existence first: callers must be able to tell an absent file from an empty one.
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_all(path);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string_view invariant_name(Invariant invariant) {
  switch (invariant) {
    case Invariant::kLive:
      return "Live";
    case Invariant::kBounded:
      return "Bounded";
    case Invariant::kRecovers:
      return "Recovers";
    case Invariant::kWholeFiles:
      return "Whole files";
    case Invariant::kNoLeaks:
      return "No leaks";
    case Invariant::kRelayHonesty:
      return "Relay honesty";
  }
  return "Live";
}

Holdings Holdings::now() {
  Holdings held;
  held.threads = count_entries("/proc/self/task", false);
  held.descriptors = count_entries("/proc/self/fd", false);
  held.sockets = count_entries("/proc/self/fd", true);
  const pid_t self = ::getpid();
  // Only direct children count; a child's own children have another parent. The comparison adds 0
  // or 1.
  for (const auto& [pid, info] : fixtures::all_processes()) held.children += info.parent == self;
  return held;
}

std::string Holdings::describe() const {
  return std::to_string(threads) + " threads, " + std::to_string(descriptors) + " descriptors (" +
         std::to_string(sockets) + " sockets), " + std::to_string(children) + " children";
}

// ---- the world

Run::Run(const Options& options, const Plan& plan)
    : options_(options), plan_(plan), clock_(options.scale) {}

Run::~Run() {
  // The hook goes first because it calls back into this object. The application stops before the
  // peers it talks to, and the folder goes last, once nothing started here uses it. Each step also
  // copes with a run that threw halfway, when some of these were never made.
  base::files_testing::set_fault(nullptr);
  stop_app();
  console_.reset();
  relay_.reset();
  update_.reset();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

// This must come before the peers and the application start: they find their folders through the
// variables set here, and the helper through the copy made here.
void Run::make_folders() {
  // mkdtemp() replaces the six X in place, so the pattern has to be a writable string; afterwards
  // it holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "veldro-soak-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  root_ = pattern;
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "saves", "apps"}) {
    fs::create_directories(root_ / sub);
    fs::permissions(root_ / sub, fs::perms::owner_all);
  }
  // The environment belongs to the whole process, so two runs cannot be played in it at the same
  // time.
  runtime_dir_ = root_ / "runtime";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  ::setenv("TMPDIR", runtime_dir_.c_str(), 1);
  // A first value only; start_app() replaces it with the folder the application itself reports.
  data_dir_ = root_ / "data" / "com.veldro.ruvo";

  resources_ = root_ / "resources";
  fs::create_directories(resources_ / "desktop");
  // The run uses a copy of the helper under its own resources folder. start_app() derives the
  // helper's trust from this copy, so the file must be complete before that.
  fs::copy_file(options_.helper, resources_ / "desktop" / "qor-driver");
  fs::permissions(resources_ / "desktop" / "qor-driver", fs::perms(0755));

  shared_ = root_ / "shared";
  fs::create_directories(shared_ / "sub");
  std::ofstream(shared_ / "notes.txt") << "hola desde la carpeta compartida\n";
  std::ofstream(shared_ / "sub" / "plan.md") << "# plan\n";

  delivery_ = root_ / "saves" / "report.txt";
  std::ofstream(delivery_) << "the report as it was";
  appimage_ = root_ / "apps" / "VeldroBot.AppImage";
  // The old and the new image differ in their text, so reading appimage_ tells which one is
  // installed. The random part gives each run a package of its own.
  old_image_ = "the image that runs now";
  std::ofstream(appimage_) << old_image_;
  fs::permissions(appimage_, fs::perms(0755));
  package_ = "the image of the next version " + base::random_hex32();

  // The scenario is on disk before anything can start a helper, with the fault's rule in it when
  // the plan's point is a helper exchange.
  write_helper_scenario(true);
}

void Run::write_helper_scenario(bool with_fault) {
  // A screenshot the re-encoding can read: one pixel.
  Value scenario = {{"results",
                     {{"get_desktop_state",
                       {{"content",
                         {{{"type", "text"}, {"text", "captured"}},
                          {{"type", "image"},
                           {"data",
                            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                            "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},
                           {"mimeType", "image/png"}}}}}}}}};
  // A helper that dies between actions is killed by the run, not by a rule of its own.
  if (!with_fault || plan_.point.kind != Point::Kind::kExchange ||
      plan_.point.peer != Peer::kHelper || dies_between_actions(plan_)) {
    // For any other plan the helper gets its one scripted result and no rule about its replies.
    std::ofstream(runtime_dir_ / kScenarioFile) << base::json::write(scenario);
    return;
  }
  const std::string& route = plan_.point.route;
  const auto space = route.find(' ');
  // The route "trusted_session_call click" becomes the method "trusted_session_call" and the name
  // "click"; "metadata" has no space and gives a rule without a name.
  Value rule = {{"method", route.substr(0, space)}, {"times", 1}};
  if (space != std::string::npos) rule["name"] = route.substr(space + 1);
  switch (plan_.fault) {
    case Fault::kPeerKilled:
      rule["kill"] = true;
      break;
    case Fault::kPeerStalled:
      rule["silent"] = true;
      break;
    case Fault::kReplyCutShort:
      // The text stops inside a JSON string and has no newline, and the connection is then closed,
      // so the reader has neither a whole line nor a whole value.
      rule["raw"] = R"({"ok":true,"result":{"con)";
      rule["close"] = true;
      break;
    case Fault::kReplyMalformed:
      // Here the newline is present, so the line arrives whole and it is its JSON that cannot be
      // read: "tru" is no literal.
      rule["raw"] = "{\"ok\":tru}\n";
      break;
    case Fault::kReplyOversized:
      rule["flood"] = kOversizedHelperLine;
      break;
    case Fault::kReplyDripped:
      rule["drip_ms"] = 2;
      break;
    case Fault::kConnectionReset:
      rule["close"] = true;
      break;
    case Fault::kHelperAnswersTwice:
      rule["twice"] = true;
      break;
    default:
      // What remains are the employee's actions, the clock jump and the consent's end. The helper
      // holds the request so that service() can see it in the trace and strike while the action is
      // under way.
      rule["hold"] = std::string(kReleaseFile);
      break;
  }
  scenario["replies"] = Value::array({rule});
  std::ofstream(runtime_dir_ / kScenarioFile) << base::json::write(scenario);
}

// Each server's handler turns the request's path into the route names used by the plan and passes
// it to on_request(), so that counting, logging and faults have one place for all the peers
// outside the helper.
void Run::make_peers() {
  console_ = std::make_unique<fixtures::FakeConsole>();
  static const std::pair<const char*, const char*> kConsoleRoutes[] = {
      {"GET", "/hosted/me"},
      {"GET", "/hosted/compatibility"},
      {"POST", "/hosted/auth/device/start"},
      {"POST", "/hosted/auth/device/token"},
      {"GET", "/hosted/tasks"},
      {"POST", "/hosted/tasks"},
      {"GET", "/hosted/attachments/at-1/source"},
  };
  for (const auto& [method, path] : kConsoleRoutes) {
    std::string route = std::string(method) + " " + path;
    // The plan names the attachment's route without its id; unless the route is brought to that
    // form, its ordinal would be counted under another key and the fault would never match.
    if (route.find("/at-1/") != std::string::npos) route = "GET /hosted/attachments/{id}/source";
    console_->route_handler(method, path, [this, route](const RecordedRequest& request) {
      return on_request(Peer::kConsole, route, request, false);
    });
  }

  relay_ = std::make_unique<fixtures::FakeRelay>();
  relay_->server().set_handler([this](const RecordedRequest& request) {
    constexpr std::string_view kRelayPrefix = "/hosted/desktop/";
    // "/hosted/desktop/files/poll" becomes "files/poll", the form the plan uses for the relay's
    // routes.
    if (request.path.starts_with(kRelayPrefix)) {
      return on_request(Peer::kRelay, request.path.substr(kRelayPrefix.size()), request, true);
    }
    std::string route = request.method + " " + request.path;
    if (route == "GET /hosted/attachments/at-1/source") {
      route = "GET /hosted/attachments/{id}/source";
    }
    // When the application is connected to the relay's address, this server answers the console's
    // routes as well. They count as the console's exchanges, but the last argument says that they
    // came in on the relay's server.
    return on_request(Peer::kConsole, route, request, true);
  });

  update_ = std::make_unique<fixtures::FakeUpdateServer>(
      std::string(veldro::updater::policy::kUpdateHost));
  {
    veldro::updater::testing_update::Signer signer;
    // The manifest is made by a signer that exists only for this run. Its key goes to the
    // application as options.update_key in start_app(), so the two must come from the same signer.
    auto release = veldro::updater::testing_update::make_release(signer, "0.1.22", package_,
                                                                 "linux-x86_64-appimage");
    update_key_ = signer.key();
    manifest_ = release.manifest;
    package_path_ = release.path();
  }
  update_->server().set_handler([this](const RecordedRequest& request) {
    std::string route = request.path;
    // The manifest and the package take the plan's short names. Any other path keeps its own and
    // so matches no point of a plan.
    if (route == veldro::updater::policy::kManifestPath) route = "manifest";
    if (route == package_path_) route = "package";
    return on_request(Peer::kUpdateHost, route, request, false);
  });
}

// This is called a second time when the program ended during the faulted play. What has to survive
// such a restart, like the secret store, the trust and the peers, therefore belongs to the run;
// what belongs to one life of the program is made anew.
void Run::start_app() {
  veldro::StartOptions options;
  options.services.opener = opener_;
  options.services.bodies = nullptr;
  options.secrets = secrets_;
  options.shortcuts = std::make_shared<veldro::FakeShortcutService>();
  options.update_key = update_key_;
  // The application's clock and its sleeper are the same object, so a time read and a wait made by
  // the application agree with each other, also after a jump.
  options.clock = &clock_;
  options.sleeper = &clock_;
  options.connection_timing.block = [this](std::condition_variable& changed,
                                           std::unique_lock<std::mutex>& lock,
                                           std::chrono::milliseconds at_most) {
    // A wait of "for ever" is an hour here: the wait is woken by a change long before.
    changed.wait_for(lock, std::min<std::chrono::milliseconds>(clock_.real(at_most.count()), 1h));
  };
  options.notices = notice_centre_;
  platform::Screen screen;
  screen.frame = {0, 0, 1512, 982};
  screens_ = std::make_shared<platform::FakeScreens>(std::vector<platform::Screen>{screen});
  options.screens = screens_;

  veldro::desktop::Services desktop;
  desktop.clock = &clock_;
  desktop.sleeper = &clock_;
  desktop.resources = [folder = resources_] { return std::optional<fs::path>(folder); };
  // The trust is made once and kept for a second start over the same helper file.
  if (!trust_) trust_ = veldro::desktop::pinned_trust(resources_ / "desktop" / "qor-driver");
  desktop.trust = trust_;
  desktop.routing = relay_->routing();
  desktop.timing.host.clock = &clock_;
  desktop.timing.host.sleeper = &clock_;
  auto& service = desktop.timing.driver.service;
  service.read_timeout_ms = kHelperIoMs;
  service.write_timeout_ms = kHelperIoMs;
  service.read_deadline_ms = kHelperLineMs;
  service.write_deadline_ms = kHelperLineMs;
  // The metadata exchange and the action's exchange have limits of their own beside the service's.
  // All are set alike, so a helper that stalls or drips is given up after the same times wherever
  // it happens.
  for (auto* limits : {&service.metadata, &desktop.timing.driver.exchange}) {
    limits->read_timeout_ms = kHelperIoMs;
    limits->write_timeout_ms = kHelperIoMs;
    limits->read_deadline_ms = kHelperLineMs;
    limits->write_deadline_ms = kHelperLineMs;
  }
  options.desktop = std::move(desktop);
  options.folder_picker = folder_picker_;
  options.save_panel = save_panel_;
  options.share_picker = share_picker_;
  options.folder_transport =
      [routing = relay_->routing()](
          std::string_view origin) -> std::shared_ptr<const veldro::relay::Transport> {
    auto https = veldro::relay::Https::create(origin, routing);
    // An origin for which no HTTPS client can be made gives a null transport.
    if (!https) return nullptr;
    return std::make_shared<veldro::relay::Https>(std::move(*https));
  };
  options.update_routing = update_->routing();
  options.installer = std::make_shared<veldro::updater::install::AppImageInstaller>(appimage_);

  headless_ = platform::webview::headless::Headless::create();
  startup_ = std::make_unique<veldro::Startup>(std::move(options));
  auto built = startup_->build(veldro::build_context_on_thread(veldro::context::build), headless_);
  // The exception ends up in execute(), which reports it as a failure of the run.
  if (!built) throw std::runtime_error("the application did not start: " + built.error().text());
  app_ = *built;
  if (auto workspace = app_->state<veldro::WorkspaceState>()) {
    // The workspace's routing is shared state with a mutex of its own, which has to be held for
    // the change even this early.
    std::lock_guard lock(workspace->mutex);
    workspace->routing = relay_->routing();
  }
  if (auto dir = app_->local_data_dir()) data_dir_ = *dir;
  headless_->pump();
}

// The application is shut down while the startup object and the headless webview still exist, and
// those are released after it. A second call finds empty pointers and does nothing, which the
// destructor relies on.
void Run::stop_app() {
  if (app_) {
    app_->shutdown();
    app_.reset();
  }
  startup_.reset();
  headless_.reset();
}

std::string Run::console_address(Console console) const {
  // service() appends a path straight behind this address, so the relay's gets the slash it lacks.
  return console == Console::kRelay ? std::string(fixtures::FakeRelay::kAddress) + "/"
                                    : console_->address();
}

// ---- the peers' side

namespace {

// Whether a folder poll's body reports at least one folder.
bool reports_folder(const std::string& body) {
  auto value = base::json::parse(body);
  // A body that is not JSON, has no "folders" or has an empty list counts as reporting none.
  return value && value->is_object() && value->contains("folders") &&
         (*value)["folders"].is_array() && !(*value)["folders"].empty();
}

}  // namespace

ScriptedReply Run::on_request(Peer peer, const std::string& route, const RecordedRequest& request,
                              bool relay_server) {
  // The index says which server answers, not which peer is meant: 0 the console's, 1 the relay's,
  // 2 the update host's. A console route on the relay's server is 1, so a kill there takes down
  // everything that server offers.
  const int server = relay_server ? 1 : peer == Peer::kUpdateHost ? 2 : 0;
  std::size_t index = 0;
  int ordinal = 0;
  int offered = 0;
  bool dead = false;
  bool strike = false;
  const auto authorization = request.header("authorization");
  {
    // Counting, logging and the decision to strike happen under one lock, so two requests that
    // arrive together cannot get the same ordinal or both take the fault.
    std::lock_guard lock(mutex_);
    // Polls before the flow asks for work (a loop of the faulted flow, say) are not its steps,
    // nor are exchanges the relay refuses.
    const bool idle_poll =
        (peer == Peer::kRelay && !offering_ && (route == "poll" || route == "files/poll")) ||
        (peer == Peer::kRelay && refuses_pairing(phase_, route, authorization));
    // Ordinals of real steps start at 1, so the 0 given to an idle or refused exchange matches no
    // point. Such exchanges are still logged below.
    ordinal = idle_poll ? 0 : ++ordinals_[{peer, route}];
    // The k-th folder request goes with the k-th poll of the flow that reports a folder, counted
    // here in the phase the poll came in: an add asking whether a held pairing still holds polls
    // too, reporting none.
    if (peer == Peer::kRelay && route == "files/poll") {
      // If the first poll reports no folder and the second does, the second has ordinal 2 but
      // offered 1, and it is offered that picks the folder request in the relay's reply.
      offered = ordinal > 0 && reports_folder(request.body)
                    ? ++ordinals_[{peer, "files/poll reporting a folder"}]
                    : 0;
    }
    // The exchange is remembered by its index: the vector grows with later requests and may move
    // its elements, so a reference would not last until the client goes away.
    index = exchanges_.size();
    Exchange exchange;
    exchange.peer = peer;
    exchange.route = route;
    exchange.ordinal = ordinal;
    exchange.phase = phase_;
    exchange.sequence = ++sequence_;
    exchange.body = request.body;
    exchange.bearer = authorization;
    exchange.arrived = Clock::now();
    exchanges_.push_back(std::move(exchange));
    dead = server_dead_[server];
    const Point& point = plan_.point;
    // Only the faulted play strikes, and only once. From here on the decision is fixed, while the
    // reply is made without the lock.
    strike = phase_ == 0 && !fired_ && point.kind == Point::Kind::kExchange && point.peer == peer &&
             point.route == route && point.ordinal == ordinal;
  }
  // A killed server stays dead until lift(): each later request is logged and then reset.
  if (dead) {
    ScriptedReply reset;
    reset.reset = true;
    return reset;
  }
  // The helper dies between actions: before the relay offers the action of the point.
  if (peer == Peer::kRelay && route == "poll" && dies_between_actions(plan_)) {
    const int action = plan_.point.route.ends_with(" click") ? 2 : 3;  // the point's action
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      // For a point at the click, the action is 2: the relay's second counted poll is the one that
      // would offer it, so the first action is over and the helper is idle.
      due = phase_ == 0 && !fired_ && ordinal == action;
    }
    if (due) {
      // The kill is done without the lock because it may wait up to 5 seconds for the process to
      // end. Only afterwards is the fault marked as struck, with the place of this poll in the
      // run's sequence as the time of death.
      kill_helper();
      std::lock_guard lock(mutex_);
      fired_ = true;
      helper_killed_at_ = exchanges_[index].sequence;
    }
  }
  // The normal reply is made even when a fault is due, as faulted() works by altering it.
  ScriptedReply normal =
      peer == Peer::kRelay ? relay_reply(route, request, route == "files/poll" ? offered : ordinal)
      : peer == Peer::kUpdateHost ? update_reply(route)
                                  : console_reply(route, request);
  if (!strike) return normal;
  // Peer faults are marked as struck here. For an employee's action that is left to
  // strike_employee(), since it happens later and on the main thread.
  if (is_peer_fault(plan_.fault)) {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (plan_.fault == Fault::kPeerKilled) server_dead_[server] = true;
  }
  return faulted(std::move(normal), peer, route, index);
}

ScriptedReply Run::faulted(ScriptedReply normal, Peer peer, const std::string& route,
                           std::size_t exchange) {
  ScriptedReply out = normal;
  switch (plan_.fault) {
    case Fault::kPeerKilled:
    case Fault::kConnectionReset:
      // Both faults reset this one connection; the difference is server_dead_, which the caller
      // sets for a killed peer only.
      out = ScriptedReply{};
      out.reset = true;
      return out;
    case Fault::kPeerStalled:
      // Ten minutes stands for "no answer": the client has to give up by itself. The exchange is
      // marked as held, and the moment the client leaves is kept, so that arrival and departure
      // show how long it waited.
      out.delay_before_head = std::chrono::minutes(10);
      {
        std::lock_guard lock(mutex_);
        exchanges_[exchange].held = true;
      }
      out.on_client_gone = [this, exchange] {
        std::lock_guard lock(mutex_);
        exchanges_[exchange].client_gone = Clock::now();
      };
      return out;
    case Fault::kReplyCutShort:
      // A body of 0 or 1 bytes has no middle at which to cut; padding it with spaces gives it one.
      if (out.body.size() < 2) out.body.append(16, ' ');
      out.close_mid_body = true;
      return out;
    case Fault::kReplyMalformed:
      if (route == "package" || route == "GET /hosted/attachments/{id}/source") {
        // These bodies are file contents. Each byte changes while the length stays right, so the
        // transfer looks whole and only a check of the content can tell.
        for (char& c : out.body) c = static_cast<char>(c ^ 0x5a);
      } else {
        out.body = R"({"status":"linked","request":{"id":)";
      }
      return out;
    case Fault::kReplyOversized: {
      const std::uint64_t cap = cap_of(peer, route);
      if (plan_.announced) {
        // The announced length is one byte over the limit, but at most 64 bytes are sent: the
        // client is expected to refuse on the length alone, before it has read that much.
        out.declared_length = cap + 1;
        out.body = out.body.substr(0, 64);
        out.headers.emplace_back("Connection", "close");
        return out;
      }
      // Without an announced length the client must count for itself. Spaces follow in blocks of
      // 64 KiB until the total passes the cap: for the manifest's 1 MiB and a body of 100 bytes,
      // 15 blocks make 983,140 bytes, and the 16th brings 1,048,676, which is over. The counter is
      // shared because the callback runs after this function has returned.
      out.chunked = true;
      auto sent = std::make_shared<std::uint64_t>(out.body.size());
      out.more = [sent, cap]() -> std::optional<std::string> {
        if (*sent > cap) return std::nullopt;
        *sent += 65536;
        return std::string(65536, ' ');
      };
      return out;
    }
    case Fault::kReplyDripped: {
      auto body = std::make_shared<std::string>(std::move(out.body));
      auto at = std::make_shared<std::size_t>(0);
      out.body.clear();
      // The length is true and each byte arrives, but one every 2 ms: a body of 1,000 bytes takes
      // about 2 seconds. No single read stalls, so only a limit on the whole exchange can end it.
      out.declared_length = body->size();
      out.more = [body, at]() -> std::optional<std::string> {
        if (*at >= body->size()) return std::nullopt;
        return std::string(1, (*body)[(*at)++]);
      };
      out.more_every = 2ms;
      return out;
    }
    default:
      break;
  }
  // The employee acts (or the clock jumps) while this exchange is in flight.
  std::unique_lock lock(mutex_);
  // This runs on the server's side, while the action must be taken on the main thread. The flag
  // asks for it, service() carries it out and sets action_done_, and the reply is held back until
  // then. Waiting releases the mutex, which service() needs.
  action_due_ = true;
  changed_.notify_all();
  const bool taken = changed_.wait_for(lock, kActionWait, [&] { return action_done_; });
  // The failure is written directly because fail() would lock mutex_, which is already held here.
  // An earlier failure of the same kind is kept.
  if (!taken && !failures_.contains(Invariant::kLive)) {
    failures_[Invariant::kLive] = "the main thread did not take the employee's action within " +
                                  seconds(kActionWait) + " while " + plan_.point.label() +
                                  " was in flight";
  }
  // The employee's fault leaves the reply itself intact: what is tested is a good answer arriving
  // after the action.
  return normal;
}

// The limits come from the application's own constants wherever it has them, so an oversized reply
// stays just over the limit if one changes. The package's limit is its exact size.
std::uint64_t Run::cap_of(Peer peer, const std::string& route) const {
  switch (peer) {
    case Peer::kConsole:
      if (route.find("/auth/device/") != std::string::npos)
        return veldro::device_link::kMaxAnswerBytes;
      return veldro::workspace::kReplyLimit;
    case Peer::kRelay:
      if (route == "poll") return veldro::relay::kPollReplyCap;
      if (route == "files/poll") return veldro::relay::kFilesPollReplyCap;
      return veldro::relay::kSmallReplyCap;
    case Peer::kUpdateHost:
      return route == "package" ? package_.size() : 1024 * 1024;
    case Peer::kHelper:
      break;
  }
  return kOversizedHelperLine;
}

// ---- the faults

bool Run::faulting() const {
  // True only during the faulted play and before the fault has struck. It takes mutex_ itself, so
  // it must be called without it.
  std::lock_guard lock(mutex_);
  return phase_ == 0 && !fired_;
}

// The hook asks twice about a save: at the open, with write false, and at the write. The result is
// an errno, or 0 to let the operation go on. Saves are counted at the open, so an attempt that
// fails there still counts.
int Run::file_fault(const fs::path& path, bool write) {
  std::string name = path.filename().string();
  if (path == delivery_) name = "delivery";
  std::lock_guard lock(mutex_);
  if (phase_ != 0) return 0;
  const bool planned = is_file_fault(plan_.fault) && plan_.point.kind == Point::Kind::kWrite &&
                       name == plan_.point.route;
  // The shared-folder flow's first save of the store fails, whatever else the run breaks.
  const bool store = plan_.store_fails && name == "local-folders.json";
  if (write) {
    // An armed fault strikes one write and is then used up.
    if (planned && armed_write_) {
      armed_write_ = false;
      return ENOSPC;
    }
    if (store && store_armed_) {
      store_armed_ = false;
      return ENOSPC;
    }
    return 0;
  }
  int error = 0;
  // The count moves only while the fault is still to come. With ordinal 2, the first open passes
  // as 1 and the second strikes.
  if (planned && !fired_ && ++writes_[name] == plan_.point.ordinal) {
    fired_ = true;
    if (plan_.fault == Fault::kPermissionDenied) {
      // A refused permission shows at the open, whatever fail_open says; that flag is for the full
      // disk alone.
      error = EACCES;
    } else if (plan_.fail_open) {
      error = ENOSPC;
    } else {
      armed_write_ = true;  // the file opens; its write finds the disk full
    }
  }
  // The first save is counted in any case, but the store's own failure is left out when the
  // planned fault already takes that save, at its open or at its write. With a full disk planned
  // at #1 the save so fails once, and the second one goes through; planned at #2, both fail, each
  // for its own reason.
  if (store && ++store_saves_ == 1 && error == 0 && !(planned && armed_write_)) {
    if (plan_.store_fails_open) return ENOSPC;
    store_armed_ = true;
  }
  return error;
}

void Run::page_point(std::string_view name) {
  bool strike = false;
  {
    // The decision is made under the lock, but the strike comes after its release, as
    // strike_employee() takes the same mutex.
    std::lock_guard lock(mutex_);
    strike = phase_ == 0 && !fired_ && plan_.point.kind == Point::Kind::kPage &&
             plan_.point.route == name && !is_peer_fault(plan_.fault) &&
             !is_file_fault(plan_.fault);
  }
  if (strike) strike_employee();
}

void Run::strike_employee() {
  {
    std::lock_guard lock(mutex_);
    // This is set before the action, because the action can itself cause exchanges, writes or page
    // steps, and those must not strike again.
    fired_ = true;
  }
  const std::string origin = console_kind_ == Console::kRelay
                                 ? std::string(fixtures::FakeRelay::kAddress)
                                 : console_->server().base_url();
  switch (plan_.fault) {
    case Fault::kCancel:
      // The command's reply is not awaited here. The call is recorded with its time limit in
      // calls_, so the run goes on at once and can look at it later.
      call("main", "cancel_connection", Value::object(), command_bound("cancel_connection"));
      break;
    case Fault::kSignOut:
      // The fault may strike before the notch exists or after it has gone; then there is no page
      // that could sign out.
      if (app_ && app_->window("notch")) navigate("notch", origin + "/__veldro-window__/sign-out");
      break;
    case Fault::kStopDesktop:
      if (app_ && app_->window("notch")) {
        navigate("notch", origin + "/__veldro-window__/desktop-stop/" + nonce_);
      }
      break;
    case Fault::kQuit:
      call("main", "quit_app", Value::object(), command_bound("quit_app"));
      break;
    case Fault::kNotchDestroyed:
      if (app_) {
        if (auto notch = app_->window("notch")) (void)notch->destroy();
      }
      // The share picker goes with the window it was shown over.
      share_picker_->drop_all();
      break;
    case Fault::kConsentDestroyed:
      if (app_) {
        if (auto view = app_->webview("desktop-consent")) (void)view->close();
      }
      break;
    case Fault::kClockJump:
      clock_.jump(plan_.jump_ms);
      break;
    case Fault::kConsentEnds:
      // The consent's hour passes on this computer's clock.
      clock_.jump(kConsentS * 1000);
      break;
    default:
      break;
  }
}

// The part of the faults that belongs on the main thread; pump_once() calls it in each turn. It
// must stay quick when there is nothing to do, and it takes the mutex only in short stretches, as
// the servers' handlers wait for it.
void Run::service() {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    due = action_due_ && !action_done_;
  }
  if (due) {
    // The action is done without the lock, and only then is the waiting exchange told, so its
    // reply cannot overtake the action.
    strike_employee();
    std::lock_guard lock(mutex_);
    action_done_ = true;
    changed_.notify_all();
  }
  // While the keyring stalls, the notch goes on: a layout the page reports does not wait for it.
  bool probe = false;
  {
    std::lock_guard lock(mutex_);
    probe = keyring_stalled_ && !keyring_probed_;
    // One probe is made for the run, at the first turn that sees the stall.
    keyring_probed_ = keyring_probed_ || probe;
  }
  if (probe && app_ && app_->window("notch")) {
    const auto start = Clock::now();
    navigate("notch", console_address(console_kind_) + "__veldro-window__/compact");
    // The navigation is made here on the main thread, so the time it takes shows whether the
    // stalled write is blocking that thread. More than a second is reported.
    if (Clock::now() - start > 1s) {
      fail(Invariant::kLive,
           "a notch layout waited " + seconds(Clock::now() - start) + " for the stalled keyring");
    }
  }
  // The helper's side: a held request waits for the employee, a silent one for its client.
  if (plan_.point.peer != Peer::kHelper || plan_.point.kind != Point::Kind::kExchange) return;
  // The whole trace is read again in each turn, so the counts below are totals since its beginning
  // and are compared with what was seen before.
  const auto trace = helper_trace();
  const std::string& route = plan_.point.route;
  const auto space = route.find(' ');
  // The patterns carry their quotes and colon, so "click" matches the field's whole value and not
  // a piece of some other text.
  const std::string method = "\"method\":\"" + route.substr(0, space) + "\"";
  const std::string name =
      space == std::string::npos ? std::string() : "\"name\":\"" + route.substr(space + 1) + "\"";
  std::size_t holds = 0;
  int received = 0;
  bool silent = false;
  bool silent_ended = false;
  for (const std::string& line : trace) {
    holds += line == "event hold";
    silent = silent || line == "event silent";
    silent_ended = silent_ended || line == "event silent ended";
    received += line.starts_with("recv ") && line.find(method) != std::string::npos &&
                (name.empty() || line.find(name) != std::string::npos);
  }
  // The helper's own rule strikes its fault; the run knows it has once the request arrived.
  if ((is_peer_fault(plan_.fault) || plan_.fault == Fault::kHelperAnswersTwice) &&
      received >= plan_.point.ordinal) {
    std::lock_guard lock(mutex_);
    // No server handler sees the helper's exchanges, so for these faults the trace is the only
    // sign that they have struck.
    if (phase_ == 0) fired_ = true;
  }
  // The first sight of each event fixes its time. It is therefore late by up to one turn of the
  // loop.
  if (silent && !helper_silent_since_) helper_silent_since_ = Clock::now();
  if (silent_ended && !helper_silent_until_) helper_silent_until_ = Clock::now();
  // More holds than last time means that a request has newly been held; a hold already dealt with
  // does not strike again.
  if (holds > holds_seen_) {
    holds_seen_ = holds;
    // The release file is deliberately not written in this case. The process id and the time are
    // taken before the strike, so that the helper's end can be measured from the stop.
    if (faulting() && stops_a_held_action(plan_)) {
      // The helper goes on holding the action: the stop alone must end it.
      held_helper_ = helper_pid();
      held_stop_at_ = Clock::now();
      strike_employee();
      return;
    }
    // Strike first, release afterwards: the other way round, the helper's answer could arrive
    // before the employee's action.
    if (faulting()) strike_employee();
    std::ofstream(runtime_dir_ / kReleaseFile) << "go";
  }
  if (held_stop_at_ && held_helper_ && !held_helper_gone_at_ && process_ended(*held_helper_)) {
    held_helper_gone_at_ = Clock::now();
  }
}

std::optional<pid_t> Run::helper_pid() const {
  std::optional<pid_t> last;
  for (const std::string& line : helper_trace()) {
    // Each helper that starts adds its own "pid" entry, so the last is the newest one. No entry
    // means that none has started.
    if (line.starts_with("pid ")) last = static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return last;
}

void Run::kill_helper() {
  const auto pid = helper_pid();
  if (!pid || process_ended(*pid)) return;
  ::kill(*pid, SIGKILL);
  const auto until = Clock::now() + 5s;
  // The kill returns at once, so this waits until the process has really ended, at most 5 seconds;
  // the action offered next must find the helper gone.
  while (!process_ended(*pid) && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
}

void Run::lift() {
  {
    std::lock_guard lock(mutex_);
    for (bool& dead : server_dead_) dead = false;
    // The faults compare phase_ with 0, so this ends them all at once, also one that has not
    // struck yet.
    phase_ = 1;
    fired_ = true;
    offering_ = false;  // the loops of the faulted flow get no work of the flow played again
    // The flow played again counts its exchanges from 1 anew.
    ordinals_.clear();
    // An exchange still waiting in faulted() is let go, and the same notification wakes a stalled
    // keyring, which waits for the phase to change.
    action_done_ = true;
    changed_.notify_all();
  }
  clock_.correct();
  // The rule is removed before the helper is released, so a helper started from now on reads a
  // scenario without a fault.
  write_helper_scenario(false);
  std::ofstream(runtime_dir_ / kReleaseFile) << "go";
}

std::vector<std::string> Run::helper_trace() const {
  std::vector<std::string> lines;
  std::ifstream in(runtime_dir_ / kTraceFile);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- the page's side

std::shared_ptr<Run::Call> Run::call(std::string_view label, std::string command, Value payload,
                                     std::optional<std::chrono::milliseconds> bound) {
  // Each call is kept in calls_ with its phase, its start and its limit, whether or not anybody
  // awaits the reply. Without a running webview it is recorded but not sent.
  auto made = std::make_shared<Call>();
  made->command = command;
  made->issued = Clock::now();
  made->bound = bound;
  {
    std::lock_guard lock(mutex_);
    made->phase = phase_;
  }
  if (headless_) made->reply = headless_->invoke(label, std::move(command), std::move(payload));
  calls_.push_back(made);
  return made;
}

void Run::pump_once() {
  if (headless_) {
    // Work that is ready comes first, then the faults due on this thread. The condition that is
    // never true makes the last call spend its 2 ms handling what arrives meanwhile.
    headless_->pump();
    service();
    headless_->pump_until([] { return false; }, 2ms);
  } else {
    service();
    std::this_thread::sleep_for(2ms);
  }
}

std::chrono::milliseconds Run::patience() const {
  std::lock_guard lock(mutex_);
  // After a fault the flow may rightly never get further, so waiting long would only slow the run
  // down. Before it, and in the second play, 30 seconds leave room for a loaded machine.
  return fired_ && phase_ == 0 ? 5s : 30s;
}

bool Run::wait_until(const std::function<bool()>& done,
                     std::optional<std::chrono::milliseconds> wait) {
  // Without a bound of its own, a wait grows short once the fault has struck.
  const auto start = Clock::now();
  // The patience is asked anew in each turn but measured from the same start: if the fault strikes
  // 6 seconds into a wait, the limit falls from 30 to 5 seconds and the wait ends in that turn.
  // The condition is tested before the time, so one that comes true in the last turn still counts.
  for (;;) {
    pump_once();
    if (done()) return true;
    if (Clock::now() >= start + wait.value_or(patience())) return false;
  }
}

std::optional<Run::Reply> Run::await(const std::shared_ptr<Call>& c,
                                     std::optional<std::chrono::milliseconds> wait) {
  // An empty result means that no answer came in time. An answer that is an error is returned as a
  // reply, and the caller has to look into it.
  if (!wait_until([&] { return c->reply.ready(); }, wait)) return std::nullopt;
  return c->reply.get();
}

bool Run::navigate(std::string_view label, const std::string& url) {
  if (!headless_) return false;
  const bool allowed = headless_->navigate(label, url);
  // Pumping here lets the effects of the navigation begin before the caller goes on.
  headless_->pump();
  return allowed;
}

std::chrono::milliseconds Run::command_bound(std::string_view command) const {
  // The cap is in real milliseconds already, while the application's own waits run on the scaled
  // clock. That is why only the latter pass through clock_.real() below.
  const auto cap = std::chrono::milliseconds(options_.cap_ms);
  if (command == "open_console") {
    // The confirmation wait and the closing of an earlier connection's windows.
    return clock_.real(veldro::connection::kConfirmationWait.count() +
                       2 * veldro::connection::kCloseBoundMs) +
           cap;
  }
  if (command == "cancel_connection") return clock_.real(veldro::connection::kCloseBoundMs) + cap;
  if (command == "link_device") return clock_.real(kLinkExpiresS * 1000) + 2 * cap;
  if (command == "workspace_request") {
    // The exchange within its own limit (the cap ends only one whose reply stalls or trickles: a
    // 10 MiB reply takes what the machine's load makes it), then turning a reply of up to 10 MiB
    // into the page's JSON, which the address sanitizer slows down a great deal.
#if defined(__SANITIZE_ADDRESS__)
    constexpr auto kToJson = 10s;
#else
    constexpr auto kToJson = 2s;
#endif
    return std::chrono::milliseconds(veldro::workspace::kExchangeTimeoutMs) + kToJson;
  }
  // With a cap of 2,000 ms this allows 6 seconds: two capped exchanges and 2 seconds for the rest.
  if (command == "desktop_pair_pending" || command == "desktop_consent") return 2 * cap + 2s;
  return 1s;
}

std::optional<Run::Value> Run::request(std::string path, std::string method,
                                       std::optional<std::string> body, std::string accept,
                                       std::size_t* length) {
  Value payload = {{"nonce", nonce_}, {"path", path}, {"method", method}, {"accept", accept}};
  if (body) payload["body"] = *body;
  const auto bound = command_bound("workspace_request");
  const auto asked = Clock::now();
  auto reply = await(call("notch", "workspace_request", std::move(payload), bound));
  // Set in advance, so each early return further down leaves a reason behind without naming it
  // again.
  request_failure_ = "an unreadable answer";
  if (!reply) {
    request_failure_ =
        "no answer within " + seconds(Clock::now() - asked) + " (its limit " + seconds(bound) + ")";
    return std::nullopt;
  }
  if (!*reply) {
    request_failure_ =
        "the error \"" + reply->error() + "\" after " + seconds(Clock::now() - asked);
    return std::nullopt;
  }
  auto text = platform::webview::json_text_of(**reply);
  if (!text) return std::nullopt;
  // {"status":N,"content_type":"...","bytes":{"__veldro_held__":"<id>"}}: a large body is held
  // apart and taken by id, as the page's transport takes it.
  const std::string held = "{\"" + std::string(platform::webview::kHeldKey) + "\":\"";
  // Otherwise {..."bytes":{"__veldro_bytes__":"<base64>"}}. The byte string is cut out before the
  // rest is read as JSON, as the page's transport does: base64 of a body of almost the size at
  // which bodies are held apart is a lot for a sanitized debug build's JSON reader. (A marker
  // cannot stand inside a JSON string: its quotes would be escaped there.)
  const std::string inline_open = "{\"" + std::string(platform::webview::kBytesKey) + "\":\"";
  const bool is_held = text->find(held) != std::string_view::npos;
  const std::string& open = is_held ? held : inline_open;
  const std::size_t found = text->find(open);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + open.size();
  // Neither an id nor base64 contains a quote, so the next one ends the string, and it must be
  // followed directly by the closing brace of the marker's object.
  const std::size_t end = text->find('"', start);
  if (end == std::string_view::npos || text->substr(end, 2) != "\"}") return std::nullopt;
  std::string rest(text->substr(0, found));
  // The marker's whole object is replaced by null: {"status":200,"bytes":{...}} becomes
  // {"status":200,"bytes":null}, which is small and still valid JSON. The check after the parsing
  // makes sure that the null stands under "bytes" and that nothing else was cut out.
  rest += "null";
  rest += text->substr(end + 2);
  auto parsed = base::json::parse(rest);
  if (!parsed || !parsed->is_object() || !parsed->contains("bytes") ||
      !parsed->at("bytes").is_null()) {
    return std::nullopt;
  }
  std::string decoded;
  if (is_held) {
    if (!headless_) return std::nullopt;
    // The held body is taken under the same window label that sent the request.
    auto taken = headless_->take_held("notch", text->substr(start, end - start));
    if (!taken) return std::nullopt;
    decoded = std::move(*taken);
  } else {
    auto bytes = base::base64_decode(text->substr(start, end - start));
    if (!bytes) return std::nullopt;
    decoded.assign(bytes->begin(), bytes->end());
  }
  Value head = std::move(*parsed);
  head.erase("bytes");
  if (length) *length = decoded.size();
  Value out = std::move(head);
  // A body of 64 KiB or more is returned as empty text; its true size is then known only through
  // the length argument.
  out["text"] = decoded.size() < 65536 ? decoded : std::string();
  return out;
}

// ---- the order of a run

void Run::trace(const std::string& what) const {
  if (std::getenv("VELDRO_SOAK_TRACE") == nullptr) return;
  std::fprintf(stderr, "%6.2f %s\n", std::chrono::duration<double>(Clock::now() - started_).count(),
               what.c_str());
}

void Run::fail(Invariant invariant, std::string what) {
  std::lock_guard lock(mutex_);
  // The first failure of each kind is kept, since the later ones are often its consequences.
  if (!failures_.contains(invariant)) failures_[invariant] = std::move(what);
}

std::string Run::execute() {
  std::string line = "seed " + std::to_string(plan_.seed) + ": " + describe(plan_) + ": ";
  started_ = Clock::now();
  try {
    make_folders();
    // The baseline is taken before any peer or application exists. What they start and open must
    // be gone again when check_leaks() runs at the end.
    baseline_ = Holdings::now();
    make_peers();
    // The limits are capped before the application starts, so its first exchanges run under them
    // too.
    base::http_testing::cap_time_limits(options_.cap_ms);
    base::files_testing::set_fault(
        [this](const fs::path& path, bool write) { return file_fault(path, write); });
    secrets_->before_each_call(
        [this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
          // Finding a secret changes nothing and is neither counted nor disturbed.
          if (op == platform::FakeSecretStore::Op::kFind) return;
          const bool stall = plan_.fault == Fault::kKeyringStalled;
          if (!(is_file_fault(plan_.fault) || stall) || plan_.point.route != "keyring") return;
          std::unique_lock lock(mutex_);
          // The count moves only in the faulted play and while the fault is still to come; the
          // order of the conditions matters for that.
          if (phase_ != 0 || fired_ || ++writes_["keyring"] != plan_.point.ordinal) return;
          fired_ = true;
          if (!stall) {
            secrets_->script(op, platform::SecretStatus::kFailure);
            return;
          }
          // A keyring that takes its time (asking the person to unlock it, or a hung daemon):
          // the write goes on once the fault is lifted, or after a while of its own.
          keyring_stalled_ = true;
          changed_.notify_all();
          // The wait releases the mutex, so the main thread can see the stall and probe the notch.
          // It ends when lift() changes the phase, or after kKeyringStall.
          changed_.wait_for(lock, kKeyringStall, [this] { return phase_ != 0; });
          keyring_stalled_ = false;
        });
    start_app();
    snapshot_files();

    // A failure of this play is traced but not reported: under a fault the flow may fail. What is
    // judged is how it failed, by the checks that follow, and whether it works again afterwards.
    const Outcome first = play(plan_.flow);
    trace(std::string(faulting() ? "the fault never struck; " : "the fault struck; ") +
          "the faulted flow: " + (first.ok ? std::string("ok") : first.what));
    // The fault ends before the checks, so that what it held back can come to an end in settle().
    lift();
    settle();
    check_live();
    check_files("after the fault");

    // A program that ended (or restarted into its update) starts again over the same files.
    if (!app_ || headless_->quit_called()) {
      stop_app();
      start_app();
    }
    // The files are recorded again, so the second check compares with the state from which the
    // second play began.
    snapshot_files();
    trace("the flow again");
    if (Outcome again = play(plan_.flow); !again.ok) {
      // With no fault left, the same flow has to succeed, also over files and secrets that the
      // faulted play left behind.
      fail(Invariant::kRecovers, "once the fault was lifted the flow failed: " + again.what);
    }
    settle();
    check_live();
    check_files("after the flow again");
    check_bounded();
    check_honesty();
    check_helper_replaced();

    // The hook is removed before the application stops, and everything the run started is then
    // released before the leaks are counted: a server still standing would be counted as one.
    base::files_testing::set_fault(nullptr);
    stop_app();
    console_.reset();
    relay_.reset();
    update_.reset();
    check_leaks();
  } catch (const std::exception& error) {
    // A setup that failed is reported under this invariant too, so the seed still yields its one
    // line of result.
    fail(Invariant::kLive, std::string("the soak could not play the run: ") + error.what());
  }
  // From here on the mutex is held, so neither fail() nor faulting() may be called any more.
  std::lock_guard lock(mutex_);
  if (std::getenv("VELDRO_SOAK_TRACE") != nullptr) {
    for (const std::string& helper_line : helper_trace()) {
      if (!helper_line.starts_with("env ")) {
        std::fprintf(stderr, "helper: %s\n", helper_line.substr(0, 200).c_str());
      }
    }
    // What the peers saw, for whoever studies one seed.
    for (const Exchange& e : exchanges_) {
      std::fprintf(stderr, "%6.2f [%d] %s %s #%d%s: %s\n",
                   std::chrono::duration<double>(e.arrived - started_).count(), e.phase,
                   std::string(peer_name(e.peer)).c_str(), e.route.c_str(), e.ordinal,
                   e.held ? " (held)" : "", e.body.substr(0, 300).c_str());
    }
  }
  if (failures_.empty()) return line + "ok";
  // Only one failure goes into the line, the one failures_ gives first, even if several invariants
  // were broken.
  const auto& [invariant, what] = *failures_.begin();
  return line + "FAILED " + std::string(invariant_name(invariant)) + ": " + what;
}

std::string run_seed(const Options& options, std::uint64_t seed) {
  // Each seed gets a Run of its own, whose destructor clears away what is left after the result
  // has been made.
  Run run(options, plan(seed));
  return run.execute();
}

}  // namespace soak
