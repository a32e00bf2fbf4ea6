// Tests of the save and share commands: the caller check, the dialog, and the connection check
// after it, with the fake panel and picker and a stand-in for the bridge's caller check.
#include "src/workspace_dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "src/access/connection_state.h"
#include "src/save_dialog.h"
#include "src/share_dialog.h"
#include "src/shell_fixture.h"
#include "testing/byte_text.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::webview::Reply;
using testing_shell::ShellTest;
using workspace::CallerBinding;

// It contains letters as well as digits, so an uppercase copy is a different string and can test
// the byte for byte comparison.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
// This sentence and the next play the bridge's own refusals; they differ from
// kConnectionCancelled, so a test can tell that the command passed the bridge's answer on.
constexpr const char* kNotTheWorkspace = "Abre el espacio incluido en VeldroBot.";
constexpr const char* kConnectFirst = "Conecta primero tu empresa.";

using fixtures::bytes_of;

// The commands block while a dialog is open, so they run on worker_ while the test thread pumps
// the backend and answers the dialog. The two threads share binding_ and reply_, both under
// mutex_.
class WorkspaceDialogs : public ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.save_panel = panel_;
    options.share_picker = picker_;
  }
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(app_) << build_error_;
    caller_ = *open_notch().webview();
    // The gate hands out the generation first, because the binding must carry the one that the
    // gate holds as current when save commits its file.
    generation_ = gate().begin();
    bind(CallerBinding{kNonce, generation_, true});
    folder_ =
        fs::temp_directory_path() / ("veldro-workspace-dialogs-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // A test that stopped at an ASSERT can leave a dialog open and its command blocked. Answering
    // until nothing is left to answer lets the worker return.
    while (panel_->answer({platform::SavePanelResponse::kCancelled, std::nullopt})) {
    }
    while (picker_->answer(platform::ShareChoice::kClosed)) {
    }
    // finish() has already joined the worker in a test that ran to its end. One still joinable
    // must be joined here, since destroying a joinable std::thread terminates the process.
    if (worker_.joinable()) {
      (void)backend().pump_until([&] { return done(); }, 10s);
      worker_.join();
    }
    fs::remove_all(folder_);
    ShellTest::TearDown();
  }

  ConnectionState& gate() { return *app().state<ConnectionState>(); }

  // What the bridge's caller check answers from now on.
  void bind(std::expected<CallerBinding, std::string> binding) {
    std::lock_guard lock(mutex_);
    binding_ = std::move(binding);
  }
  // The returned function reads binding_ at each call, not when it is made. A bind() while the
  // panel is open therefore changes the answer to save's second check but not to its first.
  workspace::Authorize authorize() {
    return [this](const platform::webview::App&, const platform::webview::WebView& caller)
               -> std::expected<CallerBinding, std::string> {
      EXPECT_EQ(caller, caller_);
      std::lock_guard lock(mutex_);
      return binding_;
    };
  }

  // Runs a command on a worker, as the dispatcher does; finish() waits for its reply.
  void start(std::function<Reply()> command) {
    {
      // An old reply would make done() true at once, so it is cleared before the new worker
      // starts.
      std::lock_guard lock(mutex_);
      reply_.reset();
    }
    // Assigning over a joinable std::thread terminates the process, so each start needs a finish()
    // before the next one.
    worker_ = std::thread([this, command = std::move(command)] {
      // The command runs without mutex_ held: authorize() locks it on this same thread and done()
      // locks it from the test thread, so holding it here would deadlock.
      Reply reply = command();
      std::lock_guard lock(mutex_);
      reply_ = std::move(reply);
    });
  }
  void start_save(WorkspaceSaveArgs args) {
    // The arguments are captured by copy because start() returns while the command is still
    // running.
    start([this, args] { return workspace::save(app(), caller_, args, authorize()); });
  }
  void start_share(WorkspaceShareArgs args) {
    start([this, args] { return workspace::share(app(), caller_, args, authorize()); });
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return reply_.has_value();
  }
  Reply finish() {
    EXPECT_TRUE(backend().pump_until([&] { return done(); }, 10s));
    worker_.join();
    backend().pump();
    // The worker has been joined, so nothing else writes reply_ and it can be read without the
    // lock.
    return *reply_;
  }
  bool panel_open() {
    return backend().pump_until([&] { return panel_->open_panels() == 1; }, 10s);
  }
  bool picker_open() {
    return backend().pump_until([&] { return picker_->open_pickers() == 1; }, 10s);
  }
  void choose(const fs::path& path) {
    panel_->answer({platform::SavePanelResponse::kChosen, path.string()});
  }

  // The defaults make a delivery that passes every check; a test changes just the field it is
  // about.
  static WorkspaceSaveArgs save_args(std::string nonce = kNonce, std::string name = "a.txt",
                                     std::string content = "hola") {
    return {std::move(nonce), std::move(name), bytes_of(content)};
  }
  static WorkspaceShareArgs share_args(std::string nonce = kNonce, std::string content = "hola") {
    // The digest is taken from the same content, so it matches unless a test overwrites sha256
    // afterwards.
    const std::string digest = base::sha256_hex(content);
    return {std::move(nonce), "a.txt", bytes_of(content), digest};
  }
  static Reply error(std::string text) { return std::unexpected(std::move(text)); }

  std::shared_ptr<platform::FakeSavePanel> panel_ = std::make_shared<platform::FakeSavePanel>();
  std::shared_ptr<platform::FakeSharePicker> picker_ =
      std::make_shared<platform::FakeSharePicker>();
  platform::webview::WebView caller_;
  std::uint64_t generation_ = 0;
  fs::path folder_;

  std::mutex mutex_;
  // Until SetUp binds a real value, a caller check would answer with this error.
  std::expected<CallerBinding, std::string> binding_ = std::unexpected(std::string("unset"));
  std::thread worker_;
  // Empty while a command is running; done() reads that as not finished.
  std::optional<Reply> reply_;
};

// ---- the caller check, before any dialog

TEST_F(WorkspaceDialogs, TheCallerCheckComesBeforeAnyDialog) {
  struct Case {
    const char* what;
    std::expected<CallerBinding, std::string> binding;
    std::string nonce;
    Reply expected;
  };
  // Generation 1 is arbitrary here: check_caller looks at the handshake and the nonce only, and
  // these calls end there.
  const Case cases[] = {
      {"not the workspace page", std::unexpected(std::string(kNotTheWorkspace)), kNonce,
       error(kNotTheWorkspace)},
      {"no handshake yet", CallerBinding{kNonce, 1, false}, kNonce, error(kConnectionCancelled)},
      {"uppercase nonce", CallerBinding{kNonce, 1, true}, "0123456789ABCDEF0123456789ABCDEF",
       error(kConnectionCancelled)},
      {"an earlier connection's nonce", CallerBinding{kNonce, 1, true},
       "fedcba9876543210fedcba9876543210", error(kConnectionCancelled)},
  };
  for (const Case& c : cases) {
    bind(c.binding);
    // The commands run directly on the test thread, without a worker, because a refused call
    // returns before any dialog could block it.
    EXPECT_EQ(workspace::save(app(), caller_, save_args(c.nonce), authorize()), c.expected)
        << c.what;
    EXPECT_EQ(workspace::share(app(), caller_, share_args(c.nonce), authorize()), c.expected)
        << c.what;
  }
  EXPECT_TRUE(panel_->requests().empty());
  EXPECT_TRUE(picker_->shown().empty());
}

TEST_F(WorkspaceDialogs, ADeliveryThatFailsItsChecksOpensNoDialog) {
  EXPECT_EQ(workspace::save(app(), caller_, save_args(kNonce, "a/b"), authorize()),
            error(save_dialog::kUnsavable));
  auto share = share_args();
  // The bytes are still "hola" while the digest is that of "otro", so the two disagree.
  share.sha256 = base::sha256_hex("otro");
  EXPECT_EQ(workspace::share(app(), caller_, share, authorize()), error(share_dialog::kChanged));
  // The explicit length of 3 keeps the zero byte and the "b"; without it the string would end at
  // "a". share_args computes the matching digest, so the refusal is about the content and not the
  // digest.
  share = share_args(kNonce, std::string("a\0b", 3));
  EXPECT_EQ(workspace::share(app(), caller_, share, authorize()), error(share_dialog::kNotText));
  EXPECT_TRUE(panel_->requests().empty());
  EXPECT_TRUE(picker_->shown().empty());
}

// ---- workspace_save

TEST_F(WorkspaceDialogs, SaveWritesTheChosenFile) {
  start_save(save_args(kNonce, "informe.txt", "contenido"));
  ASSERT_TRUE(panel_open());
  EXPECT_EQ(panel_->requests()[0].suggested_name, "informe.txt");
  // The chosen name differs from the suggested one, which shows that the file goes where the
  // panel's answer says.
  choose(folder_ / "elegido.txt");
  EXPECT_EQ(finish(), Reply(base::json::Value("saved")));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "elegido.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so 0600 means read and
  // write for the owner and nothing for anyone else. The size of 9 below is the length of
  // "contenido".
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 9);
}

TEST_F(WorkspaceDialogs, CancellingGivesCancelledEvenAfterASignOut) {
  start_save(save_args());
  ASSERT_TRUE(panel_open());
  ASSERT_TRUE(gate().retire_current());
  // save returns "cancelled" before it asks for the binding again, so neither this error nor the
  // retired generation reaches the reply.
  bind(std::unexpected(std::string(kConnectionCancelled)));
  panel_->answer({platform::SavePanelResponse::kCancelled, std::nullopt});
  EXPECT_EQ(finish(), Reply(base::json::Value("cancelled")));
}

TEST_F(WorkspaceDialogs, AConnectionThatChangedWhileThePanelWasOpenWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> change;
    Reply expected;
  };
  const Case cases[] = {
      // The bridge's own answer comes back unchanged.
      {"signed out",
       [&] {
         (void)gate().retire_current();
         // The sentence differs from kConnectionCancelled, so the expected reply can only be the
         // second authorize() answer passed through.
         bind(std::unexpected(std::string(kConnectFirst)));
       },
       error(kConnectFirst)},
      {"a new connection's binding",
       [&] {
         bind(CallerBinding{"fedcba9876543210fedcba9876543210", gate().begin(), true});
       },
       error(kConnectionCancelled)},
      {"another nonce on the same generation",
       [&] {
         // The gate still holds generation_, so only the nonce comparison after the panel can
         // refuse this one.
         bind(CallerBinding{"fedcba9876543210fedcba9876543210", generation_, true});
       },
       error(kConnectionCancelled)},
      {"the same nonce on a new generation",
       [&] {
         bind(CallerBinding{kNonce, gate().begin(), true});
       },
       error(kConnectionCancelled)},
      // The binding still looks the same, but the gate has moved on by the time of the write.
      {"a stale generation at the write", [&] { (void)gate().retire_current(); },
       error(kConnectionCancelled)},
  };
  for (const Case& c : cases) {
    // An earlier case may have retired or replaced the generation, so each case begins its own and
    // binds it again.
    generation_ = gate().begin();
    bind(CallerBinding{kNonce, generation_, true});
    start_save(save_args());
    ASSERT_TRUE(panel_open()) << c.what;
    // The worker is waiting on the panel here, between the two caller checks.
    c.change();
    choose(folder_ / "nunca.txt");
    EXPECT_EQ(finish(), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(folder_ / "nunca.txt")) << c.what;
  }
  // The loop looks for the chosen name only; this also catches a staged file left under another
  // name.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(WorkspaceDialogs, ASlowDiskLeavesTheGateFreeAndWhatACancelOvertookIsRemoved) {
  struct Case {
    const char* what;
    bool cancel_during_the_write;
    Reply expected;
  };
  const Case cases[] = {
      {"the connection stays", false, Reply(base::json::Value("saved"))},
      {"a cancel during the write", true, error(kConnectionCancelled)},
  };
  for (const Case& c : cases) {
    generation_ = gate().begin();
    bind(CallerBinding{kNonce, generation_, true});
    // The disk holds every write until the test lets it go.
    std::mutex disk_mutex;
    std::condition_variable disk_changed;
    bool writing = false;
    bool released = false;
    // The hook returns 0 on both paths, so it delays a write without making it fail. It holds
    // references to this iteration's locals and has to be removed before they go out of scope.
    base::files_testing::set_fault([&](const fs::path&, bool write) {
      if (!write) return 0;
      std::unique_lock lock(disk_mutex);
      writing = true;
      disk_changed.notify_all();
      // The wait gives up disk_mutex, which lets the test thread see `writing` and later set
      // `released`.
      disk_changed.wait(lock, [&] { return released; });
      return 0;
    });
    start_save(save_args());
    ASSERT_TRUE(panel_open()) << c.what;
    choose(folder_ / "lento.txt");
    {
      std::unique_lock lock(disk_mutex);
      // Going on only once a write has begun puts the gate step below inside the write, not before
      // it.
      ASSERT_TRUE(disk_changed.wait_for(lock, 10s, [&] { return writing; })) << c.what;
    }
    // What the notch's navigations and a cancel do meanwhile does not wait for the disk.
    auto gate_step = std::async(std::launch::async, [&] {
      (void)gate().is_active(generation_);
      if (c.cancel_during_the_write) (void)gate().retire_current();
    });
    // If save held the gate's lock while writing, this step would time out, as the disk is
    // released only afterwards. It is an EXPECT because the future from std::async waits in its
    // destructor: returning here with the disk still held could hang the test.
    EXPECT_EQ(gate_step.wait_for(5s), std::future_status::ready) << c.what << ": waited";
    {
      std::lock_guard lock(disk_mutex);
      // Set under disk_mutex, so the change cannot fall between the writer's check of `released`
      // and its wait, where the notification would be lost.
      released = true;
    }
    disk_changed.notify_all();
    gate_step.get();
    EXPECT_EQ(finish(), c.expected) << c.what;
    // finish() has joined the worker, so the command no longer uses the hook when it is removed.
    base::files_testing::set_fault(nullptr);
    EXPECT_EQ(fs::exists(folder_ / "lento.txt"), !c.cancel_during_the_write) << c.what;
    // Removing the saved file makes the empty-folder check the same for both cases; where the
    // cancel left no file, remove does nothing.
    fs::remove(folder_ / "lento.txt");
    EXPECT_TRUE(fs::is_empty(folder_)) << c.what;  // no temporary file left either
  }
}

TEST_F(WorkspaceDialogs, AFailedWriteIsReportedAndLeavesNothing) {
  // The chosen path is an existing directory, which a file cannot replace, so the save has to
  // fail.
  fs::create_directory(folder_ / "carpeta");
  start_save(save_args());
  ASSERT_TRUE(panel_open());
  choose(folder_ / "carpeta");
  EXPECT_EQ(finish(), error(save_dialog::kWriteFailed));
  // The one entry is "carpeta" itself, so no staged file stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(folder_ / "carpeta"));
}

TEST_F(WorkspaceDialogs, APanelErrorEndsTheCommand) {
  start_save(save_args());
  ASSERT_TRUE(panel_open());
  // An answer that is neither a choice nor a cancel makes choose() return an error, and save ends
  // there, before its second caller check.
  panel_->answer({platform::SavePanelResponse::kOther, std::nullopt});
  EXPECT_EQ(finish(), error(save_dialog::kChoiceFailed));
}

// ---- workspace_share

TEST_F(WorkspaceDialogs, ShareReportsTheChoice) {
  for (auto [choice, reply] : {std::pair{platform::ShareChoice::kOpened, "opened"},
                               std::pair{platform::ShareChoice::kClosed, "cancelled"}}) {
    start_share(share_args(kNonce, "texto compartido"));
    ASSERT_TRUE(picker_open());
    picker_->answer(choice);
    EXPECT_EQ(finish(), Reply(base::json::Value(reply)));
  }
  // The picker's record adds up over both rounds, so the same text appears once for each share.
  EXPECT_THAT(picker_->shown(), ::testing::ElementsAre("texto compartido", "texto compartido"));
}

TEST_F(WorkspaceDialogs, ASignOutWhileThePickerIsOpenIsReportedAndALaterShareWorks) {
  start_share(share_args());
  ASSERT_TRUE(picker_open());
  // Only the gate changes; binding_ stays as it was and share does not ask for it again. The
  // refusal comes from share_dialog::choose, which was given the binding's generation.
  ASSERT_TRUE(gate().retire_current());
  picker_->answer(platform::ShareChoice::kOpened);
  EXPECT_EQ(finish(), error(kConnectionCancelled));

  // The nonce is the same as before, so the new generation is what makes this share valid again.
  generation_ = gate().begin();
  bind(CallerBinding{kNonce, generation_, true});
  start_share(share_args());
  ASSERT_TRUE(picker_open());
  picker_->answer(platform::ShareChoice::kClosed);
  EXPECT_EQ(finish(), Reply(base::json::Value("cancelled")));
}

}  // namespace
}  // namespace veldro
