// The note of saved-access deletes still to do: one line a console, kept while a delete or an
// overtaken write of it is left to settle; a file no run of ours writes is dropped.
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

// One line for each console (any address of its origin), kept while any reason for it is left: a
// delete goes with a delete that ran at or after its place, or with a write kept after it; a
// delete asked for at a later place keeps the line until it has run itself.
TEST_F(ForgetNoteTest, OneLineAConsoleWhileAnyReasonIsLeft) {
  const std::string a = "https://a.example/";
  const std::string b = "https://b.example:8443/";
  EXPECT_EQ(read(file()), Lines{});
  ASSERT_TRUE(add(file(), a, Why::kDelete, 10));
  ASSERT_TRUE(add(file(), b, Why::kDelete, 11));
  ASSERT_TRUE(add(file(), a + "other/", Why::kDelete, 12));  // a second delete of a, asked later
  EXPECT_EQ(read(file()), (Lines{a, b}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(settle(file(), {a}, Settled::kDeleted, 10));  // the first delete of a ran
  EXPECT_EQ(read(file()), (Lines{a, b}));
  ASSERT_TRUE(settle(file(), {"https://c.example/"}, Settled::kDeleted, 13));
  EXPECT_EQ(read(file()), (Lines{a, b}));
  ASSERT_TRUE(settle(file(), {a}, Settled::kKept, 12));  // a write at the later delete's place
  EXPECT_EQ(read(file()), (Lines{a, b}));
  ASSERT_TRUE(settle(file(), {"https://A.example:443/x"}, Settled::kDeleted, 12));
  EXPECT_EQ(read(file()), Lines{b});
  ASSERT_TRUE(settle(file(), {b}, Settled::kKept, 14));  // a write placed after b's delete
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read(file()), Lines{});
}

// What a turn at a place must take as noted: a delete or an overtaken write placed before it,
// never one placed at or after it. An overtaken write's reason goes with its undo alone; a write
// kept after it supersedes it, a delete at its place covers it.
TEST_F(ForgetNoteTest, AReasonCountsForTheTurnsAfterItsPlace) {
  const std::string a = "https://a.example/";
  ASSERT_TRUE(add(file(), a, Why::kOvertakenWrite, 7));
  EXPECT_FALSE(noted_before(file(), a, 7));
  EXPECT_TRUE(noted_before(file(), "https://a.example:443/path", 8));
  EXPECT_FALSE(noted_before(file(), "https://b.example/", 8));
  ASSERT_TRUE(settle(file(), {a}, Settled::kUndone, 6));  // another write's undo
  EXPECT_EQ(read(file()), Lines{a});
  ASSERT_TRUE(settle(file(), {a}, Settled::kKept, 7));  // no write at its place is kept over it
  EXPECT_EQ(read(file()), Lines{a});
  ASSERT_TRUE(settle(file(), {a}, Settled::kUndone, 7));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(noted_before(file(), a, 100));

  for (const Settled how : {Settled::kKept, Settled::kDeleted}) {
    ASSERT_TRUE(add(file(), a, Why::kOvertakenWrite, 20));
    ASSERT_TRUE(add(file(), a, Why::kDelete, 21));
    ASSERT_TRUE(settle(file(), {a}, how, 22));
    EXPECT_FALSE(noted_before(file(), a, 100));
    EXPECT_FALSE(fs::exists(file()));
  }
}

// Lines an earlier run noted come before every place of this one: a delete or a kept write of
// this run settles them, unless this run asked for a later delete of the same console. Lines that
// are no address are matched as they stand.
TEST_F(ForgetNoteTest, AnEarlierRunsLinesComeBeforeEveryPlaceOfThisOne) {
  const std::string a = "https://a.example/";
  std::ofstream(file(), std::ios::binary) << a << "\n" << a << "\nnot an address\n" << a << "\n";
  EXPECT_TRUE(noted_before(file(), a, 0));
  ASSERT_TRUE(add(file(), a, Why::kDelete, 5));
  EXPECT_EQ(read(file()), (Lines{a, a, "not an address", a}));  // noted already: nothing added
  ASSERT_TRUE(settle(file(), {a, "not an address"}, Settled::kDeleted, 0));
  EXPECT_EQ(read(file()), (Lines{a, a, a}));              // the delete at 5 is still to do
  ASSERT_TRUE(settle(file(), {a}, Settled::kUndone, 5));  // an undo settles no delete
  EXPECT_EQ(read(file()), (Lines{a, a, a}));
  ASSERT_TRUE(settle(file(), {a}, Settled::kDeleted, 5));
  EXPECT_FALSE(fs::exists(file()));
}

// A note that cannot be rewritten settles nothing: its lines stay for the next start, and this run
// still takes the console as noted. A delete that cannot be noted is still this run's.
TEST_F(ForgetNoteTest, ANoteThatCannotChangeSettlesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into a read-only folder";
  const std::string a = "https://a.example/";
  ASSERT_TRUE(add(file(), a, Why::kDelete, 3));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(settle(file(), {a}, Settled::kDeleted, 3));
  EXPECT_TRUE(noted_before(file(), a, 4));
  EXPECT_FALSE(add(file(), "https://b.example/", Why::kDelete, 4));
  EXPECT_TRUE(noted_before(file(), "https://b.example/", 5));
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read(file()), Lines{a});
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
    ASSERT_TRUE(add(file(), address(lines), Why::kDelete, lines));
    ++lines;
  }
  EXPECT_EQ(lines, 32u);
  EXPECT_FALSE(add(file(), address(lines), Why::kDelete, lines));
  EXPECT_EQ(read(file()).size(), lines);
}

TEST_F(ForgetNoteTest, AFileOverItsBoundIsDroppedUnread) {
  std::ofstream(file(), std::ios::binary) << std::string(kMaxBytes + 1, 'x');
  EXPECT_EQ(read(file()), Lines{});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace veldro::forget_note
