// Tests of the save dialog: the delivery rules, the panel through the main thread, and the write.
#include "src/save_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "src/shell_fixture.h"
#include "testing/byte_text.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_shell::ShellTest;

using fixtures::bytes_of;

// Joins `times` whole copies of the piece, so a multi-byte character is never cut: repeat("é",
// 121) is 121 characters in 242 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- validate

TEST(SaveValidate, NameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The control cases sit on the edges of their ranges: U+0085 and U+009f are refused, while
  // U+00a0, just past the C1 controls, is accepted. The name with a NUL is built with an explicit
  // length of 3, since a plain literal would end at the NUL and become the valid name "a". The
  // last name, a lone 0xff byte, is not valid UTF-8 and fails in decoding.
  const Case cases[] = {
      {"informe.pdf", true},
      {repeat("a", 120), true},
      {repeat("a", 121), false},
      {repeat("é", 120), true},  // 240 bytes: the limit counts characters
      {repeat("é", 121), false},
      {repeat("😀", 120), true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
      {"con espacio", true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\u0085", false},
      {"a\u009f", false},
      {"a\u00a0", true},
      // A right-to-left override would show "informe<RLO>fdp.exe" as "informeexe.pdf".
      {"informe\u202e"
       "fdp.exe",
       false},
      {"a\u2066b", false},
      {"a\u200fb", false},
      {"a\u061cb", false},
      {"\U0001F469\u200d\U0001F4BB", true},  // a joiner is not a bidi control
      {std::string("a\0b", 3), false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    // The one-byte body is within the size rule, so the name alone decides each result.
    auto result = save_dialog::validate(c.name, bytes_of("x"));
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), save_dialog::kUnsavable);
    }
  }
}

TEST(SaveValidate, SizeBoundsAreInclusive) {
  // Exactly 8,388,608 bytes, which must pass; one byte more must not.
  const std::vector<std::uint8_t> largest(save_dialog::kMaxBytes, 'a');
  const std::vector<std::uint8_t> too_large(save_dialog::kMaxBytes + 1, 'a');
  EXPECT_TRUE(save_dialog::validate("a", largest));
  EXPECT_TRUE(save_dialog::validate("a", bytes_of("x")));
  EXPECT_EQ(save_dialog::validate("a", too_large).error(), save_dialog::kUnsavable);
  EXPECT_EQ(save_dialog::validate("a", {}).error(), save_dialog::kUnsavable);
}

// ---- write_selected

class SaveWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel processes from sharing a folder. The
    // folder is still removed first, because an aborted run may have left one under a reused id.
    folder_ = fs::temp_directory_path() /
              ("veldro-save-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Lists hidden files too, so a leftover starting with ".veldro-save-" would make the exact
  // comparisons fail. The names are sorted because directory_iterator gives no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so a comparison with 0600 also proves that those three are clear.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The bound of 16 MiB is twice kMaxBytes, so any delivery fits. A file that cannot be read gives
  // a marker text, which fails the comparison instead of stopping the test.
  static std::string read(const fs::path& path) {
    return base::read_bounded(path, 1 << 24).value_or("<unreadable>");
  }

  fs::path folder_;
};

TEST_F(SaveWrite, WritesTheBytesWithMode0600AndNothingElse) {
  const auto target = folder_ / "entrega.txt";
  ASSERT_TRUE(save_dialog::write_selected(target.string(), bytes_of("hola")));
  EXPECT_EQ(read(target), "hola");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(entries(), ::testing::ElementsAre("entrega.txt"));
}

TEST_F(SaveWrite, AnOverwriteReplacesTheFileAndKeepsMode0600) {
  const auto target = folder_ / "entrega.txt";
  { std::ofstream(target) << "old content that is longer"; }
  ::chmod(target.c_str(), 0644);
  // The target already exists with mode 0644 and other content. Ending with 0600 shows that the
  // mode comes from the new temporary file and is not inherited from the replaced one.
  const std::vector<std::uint8_t> largest(save_dialog::kMaxBytes, 'z');
  ASSERT_TRUE(save_dialog::write_selected(target.string(), largest));
  EXPECT_EQ(fs::file_size(target), save_dialog::kMaxBytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(entries(), ::testing::ElementsAre("entrega.txt"));
}

TEST_F(SaveWrite, DestinationsWithoutAFileNameOrNotAbsoluteAreRefusedUntouched) {
  // "/" and the path ending in a slash have no file name, and the other three are not absolute.
  // All are refused before anything is staged, which is why the folder stays empty.
  for (std::string path :
       {std::string("/"), std::string("entrega.txt"), std::string("./entrega.txt"), std::string(""),
        (folder_ / "sub" / "").string()}) {
    auto result = save_dialog::write_selected(path, bytes_of("x"));
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), save_dialog::kBadDestination) << path;
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(SaveWrite, AFailedRenameLeavesNoTemporaryFile) {
  // The temporary file is created and written; only the rename onto a folder fails.
  fs::create_directory(folder_ / "carpeta");
  { std::ofstream(folder_ / "carpeta" / "dentro") << "keep"; }
  auto result = save_dialog::write_selected((folder_ / "carpeta").string(), bytes_of("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), save_dialog::kWriteFailed);
  // The staged file is destroyed inside write_selected, so a temporary file that survived the
  // failure would already appear in this listing.
  EXPECT_THAT(entries(), ::testing::ElementsAre("carpeta"));
  EXPECT_EQ(read(folder_ / "carpeta" / "dentro"), "keep");
}

TEST_F(SaveWrite, AMissingFolderFailsWithoutCreatingIt) {
  // Here it is the staging that fails, because the temporary file belongs beside the destination
  // and that folder does not exist. The commit is never reached.
  auto result = save_dialog::write_selected((folder_ / "nada" / "a.txt").string(), bytes_of("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), save_dialog::kWriteFailed);
  EXPECT_TRUE(entries().empty());
}

// ---- choose, through the main thread

class SaveChoose : public ShellTest {
 protected:
  // Hands the app the same fake that the tests hold, so they can answer the panel and read its
  // requests.
  void configure(StartOptions& options) override { options.save_panel = panel_; }

  // Runs choose() on a worker, as the command does, and answers the panel from the main thread.
  save_dialog::Choice choose_and(const std::function<void()>& answer, std::string name = "a.txt") {
    std::optional<save_dialog::Choice> result;
    std::thread worker([&] { result = save_dialog::choose(app(), name); });
    // The request has to travel through the main thread's queue first. Answering before the panel
    // is open would leave nothing to answer, and the worker would go on waiting.
    EXPECT_TRUE(backend().pump_until([&] { return panel_->open_panels() == 1; }, 10s));
    answer();
    // The loop keeps being pumped until the worker has its result; joining first would block the
    // main thread that may still have to deliver the answer.
    EXPECT_TRUE(backend().pump_until([&] { return result.has_value(); }, 10s));
    worker.join();
    return *result;
  }

  std::shared_ptr<platform::FakeSavePanel> panel_ = std::make_shared<platform::FakeSavePanel>();
};

TEST_F(SaveChoose, ThePanelAsksWithTheTitleAndTheNameAndMapsItsAnswer) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    platform::SavePanelAnswer answer;
    save_dialog::Choice expected;
  };
  using platform::SavePanelResponse;
  // A cancelled panel expects a Choice that has a value, an empty optional, whereas the last two
  // cases expect errors. The two errors differ: a missing path is a bad destination, any other
  // response a failed choice.
  const Case cases[] = {
      {{SavePanelResponse::kChosen, "/tmp/x/a.txt"}, std::optional<std::string>("/tmp/x/a.txt")},
      {{SavePanelResponse::kCancelled, std::nullopt}, std::optional<std::string>()},
      {{SavePanelResponse::kChosen, std::nullopt},
       std::unexpected(std::string(save_dialog::kBadDestination))},
      {{SavePanelResponse::kOther, std::nullopt},
       std::unexpected(std::string(save_dialog::kChoiceFailed))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_and([&] { panel_->answer(c.answer); }, "informe é.pdf"), c.expected);
  }
  // One request for each case, since the fake keeps them all. The first is enough to check the
  // title, name and folder option, which do not change between cases.
  ASSERT_EQ(panel_->requests().size(), 4u);
  EXPECT_EQ(panel_->requests()[0].title, "Guardar entrega de VeldroBot");
  EXPECT_EQ(panel_->requests()[0].suggested_name, "informe é.pdf");
  EXPECT_TRUE(panel_->requests()[0].can_create_folders);
}

TEST_F(SaveChoose, APanelDroppedWithoutAnAnswerEndsTheWait) {
  ASSERT_TRUE(app_) << build_error_;
  // Dropping the panel destroys its callback uncalled, and with it the sender. That ends the
  // unbounded receive in choose, so the worker can be joined.
  EXPECT_EQ(choose_and([&] { panel_->drop_all(); }),
            save_dialog::Choice(std::unexpected(std::string(save_dialog::kPanelClosed))));
}

TEST_F(SaveChoose, APanelThatCannotBeShownFails) {
  ASSERT_TRUE(app_) << build_error_;
  panel_->fail_with("no display");
  std::optional<save_dialog::Choice> result;
  // choose_and does not fit here: it waits for one open panel, and a panel that fails to show
  // never counts as open.
  std::thread worker([&] { result = save_dialog::choose(app(), "a.txt"); });
  EXPECT_TRUE(backend().pump_until([&] { return result.has_value(); }, 10s));
  worker.join();
  EXPECT_EQ(*result, save_dialog::Choice(std::unexpected(std::string(save_dialog::kPanelFailed))));
}

TEST_F(SaveChoose, OffTheMainThreadNoPanelIsShown) {
  ASSERT_TRUE(app_) << build_error_;
  std::optional<save_dialog::Choice> result;
  std::thread worker([&] {
    // `done` is called before choose_on_main returns, so the result is set once the worker is
    // joined and no pumping is needed.
    save_dialog::choose_on_main(app(), "a.txt", [&](save_dialog::Choice c) { result = c; });
  });
  worker.join();
  EXPECT_EQ(*result, save_dialog::Choice(std::unexpected(std::string(save_dialog::kPanelFailed))));
  EXPECT_TRUE(panel_->requests().empty());
}

TEST_F(SaveChoose, WhenTheMainThreadIsGoneThePanelCannotOpen) {
  ASSERT_TRUE(app_) << build_error_;
  app().shutdown();
  // After the shutdown the post is refused and choose returns before it waits, so calling it
  // directly on the test's own thread does not block.
  EXPECT_EQ(save_dialog::choose(app(), "a.txt"),
            save_dialog::Choice(std::unexpected(std::string(save_dialog::kPanelFailed))));
}

}  // namespace
}  // namespace veldro
