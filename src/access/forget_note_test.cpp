// The note of saved-access deletes still to do: one line a console, kept until the call placed
// after its last delete settles it; a file no run of ours writes is dropped.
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

// One line for each console (any address of its origin), taken off by the call that settles it:
// a delete that ran, or a write that supersedes the deletes asked for before it. A delete asked
// for at a later place keeps the line until it has run itself.
TEST_F(ForgetNoteTest, OneLineAConsoleUntilACallPlacedAfterItsLastDeleteSettlesIt) {
  const std::string a = "https://a.example/";
  const std::string b = "https://b.example:8443/";
  EXPECT_EQ(read(file()), Lines{});
  ASSERT_TRUE(add(file(), a, 10));
  ASSERT_TRUE(add(file(), b, 11));
  ASSERT_TRUE(add(file(), a + "other/", 12));  // a second delete of a, asked for later
  EXPECT_EQ(read(file()), (Lines{a, b}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(settle(file(), {a}, 10));  // the first delete of a ran; the second has not
  EXPECT_EQ(read(file()), (Lines{a, b}));
  ASSERT_TRUE(settle(file(), {"https://c.example/"}, 13));
  EXPECT_EQ(read(file()), (Lines{a, b}));
  ASSERT_TRUE(settle(file(), {"https://A.example:443/x"}, 12));
  EXPECT_EQ(read(file()), Lines{b});
  ASSERT_TRUE(settle(file(), {b}, 14));  // a write placed after b's delete
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read(file()), Lines{});
}

// Lines an earlier run noted come before every call of this one: a call of this run settles them,
// unless this run asked for a later delete of the same console. Lines that are no address are
// matched as they stand.
TEST_F(ForgetNoteTest, AnEarlierRunsLinesComeBeforeEveryPlaceOfThisOne) {
  const std::string a = "https://a.example/";
  std::ofstream(file(), std::ios::binary) << a << "\n" << a << "\nnot an address\n" << a << "\n";
  ASSERT_TRUE(add(file(), a, 5));
  EXPECT_EQ(read(file()), (Lines{a, a, "not an address", a}));  // noted already: nothing added
  ASSERT_TRUE(settle(file(), {a, "not an address"}, 0));
  EXPECT_EQ(read(file()), (Lines{a, a, a}));  // the delete at 5 is still to do
  ASSERT_TRUE(settle(file(), {a}, 5));
  EXPECT_FALSE(fs::exists(file()));
}

// A note may fill its bound exactly; one more console is refused, and what was noted stays
// readable.
TEST_F(ForgetNoteTest, ANoteThatWouldPassItsBoundIsRefused) {
  const std::string host = ".example/";
  std::size_t lines = 0;
  const auto address = [&](std::size_t n) {
    const std::string start = "https://h" + std::to_string(1000 + n);
    return start + host + std::string(kMaxBytes / 32 - 1 - start.size() - host.size(), 'p');
  };
  while ((lines + 1) * (address(lines).size() + 1) <= kMaxBytes) {
    ASSERT_TRUE(add(file(), address(lines), lines));
    ++lines;
  }
  EXPECT_EQ(lines, 32u);
  EXPECT_FALSE(add(file(), address(lines), lines));
  EXPECT_EQ(read(file()).size(), lines);
}

TEST_F(ForgetNoteTest, AFileOverItsBoundIsDroppedUnread) {
  std::ofstream(file(), std::ios::binary) << std::string(kMaxBytes + 1, 'x');
  EXPECT_EQ(read(file()), Lines{});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace veldro::forget_note
