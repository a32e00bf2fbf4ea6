// The note of saved-access deletes still to do: one line a delete, so two deletes asked for one
// console stay noted until both have run; a file no run of ours writes is dropped.
#include "src/access/forget_note.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace veldro::forget_note {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ForgetNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("veldro-forget-note-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / kFileName; }

  fs::path dir_;
};

TEST_F(ForgetNoteTest, EachDeleteIsALineTakenOffOnceItHasRun) {
  const std::string a = "https://a.example/";
  const std::string b = "https://b.example:8443/";
  EXPECT_EQ(read(file()), Lines{});
  ASSERT_TRUE(add(file(), a));
  ASSERT_TRUE(add(file(), b));
  ASSERT_TRUE(add(file(), a));
  EXPECT_EQ(read(file()), (Lines{a, b, a}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(remove(file(), a));
  EXPECT_EQ(read(file()), (Lines{b, a}));  // the other delete for a is still to do
  ASSERT_TRUE(remove(file(), "https://c.example/"));
  EXPECT_EQ(read(file()), (Lines{b, a}));
  ASSERT_TRUE(remove(file(), a));
  ASSERT_TRUE(remove(file(), b));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read(file()), Lines{});
}

// A note may fill its bound exactly; one more line is refused, and what was noted stays readable.
TEST_F(ForgetNoteTest, ANoteThatWouldPassItsBoundIsRefused) {
  const std::string host = "https://a.example/";
  const std::string address = host + std::string(kMaxBytes / 32 - 1 - host.size(), 'p');
  std::size_t lines = 0;
  while ((lines + 1) * (address.size() + 1) <= kMaxBytes) {
    ASSERT_TRUE(add(file(), address));
    ++lines;
  }
  EXPECT_EQ(lines, 32u);
  EXPECT_FALSE(add(file(), address));
  EXPECT_EQ(read(file()).size(), lines);
}

TEST_F(ForgetNoteTest, AFileOverItsBoundIsDroppedUnread) {
  std::ofstream(file(), std::ios::binary) << std::string(kMaxBytes + 1, 'x');
  EXPECT_EQ(read(file()), Lines{});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace veldro::forget_note
