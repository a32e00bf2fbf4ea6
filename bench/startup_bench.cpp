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
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/desktop_run.h"
#include "platform/webview/gtk/test_session.h"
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

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
  std::map<std::string, double> by_command;  // MiB per command name
  std::map<std::string, int> count;          // processes per command name
};

// What ends one run's wait: the line "loaded <label>" of the subject.
struct Moment {
  std::string name;
  std::string label;
};

// Starts the subject, waits for the moment, sums the tree's peak memory, ends the tree.
std::optional<Sample> measure(const bench::Subject& subject, const Moment& moment) {
  bench::Run run;
  const auto start = Clock::now();
  if (!run.start(subject)) return std::nullopt;
  if (!run.wait_for_line("loaded " + moment.label, 60s)) return std::nullopt;
  Sample s;
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (pid_t member : fixtures::process_tree(run.pid())) {
    const double mib = peak_kib(member) / 1024.0;
    s.peak_mib += mib;
    s.by_command[fixtures::command_of(member)] += mib;
    ++s.count[fixtures::command_of(member)];
  }
  return s;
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

  bench::Keyring keyring;
  std::optional<fixtures::FakeConsole> console;
  if (which != "setup") {
    if (!keyring.start()) {
      std::fprintf(stderr, "startup_bench: the keyring daemon did not start\n");
      return 2;
    }
    auto script = bench::read_console_script(VELDRO_CONSOLE_SCRIPT);
    if (!script) {
      std::fprintf(stderr, "startup_bench: %s\n", script.error().c_str());
      return 2;
    }
    console.emplace();
    console->apply_script(*script);
    if (auto prepared = bench::prepare_connected_start(connected, kIdentifier, console->address(),
                                                       kBenchAccess);
        !prepared) {
      std::fprintf(stderr, "startup_bench: %s\n", prepared.error().c_str());
      return 2;
    }
  }

  struct Plan {
    Moment moment;
    bench::Subject app, minimal;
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
        const bench::Subject& subject = app_turn ? plan.app : plan.minimal;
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
