// Start-up of the application next to a minimal WebKitGTK program, in one private display, at two
// moments: the setup panel on a first start, and the connected notch with the workspace page
// against the fake console (a saved console address and access make the panel connect on its
// own). For each moment: the time from process start to the moment, and the peak memory of the
// program with every process it spawned (WebKit's web and network processes). The two sides run
// in alternation; the medians are compared.
//
//   startup_bench [--rounds N] [--moment setup|connected|both] [--sandboxed-baseline] [--verbose]
//
// --sandboxed-baseline runs the minimal program's web processes in WebKit's sandbox too (the
// application always does; WebKitGTK's default is without): the comparison then leaves out what
// the sandbox costs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/secret_store.h"
#include "platform/webview/gtk/test_session.h"
#include "src/access/saved_access.h"
#include "src/shell_commands.h"
#include "testing/child.h"
#include "testing/fake_console.h"
#include "testing/processes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The local data folder's name: the application identifier.
constexpr std::string_view kIdentifier = VELDRO_APP_IDENTIFIER;
// Any access the console rules accept: the fake console takes every bearer.
constexpr std::string_view kBenchAccess = "bench-access-0123456789";

// Peak resident memory (VmHWM) of one process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Waits for every process of `tree` to end; this process is their subreaper, so those left
// behind by their parents become its children and are reaped here. After `patience` the rest
// is killed.
void reap_all(const std::set<pid_t>& tree, std::chrono::milliseconds patience) {
  const auto give_up = Clock::now() + patience;
  bool killed = false;
  for (;;) {
    bool left = false;
    for (pid_t pid : tree) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      if (exists(pid)) left = true;
    }
    if (!left) return;
    if (!killed && Clock::now() > give_up) {
      for (pid_t pid : tree) ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
  std::map<std::string, double> by_command;  // MiB per command name
  std::map<std::string, int> count;          // processes per command name
};

struct Subject {
  std::string program;
  std::vector<std::string> args;
  fs::path data_home;  // XDG_DATA_HOME of the run
};

// What ends one run's wait: the line "loaded <label>" of the subject.
struct Moment {
  std::string name;
  std::string label;
};

// Starts the subject, waits for the moment, sums the tree's peak memory, ends the tree.
std::optional<Sample> measure(const Subject& subject, const Moment& moment) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args{subject.program};
  args.insert(args.end(), subject.args.begin(), subject.args.end());
  std::vector<std::string> env =
      fixtures::environment_without([](std::string_view name) { return name == "XDG_DATA_HOME"; });
  env.push_back("XDG_DATA_HOME=" + subject.data_home.string());
  const fixtures::CStrings argv(args);
  const fixtures::CStrings envp(env);

  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned =
      ::posix_spawn(&pid, subject.program.c_str(), &actions, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  const std::string wanted = "loaded " + moment.label + "\n";
  std::string out;
  bool loaded = false;
  const auto deadline = start + 60s;
  while (!loaded && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if ((p.revents & POLLIN) == 0) {
      if ((p.revents & (POLLHUP | POLLERR)) != 0) break;
      continue;
    }
    char chunk[256];
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    loaded = out.find(wanted) != std::string::npos;
  }
  const auto finished = Clock::now();
  std::optional<Sample> sample;
  const std::set<pid_t> tree = fixtures::process_tree(pid);
  if (loaded) {
    Sample s;
    s.seconds = std::chrono::duration<double>(finished - start).count();
    for (pid_t member : tree) {
      const double mib = peak_kib(member) / 1024.0;
      s.peak_mib += mib;
      s.by_command[fixtures::command_of(member)] += mib;
      ++s.count[fixtures::command_of(member)];
    }
    sample = std::move(s);
  }
  ::kill(pid, SIGTERM);
  // WebKit's processes end once their parent is gone; nothing of the run may outlive it.
  reap_all(tree, 10s);
  ::close(fds[0]);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::vector<double> seconds, peak;
  std::map<std::string, std::vector<double>> by_command;
  std::map<std::string, int> count;  // of the last sample
  void add(const Sample& sample) {
    count = sample.count;
    seconds.push_back(sample.seconds);
    peak.push_back(sample.peak_mib);
    for (const auto& [name, mib] : sample.by_command) by_command[name].push_back(mib);
  }
};

// The keyring daemon of the session, unlocked with a throw-away password, so that the saved
// access can be stored without a prompt. Ended and reaped when the benchmark ends.
class Keyring {
 public:
  bool start() {
    const std::string password = base::random_hex32();
    const std::string script =
        "printf %s " + password +
        " | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
    before_ = children();
    return std::system(script.c_str()) == 0;
  }
  ~Keyring() {
    // The daemon left its starter behind; as subreaper this process is now its parent.
    std::set<pid_t> started;
    for (pid_t pid : children()) {
      if (!before_.contains(pid)) started.insert(pid);
    }
    for (pid_t pid : started) ::kill(pid, SIGTERM);
    reap_all(started, 5s);
  }

 private:
  static std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& [pid, info] : fixtures::all_processes()) {
      if (info.parent == ::getpid()) out.insert(pid);
    }
    return out;
  }
  std::set<pid_t> before_;
};

void print_detail(const char* side, const Series& series) {
  std::printf("  %s: %.0f ms, %.1f MiB (", side, median(series.seconds) * 1000,
              median(series.peak));
  bool first = true;
  for (const auto& [name, values] : series.by_command) {
    const auto count = series.count.find(name);
    std::printf("%s%s %d: %.1f", first ? "" : ", ", name.c_str(),
                count == series.count.end() ? 0 : count->second, median(values));
    first = false;
  }
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  int rounds = 5;
  std::string which = "both";
  bool verbose = false;
  bool sandboxed_baseline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--moment" && i + 1 < argc) {
      which = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--sandboxed-baseline") {
      sandboxed_baseline = true;
    } else {
      std::fprintf(stderr,
                   "usage: startup_bench [--rounds N] [--moment setup|connected|both] "
                   "[--sandboxed-baseline] [--verbose]\n");
      return 2;
    }
  }
  // Processes that lose their parent come here, so every run can be waited for whole.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const char* home = std::getenv("HOME");
  if (home == nullptr) return 2;
  const fs::path root = fs::path(home) / "startup-bench";
  const fs::path first_start = root / "first-start";
  const fs::path connected = root / "connected";
  fs::create_directories(first_start);
  fs::create_directories(connected / kIdentifier);

  Keyring keyring;
  std::optional<fixtures::FakeConsole> console;
  if (which != "setup") {
    if (!keyring.start()) {
      std::fprintf(stderr, "startup_bench: the keyring daemon did not start\n");
      return 2;
    }
    auto text = base::read_bounded(VELDRO_CONSOLE_SCRIPT, 1u << 20);
    auto script = text ? fixtures::FakeConsole::load_script(*text)
                       : std::expected<base::json::Value, std::string>(
                             std::unexpected(std::string("cannot read the console script")));
    if (!script) {
      std::fprintf(stderr, "startup_bench: %s\n", script.error().c_str());
      return 2;
    }
    console.emplace();
    console->apply_script(*script);
    // A connected start: the console address was recorded and its access remembered.
    if (auto written = base::write_whole(connected / kIdentifier / veldro::shell::kConsoleUrlFile,
                                         console->address());
        !written) {
      std::fprintf(stderr, "startup_bench: cannot write the console address\n");
      return 2;
    }
    auto store = platform::make_secret_service_store();
    if (auto saved =
            veldro::access_vault::platform::write(*store, console->address(), kBenchAccess);
        !saved) {
      std::fprintf(stderr, "startup_bench: cannot save the access: %s\n", saved.error().c_str());
      return 2;
    }
  }

  struct Plan {
    Moment moment;
    Subject app, minimal;
  };
  std::vector<std::string> baseline_setup, baseline_connected{"--second-window"};
  if (sandboxed_baseline) {
    baseline_setup.emplace_back("--sandbox");
    baseline_connected.emplace_back("--sandbox");
  }
  std::vector<Plan> plans;
  if (which != "connected") {
    plans.push_back({{"setup panel", "main"},
                     {VELDRO_RUVO_APP, {}, first_start},
                     {VELDRO_MINIMAL_APP, baseline_setup, first_start}});
  }
  if (which != "setup") {
    plans.push_back({{"connected notch", "notch"},
                     {VELDRO_RUVO_APP, {}, connected},
                     {VELDRO_MINIMAL_APP, baseline_connected, connected}});
  }

  int status = 0;
  for (const Plan& plan : plans) {
    Series app, minimal;
    for (int round = 0; round < rounds; ++round) {
      // Each round swaps who goes first, so a drift in the machine's load falls on both.
      for (int turn = 0; turn < 2; ++turn) {
        const bool app_turn = (round + turn) % 2 == 0;
        const Subject& subject = app_turn ? plan.app : plan.minimal;
        auto sample = measure(subject, plan.moment);
        if (!sample) {
          std::fprintf(stderr, "startup_bench: %s: %s did not reach the moment\n",
                       plan.moment.name.c_str(), subject.program.c_str());
          status = 1;
          continue;
        }
        (app_turn ? app : minimal).add(*sample);
      }
    }
    if (app.seconds.empty() || minimal.seconds.empty()) continue;
    if (verbose) {
      print_detail("application", app);
      print_detail("minimal", minimal);
    }
    std::printf("%s: time ratio %.2f, peak memory difference %.1f MiB\n", plan.moment.name.c_str(),
                median(app.seconds) / median(minimal.seconds),
                median(app.peak) - median(minimal.peak));
    std::fflush(stdout);
  }
  return status;
}
