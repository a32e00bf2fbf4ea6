// Tests of the share dialog: the delivery's checks, the one picker over the notch, and the
// outcome when the connection that asked changes on the way.
#include "src/share_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "src/access/connection_state.h"
#include "src/save_dialog.h"
#include "src/shell_fixture.h"
#include "testing/byte_text.h"

namespace veldro {
namespace {

using namespace std::chrono_literals;
using platform::ShareChoice;
using share_dialog::ShareOutcome;
using testing_shell::ShellTest;

using fixtures::bytes_of;

// The cast to unsigned char comes first because std::toupper has no defined result for a negative
// char. In a hexadecimal digest only a to f change; the digits and the length stay as they were.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- validate

TEST(ShareValidate, TheDigestMustBeTheLowercaseSha256OfTheBytes) {
  // Two lines with a two-byte letter, so the accepted row also shows that line breaks and text
  // beyond ASCII come back unchanged.
  const std::string text = "línea uno\nlínea dos";
  const std::string digest = base::sha256_hex(text);
  struct Case {
    std::string name;
    std::string bytes;
    std::string digest;
    std::expected<std::string, std::string> expected;
  };
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold just "a".
  const std::string nul("a\0b", 3);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte never comes.
  const std::string bad_utf8 = "a\xc3";
  // The digest rows fail at different points: capitals are not lowercase hexadecimal, substr(1)
  // leaves 63 digits, the added "0" makes 65, and the digest of "otro" is well formed but belongs
  // to other bytes. The rows that are not text carry their own correct digest, as otherwise
  // validate() would stop at kChanged and never reach the check they are for.
  const Case cases[] = {
      {"a.txt", text, digest, text},
      {"a.txt", text, upper(digest), std::unexpected(std::string(share_dialog::kChanged))},
      {"a.txt", text, digest.substr(1), std::unexpected(std::string(share_dialog::kChanged))},
      {"a.txt", text, digest + "0", std::unexpected(std::string(share_dialog::kChanged))},
      {"a.txt", text, base::sha256_hex("otro"),
       std::unexpected(std::string(share_dialog::kChanged))},
      {"a.txt", text, "", std::unexpected(std::string(share_dialog::kChanged))},
      {"a.txt", nul, base::sha256_hex(nul), std::unexpected(std::string(share_dialog::kNotText))},
      {"a.txt", bad_utf8, base::sha256_hex(bad_utf8),
       std::unexpected(std::string(share_dialog::kNotText))},
      // The save rules come first: a bad name fails with their sentence, whatever the digest.
      {std::string(121, 'a'), text, "", std::unexpected(std::string(save_dialog::kUnsavable))},
      {"a.txt", "", base::sha256_hex(""), std::unexpected(std::string(save_dialog::kUnsavable))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_dialog::validate(c.name, bytes_of(c.bytes), c.digest), c.expected)
        << c.name.substr(0, 10) << " / " << c.digest;
  }
}

// ---- settle

TEST(ShareSettle, ClearsOnlyWhatWasShownAndReportsTheConnectionFirst) {
  using share_dialog::Answer;
  struct Case {
    Answer answer;
    bool owned;
    bool posted;
    std::expected<ShareOutcome, std::string> expected;
    bool cleared;
  };
  // The error converts both to an Answer's choice and to the expected outcome, so the rows can use
  // it in either place.
  const auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  // In the rows with `owned` false the clear still runs, since settle() posts it before it looks
  // at the connection. With `posted` false even a choice of true ends as kPickerClosed. The
  // kPickerOpen row has `shown` false, so settle() returns its error before post_clear: that slot
  // belongs to another share.
  const Case cases[] = {
      {{true, true}, true, true, ShareOutcome::kOpened, true},
      {{false, true}, true, true, ShareOutcome::kCancelled, true},
      {{true, true}, false, true, fail(kConnectionCancelled), true},
      {{false, true}, false, true, fail(kConnectionCancelled), true},
      {{true, true}, true, false, fail(share_dialog::kPickerClosed), true},
      {{fail(share_dialog::kPickerOpen), false},
       true,
       true,
       fail(share_dialog::kPickerOpen),
       false},
      {{fail(share_dialog::kPickerFailed), true},
       true,
       true,
       fail(share_dialog::kPickerFailed),
       true},
  };
  for (const Case& c : cases) {
    bool cleared = false;
    auto result = share_dialog::settle(c.answer, c.owned, [&] {
      cleared = true;
      return c.posted;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(cleared, c.cleared);
  }
}

// ---- choose, over the notch

class ShareChoose : public ShellTest {
 protected:
  // The test keeps its own reference to the picker that the shell is given, and so can answer,
  // drop or fail what choose() shows.
  void configure(StartOptions& options) override { options.share_picker = picker_; }

  // The state is dereferenced unchecked, so a test must first have asserted that app_ was built.
  ConnectionState& gate() { return *app().state<ConnectionState>(); }

  // Starts choose() on a worker, as the command does; finish() waits for its outcome.
  void start(std::uint64_t generation, std::string text = "hola") {
    // No lock is needed here: finish() has joined the previous worker, so nothing else touches
    // result_. That join also has to come before the next line, since assigning to a std::thread
    // that is still joinable ends the process.
    result_.reset();
    worker_ = std::thread([this, generation, text] {
      // The call runs outside the lock because it blocks until the picker closes. Were mutex_ held
      // meanwhile, done() would block the test's thread, which has to pump the very task that
      // choose() waits for.
      auto outcome = share_dialog::choose(app(), generation, text);
      std::lock_guard lock(mutex_);
      result_ = outcome;
    });
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // The test's thread plays the main thread, so it must pump before it joins: choose() waits for a
  // task that runs only when the backend is pumped.
  std::expected<ShareOutcome, std::string> finish() {
    EXPECT_TRUE(backend().pump_until([&] { return done(); }, 10s));
    worker_.join();
    // choose() returns once its clear is posted, not once it has run. Without this pump shown()
    // could still be true after the share has ended.
    backend().pump();  // the posted clear
    return *result_;
  }
  // The picker opens only when the posted show() runs, so this pumps instead of sleeping. It
  // compares for equality: more open pickers than `count` do not satisfy it.
  bool wait_open(std::size_t count = 1) {
    return backend().pump_until([&] { return picker_->open_pickers() == count; }, 10s);
  }
  // Takes over when an assertion left the test with a share still running. Closing the open
  // pickers gives choose() its answer, and the pump lets the worker end. It must be joined before
  // the base class tears down the app it uses, and because destroying a joinable std::thread ends
  // the process.
  void TearDown() override {
    if (worker_.joinable()) {
      while (picker_->answer(ShareChoice::kClosed)) {
      }
      (void)backend().pump_until([&] { return done(); }, 10s);
      worker_.join();
    }
    ShellTest::TearDown();
  }

  std::shared_ptr<platform::FakeSharePicker> picker_ =
      std::make_shared<platform::FakeSharePicker>();
  std::thread worker_;
  // Guards result_ while a worker runs: the worker writes it and done() polls it from the test's
  // thread.
  std::mutex mutex_;
  // Empty while a share is running. The optional tells whether choose() has returned, the expected
  // inside it how it ended.
  std::optional<std::expected<ShareOutcome, std::string>> result_;
};

TEST_F(ShareChoose, TheChoiceGivesOpenedOrCancelledAndFreesThePicker) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  // Both rounds use one generation and one app. The second picker can open only if the first
  // round's clear has run, since show() refuses while a picker is marked.
  for (auto [choice, outcome] : {std::pair{ShareChoice::kOpened, ShareOutcome::kOpened},
                                 std::pair{ShareChoice::kClosed, ShareOutcome::kCancelled}}) {
    start(generation, "texto é");
    ASSERT_TRUE(wait_open());
    EXPECT_TRUE(share_dialog::shown(app()));
    picker_->answer(choice);
    EXPECT_EQ(finish(), outcome);
    EXPECT_FALSE(share_dialog::shown(app()));
  }
  EXPECT_THAT(picker_->shown(), ::testing::ElementsAre("texto é", "texto é"));
}

TEST_F(ShareChoose, ASecondShareWhileOneIsOpenIsRefusedAndTheFirstGoesOn) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  start(generation, "primero");
  ASSERT_TRUE(wait_open());
  std::optional<std::expected<ShareOutcome, std::string>> second;
  // The second share needs a thread of its own: choose() blocks until the task it posted has been
  // pumped on this one.
  std::thread other([&] { second = share_dialog::choose(app(), generation, "segundo"); });
  ASSERT_TRUE(backend().pump_until([&] { return second.has_value(); }, 10s));
  other.join();
  EXPECT_EQ(*second, std::unexpected(std::string(share_dialog::kPickerOpen)));
  // Gives a clear posted by the refused share the chance to run before the mark is checked. There
  // should be none, because its answer carries `shown` as false.
  backend().pump();
  EXPECT_TRUE(share_dialog::shown(app())) << "the refused share cleared the first one's picker";

  picker_->answer(ShareChoice::kOpened);
  EXPECT_EQ(finish(), ShareOutcome::kOpened);
  EXPECT_THAT(picker_->shown(), ::testing::ElementsAre("primero"));
}

TEST_F(ShareChoose, AConnectionThatChangedBeforeShowingShowsNothing) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  // A second begin() makes the first number stale. with_owned() then does not run the picker's
  // show, and show() turns the empty result into kConnectionCancelled.
  gate().begin();
  start(generation);
  EXPECT_EQ(finish(), std::unexpected(std::string(kConnectionCancelled)));
  EXPECT_TRUE(picker_->shown().empty());
  EXPECT_FALSE(share_dialog::shown(app()));
}

TEST_F(ShareChoose, AConnectionThatChangesWhileOpenIsReportedAndThePickerIsStillFreed) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  start(generation);
  ASSERT_TRUE(wait_open());
  // The connection ends with the picker already on screen. The answer is still kOpened, but
  // choose() asks for ownership only after receiving it, so settle() posts the clear and then
  // reports the cancelled connection instead of the choice.
  ASSERT_TRUE(gate().retire_current());
  picker_->answer(ShareChoice::kOpened);
  EXPECT_EQ(finish(), std::unexpected(std::string(kConnectionCancelled)));
  EXPECT_FALSE(share_dialog::shown(app()));

  // The next connection can share again.
  start(gate().begin());
  ASSERT_TRUE(wait_open());
  picker_->answer(ShareChoice::kClosed);
  EXPECT_EQ(finish(), ShareOutcome::kCancelled);
}

// The steps share one app, and each builds on the one before: a mark left behind by a failed share
// would make the next show() answer kPickerOpen.
TEST_F(ShareChoose, FailuresOfThePickerItself) {
  ASSERT_TRUE(app_) << build_error_;
  // Without the notch window there is no connected page to share for.
  const auto generation = gate().begin();
  start(generation);
  EXPECT_EQ(finish(), std::unexpected(std::string(kConnectionCancelled)));

  open_notch();
  // An application chosen but not started: a failure, and the picker is freed.
  start(generation);
  ASSERT_TRUE(wait_open());
  picker_->answer(ShareChoice::kOpenFailed);
  EXPECT_EQ(finish(), std::unexpected(std::string(share_dialog::kPickerFailed)));
  EXPECT_FALSE(share_dialog::shown(app()));

  // A picker that goes away without answering (torn down with its window, say): the share ends
  // with its sentence, and the next one can show a picker again.
  start(generation);
  ASSERT_TRUE(wait_open());
  // Dropping the picker drops its callback and the sender held in it, so receive() ends without an
  // answer. By then on_screen is true, which makes the substitute answer count as shown and gets
  // the mark cleared.
  picker_->drop_all();
  EXPECT_EQ(finish(), std::unexpected(std::string(share_dialog::kPickerClosed)));
  EXPECT_FALSE(share_dialog::shown(app()));
  start(generation);
  ASSERT_TRUE(wait_open());
  picker_->answer(ShareChoice::kClosed);
  EXPECT_EQ(finish(), ShareOutcome::kCancelled);

  // show() replaces the picker's own error text with kPickerFailed. It sets the mark only after a
  // successful show, so here nothing needs clearing.
  picker_->fail_with("no display");
  start(generation);
  EXPECT_EQ(finish(), std::unexpected(std::string(share_dialog::kPickerFailed)));
  EXPECT_FALSE(share_dialog::shown(app()));
}

TEST_F(ShareChoose, AClearThatComesLateLeavesALaterPickerMarked) {
  // A share's clear is posted once its picker has gone; when it runs, the picker on screen may
  // be a later share's. That one stays marked, so a third share cannot open a second picker.
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  AnswerChannel<share_dialog::Answer> first_channel;
  AnswerChannel<share_dialog::Answer> second_channel;
  AnswerChannel<share_dialog::Answer> third_channel;
  // show() and clear() are called directly, as the test already runs on the main thread. That
  // fixes the order of the late clear, which choose() would leave to the posting.
  const auto first = share_dialog::show(app(), generation, "uno", first_channel.sender());
  ASSERT_TRUE(first);
  ASSERT_TRUE(picker_->answer(ShareChoice::kClosed));
  // The closed picker's callback only offers an answer. The mark stays until clear() runs, so
  // without this line the next show() would be refused.
  share_dialog::clear(app(), *first);
  const auto second = share_dialog::show(app(), generation, "dos", second_channel.sender());
  ASSERT_TRUE(second);
  // show() counts up and clear() leaves the count alone, so numbers are not reused. If the first
  // picker is 1, the second is 2, and a late clear of 1 finds 2 marked and changes nothing.
  EXPECT_NE(*second, *first);
  share_dialog::clear(app(), *first);  // the first share's clear once more, late
  EXPECT_TRUE(share_dialog::shown(app()));
  EXPECT_EQ(share_dialog::show(app(), generation, "tres", third_channel.sender()),
            (std::expected<share_dialog::PickerId, std::string>(
                std::unexpected(std::string(share_dialog::kPickerOpen)))));
  EXPECT_EQ(picker_->open_pickers(), 1u);
  share_dialog::clear(app(), *second);
  EXPECT_FALSE(share_dialog::shown(app()));
}

TEST_F(ShareChoose, OffTheMainThreadNothingIsShown) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  const auto generation = gate().begin();
  AnswerChannel<share_dialog::Answer> channel;
  std::optional<std::expected<share_dialog::PickerId, std::string>> shown;
  // The thread check is the first thing show() does, before it touches the slot or the window.
  // Nothing is posted, so a plain join without pumping is enough.
  std::thread worker([&] { shown = share_dialog::show(app(), generation, "x", channel.sender()); });
  worker.join();
  EXPECT_EQ(*shown, std::unexpected(std::string(share_dialog::kPickerFailed)));
  EXPECT_TRUE(picker_->shown().empty());
}

TEST_F(ShareChoose, WhenTheMainThreadIsGoneThePickerCannotOpen) {
  ASSERT_TRUE(app_) << build_error_;
  const auto generation = gate().begin();
  app().shutdown();
  // Called on the test's own thread, which works only because the failed post makes choose()
  // return before it waits on the channel.
  EXPECT_EQ(share_dialog::choose(app(), generation, "x"),
            std::unexpected(std::string(share_dialog::kPickerFailed)));
}

}  // namespace
}  // namespace veldro
