// The save and share commands as the notch page calls them, behind the workspace bridge's own
// caller check: a handshake first, then the dialogs.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "src/workspace_dialogs.h"
#include "src/workspace_fixture.h"

namespace veldro::workspace {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using bridge_testing::error;
using bridge_testing::kCancelled;
using bridge_testing::kNonce;
using bridge_testing::text;
using namespace std::chrono_literals;

// Commands are invoked by name from the notch page, so the application's own bodies run them,
// while the test holds the fake panel and picker and answers them itself.
class BridgeDialogs : public bridge_testing::BridgeTest {
 protected:
  void configure(StartOptions& options) override {
    // The base fixture selects the application's own bodies and a fake secret store in these same
    // options, so its call has to stay.
    BridgeTest::configure(options);
    options.save_panel = panel_;
    options.share_picker = picker_;
  }
  void SetUp() override {
    BridgeTest::SetUp();
    // The process id keeps test processes that run at once in separate folders; the removal clears
    // what an earlier process with the same id left.
    folder_ = fs::temp_directory_path() / ("veldro-bridge-dialogs-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    BridgeTest::TearDown();
  }

  // Calls `command` from the notch page and, once its dialog is open, answers it with `answer`.
  std::string call_and_answer(const std::string& command, Value payload,
                              const std::function<bool()>& open,
                              const std::function<void()>& answer) {
    auto pending = backend().invoke("notch", command, std::move(payload));
    // A null `open` means no dialog is expected: the refused calls pass it and only wait for the
    // reply.
    if (open) {
      EXPECT_TRUE(backend().pump_until(open, 10s));
      answer();
    }
    EXPECT_TRUE(backend().pump_until([&] { return pending.ready(); }, 10s));
    return text(pending.get());
  }
  // Saves from the notch page and, once the panel opens, runs `before` and chooses "a.txt" in
  // the test's folder.
  std::string save_choosing_a_txt(const std::function<void()>& before = {}) {
    return call_and_answer(
        "workspace_save", save_payload(), [&] { return panel_->open_panels() == 1; },
        [&] {
          // `before` runs with the panel open, so after save's first caller check and before its
          // second.
          if (before) before();
          panel_->answer({platform::SavePanelResponse::kChosen, (folder_ / "a.txt").string()});
        });
  }
  Value save_payload() {
    // The four numbers are the ASCII codes of "hola", the text whose digest share_payload sends.
    return Value{
        {"nonce", kNonce}, {"name", "a.txt"}, {"bytes", Value::array({104, 111, 108, 97})}};
  }
  Value share_payload() {
    return Value{{"nonce", kNonce},
                 {"name", "a.txt"},
                 {"bytes", Value::array({104, 111, 108, 97})},
                 {"sha256", base::sha256_hex("hola")}};
  }

  std::shared_ptr<platform::FakeSavePanel> panel_ = std::make_shared<platform::FakeSavePanel>();
  std::shared_ptr<platform::FakeSharePicker> picker_ =
      std::make_shared<platform::FakeSharePicker>();
  fs::path folder_;
};

// connect() attaches kNonce, the same nonce the payloads carry, so the missing handshake is what
// gets both commands refused.
TEST_F(BridgeDialogs, BeforeTheHandshakeBothCommandsAreRefused) {
  connect();
  EXPECT_EQ(call_and_answer("workspace_save", save_payload(), nullptr, nullptr), error(kCancelled));
  EXPECT_EQ(call_and_answer("workspace_share", share_payload(), nullptr, nullptr),
            error(kCancelled));
  EXPECT_TRUE(panel_->requests().empty());
  EXPECT_TRUE(picker_->shown().empty());
}

TEST_F(BridgeDialogs, AfterTheHandshakeTheNotchPageSavesAndShares) {
  connect();
  handshake();
  // The reply is compared as JSON text, which is why the quotes are part of the expected string.
  EXPECT_EQ(save_choosing_a_txt(), "\"saved\"");
  EXPECT_TRUE(fs::exists(folder_ / "a.txt"));
  EXPECT_EQ(call_and_answer(
                "workspace_share", share_payload(), [&] { return picker_->open_pickers() == 1; },
                [&] { picker_->answer(platform::ShareChoice::kOpened); }),
            "\"opened\"");
}

TEST_F(BridgeDialogs, ASignOutWhileThePanelIsOpenWritesNothing) {
  connect();
  handshake();
  // ASSERT_TRUE returns only from this lambda; the panel is still answered afterwards, so the
  // command can end.
  EXPECT_EQ(save_choosing_a_txt([&] { ASSERT_TRUE(gate().retire_current()); }), error(kCancelled));
  EXPECT_FALSE(fs::exists(folder_ / "a.txt"));
}

}  // namespace
}  // namespace veldro::workspace
