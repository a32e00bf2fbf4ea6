// Listing and searching over directory readings the system rarely gives: a file system that does
// not give the type of its entries (some network and older disk file systems list every entry as
// DT_UNKNOWN), and a reading that fails part-way (a folder removed while it is read, an I/O
// error). This test program stands in for the system's directory reading, so it is a program of
// its own.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/local_folders/fs.h"
#include "src/local_folders/fs_fixture.h"

namespace {
std::atomic<bool> untyped{false};
// From the `fail_from`-th reading on (counted from 1; 0: never) `before_failing` runs, and then
// the reading fails with `fail_errno`, or, when that is 0, goes to the system as it is.
std::atomic<int> readings{0};
int fail_from = 0;
int fail_errno = 0;
std::function<void()> before_failing;
}  // namespace

// The operations' own call, in place of the C library's within this program.
extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) {
  if (fail_from != 0 && ++readings >= fail_from) {
    if (before_failing) std::exchange(before_failing, nullptr)();
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
  }
  const long n = ::syscall(SYS_getdents64, fd, buffer, size);
  if (n > 0 && untyped.load()) {
    auto* bytes = static_cast<char*>(buffer);
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<dirent64*>(bytes + at);
      entry->d_type = DT_UNKNOWN;
      at += entry->d_reclen;
    }
  }
  return n;
}

namespace veldro::local_folders::fs {
namespace {

namespace stdfs = std::filesystem;
using base::json::Value;

class UntypedSearchTest : public SharedFolderTest {
 protected:
  void SetUp() override {
    SharedFolderTest::SetUp();
    untyped = true;
  }
  void TearDown() override { untyped = false; }
};

TEST_F(UntypedSearchTest, EntriesOfUnknownTypeAreLookedUp) {
  stdfs::create_directories(shared_ / "a" / "b");
  std::ofstream(shared_ / "a" / "b" / "deep.txt") << "12345";
  std::ofstream(outside_ / "deep-outside.txt") << "x";
  stdfs::create_symlink(outside_, shared_ / "a" / "deep-link");
  std::atomic<bool> cancel{false};
  auto got = search(root_, "", "deep", 10, cancel);
  ASSERT_TRUE(got.has_value());
  Value matches = (*got)["matches"];
  std::sort(matches.begin(), matches.end(),
            [](const Value& x, const Value& y) { return x["path"] < y["path"]; });
  // Folders are searched, a link to a folder is not.
  EXPECT_EQ(matches,
            (Value::array({{{"kind", "file"}, {"path", "a/b/deep.txt"}, {"size", 5}},
                           {{"kind", "symlink"}, {"path", "a/deep-link"}, {"size", nullptr}}})));
  EXPECT_EQ((*got)["truncated"], false);
}

// A folder of more names than one reading returns (about 270 of these a reading), so that the
// second reading can fail after the first gave its part.
class BrokenReadingTest : public SharedFolderTest {
 protected:
  static constexpr std::size_t kNames = 400;

  void SetUp() override {
    SharedFolderTest::SetUp();
    big_ = shared_ / "big";
    make_big();
  }
  void TearDown() override { mend(); }

  void make_big() {
    stdfs::create_directories(big_);
    for (std::size_t i = 0; i < kNames; ++i) {
      std::ofstream(big_ / (std::to_string(i) + "-" + std::string(96, 'n') + ".txt")) << "x";
    }
  }
  static void mend() {
    fail_from = 0;
    fail_errno = 0;
    before_failing = nullptr;
    readings = 0;
  }

  // The second reading of the folder fails: with an I/O error, or, the folder being removed
  // just before it, with the error the system gives for a folder that is gone.
  void break_second_reading(bool removed) {
    readings = 0;
    fail_from = 2;
    fail_errno = removed ? 0 : EIO;
    if (removed) {
      before_failing = [this] {
        for (const auto& entry : stdfs::directory_iterator(big_)) stdfs::remove(entry.path());
        stdfs::remove(big_);
      };
    }
  }

  stdfs::path big_;
  std::atomic<bool> cancel_{false};
};

TEST_F(BrokenReadingTest, AListingOrSearchBrokenOffPartWaySaysItIsTruncated) {
  struct Case {
    const char* name;
    bool list;
    bool broken;
    bool removed;
  };
  const Case cases[] = {
      {"listing read whole", true, false, false},    {"listing, I/O error", true, true, false},
      {"listing, folder removed", true, true, true}, {"search read whole", false, false, false},
      {"search, I/O error", false, true, false},     {"search, folder removed", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!stdfs::exists(big_)) make_big();
    if (c.broken) break_second_reading(c.removed);
    auto got = c.list ? list(root_, "big") : search(root_, "big", "*.txt", 500, cancel_);
    mend();
    ASSERT_TRUE(got.has_value());
    const Value& items = c.list ? (*got)["entries"] : (*got)["matches"];
    EXPECT_EQ((*got)["truncated"], c.broken);
    if (c.broken) {
      // What the first reading gave is still there.
      EXPECT_GT(items.size(), 0u);
      EXPECT_LT(items.size(), kNames);
    } else {
      EXPECT_EQ(items.size(), kNames);
    }
  }
}

}  // namespace
}  // namespace veldro::local_folders::fs
