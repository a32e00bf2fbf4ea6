// What the notch costs at rest: the application connected to the fake console with nothing
// happening (no pending approval, no running task) and its notch collapsed, next to a minimal
// WebKitGTK program showing a bare page, in one private display. For each side, the CPU time of
// the whole process tree (the program with WebKit's web and network processes and their sandbox
// helpers) over a window that starts once the program has settled. Prints
//
//   idle: cpu ratio X, tree cpu Y %
//
// Y: the application's tree CPU time as a percentage of one core; X: its ratio to the bare page's
// (whose time counts as at least one clock tick). CPU time is counted per process tree, so the
// machine's other load weighs little on it.
//
//   idle_bench [--seconds N] [--settle N] [--as-scripted] [--verbose]
//
// --as-scripted: the views' script as it is (pending approvals, an expired connector, running
// tasks), what a person trying the application on one machine sees.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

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

std::optional<Spent> measure(const bench::Subject& subject, std::chrono::seconds settle,
                             std::chrono::seconds window) {
  bench::Run run;
  if (!run.start(subject) || !run.wait_for_line("loaded notch", 60s)) return std::nullopt;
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
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--as-scripted") {
      as_scripted = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: idle_bench [--seconds N] [--settle N] [--as-scripted] [--verbose]\n");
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
  const auto window = std::chrono::seconds(seconds);
  const auto app = measure({VELDRO_RUVO_APP, {}, connected}, std::chrono::seconds(settle), window);
  const auto bare = measure({VELDRO_MINIMAL_APP, {"--second-window", "--sandbox"}, connected},
                            std::chrono::seconds(settle), window);
  if (!app || !bare) {
    std::fprintf(stderr, "idle_bench: %s did not reach the connected notch\n",
                 app ? VELDRO_MINIMAL_APP : VELDRO_RUVO_APP);
    return 1;
  }
  if (verbose) {
    print_detail("application", *app, seconds, ticks_per_second);
    print_detail("minimal", *bare, seconds, ticks_per_second);
  }
  std::printf("idle: cpu ratio %.1f, tree cpu %.2f %%\n",
              static_cast<double>(app->ticks) / static_cast<double>(std::max(1LL, bare->ticks)),
              100.0 * app->ticks / ticks_per_second / seconds);
  return 0;
}
