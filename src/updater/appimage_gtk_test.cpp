// The update of a real AppImage process on the desktop backend: the program runs under an
// AppImage name (or from an image's mount), checks, downloads and installs a release from a fake
// update host, and the framework's restart starts the new file in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_session.h"
#include "src/updater/policy.h"
#include "src/updater/update_fixture.h"
#include "src/updater/updater.h"
#include "testing/child.h"
#include "testing/fake_update_server.h"

namespace veldro::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFlag = "--appimage-child";
constexpr const char* kRunMark = "VELDRO_UPDATER_CHILD_RAN";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- the child: the program as the AppImage runs it

// Waits until the status shows `phase` (or gives up after 90 s: a loaded machine with the
// sanitizers).
bool reach(Runtime& runtime, std::string_view phase) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runtime.snapshot().status.phase == phase) return true;
    std::this_thread::sleep_for(20ms);
  }
  const auto status = runtime.snapshot().status;
  say("stuck in " + status.phase + " " + status.code.value_or("-") + " waiting for " +
      std::string(phase));
  return false;
}

int run_child(int argc, char** argv) {
  if (std::getenv(kRunMark) != nullptr) {
    say("the old program started again");
    return 2;
  }
  ::setenv(kRunMark, "1", 1);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() != 5) return 3;
  auto installer = install::from_environment();
  say(installer ? "supported" : "unsupported");
  if (!installer) return 4;

  auto launch = platform::webview::gtk::make_backend({"test.veldro.updater.appimage", false, args});
  if (!launch || !launch->backend) {
    say("no backend");
    return 5;
  }
  base::HttpRouting routing{{args[2]}, args[3]};
  auto runtime = std::make_shared<Runtime>(
      state::State::create(std::string(kVersion), true, true, base::real_clock().monotonic_ms(), 0),
      Services{&base::real_clock(), routing, installer});
  runtime->configure_plugin(args[4]);
  platform::webview::Builder builder;
  builder.manage(runtime);
  platform::webview::AppContext context;
  context.package.identifier = "test.veldro.updater.appimage";
  auto app = builder.build(std::move(context), launch->backend);
  if (!app) return 6;

  std::thread driver([app = *app, runtime] {
    attach(app, testing_update::kNonce);
    handle(app, "idle", testing_update::kNonce);
    handle(app, "check", testing_update::kNonce);
    if (!reach(*runtime, "available")) return app.exit(7);
    handle(app, "download", testing_update::kNonce);
    if (!reach(*runtime, "ready")) return app.exit(8);
    handle(app, "idle", testing_update::kNonce);
    handle(app, "install", testing_update::kNonce);
    // The install ends in the restart; a status means it did not.
    if (reach(*runtime, "error")) app.exit(9);
  });
  driver.detach();
  return app->run();
}

// ---- the test

struct Ran {
  std::optional<int> status;
  std::string output;
};

// Starts `program` with `args` in an environment with `env` added, its output into `log`, and
// waits for it (and for whatever it turned into) to end, at most four minutes.
Ran run(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env,
        const fs::path& log) {
  std::vector<std::string> environment = fixtures::environment_without(
      [](std::string_view name) { return name == "APPIMAGE" || name == "APPDIR"; });
  environment.insert(environment.end(), env.begin(), env.end());
  const fixtures::CStrings envp(environment);
  const fixtures::CStrings argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  Ran result;
  if (spawned != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!result.status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.output = testing_update::read_file(log);
  return result;
}

TEST(AppImageProcess, AnInstallReplacesTheImageKeepsItsModeAndTheRestartRunsTheNewFile) {
  const testing_update::Signer signer;
  // The new version: a program that says who started it.
  const std::string script = "#!/bin/sh\necho \"new version started as $0\"\n";
  const testing_update::Release release = testing_update::make_release(signer, "0.1.22", script);
  for (bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "run from the image's mount" : "run as the image itself");
    testing_update::TempFolder folder;
    const fs::path image = folder.path() / "VeldroBot-x86_64.AppImage";
    const fs::path mount = folder.path() / "mount";
    const fs::path program = mounted ? mount / "usr" / "bin" / "veldro" : image;
    fs::create_directories(program.parent_path());
    for (const fs::path& file : {image, program}) {
      if (fs::exists(file)) continue;
      fs::copy_file("/proc/self/exe", file);
      ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
    }
    fixtures::FakeUpdateServer host{std::string(policy::kUpdateHost)};
    host.manifest(base::json::write(release.manifest));
    host.package(release.path(), release.package);
    std::vector<std::string> env = {"APPIMAGE=" + image.string()};
    if (mounted) env.push_back("APPDIR=" + mount.string());

    const Ran result = run(program,
                           {program.string(), kChildFlag, host.routing().connect_to.at(0),
                            host.routing().extra_ca_file, signer.key()},
                           env, folder.path() / "output");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "supported\nnew version started as " + image.string() + "\n");
    EXPECT_EQ(testing_update::read_file(image), script);
    EXPECT_EQ(testing_update::mode_of(image), 0750u);
  }
}

}  // namespace
}  // namespace veldro::updater

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == veldro::updater::kChildFlag) {
    return veldro::updater::run_child(argc, argv);
  }
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
