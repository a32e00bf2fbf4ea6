// The bounded file operations on real folders: confinement, limits, replies and failures.
// Permission cases run in a child process as the unprivileged user "nobody" when the tests run
// as root, so the system's own access checks apply.
#include "src/local_folders/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <tuple>

#include "base/encoding.h"
#include "src/local_folders/fs_fixture.h"
#include "src/local_folders/in_child.h"
#include "testing/test_certs.h"

namespace veldro::local_folders::fs {
namespace {

namespace stdfs = std::filesystem;
using base::json::Value;

// Binary mode and the explicit size put the bytes down unchanged, embedded NUL and invalid UTF-8
// included, which the encoding cases rely on. Old contents are replaced. The parent folder must
// exist already, since opening a stream creates no folders.
void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Folds a result into one string, so that a single comparison covers both ways it can end: the
// failure's code, the JSON text of a Value, or "ok" for another type such as what open_confined
// gives. A string is also what a body run by in_child hands back to the test. The choice is made
// at compile time because the JSON writer is meant for a Value.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return std::string(code(result.error()));
  if constexpr (std::is_same_v<T, Value>) {
    return base::json::write(*result);
  } else {
    return "ok";
  }
}

// Adds a bait file outside to the two folders of the base fixture. The shared folder itself starts
// empty, so a test may count exactly the entries it made.
class FsTest : public SharedFolderTest {
 protected:
  void SetUp() override {
    SharedFolderTest::SetUp();
    // A search for "secret" or a read through a link that got out of the shared folder would come
    // upon this file, so an empty result or a refusal means something.
    write_file(outside_ / "secret.txt", "secret");
  }

  std::string list_of(std::string_view path) { return outcome(list(root_, path)); }
  // The defaults read from the start and ask for 64 KiB, more than the small files of these tests
  // hold. The root is the one taken in SetUp and is not looked up again, which the test that swaps
  // the shared folder depends on.
  Result<Value> read_of(std::string_view path, std::uint64_t offset = 0,
                        std::uint64_t length = 65'536) {
    return read(root_, path, offset, length, not_cancelled_);
  }

  // Stays false throughout; tests that cancel pass a flag of their own.
  std::atomic<bool> not_cancelled_{false};
};

TEST(FsFailure, RendersCodeThenMessage) {
  // The whole text is compared, so the order of the two keys is fixed as well as their values.
  EXPECT_EQ(failure(Failure::kCancelled),
            "{\"error\":\"cancelled\",\"message\":\"The operation was cancelled.\"}");
  EXPECT_EQ(code(Failure::kReadFailed), "read_failed");
  EXPECT_EQ(message(Failure::kInvalidPath),
            "Use a path relative to the folder, with / separators and without '..'.");
}

TEST(FsRelative, Table) {
  using Pieces = std::vector<std::string>;
  // A case without pieces expects kInvalidPath. Empty and "." components drop out, so "./." gives
  // the same empty list as "", the shared folder itself. A colon is refused after a single leading
  // letter ("c:x") but is part of the name in "ab:c". The length bound lies between 4,096 and
  // 4,097 bytes. The NUL case gives its length of 3, as the text would otherwise end at the NUL
  // and become a valid "a".
  const struct {
    std::string text;
    std::optional<Pieces> pieces;
  } cases[] = {
      {"", Pieces{}},
      {"a/b/c", Pieces{"a", "b", "c"}},
      {"a//b/./c", Pieces{"a", "b", "c"}},
      {"a/b/c/", Pieces{"a", "b", "c"}},
      {"./.", Pieces{}},
      {"ab:c", Pieces{"ab:c"}},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"/a", std::nullopt},
      {"a\\b", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(4'096, 'a'), Pieces{std::string(4'096, 'a')}},
      {std::string(4'097, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = relative(c.text);
    // An empty list of pieces still counts as present here, so "" is expected to succeed and is
    // not mistaken for a refused path.
    if (c.pieces) {
      EXPECT_EQ(got, *c.pieces) << c.text.substr(0, 20);
    } else {
      EXPECT_EQ(got, std::unexpected(Failure::kInvalidPath)) << c.text.substr(0, 20);
    }
  }
}

// The byte FF occurs in no valid UTF-8, so it becomes U+FFFD, the three bytes EF BF BD, while the
// valid bytes around it stay. Separators are normalised as for a path that is opened: "a//b/" is
// shown as "a/b".
TEST(FsDisplay, JoinsComponentsAndReplacesInvalidUtf8) {
  EXPECT_EQ(display(""), "");
  EXPECT_EQ(display("a//b/"), "a/b");
  EXPECT_EQ(display("a\xFF/b"), "a\xEF\xBF\xBD/b");
}

// A stored folder is accepted only in its canonical form, apart from a trailing slash. A link as
// the last component, a link further up and a ".." are refused with the same failure as a missing
// folder or a plain file, even where the path would lead to a real folder.
TEST_F(FsTest, RootIsTheCanonicalFolderWhileItIsOne) {
  EXPECT_EQ(fs::root(shared_.string() + "/"), root_);
  write_file(dir_.path() / "file", "x");
  stdfs::create_symlink(shared_, dir_.path() / "link");
  // With "sub" really there, "via/sub" leads to an existing folder, so its refusal is due to the
  // link in the middle and not to a missing target.
  stdfs::create_directories(dir_.path() / "real" / "sub");
  stdfs::create_symlink(dir_.path() / "real", dir_.path() / "via");
  const struct {
    stdfs::path stored;
    Failure failure;
  } cases[] = {
      {dir_.path() / "gone", Failure::kFolderUnavailable},
      {dir_.path() / "file", Failure::kFolderUnavailable},
      {dir_.path() / "link", Failure::kFolderUnavailable},
      {dir_.path() / "via" / "sub", Failure::kFolderUnavailable},
      {dir_.path() / "real" / ".." / "shared", Failure::kFolderUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::root(c.stored), std::unexpected(c.failure)) << c.stored;
}

TEST_F(FsTest, FolderReplacedByALinkIsUnavailable) {
  // The folder keeps its contents under another name and the old path becomes a link to it. The
  // root held by the fixture is a path, so from here on it names that link.
  stdfs::rename(shared_, dir_.path() / "moved");
  stdfs::create_symlink(dir_.path() / "moved", shared_);
  EXPECT_EQ(fs::root(shared_), std::unexpected(Failure::kFolderUnavailable));
  // Operations holding the root from before the swap follow nothing through it.
  EXPECT_EQ(list_of(""), "path_outside_folder");
  // An empty path normally gives "not_a_file" for a read, as the target failures below show.
  // Getting the confinement failure instead means the root is refused before the kind of the
  // target matters.
  EXPECT_EQ(outcome(read_of("")), "path_outside_folder");
}

// Byte order puts capitals first: "B.txt" (42 hex) comes before "a.txt" (61 hex), where an order
// that ignores case would swap them.
TEST_F(FsTest, ListingReportsEntriesSortedByBytes) {
  stdfs::create_directories(shared_ / "b" / "c");
  write_file(shared_ / "b" / "c" / "deep.txt", "12345");
  write_file(shared_ / "a.txt", "abc");
  write_file(shared_ / "B.txt", "");
  stdfs::create_symlink("a.txt", shared_ / "ln");
  ASSERT_EQ(::mkfifo((shared_ / "pipe").c_str(), 0600), 0);
  // The first of the two times is the access time, left alone by UTIME_OMIT; the second sets the
  // modification time to 1,000 seconds after the epoch, so the reply can be compared with a fixed
  // number.
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (shared_ / "a.txt").c_str(),
                  std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1'000, 0}}.data(), 0),
      0);
  // Ten seconds before the epoch: a time that would be negative is reported as null, as the first
  // entry shows.
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (shared_ / "B.txt").c_str(),
                  std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{-10, 0}}.data(), 0),
      0);

  auto got = list(root_, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["path"], "");
  EXPECT_EQ((*got)["truncated"], false);
  const Value& entries = (*got)["entries"];
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> names;
  for (const Value& e : entries) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "b", "ln", "pipe"}));
  // Comparing whole objects also pins the set of keys; an added field would fail here.
  EXPECT_EQ(entries[0],
            (Value{{"kind", "file"}, {"modified", nullptr}, {"name", "B.txt"}, {"size", 0}}));
  EXPECT_EQ(entries[1],
            (Value{{"kind", "file"}, {"modified", 1'000}, {"name", "a.txt"}, {"size", 3}}));
  EXPECT_EQ(entries[2]["kind"], "dir");
  EXPECT_EQ(entries[2]["size"], nullptr);
  // The folder's time is whatever the clock said when its contents last changed, so just its type
  // is checked.
  EXPECT_TRUE(entries[2]["modified"].is_number_unsigned());
  // The link is reported as itself, although it points to a regular file in the same folder.
  EXPECT_EQ(entries[3]["kind"], "symlink");
  EXPECT_EQ(entries[4]["kind"], "other");

  // Equivalent spellings of one path reach one entry, shown in its plain form.
  for (const char* path : {"b/c", "b//c/.", "b/c/", "./b/c"}) {
    auto deep = list(root_, path);
    ASSERT_TRUE(deep.has_value()) << path;
    EXPECT_EQ((*deep)["path"], "b/c") << path;
    EXPECT_EQ((*deep)["entries"][0]["name"], "deep.txt") << path;
  }
}

// The bound is tested from both sides: exactly 1,000 entries are a complete listing, and the flag
// is raised once there is one more than the reply may hold.
TEST_F(FsTest, ListingKeepsTheFirstThousandEntries) {
  for (int i = 0; i < 1'000; ++i) write_file(shared_ / ("f" + std::to_string(i)), "");
  auto full = list(root_, "");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["entries"].size(), 1'000u);
  EXPECT_EQ((*full)["truncated"], false);

  // The 1,001st entry. Which name is left out depends on the order the system gives them in, so
  // the checks below look at the count, the flag and the sorting, not at the missing name.
  write_file(shared_ / "f1000", "");
  auto over = list(root_, "");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ((*over)["entries"].size(), 1'000u);
  EXPECT_EQ((*over)["truncated"], true);
  const Value& entries = (*over)["entries"];
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  }));
}

TEST_F(FsTest, NonUtf8NamesAreShownWithReplacementCharacters) {
  // The escape ends at "n", which is no hexadecimal digit, so the name holds the single byte FF
  // followed by "name.txt".
  write_file(shared_ / "bad\xFFname.txt", "x");
  auto got = list(root_, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["entries"][0]["name"], "bad\xEF\xBF\xBDname.txt");
  std::atomic<bool> cancel{false};
  // The invalid byte does not keep the rest of the name from matching, and the match shows the
  // same replacement as the listing.
  auto found = search(root_, "", "name", 10, cancel);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["matches"][0]["path"], "bad\xEF\xBF\xBDname.txt");
  // The shown name is not the file's name, so it cannot be opened by it.
  EXPECT_EQ(outcome(read_of("bad\xEF\xBF\xBDname.txt")), "not_found");
}

TEST_F(FsTest, TargetFailures) {
  stdfs::create_directories(shared_ / "dir");
  write_file(shared_ / "file.txt", "x");
  EXPECT_EQ(list_of("file.txt"), "not_a_directory");
  EXPECT_EQ(list_of("missing"), "not_found");
  // A path that goes on below a regular file is neither a missing entry nor a target of the wrong
  // kind, and gets the general read failure.
  EXPECT_EQ(list_of("file.txt/x"), "read_failed");
  EXPECT_EQ(list_of("../outside"), "invalid_path");
  EXPECT_EQ(outcome(read_of("dir")), "not_a_file");
  // The empty path is valid and names the shared folder itself, so the refusal concerns its kind,
  // not its form.
  EXPECT_EQ(outcome(read_of("")), "not_a_file");
  EXPECT_EQ(outcome(read_of("missing")), "not_found");
  std::atomic<bool> cancel{false};
  // The start of a search goes through the same checks as the path of a listing: first its form,
  // then that it is a folder.
  EXPECT_EQ(outcome(search(root_, "file.txt", "x", 1, cancel)), "not_a_directory");
  EXPECT_EQ(outcome(search(root_, "/x", "x", 1, cancel)), "invalid_path");
}

// What counts is where a link ends, not that it is one. The links cover absolute and relative
// targets, files and folders, and a link in the last place or in the middle of a path.
TEST_F(FsTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  stdfs::create_directories(shared_ / "docs");
  write_file(shared_ / "docs" / "a.txt", "inside");
  stdfs::create_symlink(shared_ / "docs", shared_ / "to-docs");
  // A relative target is taken from the folder that holds the link, here the shared folder.
  stdfs::create_symlink("docs/a.txt", shared_ / "to-a");
  stdfs::create_symlink(outside_, shared_ / "to-outside");
  stdfs::create_symlink(outside_ / "secret.txt", shared_ / "to-secret");
  // From "docs" the first ".." reaches the shared folder and the second the temporary folder, so
  // the target is the real file outside. The path asked for, "docs/up", has no ".." in it; the
  // check on its form cannot catch this.
  stdfs::create_symlink("../../outside/secret.txt", shared_ / "docs" / "up");

  EXPECT_EQ((*read_of("to-a"))["data"], "inside");
  // The reply names the file that was reached, not the link it was asked for by.
  EXPECT_EQ((*read_of("to-a"))["path"], "docs/a.txt");
  EXPECT_EQ((*list(root_, "to-docs"))["path"], "docs");
  EXPECT_EQ(list_of("to-outside"), "path_outside_folder");
  EXPECT_EQ(outcome(read_of("to-secret")), "path_outside_folder");
  EXPECT_EQ(outcome(read_of("to-outside/secret.txt")), "path_outside_folder");
  EXPECT_EQ(outcome(read_of("docs/up")), "path_outside_folder");
  std::atomic<bool> cancel{false};
  EXPECT_EQ(outcome(search(root_, "to-outside", "s", 10, cancel)), "path_outside_folder");
}

// resolve() checks a path and open_confined() opens it later, so the tree can change in between.
// The test makes that change by hand, and the opening has to refuse links by itself instead of
// relying on the earlier check.
TEST_F(FsTest, ComponentSwappedForALinkAfterTheCheckIsRefused) {
  stdfs::create_directories(shared_ / "docs");
  write_file(shared_ / "docs" / "a.txt", "inside");
  stdfs::create_directories(outside_ / "docs");
  // The outside folder has the same layout, so an opening that followed the link would succeed and
  // give "ok" instead of failing for want of a file.
  write_file(outside_ / "docs" / "a.txt", "outside");
  // Both paths must be resolved before the swap; resolved after it, they would be refused at the
  // check and the opening would go untested.
  auto file = resolve(root_, "docs/a.txt");
  auto folder = resolve(root_, "docs");
  ASSERT_TRUE(file && folder);

  stdfs::rename(shared_ / "docs", dir_.path() / "old-docs");
  stdfs::create_symlink(outside_ / "docs", shared_ / "docs");
  // For the file the link stands in the middle of the path, for the folder in the last place. Both
  // positions have to be refused.
  EXPECT_EQ(outcome(open_confined(*file, O_RDONLY | O_NONBLOCK)), "path_outside_folder");
  EXPECT_EQ(outcome(open_confined(*folder, O_RDONLY | O_DIRECTORY)), "path_outside_folder");

  // Removing the path takes away the link and leaves its target. A real folder then takes its
  // place, so that the file itself is now the one component that is a link.
  stdfs::remove(shared_ / "docs");
  stdfs::create_directories(shared_ / "docs");
  stdfs::create_symlink(outside_ / "docs" / "a.txt", shared_ / "docs" / "a.txt");
  EXPECT_EQ(outcome(open_confined(*file, O_RDONLY | O_NONBLOCK)), "path_outside_folder");
}

TEST_F(FsTest, AFolderWaitingToBeSearchedSwappedForALinkIsNotFollowed) {
  for (const char* folder : {"x", "y"}) {
    stdfs::create_directories(shared_ / folder);
    write_file(shared_ / folder / "inside.txt", "");
  }
  // Once the start's names are read (both folders among them, still to be searched), each
  // folder is swapped for a link to the folder outside.
  ActingClock clock(2, [&](int reads) {
    if (reads != 2) return;  // the start, then the first entry
    // Both folders are swapped at once, because the order in which the search takes them up is not
    // known.
    for (const char* folder : {"x", "y"}) {
      stdfs::rename(shared_ / folder, dir_.path() / (std::string("old-") + folder));
      stdfs::create_symlink(outside_, shared_ / folder);
    }
  });
  // No name inside the shared folder contains "secret"; the file outside does. A single match
  // would mean a link had been followed.
  auto got = search(root_, "", "secret", 10, not_cancelled_, {.clock = &clock});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["matches"], Value::array());
  EXPECT_EQ((*got)["truncated"], true);  // two folders passed over
}

// The read runs in a child with a time bound, so an opening that waited for a writer would end in
// a missing answer and a failed comparison instead of blocking the whole test program.
TEST_F(FsTest, ReadingANamedPipeAnswersAtOnce) {
  ASSERT_EQ(::mkfifo((shared_ / "pipe").c_str(), 0666), 0);
  const stdfs::path root = root_;
  // Opening a pipe for reading waits for a writer unless it is opened non-blocking.
  auto answer = in_child(
      [root] {
        std::atomic<bool> cancel{false};
        return outcome(read(root, "pipe", 0, 10, cancel));
      },
      1'000, /*unprivileged=*/false);
  EXPECT_EQ(answer, "not_a_file");
}

TEST_F(FsTest, ReadingOpensNothingButARegularFile) {
  // Opening a device can act (a terminal allocated per open); the type is checked first, on the
  // entry taken without opening it. The kernel reports every real open to a watch, and none for
  // a descriptor that only holds the entry.
  ASSERT_EQ(::mkfifo((shared_ / "pipe").c_str(), 0666), 0);
  write_file(shared_ / "text", "hi");
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // Set after the two entries are made, so that the opening done by write_file is not reported.
  ASSERT_GE(::inotify_add_watch(watch.get(), shared_.c_str(), IN_OPEN), 0);
  // Empties the queue of the watch and gives the names opened since the last call. Each check
  // therefore sees just the read before it. The loop ends when nothing is queued, since the
  // non-blocking descriptor then makes read() return -1.
  auto opened = [&] {
    std::vector<std::string> names;
    // The buffer is read through inotify_event pointers and needs that type's alignment.
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = ::read(watch.get(), events, sizeof events)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        // An event for the watched folder itself carries no name. Leaving it out keeps the opening
        // of the folder, which a read may need on its way, from counting as the opening of an
        // entry.
        if (event->len > 0) names.emplace_back(event->name);
        // Records vary in size: the fixed header is followed by len bytes of name, padding
        // included.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  };
  EXPECT_EQ(outcome(read_of("pipe")), "not_a_file");
  EXPECT_EQ(opened(), std::vector<std::string>{});
  EXPECT_EQ((*read_of("text"))["data"], "hi");
  EXPECT_EQ(opened(), std::vector<std::string>{"text"});
}

TEST_F(FsTest, ReadRanges) {
  write_file(shared_ / "empty", "");
  write_file(shared_ / "text", "hello world");
  std::string big(1'200'000, 'x');
  // Letters at uneven places make ranges tell apart: 'a' at 0, 'r' at 4,099, 'i' at 8,198. In a
  // file of nothing but 'x', data from a wrong offset would compare equal.
  for (std::size_t i = 0; i < big.size(); i += 4'099) big[i] = static_cast<char>('a' + (i % 26));
  write_file(shared_ / "big", big);

  // Puts every field of the reply except the path and the data into one line, so a case reads as
  // one string; a failure gives its code.
  auto shape = [](const Result<Value>& r) {
    if (!r) return std::string(code(r.error()));
    return (*r)["encoding"].get<std::string>() + " " + std::to_string((*r)["length"].get<int>()) +
           " " + ((*r)["eof"].get<bool>() ? "eof" : "more") + " offset " +
           std::to_string((*r)["offset"].get<std::uint64_t>()) + " size " +
           std::to_string((*r)["size"].get<int>());
  };
  EXPECT_EQ(shape(read_of("empty")), "utf-8 0 eof offset 0 size 0");
  // An offset past the end is no failure: the reply is empty, at the end of the file, and repeats
  // the offset as asked instead of moving it back to 11.
  EXPECT_EQ(shape(read_of("text", 99)), "utf-8 0 eof offset 99 size 11");
  // A length of 0 is raised to 1, so the reply holds the "w" at offset 6.
  EXPECT_EQ(shape(read_of("text", 6, 0)), "utf-8 1 more offset 6 size 11");
  EXPECT_EQ((*read_of("text", 6, 0))["data"], "w");
  // Offset 6 and 5 bytes end exactly at the size of 11, and that already counts as the end; no
  // further empty read is needed to learn it.
  EXPECT_EQ(shape(read_of("text", 6, 5)), "utf-8 5 eof offset 6 size 11");
  // One reply holds at most 1,048,576 bytes, whatever was asked for. With 1,200,000 in the file
  // there is more to read.
  EXPECT_EQ(shape(read_of("big", 0, 5'000'000)), "utf-8 1048576 more offset 0 size 1200000");
  EXPECT_EQ((*read_of("big", 0, 5'000'000))["data"], big.substr(0, 1'048'576));
  EXPECT_EQ((*read_of("big", 100'000, 200'000))["data"], big.substr(100'000, 200'000));
  EXPECT_EQ((*read_of("text"))["path"], "text");
  // The seven fields are data, encoding, eof, length, offset, path and size.
  EXPECT_EQ(read_of("empty")->size(), 7u);
}

TEST_F(FsTest, EncodingChoice) {
  // "aé" ends inside "é" when two bytes are asked for.
  write_file(shared_ / "accent", "a\xC3\xA9");
  write_file(shared_ / "cut-end", "ab\xC3");
  // The length is given because the text would otherwise end at the NUL.
  write_file(shared_ / "nul", std::string("a\0b", 3));
  // Written in two parts because "abc" are hexadecimal digits and would be taken into the escape.
  write_file(shared_ / "bad",
             "\xFF"
             "abc");
  write_file(shared_ / "lead-only", "\xC3\xA9");
  write_file(shared_ / "bad-then-cut", "a\xFF\xC3\xA9");
  write_file(shared_ / "three", "a\xE0\xA4\x85");     // U+0905: E0 wants A0 to BF next
  write_file(shared_ / "four", "a\xF0\x9F\x98\x80");  // U+1F600: F0 wants 90 to BF next
  write_file(shared_ / "overlong", "a\xE0\x80\x80");
  write_file(shared_ / "too-high", "a\xF4\x90\x80\x80");
  // Each case reads `length` bytes from the start. For "accent" and 2 these are 61 C3: C3 begins a
  // character that the file goes on to complete, so the reply stops at "a". For "cut-end" and 3
  // the same C3 is the last byte of the file, nothing can complete it, and all three bytes go out
  // as base64.
  const struct {
    const char* file;
    std::uint64_t length;
    const char* encoding;
    std::string data;
  } cases[] = {
      {"accent", 3, "utf-8", "a\xC3\xA9"},
      {"accent", 2, "utf-8", "a"},       // cut before the incomplete tail
      {"cut-end", 3, "base64", "YWLD"},  // the file ends there: nothing follows
      {"nul", 3, "base64", "YQBi"},
      {"bad", 4, "base64", "/2FiYw=="},
      {"lead-only", 1, "base64", "ww=="},     // no whole character before the tail
      {"bad-then-cut", 3, "base64", "Yf/D"},  // invalid before the tail
      {"three", 2, "utf-8", "a"},
      {"three", 3, "utf-8", "a"},
      {"four", 2, "utf-8", "a"},
      {"four", 3, "utf-8", "a"},
      {"four", 4, "utf-8", "a"},
      {"overlong", 3, "base64", "YeCA"},  // no second byte makes E0 80 a character
      {"too-high", 3, "base64", "YfSQ"},  // nor F4 90
  };
  for (const auto& c : cases) {
    auto got = read_of(c.file, 0, c.length);
    ASSERT_TRUE(got.has_value()) << c.file;
    EXPECT_EQ((*got)["encoding"], c.encoding) << c.file << " " << c.length;
    EXPECT_EQ((*got)["data"], c.data) << c.file << " " << c.length;
    // The reported length counts bytes of the file, not characters of the reply: "YWLD" is four
    // characters but covers three bytes. A reader adds it to the offset to get the next range, so
    // after a cut it is smaller than the length asked for.
    const std::size_t covered =
        c.encoding == std::string("utf-8") ? c.data.size() : base::base64_decode(c.data)->size();
    EXPECT_EQ((*got)["length"], covered) << c.file;
  }
  // The next range starts with the bytes that were cut.
  EXPECT_EQ((*read_of("accent", 1, 2))["data"], "\xC3\xA9");
}

TEST_F(FsTest, CancelledReadAndSearchReturnNothing) {
  write_file(shared_ / "text", "hello");
  stdfs::create_directories(shared_ / "sub");
  // Raised before either call starts. The pattern "e" would match "text", so an ignored flag would
  // show up as a reply with a match.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(outcome(read(root_, "text", 0, 10, cancel)), "cancelled");
  EXPECT_EQ(outcome(search(root_, "", "e", 10, cancel)), "cancelled");
}

// Nine entries lie below the shared folder: "docs" and "docs-link", then five files and "old" in
// "docs", and one file in "old". Several tests count on these numbers, on the three names with
// "txt" and on the file sizes, so an entry added here changes what they expect.
class SearchTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    stdfs::create_directories(shared_ / "docs" / "old");
    for (const char* name : {"report.pdf", "Old-Report.txt", "report.pdf.bak", "a.txt", "ab.txt"}) {
      write_file(shared_ / "docs" / name, "12");
    }
    write_file(shared_ / "docs" / "old" / "REPORT.PDF", "123");
    // Following this link would give every match under "docs" a second time.
    stdfs::create_symlink(shared_ / "docs", shared_ / "docs-link");
  }

  // Gives the matched paths in sorted order, since the order of the walk depends on the file
  // system. A failed search is recorded and yields an empty list; ASSERT_TRUE cannot be used in a
  // function that returns a value.
  std::vector<std::string> paths(std::string_view start, std::string_view pattern,
                                 std::uint64_t limit = 100) {
    auto got = search(root_, start, pattern, limit, cancel_);
    EXPECT_TRUE(got.has_value()) << pattern;
    std::vector<std::string> out;
    if (got) {
      for (const Value& m : (*got)["matches"]) out.push_back(m["path"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::atomic<bool> cancel_{false};
};

TEST_F(SearchTest, PatternTable) {
  using Paths = std::vector<std::string>;
  // A pattern without wildcards is looked for anywhere in the name, without regard to case.
  EXPECT_EQ(paths("docs", "REPORT"), (Paths{"docs/Old-Report.txt", "docs/old/REPORT.PDF",
                                            "docs/report.pdf", "docs/report.pdf.bak"}));
  // With a wildcard the pattern has to cover the whole name, which is why "report.pdf.bak" is
  // missing here.
  EXPECT_EQ(paths("docs", "*.PDF"), (Paths{"docs/old/REPORT.PDF", "docs/report.pdf"}));
  // The question mark stands for exactly one character: "a.txt" matches and "ab.txt" does not.
  EXPECT_EQ(paths("", "?.txt"), (Paths{"docs/a.txt"}));
  // The link to the folder is found by name but not searched through.
  EXPECT_EQ(paths("", "docs"), (Paths{"docs", "docs-link"}));
  // The name is matched, not the path: "docs/old/REPORT.PDF" is absent although its folder is
  // called "old".
  EXPECT_EQ(paths("docs", "old"), (Paths{"docs/Old-Report.txt", "docs/old"}));
}

TEST_F(SearchTest, MatchObjects) {
  auto got = search(root_, "docs", "old", 10, cancel_);
  ASSERT_TRUE(got.has_value());
  // A copy, so that the matches can be sorted while the reply stays as it came.
  Value matches = (*got)["matches"];
  std::sort(matches.begin(), matches.end(),
            [](const Value& a, const Value& b) { return a["path"] < b["path"]; });
  EXPECT_EQ(matches,
            (Value::array({{{"kind", "file"}, {"path", "docs/Old-Report.txt"}, {"size", 2}},
                           {{"kind", "dir"}, {"path", "docs/old"}, {"size", nullptr}}})));
  EXPECT_EQ((*got)["truncated"], false);
  auto link = search(root_, "", "link", 10, cancel_);
  EXPECT_EQ((*link)["matches"][0]["kind"], "symlink");
}

TEST_F(SearchTest, PatternLengthAndLimits) {
  EXPECT_EQ(outcome(search(root_, "", "", 10, cancel_)), "invalid_path");
  EXPECT_EQ(outcome(search(root_, "", std::string(257, 'x'), 10, cancel_)), "invalid_path");
  std::string wide;
  // The limit counts characters. In bytes this pattern is twice as long as the refused one above,
  // yet it is accepted, and one more character makes it too long.
  for (int i = 0; i < 256; ++i) wide += "ñ";  // 256 characters in 512 bytes
  EXPECT_TRUE(search(root_, "", wide, 10, cancel_).has_value());
  EXPECT_EQ(outcome(search(root_, "", wide + "ñ", 10, cancel_)), "invalid_path");

  // A limit of 0 is raised to 1. Three names contain "txt", so one match leaves others out and the
  // flag is set, while a limit of 4 is not reached and the search is complete.
  auto one = search(root_, "", "txt", 0, cancel_);
  EXPECT_EQ((*one)["matches"].size(), 1u);
  EXPECT_EQ((*one)["truncated"], true);
  auto all = search(root_, "", "txt", 4, cancel_);
  EXPECT_EQ((*all)["matches"].size(), 3u);
  EXPECT_EQ((*all)["truncated"], false);

  // More matches than one reply may hold: a limit of 10,000 is brought down to 500.
  for (int i = 0; i < 505; ++i) write_file(shared_ / ("m" + std::to_string(i)), "");
  auto capped = search(root_, "", "m", 10'000, cancel_);
  EXPECT_EQ((*capped)["matches"].size(), 500u);
  EXPECT_EQ((*capped)["truncated"], true);
}

TEST_F(SearchTest, ExaminedEntriesAreCapped) {
  // The start folder holds two entries (docs, docs-link), docs six and old one: nine in all.
  auto search_with = [&](std::uint64_t cap) {
    // The pattern matches every name and the match limit of 500 is far off, so the number of
    // matches equals the number of entries examined.
    return search(root_, "", "*", 500, cancel_, {.max_examined = cap});
  };
  // A cap that is just reached does not count as truncation; with 8 the ninth entry is left and
  // the flag is set.
  auto exact = search_with(9);
  EXPECT_EQ((*exact)["matches"].size(), 9u);
  EXPECT_EQ((*exact)["truncated"], false);
  auto under = search_with(8);
  EXPECT_EQ((*under)["matches"].size(), 8u);
  EXPECT_EQ((*under)["truncated"], true);
}

TEST_F(SearchTest, DurationIsCapped) {
  // With these the start folder alone holds 22 entries, so a stop at 15 comes from the time and
  // not from running out of names.
  for (int i = 0; i < 20; ++i) write_file(shared_ / ("t" + std::to_string(i)), "");
  SteppingClock clock;
  // The start reads 1 s, each entry one more second: the entry read at 16 s is past 15 s.
  auto got = search(root_, "", "*", 500, cancel_, {.clock = &clock});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["matches"].size(), 15u);
  EXPECT_EQ((*got)["truncated"], true);
}

TEST_F(SearchTest, AFolderRemovedWhileItIsReadIsPassedOver) {
  // More names than one reading of the folder returns: the walk reads it again after its first
  // entries, by which time the folder is gone.
  const stdfs::path big = shared_ / "big";
  stdfs::create_directories(big);
  for (int i = 0; i < 3'000; ++i) write_file(big / ("entry-" + std::to_string(i)), "");
  // The action removes the folder at the second reading and ignores later ones, when there is
  // nothing left to remove.
  ActingClock clock(2, [&](int reads) {
    if (reads != 2) return;  // the start, then the first entry
    for (const auto& entry : stdfs::directory_iterator(big)) stdfs::remove(entry.path());
    stdfs::remove(big);
  });
  auto got = search(root_, "big", "no such name", 10, cancel_, {.clock = &clock});
  // A folder that vanishes does not fail the search, even when it is the start; the flag says that
  // something may be missing.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["truncated"], true);
}

TEST_F(SearchTest, CancelledMidwayDropsWhatWasFound) {
  SteppingClock clock;
  clock.flag_ = &cancel_;
  // With "*" matching everything, entries have been found by the fourth reading; the reply is
  // still the bare failure and not a partial list.
  clock.raise_after_ = 4;
  EXPECT_EQ(outcome(search(root_, "", "*", 500, cancel_, {.clock = &clock})), "cancelled");
  // The flag is noticed before the clock is read a fifth time, so a cancel takes effect within one
  // step.
  EXPECT_EQ(clock.reads_, 4);
}

TEST_F(SearchTest, EveryFolderIsAStepOfTheTimeBoundAndTheCancel) {
  // A chain of 40 folders, each also holding an empty folder: 80 entries, and 80 folders that
  // are entered, half of them with nothing in them to check the time or the cancel at.
  constexpr int kDepth = 40;
  stdfs::path at = shared_ / "chain";
  // Each level gets "empty" and, beside it, "d", the next link of the chain. The path then moves
  // down into "d".
  for (int level = 0; level < kDepth; ++level) {
    stdfs::create_directories(at / "empty");
    at /= "d";
  }
  // The loop makes each "d" as the parent of the next "empty", so the last one is still to be
  // created.
  stdfs::create_directories(at);
  // Each reading of the clock is one more millisecond; the start is the first.
  SteppingClock clock;
  clock.step_ = 1;
  // The start and the 80 entries alone would take the clock to 81 ms, short of the bound of 2 * 40
  // + 2 = 82. Passing it takes further readings, which come from the folders being entered.
  auto past_time = search(root_, "chain", "no such name", 10, cancel_,
                          {.max_ms = 2 * kDepth + 2, .clock = &clock});
  ASSERT_TRUE(past_time.has_value());
  EXPECT_EQ((*past_time)["truncated"], true);

  SteppingClock cancelling;
  cancelling.step_ = 1;
  cancelling.flag_ = &cancel_;
  // The same reckoning for the cancel: reading 84 lies beyond the 81 that the start and the
  // entries account for. If folders made no readings, the flag would not be raised and the search
  // would end with a reply.
  cancelling.raise_after_ = 2 * kDepth + 4;
  EXPECT_EQ(outcome(search(root_, "chain", "no such name", 10, cancel_, {.clock = &cancelling})),
            "cancelled");
}

TEST_F(SearchTest, TheReplyStaysWithinItsSize) {
  // Long names deep down: 500 matches of 18 KB each would make 8.9 MB.
  base::UniqueFd dir(::open(shared_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string long_name(250, 'n');
  // The folders are made one at a time relative to an open descriptor, because the full path grows
  // to 70 * 251 = 17,570 bytes, more than Linux takes in one call.
  for (int level = 0; level < 70; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), long_name.c_str(), 0755), 0);
    // The right side is evaluated first, so the new folder is opened through the old descriptor
    // before that is replaced.
    dir =
        base::UniqueFd(::openat(dir.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
  }
  for (int i = 0; i < 500; ++i) {
    // At most 4 + 3 + 240 = 247 bytes, within the usual limit of 255 for one name.
    const std::string name = "hit-" + std::to_string(i) + std::string(240, 'h');
    ASSERT_TRUE(
        base::UniqueFd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))
            .valid());
  }
  auto big = search(root_, "", "hit-", 500, cancel_);
  ASSERT_TRUE(big.has_value());
  // The bound applies to the reply as written out, keys and punctuation included, not just to the
  // paths.
  EXPECT_LE(base::json::write(*big).size(), kMaxSearchReplyBytes);
  // All 500 files match and 500 were asked for, so a smaller count comes from the size bound.
  EXPECT_LT((*big)["matches"].size(), 500u);
  EXPECT_EQ((*big)["truncated"], true);

  // At the edge: the whole reply fits its size exactly, or loses its last match.
  auto whole = search(root_, "docs", "report", 10, cancel_);
  // Four names match here. The size of their complete reply is the cap for the first case, which
  // keeps all four; one byte less keeps three and sets the flag.
  ASSERT_TRUE(whole.has_value());
  const std::size_t size = base::json::write(*whole).size();
  const std::size_t count = (*whole)["matches"].size();
  for (const auto& [cap, matches, truncated] :
       {std::tuple{size, count, false}, std::tuple{size - 1, count - 1, true}}) {
    auto got = search(root_, "docs", "report", 10, cancel_, {.max_reply_bytes = cap});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["matches"].size(), matches) << cap;
    EXPECT_EQ((*got)["truncated"], truncated) << cap;
  }
}

// Builds one entry for each way access can be refused: a folder closed altogether, one closed
// further down, one whose names can be read but not looked up, and a closed file. "open" is the
// readable counterpart.
class PermissionTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    // The child may run as another user, who has to get through the temporary folder to reach the
    // shared one. Without this the refusal could come from there and hide the case under test.
    stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_exec |
                                        stdfs::perms::others_exec | stdfs::perms::others_read |
                                        stdfs::perms::group_read);
    for (const char* folder : {"locked", "open", "behind/locked", "listable"}) {
      stdfs::create_directories(shared_ / folder);
      write_file(shared_ / folder / "hit.txt", "x");
    }
    write_file(shared_ / "closed.txt", "x");
    // Rights are taken away after the files are in place, since a user other than root could not
    // create them afterwards.
    stdfs::permissions(shared_ / "locked", stdfs::perms::none);
    stdfs::permissions(shared_ / "behind" / "locked", stdfs::perms::none);
    // Its names can be read, but not what they stand for.
    stdfs::permissions(shared_ / "listable", stdfs::perms::owner_read | stdfs::perms::group_read |
                                                 stdfs::perms::others_read);
    stdfs::permissions(shared_ / "closed.txt", stdfs::perms::none);
  }
  // Gives the owner the folders back, since without rights on them a user other than root could
  // not delete what they hold. "closed.txt" needs no such step: deleting a file depends on the
  // rights of its folder.
  void TearDown() override {
    for (const char* folder : {"locked", "behind/locked", "listable"}) {
      stdfs::permissions(shared_ / folder, stdfs::perms::owner_all);
    }
  }

  // The body runs in another process, where a failed expectation would not reach this test
  // program; it therefore returns text that is compared here. A child that gives no result turns
  // into "no answer", which equals none of the expected replies.
  std::string as_unprivileged(std::function<std::string()> body) {
    return in_child(body, 10'000, /*unprivileged=*/true).value_or("no answer");
  }
};

TEST_F(PermissionTest, RefusalsAreReportedAsPermissionDenied) {
  const stdfs::path root = root_;
  const stdfs::path stored = shared_ / "locked";
  EXPECT_EQ(as_unprivileged([root] { return outcome(list(root, "locked")); }), "permission_denied");
  EXPECT_EQ(as_unprivileged([root] {
              std::atomic<bool> cancel{false};
              return outcome(read(root, "closed.txt", 0, 1, cancel));
            }),
            "permission_denied");
  // The file itself is an ordinary one; it is the closed folder above it that refuses.
  EXPECT_EQ(as_unprivileged([root] {
              std::atomic<bool> cancel{false};
              return outcome(read(root, "locked/hit.txt", 0, 1, cancel));
            }),
            "permission_denied");
  // There is no "x" in the folder, but that cannot be found out without access, so the answer is a
  // refusal and not an unavailable folder.
  EXPECT_EQ(as_unprivileged([stored] { return outcome(fs::root(stored / "x")); }),
            "permission_denied");
}

// Names it can read but not look up are left out of a listing, which says so: the listing of
// such a folder is not that of an empty one.
TEST_F(PermissionTest, ListingSkipsWhatItCannotLookUpAndSaysSo) {
  const stdfs::path root = root_;
  // "M" takes the place of the modification time, which is replaced in the reply before the
  // comparison. The other fields are compared as written.
  const struct {
    std::string path;
    std::string reply;
  } cases[] = {
      {"listable", R"({"entries":[],"path":"listable","truncated":true})"},
      {"open", R"({"entries":[{"kind":"file","modified":M,"name":"hit.txt","size":1}],)"
               R"("path":"open","truncated":false})"},
  };
  for (const auto& c : cases) {
    std::string got = as_unprivileged([root, path = c.path] { return outcome(list(root, path)); });
    // The time of the file is whatever the clock said when it was made.
    if (const auto at = got.find("\"modified\":"); at != std::string::npos) {
      // The 11 characters of `"modified":` are skipped and the number up to the next comma is
      // replaced, so `"modified":1000,"name"` becomes `"modified":M,"name"`.
      got.replace(at + 11, got.find(',', at) - at - 11, "M");
    }
    EXPECT_EQ(got, c.reply) << c.path;
  }
}

TEST_F(PermissionTest, SearchSkipsWhatItCannotOpenAndSaysSo) {
  const stdfs::path root = root_;
  // In the last case the search starts at the top, meets every closed entry and still returns the
  // one hit it can reach: a refusal below the start marks the reply as truncated and does not end
  // the search.
  const struct {
    std::string start;
    std::string reply;
  } cases[] = {
      {"open", R"({"matches":[{"kind":"file","path":"open/hit.txt","size":1}],"truncated":false})"},
      {"behind", R"({"matches":[],"truncated":true})"},    // a folder it cannot open
      {"listable", R"({"matches":[],"truncated":true})"},  // a name it cannot look up
      {"", R"({"matches":[{"kind":"file","path":"open/hit.txt","size":1}],"truncated":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_unprivileged([root, start = c.start] {
                std::atomic<bool> cancel{false};
                return outcome(search(root, start, "hit", 10, cancel));
              }),
              c.reply)
        << c.start;
  }
}

}  // namespace
}  // namespace veldro::local_folders::fs
