// Start-up of the application over the GTK backend next to a minimal WebKitGTK program, in the
// same run and the same private display: the time from process start to the page's
// load-finished event, and the peak memory of the program with every process it spawned
// (WebKit's web and network processes). Prints the two ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/gtk/test_session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The process and all its descendants, found through /proc.
std::set<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The parent follows the command, which is in parentheses and may hold spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    children.emplace(parent, std::stoi(name));
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    auto [begin, end] = children.equal_range(next);
    for (auto it = begin; it != end; ++it) {
      if (tree.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return tree;
}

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
};

// Starts `program`, waits for its "loaded" line, sums the tree's peak memory, ends it.
std::optional<Sample> measure(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool loaded = false;
  while (!loaded) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    loaded = out.find("loaded\n") != std::string::npos;
  }
  const auto finished = Clock::now();
  std::optional<Sample> sample;
  if (loaded) {
    long total = 0;
    for (pid_t member : process_tree(pid)) total += peak_kib(member);
    sample = Sample{std::chrono::duration<double>(finished - start).count(), total / 1024.0};
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return sample;
}

std::map<std::string, Sample> means;

void run_program(benchmark::State& state, const std::string& name, const std::string& program) {
  Sample sum;
  int count = 0;
  for (auto _ : state) {
    auto sample = measure(program);
    if (!sample) {
      state.SkipWithError("the program did not report its page as loaded");
      return;
    }
    state.SetIterationTime(sample->seconds);
    sum.seconds += sample->seconds;
    sum.peak_mib += sample->peak_mib;
    ++count;
  }
  if (count == 0) return;
  Sample mean{sum.seconds / count, sum.peak_mib / count};
  state.counters["peak_MiB"] = mean.peak_mib;
  means[name] = mean;
}

void BM_PanelApp(benchmark::State& state) { run_program(state, "app", VELDRO_PANEL_APP); }
void BM_MinimalWebKit(benchmark::State& state) {
  run_program(state, "minimal", VELDRO_MINIMAL_APP);
}

BENCHMARK(BM_MinimalWebKit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PanelApp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (means.contains("app") && means.contains("minimal")) {
    const Sample& app = means["app"];
    const Sample& minimal = means["minimal"];
    std::printf("start-up to load-finished: app %.0f ms, minimal %.0f ms, ratio %.2f\n",
                app.seconds * 1000, minimal.seconds * 1000, app.seconds / minimal.seconds);
    std::printf("peak memory of all processes: app %.1f MiB, minimal %.1f MiB, ratio %.2f\n",
                app.peak_mib, minimal.peak_mib, app.peak_mib / minimal.peak_mib);
  }
  return 0;
}
