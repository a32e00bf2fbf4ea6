// What the notch costs at rest: the application connected to the fake console with nothing
// happening (no pending approval, no running task), its notch collapsed and then open, next to a
// minimal WebKitGTK program showing a bare page, in one private display. For each side, the CPU
// time of the whole process tree (the program with WebKit's web and network processes and their
// sandbox helpers) over a window that starts once the program has settled. Prints, per state,
//
//   idle: cpu ratio X, tree cpu Y % (collapsed)
//   idle: cpu ratio X, tree cpu Y % (open)
//
// Y: the application's tree CPU time as a percentage of one core; X: its ratio to the bare page's
// (whose time counts as at least one clock tick). CPU time is counted per process tree, so the
// machine's other load weighs little on it.
//
//   idle_bench [--seconds N] [--settle N] [--state collapsed|open|both] [--as-scripted] [--verbose]
//
// The open notch is opened with a click on it and collapses by itself after a minute without
// interaction: its settle and window are cut to 10 s and 40 s at most.
// --as-scripted: the views' script as it is (pending approvals, an expired connector, running
// tasks), what a person trying the application on one machine sees.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/desktop_run.h"
#include "platform/webview/gtk/test_session.h"
#include "testing/fake_console.h"
#include "testing/processes.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kIdentifier = VELDRO_APP_IDENTIFIER;
constexpr std::string_view kBenchAccess = "bench-access-0123456789";

// CPU time of one process (user and system, its waited-for children's included), in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // After the command: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
  // cmajflt, then utime, stime, cutime, cstime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  return utime + stime + cutime + cstime;
}

using Ticks = std::map<pid_t, std::pair<std::string, long long>>;

Ticks tree_ticks(pid_t root) {
  Ticks out;
  for (pid_t pid : fixtures::process_tree(root)) {
    out[pid] = {fixtures::command_of(pid), cpu_ticks(pid)};
  }
  return out;
}

struct Spent {
  long long ticks = 0;
  std::map<std::string, long long> by_command;
};

// What the tree spent between two readings; a process that came meanwhile counts whole.
Spent spent(const Ticks& before, const Ticks& after) {
  Spent out;
  for (const auto& [pid, entry] : after) {
    const auto earlier = before.find(pid);
    const long long used =
        entry.second -
        (earlier == before.end() ? 0 : std::min(earlier->second.second, entry.second));
    out.ticks += used;
    out.by_command[entry.first] += used;
  }
  return out;
}

// The standard output of a shell command line, or nothing when it failed.
std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

struct Geometry {
  long window = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The topmost shown window of `pid` (the notch sits at the top of the screen).
std::optional<Geometry> notch_window(pid_t pid) {
  const auto ids = shell_output("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^VeldroBot$'");
  if (!ids) return std::nullopt;
  std::optional<Geometry> top;
  std::istringstream lines(*ids);
  for (long id = 0; lines >> id;) {
    const auto shell = shell_output("xdotool getwindowgeometry --shell " + std::to_string(id));
    if (!shell) continue;
    Geometry g{id};
    std::istringstream values(*shell);
    for (std::string line; std::getline(values, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const int value = std::atoi(line.c_str() + eq + 1);
      const std::string key = line.substr(0, eq);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    if (!top || g.y < top->y) top = g;
  }
  return top;
}

// Clicks the collapsed notch and waits until its window grew: open.
bool open_notch(pid_t pid) {
  const auto before = notch_window(pid);
  if (!before) return false;
  const std::string at = std::to_string(before->x + before->width / 2) + " " +
                         std::to_string(before->y + before->height / 2);
  if (!shell_output("xdotool mousemove " + at + " click 1")) return false;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = notch_window(pid);
    if (now && now->height > before->height) return true;
  }
  return false;
}

enum class State { kCollapsed, kOpen };

std::optional<Spent> measure(const bench::Subject& subject, State state,
                             std::chrono::seconds settle, std::chrono::seconds window) {
  bench::Run run;
  if (!run.start(subject) || !run.wait_for_line("loaded notch", 60s)) return std::nullopt;
  if (state == State::kOpen) {
    // Let the first reads land before the click, as a person would.
    std::this_thread::sleep_for(5s);
    if (!open_notch(run.pid())) {
      std::fprintf(stderr, "idle_bench: the notch did not open on a click\n");
      return std::nullopt;
    }
  }
  std::this_thread::sleep_for(settle);
  const Ticks before = tree_ticks(run.pid());
  std::this_thread::sleep_for(window);
  return spent(before, tree_ticks(run.pid()));
}

// The views' script as it stands when nothing happens: no pending approval, no task under way,
// no connector waiting for the employee.
Value quiet(Value script) {
  for (Value& route : script["routes"]) {
    if (route["method"] != "GET") continue;
    const std::string path = route["path"].get<std::string>();
    for (Value& reply : route["replies"]) {
      if (!reply.contains("json")) continue;
      Value& json = reply["json"];
      if (path == "/hosted/native-permissions" || path == "/hosted/action-drafts") {
        json = Value::array();
      }
      if (path == "/hosted/connectors/connections" && json.is_array()) {
        for (Value& connection : json) connection["status"] = "connected";
      }
      Value* tasks = path == "/hosted/tasks"       ? &json
                     : path == "/hosted/task-page" ? &json["items"]
                                                   : nullptr;
      if (tasks == nullptr || !tasks->is_array()) continue;
      Value finished = Value::array();
      for (const Value& task : *tasks) {
        const std::string state = task.value("state", std::string());
        if (state != "running" && state != "queued" && state != "assigned") {
          finished.push_back(task);
        }
      }
      *tasks = std::move(finished);
    }
  }
  return script;
}

void print_detail(const char* side, const Spent& used, double seconds, long ticks_per_second) {
  std::printf("  %s: %.2f %% (", side, 100.0 * used.ticks / ticks_per_second / seconds);
  bool first = true;
  for (const auto& [name, ticks] : used.by_command) {
    std::printf("%s%s %.2f", first ? "" : ", ", name.c_str(),
                100.0 * ticks / ticks_per_second / seconds);
    first = false;
  }
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  int seconds = 60;
  int settle = 15;
  bool verbose = false;
  bool as_scripted = false;
  std::string_view which = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--state" && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "collapsed") == 0 ||
                std::strcmp(argv[i + 1], "open") == 0 || std::strcmp(argv[i + 1], "both") == 0)) {
      which = argv[++i];
    } else if (arg == "--as-scripted") {
      as_scripted = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: idle_bench [--seconds N] [--settle N] [--state collapsed|open|both] "
                   "[--as-scripted] [--verbose]\n");
      return 2;
    }
  }
  // Processes that lose their parent come here, so every run can be waited for whole.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const char* home = std::getenv("HOME");
  if (home == nullptr) return 2;
  const fs::path connected = fs::path(home) / "idle-bench";
  bench::Keyring keyring;
  if (!keyring.start()) {
    std::fprintf(stderr, "idle_bench: the keyring daemon did not start\n");
    return 2;
  }
  auto script = bench::read_console_script(VELDRO_CONSOLE_SCRIPT);
  if (!script) {
    std::fprintf(stderr, "idle_bench: %s\n", script.error().c_str());
    return 2;
  }
  fixtures::FakeConsole console;
  console.apply_script(as_scripted ? std::move(*script) : quiet(std::move(*script)));
  if (auto prepared =
          bench::prepare_connected_start(connected, kIdentifier, console.address(), kBenchAccess);
      !prepared) {
    std::fprintf(stderr, "idle_bench: %s\n", prepared.error().c_str());
    return 2;
  }

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto bare =
      measure({VELDRO_MINIMAL_APP, {"--second-window", "--sandbox"}, connected}, State::kCollapsed,
              std::chrono::seconds(settle), std::chrono::seconds(seconds));
  if (!bare) {
    std::fprintf(stderr, "idle_bench: %s did not start\n", VELDRO_MINIMAL_APP);
    return 1;
  }
  if (verbose) print_detail("minimal", *bare, seconds, ticks_per_second);
  const double bare_per_second = static_cast<double>(std::max(1LL, bare->ticks)) / seconds;
  struct Run {
    State state;
    const char* name;
    int settle, seconds;
  };
  std::vector<Run> runs;
  if (which != "open") runs.push_back({State::kCollapsed, "collapsed", settle, seconds});
  // The open notch collapses after a minute without interaction, with a countdown from 50 s.
  if (which != "collapsed") {
    const int open_settle = std::min(settle, 10);
    runs.push_back({State::kOpen, "open", open_settle, std::min(seconds, 40)});
  }
  for (const Run& each : runs) {
    const auto app = measure({VELDRO_RUVO_APP, {}, connected}, each.state,
                             std::chrono::seconds(each.settle), std::chrono::seconds(each.seconds));
    if (!app) {
      std::fprintf(stderr, "idle_bench: %s did not reach the %s notch\n", VELDRO_RUVO_APP,
                   each.name);
      return 1;
    }
    if (verbose) print_detail(each.name, *app, each.seconds, ticks_per_second);
    std::printf("idle: cpu ratio %.1f, tree cpu %.2f %% (%s, %d s)\n",
                static_cast<double>(app->ticks) / each.seconds / bare_per_second,
                100.0 * app->ticks / ticks_per_second / each.seconds, each.name, each.seconds);
    std::fflush(stdout);
  }
  return 0;
}
