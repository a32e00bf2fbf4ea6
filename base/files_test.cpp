// Tests of base/files.h in a temporary folder: atomic writes and their failure paths, bounded
// reads, and where the local data folder is.
#include "base/files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and a known umask. SetUp runs before the test body and TearDown
// after it, even when an ASSERT ends the body early, so a test may change the umask or the
// permissions of dir_ without undoing it itself.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string. Afterwards
    // that string is the real folder name.
    std::string pattern = (fs::temp_directory_path() / "veldro-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    std::error_code ec;
    // A test may end while dir_ is read-only, and its entries could then not be deleted. The
    // error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Binary mode keeps every byte as stored. A file that cannot be opened reads as "", the same as
  // an empty one.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Follows symlinks. The mask drops the file type but keeps setuid, setgid and sticky, so a match
  // with 0600 also shows that none of those is set. After a failed stat the result is 0 and the
  // test is already marked as failed.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Sorted because a directory iterator has no defined order. Hidden names are included, so a
  // leftover temporary file starting with a dot shows up too. Subfolders are listed but not
  // entered.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t saved_umask_ = 022;
};

// The unprivileged user ("nobody") a test acts as when it runs as root, which ignores folder
// permissions.
constexpr uid_t kUnprivileged = 65534;

// Runs `work` as a user whom folder permissions bind: in this process when it is not root,
// otherwise in a child that gives up root for kUnprivileged and reports back through a pipe.
// Nothing when the child could not be made or could not drop its privileges.
std::optional<std::string> as_bound_user(const std::function<std::string()>& work) {
  // The work must put everything it has to tell in the returned string: in the forked case it runs
  // on a copy of this process's memory, so changes to captured variables are lost, as are gtest
  // failures recorded there.
  if (::geteuid() != 0) return work();
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(ends[0]);
    // The groups have to go first: once setuid has given up root, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
        ::setuid(kUnprivileged) != 0) {
      ::_exit(2);
    }
    const std::string said = work();
    // A short write counts as a failure. The child leaves through _exit so that it neither runs
    // the exit handlers copied from the parent nor carries on with the remaining tests.
    const bool sent =
        ::write(ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[256];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closed its own copy. Reading comes before waitpid because a child with more text than
  // the pipe holds would block in write while the parent waited for it.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Text from a child that failed or was killed by a signal may be incomplete, so it is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

TEST_F(FilesTest, WriteAtomicRoundTripsAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  std::string big(300'000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, for example i = 37 gives 259,
  // stored as 3. Zero bytes and line ends are among them, so content cut at a NUL or translated as
  // text would be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_atomic(target, big).has_value());
  EXPECT_EQ(contents(target), big);
  ASSERT_TRUE(write_atomic(target, "short").has_value());
  EXPECT_EQ(contents(target), "short");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

// The temporary name adds a prefix and a random suffix; a target whose own name is near the
// 255-byte limit must still be writable.
TEST_F(FilesTest, WriteAtomicWritesATargetWithALongName) {
  // At 255 bytes not even one more fits, so a temporary name that simply extended the target's
  // would be refused; at 200 there are 55 to spare.
  for (std::size_t length : {200u, 255u}) {
    const fs::path target = dir_ / std::string(length, 'n');
    ASSERT_TRUE(write_atomic(target, "long").has_value()) << length;
    EXPECT_EQ(contents(target), "long");
    EXPECT_EQ(entries(), std::vector<std::string>{target.filename().string()});
    // Otherwise the next round would find this file in its listing as well.
    fs::remove(target);
  }
}

TEST_F(FilesTest, WriteAtomicSetsTheExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The last case needs more than a mode passed at creation: 0640 under umask 077 would come out
  // as 0600. The cases with umask 0 would show a file left wider than asked.
  for (const Case c : {Case{022, 0600}, Case{0, 0600}, Case{0, 0644}, Case{077, 0640}}) {
    ::umask(c.umask);
    // to_string prints decimal, so umask 077 with mode 0640 gives "file-63-416". The names differ,
    // so each case creates a new file.
    const fs::path target =
        dir_ / ("file-" + std::to_string(c.umask) + "-" + std::to_string(c.mode));
    ASSERT_TRUE(write_atomic(target, "x", c.mode).has_value());
    EXPECT_EQ(mode_of(target), c.mode) << "umask " << std::oct << c.umask;
  }
}

TEST_F(FilesTest, WriteAtomicReplacesTheModeOfAnExistingFile) {
  const fs::path target = dir_ / "token";
  ASSERT_TRUE(write_whole(target, "old", 0644).has_value());
  // No mode is passed, so this also pins the default of 0600. The old file's 0644 must not carry
  // over to its replacement.
  ASSERT_TRUE(write_atomic(target, "new").has_value());
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FilesTest, WriteAtomicOverADirectoryFailsAndLeavesItAlone) {
  const fs::path target = dir_ / "folder";
  fs::create_directory(target);
  // A plain file cannot be renamed over a folder, even an empty one. The listing below shows that
  // the temporary file was removed after that failure.
  const auto result = write_atomic(target, "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(target.string()), std::string::npos) << result.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

TEST_F(FilesTest, WriteAtomicInAMissingFolderFails) {
  const auto result = write_atomic(dir_ / "absent" / "file", "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

TEST_F(FilesTest, WriteAtomicInAReadOnlyFolderKeepsTheTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path target = dir_ / "state";
  ASSERT_TRUE(write_atomic(target, "kept").has_value());
  // The target itself is still writable by its owner; only creating or renaming entries is barred.
  // A fallback that wrote the target in place would therefore succeed here and lose "kept".
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(write_atomic(target, "lost").has_value());
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(contents(target), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"state"});
}

// A user may be allowed to put files in a folder without being allowed to read it. Once the
// rename is done the new content is in place: the write has succeeded, even though the folder
// cannot be opened to be synced.
TEST_F(FilesTest, WriteAtomicSucceedsInAFolderItMayWriteButNotRead) {
  const fs::path box = dir_ / "box";
  fs::create_directory(box);
  const fs::path target = box / "report.txt";
  ASSERT_TRUE(write_whole(target, "old", 0644).has_value());
  // Root hands the box to the unprivileged user, who also needs search permission on dir_ because
  // mkdtemp makes it 0700. The old file may stay root's: replacing it by rename takes rights on
  // the folder, not on the file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(box.c_str(), kUnprivileged, kUnprivileged), 0);
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  }
  // Write and search without read: entries can be created, renamed and reached by name, but
  // opening the folder itself for reading fails.
  fs::permissions(box, fs::perms::owner_write | fs::perms::owner_exec);
  const auto said = as_bound_user([&] {
    auto written = write_atomic(target, "new");
    return written ? std::string("written") : written.error();
  });
  // Restored before the first assertion that can return early. TearDown repairs only dir_, so a
  // box left unreadable could keep remove_all from emptying it.
  fs::permissions(box, fs::perms::owner_all);
  ASSERT_TRUE(said) << "the write could not be run as an unprivileged user";
  EXPECT_EQ(*said, "written");
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(box), fs::directory_iterator()), 1);
}

// A write that fails half-way (here: the file-size limit) must not touch the target or leave the
// temporary file behind.
TEST_F(FilesTest, WriteAtomicFailingMidWriteKeepsTheTargetAndRemovesTheTemporary) {
  const fs::path target = dir_ / "state";
  ASSERT_TRUE(write_atomic(target, "kept").has_value());

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process. When it is ignored, a write at the limit fails with
  // EFBIG instead, which is the error path wanted here.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. Of the 10,000
  // bytes at most 4096 fit before writing fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only kept here and checked after the limit and the handler are restored: an
  // ASSERT returning earlier would leave both changed for the rest of the process.
  const auto result = write_atomic(target, std::string(10'000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(target.string()), std::string::npos) << result.error();
  EXPECT_EQ(contents(target), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"state"});
}

TEST_F(FilesTest, WriteAtomicWithANamedTemporaryLeavesNothingBehind) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_atomic(target, "one", 0600, ".state-").has_value());
  EXPECT_EQ(contents(target), "one");
  fs::remove(target);
  fs::create_directories(target / "inside");  // the rename over a full folder fails
  EXPECT_FALSE(write_atomic(target, "two", 0600, ".state-").has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, UniqueFdClosesOnceWhereverItWasMoved) {
  const int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    // Reading a moved-from object is deliberate: it must have given up the descriptor, or its
    // destructor would close it as well.
    EXPECT_FALSE(first.valid());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    // F_GETFD succeeds only on an open descriptor, so neither move has closed it.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // The owner's destructor has run by now. The check holds because nothing in between opens a file
  // that could reuse the number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(FilesTest, WriteWholeTruncatesAndUsesTheModeForANewFile) {
  ::umask(0);
  const fs::path target = dir_ / "plain";
  ASSERT_TRUE(write_whole(target, "a longer first content", 0640).has_value());
  EXPECT_EQ(mode_of(target), 0640u);
  // Without truncation the longer text would show through, as "seconder first content".
  ASSERT_TRUE(write_whole(target, "second").has_value());
  EXPECT_EQ(contents(target), "second");
  EXPECT_EQ(mode_of(target), 0640u);  // an existing file keeps its mode
}

TEST_F(FilesTest, WriteWholeIntoAMissingFolderFails) {
  const auto result = write_whole(dir_ / "absent" / "file", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("absent"), std::string::npos) << result.error();
}

TEST_F(FilesTest, ReadBoundedAcceptsUpToTheLimitAndRefusesOneMore) {
  const fs::path path = dir_ / "data";
  ASSERT_TRUE(write_whole(path, "0123456789").has_value());
  // The limit is inclusive: 10 bytes pass with a limit of 10. With 9 the read fails instead of
  // returning the first 9 bytes.
  const auto at_limit = read_bounded(path, 10);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(*at_limit, "0123456789");

  const auto over = read_bounded(path, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().failure, ReadFailure::kTooLarge);
  EXPECT_NE(over.error().message.find(path.string()), std::string::npos);

  ASSERT_TRUE(write_whole(path, "").has_value());
  // An empty file fits a limit of 0, and its empty content is a result, not a failure.
  const auto empty = read_bounded(path, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(FilesTest, ReadBoundedReadsFilesLargerThanOneChunk) {
  const fs::path path = dir_ / "big";
  // An odd size is no multiple of any even chunk size, so the last chunk is a partial one.
  const std::string big(200'001, 'b');
  ASSERT_TRUE(write_whole(path, big).has_value());
  EXPECT_EQ(read_bounded(path, big.size()).value(), big);
  EXPECT_EQ(read_bounded(path, big.size() - 1).error().failure, ReadFailure::kTooLarge);
}

TEST_F(FilesTest, ReadBoundedRefusesAnEndlessFile) {
  // The device reports a size of 0 but never ends, so the limit has to be applied to the bytes
  // actually read, here 1,048,576, not to the stated size.
  const auto result = read_bounded("/dev/zero", 1 << 20);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, ReadFailure::kTooLarge);
}

TEST_F(FilesTest, ReadBoundedClassifiesFailures) {
  const auto missing = read_bounded(dir_ / "absent", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().failure, ReadFailure::kNotFound);
  EXPECT_NE(missing.error().message.find("absent"), std::string::npos);

  const auto folder = read_bounded(dir_, 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().failure, ReadFailure::kIo);
  EXPECT_NE(folder.error().message.find("Is a directory"), std::string::npos)
      << folder.error().message;

  // Opening a FIFO for reading normally blocks until a writer comes. Opened without blocking and
  // with no writer, it reads as end of file at once, which must not pass for an empty file.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const auto pipe = read_bounded(dir_ / "pipe", 100);  // must not wait for a writer
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().failure, ReadFailure::kIo);
}

TEST_F(FilesTest, EnsurePrivateDirCreatesParentsAndAnOwnerOnlyFolder) {
  ::umask(0);
  const fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_dir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  ::umask(0277);  // mkdir alone would give 0500; the folder must still be owner-writable
  // The trailing "" makes the path end in a slash, with an empty last component. It must still
  // create and set the mode of "d" itself.
  ASSERT_TRUE(ensure_private_dir(dir_ / "d" / "").has_value());
  ::umask(022);
  EXPECT_EQ(mode_of(dir_ / "d"), 0700u);

  ASSERT_TRUE(ensure_private_dir(nested).has_value());  // already there
}

TEST_F(FilesTest, EnsurePrivateDirRefusesAFileInTheWay) {
  ASSERT_TRUE(write_whole(dir_ / "file", "x").has_value());
  EXPECT_FALSE(ensure_private_dir(dir_ / "file").has_value());
  // Here a regular file stands where a parent folder is needed, so nothing can be created below
  // it.
  const auto under = ensure_private_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(under.has_value());
  EXPECT_NE(under.error().find("file"), std::string::npos) << under.error();
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Has to be made before the first set, since it records the values found at that moment. Only
  // the names listed here are restored.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) {
      const char* value = std::getenv(name.c_str());
      // Unset and empty are kept apart, because restoring one as the other would change the
      // environment. The value is copied, as a later setenv may invalidate getenv's pointer.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) set(names_[i], saved_[i]);
  }
  // Static and without any record of the old value, so a variable set through it is restored only
  // if a live guard lists it.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  // saved_[i] belongs to names_[i].
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(FilesTest, RunningAppImageNamesOnlyTheImageThisProcessRunsFrom) {
  const fs::path image = dir_ / "VeldroBot-x86_64.AppImage";
  const fs::path mount = dir_ / "mount";
  const fs::path exe = mount / "usr" / "bin" / "veldro";
  const fs::path other = dir_ / "Other.AppImage";
  fs::create_directories(exe.parent_path());
  // Its path begins with the same text as "mount", so a plain prefix comparison would take a
  // program in it for one inside the mount.
  fs::create_directories(dir_ / "mount-2");
  for (const auto& file : {image, exe, other, dir_ / "mount-2" / "veldro"}) {
    ASSERT_TRUE(write_atomic(file, "x", 0755));
  }
  fs::create_symlink(image, dir_ / "link.AppImage");
  struct Case {
    const char* what;
    const char* appimage;
    const char* appdir;
    fs::path exe;
    std::optional<fs::path> found;
  };
  // The cases hold bare pointers into these strings, so the strings must stay alive and unchanged
  // until the loop ends.
  const std::string i = image.string(), m = mount.string(), o = other.string();
  const std::string link = (dir_ / "link.AppImage").string(), m2 = (dir_ / "mount-2").string();
  const std::string exe_text = exe.string(), folder = dir_.string();
  // The image counts when it is the executable itself, also through a link, or when the executable
  // lies strictly inside APPDIR. The expected path is the one given in APPIMAGE: the link case
  // returns the link, not its target. Relative paths never match.
  const Case cases[] = {
      {"the image is the executable", i.c_str(), nullptr, image, image},
      {"a link to the executable", link.c_str(), nullptr, image, dir_ / "link.AppImage"},
      {"the image's mount holds the executable", i.c_str(), m.c_str(), exe, image},
      {"no APPIMAGE", nullptr, m.c_str(), exe, std::nullopt},
      {"an empty APPIMAGE", "", m.c_str(), exe, std::nullopt},
      {"a relative APPIMAGE", "VeldroBot-x86_64.AppImage", nullptr, image, std::nullopt},
      {"APPIMAGE names a folder", folder.c_str(), m.c_str(), exe, std::nullopt},
      {"APPIMAGE names another file", o.c_str(), nullptr, image, std::nullopt},
      {"inherited from another image", o.c_str(), m2.c_str(), exe, std::nullopt},
      {"beside a mount whose name starts the same", i.c_str(), m.c_str(),
       dir_ / "mount-2" / "veldro", std::nullopt},
      {"APPDIR is the executable itself", i.c_str(), exe_text.c_str(), exe, std::nullopt},
      {"a relative APPDIR", i.c_str(), "mount", exe, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(running_appimage(c.appimage, c.appdir, c.exe), c.found) << c.what;
  }
}

TEST(LocalDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nullopt: an error
  };
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME, and a HOME that is itself
  // relative, empty or unset leaves an error.
  const std::vector<Case> cases = {
      {"/data/xdg", "/home/ann", "/data/xdg/app.id"},
      {"relative/xdg", "/home/ann", "/home/ann/.local/share/app.id"},
      {"", "/home/ann", "/home/ann/.local/share/app.id"},
      {std::nullopt, "/home/ann", "/home/ann/.local/share/app.id"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", "relative-home", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  EnvGuard guard({"XDG_DATA_HOME", "HOME"});
  for (const auto& c : cases) {
    // Both variables are set or cleared in every round, so nothing from the previous row leaks
    // into this one.
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    const auto dir = local_data_dir("app.id");
    const std::string label = c.xdg.value_or("(unset)") + " / " + c.home.value_or("(unset)");
    if (c.expected) {
      // The macro evaluates the streamed message only on failure, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(dir.has_value()) << label << ": " << dir.error();
      EXPECT_EQ(dir->string(), *c.expected) << label;
    } else {
      EXPECT_FALSE(dir.has_value()) << label;
    }
  }
}

TEST(LocalDataDir, CreatesNothing) {
  EnvGuard guard({"XDG_DATA_HOME"});
  // The process id keeps concurrent runs apart.
  const fs::path root = fs::temp_directory_path() / ("veldro-xdg-" + std::to_string(::getpid()));
  EnvGuard::set("XDG_DATA_HOME", root.string());
  ASSERT_TRUE(local_data_dir("app.id").has_value());
  // Looks at the base folder, not only at "app.id" in it, so a parent created on the way would be
  // caught too.
  EXPECT_FALSE(fs::exists(root));
}

TEST(LocalDataDir, RefusesAnIdentifierThatIsNotOneFolderName) {
  EnvGuard guard({"XDG_DATA_HOME"});
  // A valid absolute base, so a refusal below can only come from the identifier.
  EnvGuard::set("XDG_DATA_HOME", "/data");
  // Joined to "/data", the first two would name the base folder itself, ".." its parent, "a/b" two
  // levels, and "../x" would end up at "/x".
  for (const char* id : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(local_data_dir(id).has_value()) << '"' << id << '"';
  }
}

}  // namespace
}  // namespace base
