// Searching deep trees: a walk thousands of folders deep keeps a few descriptors open, and a
// folder moved away while the walk is below it leads the walk nowhere else. The trees are made
// and removed on disk a folder at a time, which takes seconds when the disk is busy.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "src/local_folders/fs.h"
#include "src/local_folders/fs_fixture.h"
#include "src/local_folders/in_child.h"

namespace veldro::local_folders::fs {
namespace {

namespace stdfs = std::filesystem;
using base::json::Value;

// A chain of `depth` folders named "d" below `top`, the bottom one holding a file `bottom_file`.
// Every `every`-th level also holds two folders named after it, "a<level>" made before "d" and
// "z<level>" after it (each holding a file `sibling_file` when given): whatever order the system
// lists names in, one of them is usually still to be visited while the walk is further down.
struct Chain {
  int depth = 0;
  int every = 1;
  std::optional<std::string> sibling_file;
  std::string bottom_file;
};

void make_chain(const stdfs::path& top, const Chain& chain) {
  stdfs::create_directories(top);
  base::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto make_file = [](int at, const std::string& name) {
    base::UniqueFd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid()) << name;
  };
  for (int level = 0; level < chain.depth; ++level) {
    std::vector<std::string> names = {"d"};
    if (level % chain.every == 0) {
      names = {"a" + std::to_string(level), "d", "z" + std::to_string(level)};
    }
    for (const std::string& name : names) {
      ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0) << level;
      if (name == "d" || !chain.sibling_file) continue;
      base::UniqueFd sibling(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      make_file(sibling.get(), *chain.sibling_file);
    }
    dir = base::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << level;
  }
  make_file(dir.get(), chain.bottom_file);
}

// Removes such a chain from the bottom up, walking down and back up through "..", so that neither
// open descriptors nor path lengths grow with its depth.
void remove_chain(const stdfs::path& top) {
  // Removes what `dir` holds besides "d": files, and folders holding only files.
  auto clear = [](int dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(::dup(dir)), &::closedir);
    ASSERT_TRUE(list);
    while (const dirent* entry = ::readdir(list.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "d") continue;
      if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
      base::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::unique_ptr<DIR, int (*)(DIR*)> inner(::fdopendir(::dup(sub.get())), &::closedir);
      while (const dirent* file = ::readdir(inner.get())) {
        if (file->d_type == DT_REG) ::unlinkat(sub.get(), file->d_name, 0);
      }
      EXPECT_EQ(::unlinkat(dir, name.c_str(), AT_REMOVEDIR), 0) << name;
    }
  };
  base::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  int depth = 0;
  for (;; ++depth) {
    base::UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) break;
    dir = std::move(next);
  }
  for (;; --depth) {
    clear(dir.get());
    if (depth == 0) break;
    dir = base::UniqueFd(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::unlinkat(dir.get(), "d", AT_REMOVEDIR), 0);
  }
  dir = base::UniqueFd();
  stdfs::remove(top);
}

// "d/d/.../d" of `levels` folders.
std::string chain_path(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += i == 0 ? "d" : "/d";
  return out;
}

// Lowers the process's soft limit on descriptors so that only `spare` more can be opened, and puts
// the limit back when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    std::vector<rlim_t> open;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
      open.push_back(std::stoul(entry.path().filename().string()));
    }
    // New descriptors take the lowest free numbers below the limit.
    std::sort(open.begin(), open.end());
    rlim_t limit = spare;
    for (const rlim_t fd : open) limit += fd < limit ? 1 : 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, limit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  rlimit saved_{};
};

// Another thread of the process, opening a file each time it is asked.
class OtherThread {
 public:
  OtherThread() : thread_([this] { serve(); }) {}
  ~OtherThread() {
    stop_ = true;
    ask_.release();
    thread_.join();
  }
  // Has the other thread open (and close) a file and waits for it: false when it was refused.
  bool open_file() {
    ask_.release();
    done_.acquire();
    return opened_;
  }

 private:
  void serve() {
    for (;;) {
      ask_.acquire();
      if (stop_) return;
      opened_ = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).valid();
      done_.release();
    }
  }

  std::binary_semaphore ask_{0};
  std::binary_semaphore done_{0};
  bool stop_ = false;    // handed over by `ask_`
  bool opened_ = false;  // handed back by `done_`
  std::thread thread_;   // last, so it starts once the rest exists
};

class DeepSearchTest : public SharedFolderTest {
 protected:
  std::atomic<bool> cancel_{false};
};

TEST_F(DeepSearchTest, ADeepTreeIsWalkedWithFewDescriptorsOpen) {
  // Far more levels than descriptors to spare, and a path longer than the system's limit (4,096
  // bytes), so neither a descriptor per level nor a path from the top would do.
  constexpr int kDepth = 2'100;
  static_assert(2 * kDepth > 4'096);
  make_chain(shared_ / "deep",
             {.depth = kDepth, .every = 20, .sibling_file = {}, .bottom_file = "deep-match"});
  // Meanwhile another thread of the process opens a file, once every 25 entries the search reads
  // (each time a wait for that thread, which a loaded machine makes long): a walk that held a
  // descriptor per level would leave none to spare some 64 levels down, and from there on.
  OtherThread other;
  int refused_opens = 0;
  int asked = 0;
  ActingClock clock(25, [&](int) {
    ++asked;
    refused_opens += other.open_file() ? 0 : 1;
  });
  Result<Value> got;
  {
    DescriptorLimit limit(64);
    got = search(root_, "", "deep-match", 10, cancel_, {.clock = &clock});
  }
  remove_chain(shared_ / "deep");
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(asked, kDepth / 25);
  EXPECT_EQ(refused_opens, 0);
  EXPECT_EQ((*got)["truncated"], false);
  ASSERT_EQ((*got)["matches"].size(), 1u);
  EXPECT_EQ((*got)["matches"][0]["path"], "deep/" + chain_path(kDepth) + "/deep-match");
}

TEST_F(DeepSearchTest, AFolderMovedOutMidwayLeadsTheWalkNowhereElse) {
  // The search reads the clock at its start, then at every entry, every folder it opens and
  // every step it takes to reach one again. Each level holds three entries, each sibling one
  // more: the walk has opened level L by its 8 L + 1st reading (each level above: three entries,
  // at most two siblings opened and read, the folder below opened), and reaches above level L
  // only after 1 + 4 L readings for the levels above (their entries and the folders opened) and
  // 8 (depth - L) + 1 for everything below L.
  constexpr int kDepth = 40;
  constexpr int kMoved = 26;  // beyond the levels a walk keeps open
  constexpr int kReading = 214;
  static_assert(kReading > 8 * kMoved + 1 && kReading <= 2 + 4 * kMoved + 8 * (kDepth - kMoved));
  make_chain(shared_ / "deep", {.depth = kDepth, .sibling_file = "hit", .bottom_file = "hit"});
  ActingClock clock(kReading, [&](int reads) {
    if (reads != kReading) return;
    stdfs::rename(shared_ / "deep" / chain_path(kMoved), outside_ / "moved");
  });
  auto got = search(root_, "deep", "hit", 500, cancel_, {.clock = &clock});
  remove_chain(shared_ / "deep");
  remove_chain(outside_ / "moved");
  ASSERT_TRUE(got.has_value());
  // Every entry is found where it was when the walk read its folder, and only there.
  std::vector<std::string> found;
  for (const Value& match : (*got)["matches"]) found.push_back(match["path"]);
  std::vector<std::string> expected = {"deep/" + chain_path(kDepth) + "/hit"};
  for (int level = 0; level < kDepth; ++level) {
    const std::string at = level == 0 ? "deep/" : "deep/" + chain_path(level) + "/";
    expected.push_back(at + "a" + std::to_string(level) + "/hit");
    expected.push_back(at + "z" + std::to_string(level) + "/hit");
  }
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ((*got)["truncated"], false);
}

TEST_F(DeepSearchTest, AFolderThatCannotBeReachedAgainIsPassedOver) {
  // Twenty levels down, a folder holds two chains of twenty more, each ending in a file: while
  // the walk is down the first chain, the second waits in that folder.
  const std::string above = "deep/" + chain_path(20);
  for (const char* chain : {"x", "y"}) {
    stdfs::create_directories(shared_ / above / chain / chain_path(19));
    base::UniqueFd(::open((shared_ / above / chain / chain_path(19) / "hit").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  // The clock is read at the start, then at each entry and each folder opened: the start, its
  // entry, and the twenty folders below opened and read (the waiting folder's two entries among
  // them) take 43 readings, then each level of the first chain two, so that by the 63rd reading
  // the walk is reading that chain's tenth level. Then a folder between it and the waiting folder
  // moves away, so no step up through ".." arrives there, and the waiting folder is renamed, so
  // its name leads nowhere either.
  ActingClock clock(63, [&](int reads) {
    if (reads != 63) return;
    for (const char* chain : {"x", "y"}) {
      stdfs::rename(shared_ / above / chain / chain_path(5), outside_ / chain);
    }
    stdfs::rename(shared_ / above, shared_ / "deep" / chain_path(19) / "renamed");
  });
  auto got = search(root_, "deep", "hit", 10, cancel_, {.clock = &clock});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ((*got)["matches"].size(), 1u);
  const std::string path = (*got)["matches"][0]["path"];
  EXPECT_TRUE(path == above + "/x/" + chain_path(19) + "/hit" ||
              path == above + "/y/" + chain_path(19) + "/hit")
      << path;
  EXPECT_EQ((*got)["truncated"], true);
}

TEST_F(DeepSearchTest, FoldersThatCannotBeEnteredCostTheWayBackOneStepEach) {
  // Every level of a 1,000-level chain also holds an empty folder whose names may be read but
  // which cannot be entered, so nothing is reached through its "..": the walk reaches each such
  // folder's parent from the folder it opened before. Walking down from the open levels instead
  // would take some 500,000 steps on the way back up.
  constexpr int kDepth = 1'000;
  stdfs::create_directories(shared_ / "deep");
  {
    base::UniqueFd dir(::open((shared_ / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(dir.get(), "closed", 0555), 0);
      ASSERT_EQ(::fchmodat(dir.get(), "closed", 0444, 0), 0);
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
      dir = base::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir.valid());
    }
    ASSERT_TRUE(
        base::UniqueFd(::openat(dir.get(), "hit", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid());
  }
  stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                      stdfs::perms::group_exec | stdfs::perms::others_read |
                                      stdfs::perms::others_exec);
  const stdfs::path root = root_;
  // In a child, as "nobody" when the tests run as root, so that the folders are closed to it.
  const auto answer = in_child(
      [root] {
        std::atomic<bool> cancel{false};
        SteppingClock clock;
        clock.step_ = 0;
        auto got = search(root, "deep", "hit", 10, cancel, {.clock = &clock});
        if (!got) return std::string(code(got.error()));
        return std::to_string(clock.reads_) + " " + base::json::write(*got);
      },
      20'000, /*unprivileged=*/true);
  remove_chain(shared_ / "deep");
  ASSERT_TRUE(answer) << "no answer";
  const std::size_t space = answer->find(' ');
  ASSERT_NE(space, std::string::npos) << *answer;
  // An entry, a folder opened and a step up for each of the 2,000 folders.
  EXPECT_LT(std::stoi(answer->substr(0, space)), 6 * kDepth);
  EXPECT_EQ(answer->substr(space + 1), R"({"matches":[{"kind":"file","path":"deep/)" +
                                           chain_path(kDepth) +
                                           R"(/hit","size":0}],"truncated":false})");
}

}  // namespace
}  // namespace veldro::local_folders::fs
