// Searching a shared folder by name (local_folders::fs::search) over a generated tree of 200,000
// entries, next to `find -iname` with the same pattern on the same tree in the same run; prints
// the ratio of their times (below 1: the search is faster). Then the worst tree known for the
// walk: a 3,000-level chain whose every level also holds an empty folder that can be listed but
// not entered, searched as "nobody" when run as root (so that the folders are closed to it), with
// the whole time bound and with a bound of 100 ms; each search must end within its bound.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "bench/run_program.h"
#include "bench/time_reporter.h"
#include "src/local_folders/fs.h"
#include "src/local_folders/in_child.h"

namespace {

namespace stdfs = std::filesystem;
namespace fs = veldro::local_folders::fs;

constexpr int kTop = 20;
constexpr int kSub = 20;
constexpr int kEntries = 200'000;  // below the root, folders included: the search's own cap
constexpr int kReportEvery = 2'000;
constexpr const char* kPattern = "*.PDF";

// The tree: 20 folders of 20 folders, the files spread over the 400 inner ones, one in 2,000 a
// report ("Report-N.PDF") that the pattern finds.
class Tree {
 public:
  Tree() {
    std::string pattern = (stdfs::temp_directory_path() / "veldro-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    const int folders = kTop + kTop * kSub;
    const int files = kEntries - folders;
    int made = 0;
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const stdfs::path dir =
            root_ / ("area-" + std::to_string(t)) / ("part-" + std::to_string(s));
        stdfs::create_directories(dir);
        const int leaf = t * kSub + s;
        const int count = files / (kTop * kSub) + (leaf < files % (kTop * kSub) ? 1 : 0);
        for (int i = 0; i < count; ++i, ++made) {
          const std::string name = made % kReportEvery == 0
                                       ? "Report-" + std::to_string(made) + ".PDF"
                                       : "note-" + std::to_string(made) + ".txt";
          const int fd =
              ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

const Tree& tree() {
  static const Tree* tree = new Tree();
  return *tree;
}

void BM_Search(benchmark::State& state) {
  auto root = fs::root(tree().root());
  if (!root) return state.SkipWithError("no root");
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto found = fs::search(*root, "", kPattern, 500, cancel);
    if (!found || (*found)["truncated"] != false ||
        (*found)["matches"].size() != static_cast<std::size_t>(kEntries / kReportEvery)) {
      return state.SkipWithError("search did not see the whole tree");
    }
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindIname(benchmark::State& state) {
  const std::string root = tree().root().string();
  std::string find = "find";
  std::string iname = "-iname";
  std::string pattern = kPattern;
  std::string root_arg = root;
  char* argv[] = {find.data(), root_arg.data(), iname.data(), pattern.data(), nullptr};
  for (auto _ : state) {
    if (!bench::run_program("find", argv, {.keep_output = false})) {
      state.SkipWithError("find failed");
      break;
    }
  }
}

constexpr int kWorstDepth = 3'000;

class WorstTree {
 public:
  WorstTree() {
    std::string pattern = (stdfs::temp_directory_path() / "veldro-worst-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    stdfs::permissions(root_, stdfs::perms::owner_all | stdfs::perms::others_read |
                                  stdfs::perms::others_exec | stdfs::perms::group_read |
                                  stdfs::perms::group_exec);
    int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kWorstDepth && dir >= 0; ++level) {
      if (::mkdirat(dir, "closed", 0444) != 0 || ::fchmodat(dir, "closed", 0444, 0) != 0 ||
          ::mkdirat(dir, "d", 0755) != 0) {
        std::abort();
      }
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir < 0) std::abort();
    ::close(dir);
  }
  ~WorstTree() {
    // Bottom up through "..", as the chain is deeper than a path may be long.
    int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int next; (next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
      ::close(dir);
      dir = next;
    }
    for (; depth >= 0; --depth) {
      ::unlinkat(dir, "closed", AT_REMOVEDIR);
      const int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = up;
      if (depth > 0) ::unlinkat(dir, "d", AT_REMOVEDIR);
    }
    ::close(dir);
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

void BM_WorstTreeSearch(benchmark::State& state) {
  static const WorstTree worst;  // removed at exit
  auto root = fs::root(worst.root());
  if (!root) return state.SkipWithError("no root");
  const std::int64_t max_ms = state.range(0);
  std::string reply;
  for (auto _ : state) {
    const stdfs::path at = *root;
    // "<seconds> <truncated>" from a child that searched as "nobody".
    const auto answer = veldro::local_folders::in_child(
        [at, max_ms] {
          const std::atomic<bool> cancel{false};
          const auto& clock = base::real_clock();
          const std::int64_t started = clock.monotonic_ms();
          auto found = fs::search(at, "", "no such name", 10, cancel, {.max_ms = max_ms});
          const std::int64_t took = clock.monotonic_ms() - started;
          if (!found) return std::string("failed");
          return std::to_string(took) + " " + ((*found)["truncated"] == true ? "true" : "false");
        },
        120'000, /*unprivileged=*/true);
    if (!answer || answer->find(' ') == std::string::npos) {
      return state.SkipWithError("the search gave no answer");
    }
    state.SetIterationTime(std::stod(answer->substr(0, answer->find(' '))) / 1e3);
    reply = answer->substr(answer->find(' ') + 1);
  }
  state.SetLabel("max_ms " + std::to_string(max_ms) + ", truncated: " + reply);
}

BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WorstTreeSearch)
    ->Arg(fs::kMaxSearchMs)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tree();  // generated before timing starts, then warm in the page cache for both
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double search = reporter.time_of("BM_Search");
  const double find = reporter.time_of("BM_FindIname");
  if (search > 0 && find > 0) {
    std::printf("%d entries, pattern %s: search %.1f ms, find -iname %.1f ms, ratio %.3f\n",
                kEntries, kPattern, search * 1e3, find * 1e3, search / find);
  }
  return 0;
}
