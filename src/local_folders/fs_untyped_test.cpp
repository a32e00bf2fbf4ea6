// Searching a folder whose file system does not give the type of its entries (some network and
// older disk file systems list every entry as DT_UNKNOWN): this test program stands in for one
// by clearing the type of every entry the search reads, so each must be looked up.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/local_folders/fs.h"
#include "src/local_folders/fs_fixture.h"

namespace {
std::atomic<bool> untyped{false};
}  // namespace

// The search's own call, in place of the C library's within this program.
extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) {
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

}  // namespace
}  // namespace veldro::local_folders::fs
