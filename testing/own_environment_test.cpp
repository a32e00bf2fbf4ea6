// Test programs run in an environment of their own: started with the environment of a desktop
// login (a display, a session bus, a German locale, a home and configuration folders that hold
// files, a runtime folder), a case sees none of it.
#include "testing/own_environment.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "(unset)" : value;
}

// What a case sees, in this program and in its copy started from a desktop login.
TEST(WhatACaseSees, NoDisplayNoReachableBusAndThePlainLocale) {
  EXPECT_EQ(env("DISPLAY"), "(unset)");
  EXPECT_EQ(env("WAYLAND_DISPLAY"), "(unset)");
  EXPECT_EQ(env("LANG"), "C.UTF-8");
  EXPECT_EQ(env("LC_ALL"), "(unset)");
  EXPECT_EQ(env("LC_NUMERIC"), "(unset)");
  EXPECT_EQ(env("LANGUAGE"), "(unset)");
  EXPECT_EQ(env("XDG_CURRENT_DESKTOP"), "(unset)");
  const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus.starts_with("unix:path=" + env("XDG_RUNTIME_DIR") + "/")) << bus;
  EXPECT_FALSE(fs::exists(bus.substr(std::string("unix:path=").size())));
}

TEST(WhatACaseSees, FreshFoldersForThisUserOnly) {
  const fs::path home = env("HOME");
  ASSERT_TRUE(home.is_absolute()) << home;
  const fs::path root = home.parent_path();
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    SCOPED_TRACE(name);
    const fs::path folder = env(name);
    EXPECT_EQ(folder.parent_path(), root);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(folder)) << "the caller's files reached the case";
  }
}

TEST(OwnEnvironment, ADesktopLoginsEnvironmentReachesNoCase) {
  std::vector<std::string> login = environment_without([](std::string_view name) {
    return name == kOwnEnvironmentMarker || name == "HOME" || name.starts_with("XDG_") ||
           name.starts_with("LC_") || name == "LANG" || name == "LANGUAGE" || name == "DISPLAY" ||
           name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS";
  });
  // Folders that hold files: the system's own, read only.
  for (const char* entry :
       {"HOME=/etc", "XDG_CONFIG_HOME=/etc", "XDG_DATA_HOME=/usr/share", "XDG_CACHE_HOME=/var",
        "XDG_STATE_HOME=/var", "XDG_RUNTIME_DIR=/tmp", "DISPLAY=:99", "WAYLAND_DISPLAY=wayland-9",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "XDG_CURRENT_DESKTOP=GNOME",
        "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8", "LANGUAGE=de"}) {
    login.emplace_back(entry);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=WhatACaseSees.*"};
  const CStrings argv(args);
  const CStrings envp(login);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.get(), envp.get()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the cases saw the login's environment (status " << status << ")";
}

}  // namespace
}  // namespace fixtures
