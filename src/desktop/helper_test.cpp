// The helper file check against its pin: the file's shape, its bytes, the signature check (real
// checker programs, one of which touches the file) and the re-checks between the steps.
#include "src/desktop/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_certs.h"

namespace veldro::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a resources folder in a temporary directory, writes a small shell script there as the
// helper and pins that script's own size and digest, so the untouched file passes and a change to
// it is what makes a check fail. Fake signature checkers record the paths they were asked about,
// which shows whether a refusal came before the signature step. Changes in the middle of a check
// are made from the trust's checkpoint hook or the fake checker's own hook. The digest function is
// tested separately on plain descriptors.
constexpr std::string_view kContent = "#!/bin/sh\n# the helper as this build pinned it\nexit 0\n";

class PinnedHelperTest : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so it has to work on a folder that already exists
  // and on a helper left changed.
  void SetUp() override {
    fs::create_directories(dir_.path() / "desktop");
    write(helper_path(), kContent, 0755);
  }

  fs::path resources() const { return dir_.path(); }
  fs::path helper_path() const { return dir_.path() / "desktop" / "qor-driver"; }

  static void write(const fs::path& path, std::string_view bytes, mode_t mode) {
    // A fresh file each time: O_EXCL below would fail on an existing one, and writing through a
    // leftover link would change its target instead.
    fs::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // The mode given to open is cut down by the umask (0755 under 077 becomes 0700); chmod sets it
    // exactly.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // The pin comes from the constant, not from the file on disk, so changing the file never moves
  // the pin along with it.
  HelperTrust trust(std::shared_ptr<platform::CodeSignature> signature) const {
    return {.pin = {.size = kContent.size(),
                    .digest = base::sha256(kContent),
                    .requirement = "=identifier \"qor-driver\""},
            .signature = std::move(signature)};
  }

  bool passes(std::shared_ptr<platform::CodeSignature> signature) const {
    return PinnedHelper::in_resources(resources(), trust(std::move(signature))).has_value();
  }

  fixtures::TempDir dir_;
};

TEST_F(PinnedHelperTest, TheFileAsPinnedPassesAndIsNamedInTheResources) {
  auto signature = std::make_shared<platform::FakeCodeSignature>();
  auto helper = PinnedHelper::in_resources(resources(), trust(signature));
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->path(), helper_path());
  EXPECT_EQ(signature->asked(), std::vector<fs::path>{helper_path()});
  EXPECT_TRUE(helper->verify()) << "every check runs again";
  // One question came from `in_resources`, the second from the direct `verify`.
  EXPECT_EQ(signature->asked().size(), 2u);
}

TEST_F(PinnedHelperTest, FilesThatDoNotMatchTheirPinFail) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const fs::path other = dir_.path() / "elsewhere";
  const Case cases[] = {
      {"a second hard link", [&](const fs::path& p) { fs::create_hard_link(p, other); }},
      {"group write", [](const fs::path& p) { ::chmod(p.c_str(), 0775); }},
      {"others write", [](const fs::path& p) { ::chmod(p.c_str(), 0757); }},
      {"nobody may run it", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }},
      {"a symbolic link to a good copy",
       [&](const fs::path& p) {
         // The target would pass by itself; the refusal comes from lstat, which reports the link
         // and not a regular file.
         write(other, kContent, 0755);
         fs::remove(p);
         fs::create_symlink(other, p);
       }},
      {"one byte changed",
       [](const fs::path& p) {
         std::string changed(kContent);
         // Turns the "t" of "the" into "u": the size stays as pinned, so only the digest can
         // refuse it.
         changed[12] ^= 1;
         write(p, changed, 0755);
       }},
      {"one byte more", [](const fs::path& p) { write(p, std::string(kContent) + "\n", 0755); }},
      {"another user's",
       [](const fs::path& p) {
         // Only root can give a file away; others test the rest.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         } else {
           // Without root this case repeats the missing file, so the refusal expected below still
           // holds.
           fs::remove(p);
         }
       }},
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::remove(other);
    c.change(helper_path());
    auto signature = std::make_shared<platform::FakeCodeSignature>();
    EXPECT_FALSE(passes(signature)) << c.name;
    EXPECT_TRUE(signature->asked().empty()) << c.name << ": the signature check runs last";
    // Works alike on a file, a link, a folder or nothing at all, whichever the case left behind.
    fs::remove_all(helper_path());
  }
}

TEST_F(PinnedHelperTest, OnlyTheOwnerMayRunIt) {
  ::chmod(helper_path().c_str(), 0700);
  // One execute bit is enough: 0700 & 0111 is 0100, not zero, and 0700 & 022 is zero.
  EXPECT_TRUE(passes(std::make_shared<platform::FakeCodeSignature>()));
}

// The signature checker as a real program, handed the helper's path as its last argument.
TEST_F(PinnedHelperTest, TheSignatureCheckerDecides) {
  auto checker = [](std::string script) {
    // With `sh -c`, the first argument after the script becomes `$0`, which is how the scripts
    // below name the helper.
    return std::make_shared<platform::ProcessCodeSignature>(
        "/bin/sh", std::vector<std::string>{"-c", std::move(script)});
  };
  EXPECT_TRUE(passes(checker("test -x \"$0\"")));
  EXPECT_FALSE(passes(checker("exit 1")));
  // A checker that changes the file's time stamp is caught by the status query after it.
  EXPECT_FALSE(passes(checker("touch -m -d @1000000000 \"$0\"")));
  // One that hangs is killed at the time limit (on the test's clock) and fails.
  base::FakeClock clock;
  EXPECT_FALSE(passes(std::make_shared<platform::ProcessCodeSignature>(
      "/bin/sh", std::vector<std::string>{"-c", "exec sleep 600"}, clock, clock)));
  EXPECT_EQ(clock.monotonic_ms(), platform::ProcessCodeSignature::kTimeLimitMs);
}

TEST_F(PinnedHelperTest, AFileSwappedDuringTheSignatureCheckFails) {
  auto signature = std::make_shared<platform::FakeCodeSignature>();
  signature->set_during([](const fs::path& p) {
    // The copy has the same bytes but its own inode, so the status query after the signature check
    // no longer matches the identity taken at the start.
    const fs::path copy = p.parent_path() / "copy";
    fs::copy_file(p, copy);
    fs::rename(copy, p);
  });
  EXPECT_FALSE(passes(signature));
}

TEST_F(PinnedHelperTest, AFileThatChangesWhileItIsCheckedFails) {
  // Each change keeps the pinned bytes: only the re-check after the step can tell.
  using Change = std::function<void(const fs::path&)>;
  struct Case {
    std::string name;
    std::vector<std::pair<helper::Checkpoint, Change>> changes;
  };
  const Change swap_for_a_copy = [](const fs::path& p) {
    const fs::path copy = p.parent_path() / "copy";
    fs::copy_file(p, copy);
    // The rename also uses up "copy", so a later case can create it again; copy_file would fail on
    // an existing target.
    fs::rename(copy, p);
  };
  // Keeps the original inode alive under another name, so it can return later with its identity
  // intact; a rename changes neither its inode nor its modification time.
  const Change set_aside_for_a_copy = [](const fs::path& p) {
    const fs::path aside = p.parent_path() / "aside";
    fs::rename(p, aside);
    fs::copy_file(aside, p);
  };
  // While the opened file's status is compared, the check ends before kHashed and this never runs.
  // It is here so that the case would fail if that comparison were dropped, since the later path
  // checks would then see the original file.
  const Change put_back = [](const fs::path& p) { fs::rename(p.parent_path() / "aside", p); };
  const Case cases[] = {
      {"swapped before it is opened", {{helper::Checkpoint::kExamined, swap_for_a_copy}}},
      // The path names the file examined again by the time it is looked at: only the opened
      // file's own status tells.
      {"swapped before it is opened, back once read",
       {{helper::Checkpoint::kExamined, set_aside_for_a_copy},
        {helper::Checkpoint::kHashed, put_back}}},
      {"swapped while it is read", {{helper::Checkpoint::kHashed, swap_for_a_copy}}},
      {"touched while it is read",
       {{helper::Checkpoint::kHashed,
         [](const fs::path& p) {
           // Leaves the access time alone and sets only the modification time, so inode, size and
           // bytes all stay the same.
           const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
           ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }}}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto signature = std::make_shared<platform::FakeCodeSignature>();
    HelperTrust checked = trust(signature);
    checked.checkpoint = [&](helper::Checkpoint at) {
      for (const auto& [when, change] : c.changes) {
        if (at == when) change(helper_path());
      }
    };
    EXPECT_FALSE(PinnedHelper::in_resources(resources(), checked)) << c.name;
    // Both checkpoints come before the signature step, so a change made at either must be refused
    // without asking the checker.
    EXPECT_TRUE(signature->asked().empty()) << c.name;
  }
}

TEST(HelperDigest, ReadsToTheEndInBlocks) {
  fixtures::TempDir dir;
  // 196,615 bytes: three full blocks and a last one of 7, so a short final read is covered too.
  std::string bytes(3 * helper::kDigestBlockBytes + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const auto path = dir.write("file", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(helper::digest(fd), base::sha256(bytes));
  ::close(fd);

  const auto empty = dir.write("empty", "");
  // The first read already returns 0, which must give the digest of no bytes and not a failure.
  const int empty_fd = ::open(empty.c_str(), O_RDONLY);
  EXPECT_EQ(helper::digest(empty_fd), base::sha256(""));
  ::close(empty_fd);
}

TEST(HelperDigest, ReadErrorsAndFilesOver256MiBFail) {
  fixtures::TempDir dir;
  // A directory can be opened for reading, but read on it fails, which gives a read error without
  // any fake.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(helper::digest(folder), std::nullopt);
  ::close(folder);

  // Sparse: it reads as zeros without taking the space.
  const auto path = dir.write("large", "");
  // The limit itself is allowed: 268,435,456 bytes give a digest, 268,435,457 do not.
  for (std::uint64_t size : {helper::kMaxHelperBytes, helper::kMaxHelperBytes + 1}) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(helper::digest(fd).has_value(), size == helper::kMaxHelperBytes) << size;
    ::close(fd);
  }
}

}  // namespace
}  // namespace veldro::desktop
