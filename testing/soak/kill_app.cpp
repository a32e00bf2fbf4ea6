// The soak's second mode: the real program killed at a seeded moment and started again.
#include "testing/soak/kill_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/secret_store.h"
#include "platform/webview/gtk/test_session.h"
#include "src/access/saved_access.h"
#include "testing/child.h"
#include "testing/fake_console.h"
#include "testing/processes.h"
#include "testing/soak/plan.h"
#include "testing/soak/run.h"

namespace soak::kill_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the program may be built with sanitizers on a loaded machine.
constexpr auto kConnectBound = 120s;
constexpr auto kGoneBound = 60s;
constexpr int kExchanges = 8;
constexpr int kLatestMs = 6000;
constexpr std::string_view kIdentifier = "com.veldro.ruvo";
constexpr auto kPoll = 20ms;  // how often a wait looks again

using fixtures::wait_for;

// The program with its own home and XDG folders, its output in a log beside them.
class Program {
 public:
  explicit Program(const fs::path& root)
      : root_(root), env_(fixtures::isolated_environment(root)) {}
  ~Program() { end(); }

  pid_t launch() {
    const pid_t pid = fixtures::spawn_logged(VELDRO_RUVO, env_, root_ / "ruvo.log");
    pid_.store(pid);
    return pid;
  }
  // SIGKILL, from any thread; the processes it had started are remembered.
  void kill() {
    const pid_t pid = pid_.load();
    if (pid <= 0) return;
    {
      std::lock_guard lock(mutex_);
      for (pid_t p : fixtures::process_tree(pid)) tree_.insert(p);
    }
    ::kill(pid, SIGKILL);
  }
  // Ends the program (asked first, then killed) and reaps it.
  void end() {
    const pid_t pid = pid_.exchange(0);
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s, kPoll)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reaps the killed program.
  void reap() {
    const pid_t pid = pid_.exchange(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  pid_t pid() const { return pid_.load(); }
  // The processes of the killed program that still run (this process reaps the orphans).
  std::vector<std::string> left_behind() const {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> left;
    const auto all = fixtures::all_processes();
    for (pid_t p : tree_) {
      if (all.contains(p)) left.push_back(all.at(p).command + " (" + std::to_string(p) + ")");
    }
    return left;
  }
  fs::path data_dir() const { return root_ / "data" / kIdentifier; }
  std::string log() const { return read_if_present(root_ / "ruvo.log").value_or(""); }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::atomic<pid_t> pid_{0};
  mutable std::mutex mutex_;
  std::set<pid_t> tree_;
};

// The first report in the log, up to 40 lines of it: enough to name what leaked and where.
std::string sanitizer_report(const std::string& log) {
  constexpr int kLines = 40;
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
    if (const auto at = log.find(mark); at != std::string::npos) {
      std::size_t end = at;
      for (int line = 0; line < kLines && end != std::string::npos; ++line) {
        end = log.find('\n', end + 1);
      }
      return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  return {};
}

}  // namespace

Plan plan(std::uint64_t seed) {
  const std::uint64_t m = soak::mix(seed);
  Plan out;
  out.seed = seed;
  out.slow_console = (seed % 2) == 0;
  if ((m & 1) != 0) {
    out.exchange = 1 + static_cast<int>((m >> 8) % kExchanges);
  } else {
    out.after_ms = static_cast<int>((m >> 8) % (kLatestMs / 50)) * 50;
  }
  return out;
}

std::string describe(const Plan& plan) {
  std::string out = plan.slow_console ? "start and connect, slow console" : "start and connect";
  out += " / killed ";
  out += plan.exchange ? "during console request #" + std::to_string(*plan.exchange)
                       : std::to_string(plan.after_ms) + " ms after the start";
  return out;
}

std::optional<int> enter_session(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return status;
  }
  // A keyring of the session's own, unlocked with a throw-away password, for the saved access.
  ::setenv("VELDRO_SOAK_KEYRING_PASSWORD", base::random_hex32().c_str(), 1);
  const int started = std::system(
      "printf %s \"$VELDRO_SOAK_KEYRING_PASSWORD\" |"
      " gnome-keyring-daemon --unlock --components=secrets >/dev/null");
  if (started != 0) {
    std::fprintf(stderr, "the keyring daemon did not start\n");
    return 2;
  }
  return std::nullopt;
}

std::string run_seed(std::uint64_t seed) {
  // What the killed program leaves comes back to this process, to be reaped and counted.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const Plan p = plan(seed);
  const std::string head = "seed " + std::to_string(seed) + ": " + describe(p) + ": ";
  auto failed = [&](std::string_view invariant, const std::string& what) {
    return head + "FAILED " + std::string(invariant) + ": " + what;
  };

  std::string pattern = (fs::temp_directory_path() / "veldro-soak-kill-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed("Live", "no folder for the run");
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};

  fixtures::FakeConsole console;
  auto views = base::read_bounded(fs::path(VELDRO_SOURCE_DIR) / "testing/console_views.json",
                                  16 * 1024 * 1024);
  if (!views) return failed("Live", "cannot read the console's script");
  auto script = fixtures::FakeConsole::load_script(*views);
  if (!script) return failed("Live", "the console's script: " + script.error());
  if (p.slow_console) {
    for (auto& route : (*script)["routes"]) {
      for (auto& reply : route["replies"]) reply["delay_ms"] = 150;
    }
  }
  console.apply_script(*script);

  // The files an earlier run left: the address and the saved access.
  const std::string access = "soak-kept-" + base::random_hex32();
  Program program(root);
  base::ensure_private_dir(program.data_dir());
  if (!base::write_atomic(program.data_dir() / "console-url", console.address())) {
    return failed("Live", "cannot write console-url");
  }
  auto keyring = platform::make_secret_service_store();
  if (auto kept = veldro::access_vault::platform::write(*keyring, console.address(), access);
      !kept) {
    return failed("Live", "cannot save the access: " + kept.error());
  }

  std::atomic<int> requests{0};
  std::atomic<int> connected{0};
  std::atomic<int> kill_at{p.exchange.value_or(0)};
  console.on_request([&](const fixtures::RecordedRequest& request, int) {
    const int n = ++requests;
    if (request.path == "/hosted/me" && request.header("authorization") == "Bearer " + access) {
      ++connected;
    }
    if (n == kill_at.load()) program.kill();
  });

  // The first start, killed at its moment.
  if (program.launch() <= 0) return failed("Live", "the program did not start");
  const pid_t first = program.pid();
  if (p.exchange) {
    if (!wait_for([&] { return requests.load() >= *p.exchange; }, kConnectBound, kPoll)) {
      program.kill();
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(p.after_ms));
    program.kill();
  }
  program.reap();
  kill_at.store(0);
  std::string report = sanitizer_report(program.log());
  if (!report.empty()) return failed("Live", "the program reported: " + report);

  // What it keeps reads back whole.
  const auto url = read_if_present(program.data_dir() / "console-url");
  if (url != console.address()) {
    return failed("Whole files", "console-url holds \"" + url.value_or("(nothing)") + "\"");
  }
  auto saved = veldro::access_vault::platform::read(*keyring, console.address());
  if (!saved || *saved != access) {
    return failed("Whole files", "the keyring item no longer holds the saved access");
  }
  // A write the kill cut short may leave its temporary file beside the kept one; nothing reads it,
  // and the kept file itself is whole, which is what counts here.
  // Nothing the killed program started outlives it.
  if (!wait_for([&] { return program.left_behind().empty(); }, kGoneBound, kPoll)) {
    std::string left;
    for (const std::string& process : program.left_behind()) left += " " + process;
    return failed("No leaks", "processes of the killed program (pid " + std::to_string(first) +
                                  ") still run:" + left);
  }

  // The program starts again and connects with the saved access.
  const int before = connected.load();
  if (program.launch() <= 0) return failed("Recovers", "the program did not start again");
  const bool again = wait_for([&] { return connected.load() > before; }, kConnectBound, kPoll);
  program.end();
  report = sanitizer_report(program.log());
  if (!report.empty()) return failed("Live", "the program reported: " + report);
  if (!again) return failed("Recovers", "the restarted program did not connect");
  return head + "ok";
}

}  // namespace soak::kill_app
