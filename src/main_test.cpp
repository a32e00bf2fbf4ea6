// The executable veldro-ruvo chooses its backend: the in-memory one when asked (flag or
// environment), which needs no display, else the desktop one, whose failure to start is the one
// standard-error line and exit status 101.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/app.h"
#include "testing/child.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RuvoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veldro-ruvo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"home", "data", "runtime"}) {
      fs::create_directory(root_ / folder);
      fs::permissions(root_ / folder, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts the program with this environment less any display, private folders, `extra`.
  void start(std::vector<std::string> args, std::vector<std::string> extra) {
    std::vector<std::string> env = fixtures::environment_without([](std::string_view name) {
      return name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "VELDRO_BACKEND" ||
             name == "HOME" || name.starts_with("XDG_");
    });
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    env.insert(env.end(), extra.begin(), extra.end());
    args.insert(args.begin(), VELDRO_RUVO);
    const fixtures::CStrings argv(args);
    const fixtures::CStrings envp(env);
    const std::string err = (root_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, VELDRO_RUVO, &actions, nullptr, argv.get(), envp.get()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status once the program ends within `bound`; nullopt while it still runs.
  std::optional<int> exit_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string error_output() const {
    std::ifstream in(root_ / "stderr");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(RuvoProcess, WithoutADisplayTheDesktopBackendCannotStart) {
  start({}, {});
  EXPECT_EQ(exit_within(30s), 101);
  EXPECT_TRUE(error_output().starts_with(std::string(kCouldNotStart) + ": ")) << error_output();
}

// Asked for the in-memory backend, the program starts without a display and keeps running.
TEST_F(RuvoProcess, AskedForTheHeadlessBackendItRunsWithoutADisplay) {
  struct Case {
    const char* how;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"flag", {"--headless"}, {}},
      {"environment", {}, {"VELDRO_BACKEND=headless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    start(c.args, c.env);
    EXPECT_EQ(exit_within(500ms), std::nullopt) << error_output();
    EXPECT_EQ(error_output(), "");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace
}  // namespace veldro
