// Tests of reopen::show: which window comes forward, and that a failed visibility question counts
// as a visible setup panel.
#include "src/reopen.h"

#include <gtest/gtest.h>

#include "src/notch/layout.h"
#include "src/shell_fixture.h"

namespace veldro {
namespace {

using testing_shell::Op;
using testing_shell::ShellTest;

// The state main is put into before show runs. kHidden needs no step, because the fixture's window
// starts hidden, and kQueryFails leaves it hidden but makes is_visible return an error.
enum class Main { kHidden, kVisible, kQueryFails, kAbsent };

struct ShowCase {
  const char* what;
  bool notch;
  bool connected;
  bool setup_shown;
  Main main;
  std::uint8_t result;
  const char* forward;  // the window shown and focused, or "" for none
};

class ReopenShow : public ShellTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ReopenShow, BringsTheRightWindowForward) {
  ASSERT_TRUE(app_) << build_error_;
  const ShowCase& c = GetParam();
  if (c.notch) open_notch();
  morph().connected_notch.store(c.connected);
  morph().setup_shown.store(c.setup_shown);
  // Gives the resume a known layout to apply. The card measures 656 by 168, and the checks at the
  // end use that size to tell a resumed notch from one left alone.
  morph().layout.set(notch::Layout{notch::LayoutKind::kCard});
  if (c.main == Main::kVisible) {
    ASSERT_TRUE(app().window("main")->show());
  }
  if (c.main == Main::kQueryFails) backend().fail("main", Op::kIsVisible);
  if (c.main == Main::kAbsent) {
    ASSERT_TRUE(app().window("main")->destroy());
  }
  backend().pump();
  // Cleared after the pump, so the work queued by the setup above has already run and the journal
  // holds only what show causes.
  backend().clear_journal();

  EXPECT_EQ(reopen::show(app()), c.result);
  backend().pump();

  for (const char* label : {"main", "notch"}) {
    auto state = backend().window_state(label);
    // A window that was never opened or was destroyed has no focus to check, so in nothing_to_show
    // only the returned code is tested.
    if (!state || state->destroyed) continue;
    const bool forward = std::string_view(c.forward) == label;
    EXPECT_EQ(state->focused, forward) << label;
    if (forward) {
      EXPECT_TRUE(state->visible) << label;
    }
  }
  if (c.result == reopen::kShownNotch) {
    // Resumed: the stored layout is applied again, not merely the window shown.
    EXPECT_EQ(backend().window_state("notch")->size, (platform::webview::LogicalSize{656, 168}));
    EXPECT_FALSE(backend().evaluated("notch").empty());
  } else if (c.notch) {
    EXPECT_NE(backend().window_state("notch")->size, (platform::webview::LogicalSize{656, 168}));
  }
}

// The fields run notch, connected, setup_shown, main, result, forward. In visibility_query_fails
// the error becomes true through value_or, main counts as visible and the result is 0. In
// main_gone_connected_notch there is no main to be visible, so the notch wins with 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReopenShow,
    ::testing::Values(
        ShowCase{"setup_only", false, false, false, Main::kHidden, 0, "main"},
        ShowCase{"connected_notch_main_hidden", true, true, false, Main::kHidden, 1, "notch"},
        ShowCase{"connected_notch_main_visible", true, true, false, Main::kVisible, 0, "main"},
        ShowCase{"visibility_query_fails", true, true, false, Main::kQueryFails, 0, "main"},
        ShowCase{"setup_shown_over_notch", true, true, true, Main::kHidden, 0, "main"},
        ShowCase{"notch_not_connected", true, false, false, Main::kHidden, 0, "main"},
        ShowCase{"flag_without_notch", false, true, false, Main::kHidden, 0, "main"},
        ShowCase{"main_gone_connected_notch", true, true, false, Main::kAbsent, 1, "notch"},
        ShowCase{"nothing_to_show", false, false, false, Main::kAbsent, 0, ""}),
    [](const auto& info) { return std::string(info.param.what); });

class ReopenConsent : public ShellTest {};

TEST_F(ReopenConsent, OnlyFocusesTheConsentViewWhileItIsShown) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(3);
  // A connected notch could be resumed, so the empty records for main and notch below show that
  // the consent branch returned before reaching that choice.
  morph().connected_notch.store(true);
  backend().clear_journal();

  EXPECT_EQ(reopen::show(app()), reopen::kShownConsent);
  backend().pump();
  EXPECT_TRUE(backend().webview_state("desktop-consent")->focused);
  EXPECT_TRUE(backend().window_state("notch")->focused);
  EXPECT_TRUE(backend().journal("main").empty());
  EXPECT_TRUE(backend().evaluated("notch").empty());
}

}  // namespace
}  // namespace veldro
