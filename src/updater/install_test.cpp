// Tests of the AppImage installer on real files: the package takes the AppImage's place and mode
// whole, and a folder that cannot be written is known before anything is written.
#include "src/updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "src/updater/update_fixture.h"

namespace veldro::updater::install {
namespace {

namespace fs = std::filesystem;
using testing_update::TempFolder;

// Makes `folder` unwritable even for root (immutable); false where the file system or the
// process cannot.
bool make_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current inode flags are read first and written back with one bit changed, so other
  // attributes of the folder survive. If the read fails, ok is false and the write is skipped, so
  // the starting 0 is never stored as flags.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(AppImageInstaller, ReplacesTheImageWholeAndKeepsItsMode) {
  TempFolder folder;
  const fs::path image = folder.path() / "VeldroBot-x86_64.AppImage";
  // Mode 0750 differs from the common 0755 and 0644, so the mode check below shows that install
  // took it from the old file.
  ASSERT_TRUE(base::write_atomic(image, "#!/bin/sh\necho old\n", 0750));
  struct stat before {};
  ASSERT_EQ(::stat(image.c_str(), &before), 0);

  AppImageInstaller installer(image);
  ASSERT_TRUE(installer.writable());
  ASSERT_TRUE(installer.install("#!/bin/sh\necho new\n"));
  EXPECT_EQ(testing_update::read_file(image), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testing_update::mode_of(image), 0750u);
  struct stat after {};
  ASSERT_EQ(::stat(image.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
  // The image alone must remain. The probe of writable() and the temporary file of write_atomic
  // live in this same folder, so one leftover would make the count 2.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1u) << "no probe or temporary file left";
}

TEST(AppImageInstaller, AFolderThatCannotBeWrittenIsKnownBeforehand) {
  TempFolder folder;
  const fs::path image = folder.path() / "VeldroBot-x86_64.AppImage";
  ASSERT_TRUE(base::write_atomic(image, "old", 0755));
  bool locked = make_immutable(folder.path(), true);
  // Permission bits do not stop root, so mode 0555 serves as the fallback for other users alone.
  if (!locked && ::geteuid() != 0) locked = ::chmod(folder.path().c_str(), 0555) == 0;
  if (!locked) GTEST_SKIP() << "no way to make a folder unwritable here";
  AppImageInstaller installer(image);
  EXPECT_FALSE(installer.writable());
  EXPECT_FALSE(installer.install("new"));
  // The checks above are EXPECT, not ASSERT, so a failure there still reaches this unlock. Without
  // it the image could not be unlinked from the folder.
  make_immutable(folder.path(), false);
  ::chmod(folder.path().c_str(), 0755);
  EXPECT_EQ(testing_update::read_file(image), "old");
}

TEST(AppImageInstaller, AMissingImageIsAnError) {
  TempFolder folder;
  AppImageInstaller installer(folder.path() / "gone.AppImage");
  // install stats the image for its mode before it writes, so a missing image ends in an error and
  // no file is created.
  EXPECT_FALSE(installer.install("new"));
  EXPECT_FALSE(fs::exists(folder.path() / "gone.AppImage"));
}

}  // namespace
}  // namespace veldro::updater::install
