// Tests of what the shell's neighbours already do for the connection flow: the updater's nonce
// binding and publication, folder sharing's binding, the notices' detach and the shortcut's
// registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/local_folders/local_folders.h"
#include "src/notifications/notification_state.h"
#include "src/shell_fixture.h"
#include "src/shortcut.h"
#include "src/updater/updater.h"

namespace veldro {
namespace {

using testing_shell::ShellTest;

class Neighbours : public ShellTest {};

TEST_F(Neighbours, UpdaterBindsAndForgetsTheNonceAndActivity) {
  ASSERT_TRUE(app_) << build_error_;
  auto runtime = app().state<updater::Runtime>();
  runtime->with([](updater::state::State& s) { s.activity = updater::state::Activity{5, true}; });
  updater::attach(app(), "0123456789abcdef0123456789abcdef");
  auto state = runtime->snapshot();
  EXPECT_EQ(state.nonce, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(state.activity);

  updater::attach(app(), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(runtime->snapshot().nonce, "fedcba9876543210fedcba9876543210");
  updater::detach(app());
  EXPECT_TRUE(runtime->snapshot().nonce.empty());
}

TEST_F(Neighbours, UpdaterPublishesIntoTheNotchOnly) {
  ASSERT_TRUE(app_) << build_error_;
  updater::publish(app());  // no notch: nothing, no failure
  open_notch();
  backend().clear_journal();
  updater::publish(app());
  EXPECT_THAT(backend().evaluated("notch"),
              ::testing::ElementsAre(
                  updater::publish_script(app().state<updater::Runtime>()->snapshot().status)));
  EXPECT_TRUE(backend().evaluated("main").empty());
}

TEST_F(Neighbours, FolderSharingBindsToTheConsoleOriginAndDetachForgetsIt) {
  ASSERT_TRUE(app_) << build_error_;
  auto folders = app().state<LocalFolders>();
  local_folders::attach(app(), *base::Url::parse("https://Console.example.com:8443/team"));
  {
    std::lock_guard lock(folders->mutex);
    EXPECT_EQ(folders->inner.origin, "https://console.example.com:8443");
    EXPECT_EQ(folders->inner.path, data_dir() / "local-folders.json");
    EXPECT_EQ(folders->inner.generation, 1u);  // attach detaches first
  }
  local_folders::detach(app());
  std::lock_guard lock(folders->mutex);
  EXPECT_FALSE(folders->inner.origin || folders->inner.path);
  EXPECT_EQ(folders->inner.generation, 2u);
}

TEST_F(Neighbours, FolderRoutesAreClaimedWhateverTheirOrigin) {
  ASSERT_TRUE(app_) << build_error_;
  const auto console = *base::Url::parse("https://console.example.com/");
  for (const char* url : {"https://console.example.com/__veldro-window__/folders-status/x",
                          "https://elsewhere.example/__veldro-window__/folders-"}) {
    EXPECT_TRUE(local_folders::offer(app(), *base::Url::parse(url), console, "")) << url;
  }
  for (const char* url : {"https://console.example.com/__veldro-window__/folder-status",
                          "https://console.example.com/x/__veldro-window__/folders-add"}) {
    EXPECT_FALSE(local_folders::offer(app(), *base::Url::parse(url), console, "")) << url;
  }
}

TEST_F(Neighbours, NoticesDetachRaisesTheEpochAndForgetsTheConnection) {
  ASSERT_TRUE(app_) << build_error_;
  {
    std::lock_guard lock(notices().mutex);
    notices().connected.emplace();
    notices().connected->context.generation = 7;
  }
  notifications::detach(app());
  notifications::detach(app());
  EXPECT_EQ(notices().epoch.load(), 2u);
  std::lock_guard lock(notices().mutex);
  EXPECT_FALSE(notices().connected);
}

TEST_F(Neighbours, ShortcutRegistrationKeepsTheOldOneUntilTheNewOneHolds) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_THAT(shortcuts_->registered(), ::testing::ElementsAre("Alt+Space"));
  ASSERT_TRUE(shortcut::register_accelerator(app(), "default"));  // the same: nothing to do
  ASSERT_TRUE(shortcut::register_accelerator(app(), "Ctrl+Shift+K"));
  EXPECT_THAT(shortcuts_->registered(), ::testing::ElementsAre("Ctrl+Shift+KeyK"));

  shortcuts_->refuse("held by another program");
  auto refused = shortcut::register_accelerator(app(), "Alt+Space");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "held by another program");
  EXPECT_THAT(shortcuts_->registered(), ::testing::ElementsAre("Ctrl+Shift+KeyK"));
  std::lock_guard lock(app().state<ShortcutRegistry>()->mutex);
  EXPECT_EQ(app().state<ShortcutRegistry>()->hotkey, shortcut::parse("Ctrl+Shift+K"));
}

}  // namespace
}  // namespace veldro
