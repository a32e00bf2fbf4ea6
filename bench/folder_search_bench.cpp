// Searching a shared folder by name (local_folders::fs::search) over a generated tree of 200,000
// entries, next to `find -iname` with the same pattern on the same tree in the same run; prints
// the ratio of their times (below 1: the search is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/time_reporter.h"
#include "src/local_folders/fs.h"

extern char** environ;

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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string find = "find";
  std::string iname = "-iname";
  std::string pattern = kPattern;
  std::string root_arg = root;
  char* argv[] = {find.data(), root_arg.data(), iname.data(), pattern.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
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
