// Tests of the shell's own commands as a page calls them: the console address with and without
// the saved file, opening a link with a real child process, the setup panel's size, quitting and
// the consent view's restart and stop.
#include "src/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/access/console_url.h"
#include "src/desktop/local_state.h"
#include "src/desktop/surface.h"
#include "src/notch/window.h"
#include "src/shell_fixture.h"

namespace veldro {
namespace {

using base::json::Value;
using testing_shell::Op;
using testing_shell::ShellTest;
namespace fs = std::filesystem;

// Reads in binary so that bytes such as 0xFF and line ends compare exactly. A file that cannot be
// opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the command under test reads it. An earlier content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// True when this process has no child left, reaped or not.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// ---- console_address

class ConsoleAddress : public ShellTest {
 protected:
  std::optional<platform::webview::Reply> ask() { return call("main", "console_address"); }
  // The name is spelled out instead of taken from kConsoleUrlFile, so changing the constant, which
  // would orphan saved addresses, fails these tests.
  fs::path file() const { return data_dir() / "console-url"; }
};

TEST_F(ConsoleAddress, WithoutTheFileIsTheDefaultConsole) {
  ASSERT_TRUE(app_) << build_error_;
  auto reply = ask();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, Value("https://console.veldro.com/"));
  // Falling back must not save the default as if it had been confirmed.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConsoleAddress, GivesTheSavedAddressNormalised) {
  ASSERT_TRUE(app_) << build_error_;
  // Normalising lowercases the host and drops 443, the default port of https, while the path and
  // the fragment stay.
  write_file(file(), "https://Console.Example.COM:443/team#/wimble-notch");
  auto reply = ask();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, Value("https://console.example.com/team#/wimble-notch"));
}

TEST_F(ConsoleAddress, FallsBackToTheDefaultForAnythingTheRulesRefuseAndKeepsTheFile) {
  ASSERT_TRUE(app_) << build_error_;
  // The last entry has 20 + 5000 = 5020 bytes, above the limit of 4096, so the bounded read
  // refuses it before any parsing. The entry with 0xFF stops at the UTF-8 check, and the others
  // are left to the address rules.
  const std::string cases[] = {
      "http://example.com/",                            // plain http away from localhost
      "https://example.com/\n",                         // nothing is trimmed
      "https://user:pw@example.com/",                   // credentials
      "https://example.com/?q=1",                       // a query
      "",                                               // empty
      "https://example.com/\xff",                       // not UTF-8
      "https://example.com/" + std::string(5000, 'a'),  // longer than any address
  };
  for (const std::string& content : cases) {
    write_file(file(), content);
    auto reply = ask();
    ASSERT_TRUE(reply && reply->has_value()) << content;
    EXPECT_EQ(**reply, Value("https://console.veldro.com/")) << content;
    // The refused content must still be there byte for byte: the command only reads.
    EXPECT_EQ(read_file(file()), content);
  }
}

TEST_F(ConsoleAddress, AFolderInPlaceOfTheFileGivesTheDefault) {
  ASSERT_TRUE(app_) << build_error_;
  // A path that exists but cannot be read as a file counts as no saved address, not as an error.
  fs::create_directories(file());
  auto reply = ask();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, Value("https://console.veldro.com/"));
}

TEST_F(ConsoleAddress, AnUnknownDataFolderIsAnError) {
  ASSERT_TRUE(app_) << build_error_;
  std::optional<std::string> home;
  // The value is copied because the pointer from getenv may not outlive the unsetenv below.
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto reply = ask();
  // HOME is put back before the assertions, since a failed ASSERT leaves the test at once and
  // later tests would run without it.
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_FALSE(reply->error().empty());
}

// ---- open_in_browser with a real child

class OpenInBrowser : public ShellTest {
 protected:
  // Replaces the fake opener with one that starts a real probe program. The probe learns where to
  // write through the environment, which a child inherits, so the variable is set before a command
  // can start one.
  void configure(StartOptions& options) override {
    probe_out_ = data_home() / "probe.txt";
    ::setenv("VELDRO_PROBE_OUT", probe_out_.c_str(), 1);
    process_ = std::make_shared<platform::ProcessOpener>(VELDRO_OPENER_PROBE);
    options.services.opener = process_;
  }
  void TearDown() override {
    ::unsetenv("VELDRO_PROBE_OUT");
    ShellTest::TearDown();
  }
  std::shared_ptr<platform::ProcessOpener> process_;
  fs::path probe_out_;
};

TEST_F(OpenInBrowser, RefusesABadAddressWithoutStartingAProcess) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    const char* address;
    const char* sentence;
  };
  // Where `sentence` is null only the refusal is checked, not its wording.
  for (const Case& c : {Case{"http://example.com/", console_url::kUnsafeAddress},
                        Case{"https://example.com/?next=x", console_url::kUnsafeAddress},
                        Case{"--help", nullptr}, Case{"", nullptr}}) {
    auto reply = call("main", "open_in_browser", Value{{"address", c.address}});
    ASSERT_TRUE(reply && !reply->has_value()) << c.address;
    if (c.sentence) {
      EXPECT_EQ(reply->error(), c.sentence);
    }
  }
  // Waiting comes first: a child started by mistake might not have written its file yet, and the
  // check below would then pass too early.
  process_->wait_reaped();
  EXPECT_FALSE(fs::exists(probe_out_));
  EXPECT_TRUE(no_children());
}

TEST_F(OpenInBrowser, OpensTheNormalisedAddressAndReapsTheChild) {
  ASSERT_TRUE(app_) << build_error_;
  auto reply =
      call("main", "open_in_browser", Value{{"address", "https://Example.COM:443/a/../b"}});
  ASSERT_TRUE(reply && reply->has_value()) << reply->error();
  EXPECT_EQ(**reply, Value(nullptr));
  process_->wait_reaped();
  // The address shows the normalising: host in lowercase, port 443 gone, "/a/../b" resolved to
  // "/b". The second line lists the descriptors open in the child, just the three standard ones,
  // so none of the application's own leaked into it.
  EXPECT_EQ(read_file(probe_out_), "https://example.com/b\nfds: 0 1 2\n");
  EXPECT_TRUE(no_children());
}

class OpenInBrowserFails : public ShellTest {};

TEST_F(OpenInBrowserFails, ReportsTheSystemsDescription) {
  ASSERT_TRUE(app_) << build_error_;
  opener_->fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  auto reply = call("main", "open_in_browser", Value{{"address", "https://example.com/"}});
  ASSERT_TRUE(reply && !reply->has_value());
  // The expected text comes from the same error code, so the test does not depend on how the
  // system words it.
  EXPECT_EQ(reply->error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(LaunchBrowser, HandsTheTargetToTheOpenerUnchanged) {
  platform::FakeOpener opener;
  // launch_browser() applies no console rules: this target has a query, which open_in_browser()
  // would refuse.
  ASSERT_TRUE(shell::launch_browser(opener, "https://a.example/x?y#z").has_value());
  EXPECT_THAT(opener.opened(), ::testing::ElementsAre("https://a.example/x?y#z"));
}

// ---- expand_setup

class ExpandSetup : public ShellTest {
 protected:
  std::optional<platform::webview::Reply> expand(bool expanded) {
    // The animation is off because the callers compare the panel's size right after the call.
    return call("main", "expand_setup", Value{{"expanded", expanded}, {"animate", false}});
  }
  void expect_main(bool visible, notch::Size size) {
    auto main = backend().window_state("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, visible);
    // A hidden panel's size is not compared, so callers that expect it hidden pass an empty one.
    if (visible) {
      EXPECT_EQ(main->size.width, size.width);
      EXPECT_EQ(main->size.height, size.height);
    }
  }
};

TEST_F(ExpandSetup, ExpandedAlwaysShowsTheExpandedPanel) {
  ASSERT_TRUE(app_) << build_error_;
  // The second round starts with the panel already expanded and a connected notch, which is all
  // that a collapse needs to hand over. Expanding must still show the panel.
  for (bool connected : {false, true}) {
    if (connected) {
      open_notch();
      morph().connected_notch.store(true);
    }
    auto reply = expand(true);
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, Value(nullptr));
    expect_main(true, notch::kSetupExpanded);
    EXPECT_TRUE(morph().setup_shown.load());
  }
}

TEST_F(ExpandSetup, CollapsingOverAConnectedNotchHandsTheOverlayBack) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();
  morph().connected_notch.store(true);
  // Expanding through the command sets setup_shown, the last condition for the handover beside the
  // connected flag and the open notch window.
  ASSERT_TRUE(expand(true));
  morph().layout.set(notch::Layout{notch::LayoutKind::kCard});  // recorded while expanded
  backend().clear_journal();

  auto reply = expand(false);
  ASSERT_TRUE(reply && reply->has_value());
  expect_main(false, {});
  EXPECT_FALSE(morph().setup_shown.load());
  // The notch takes the overlay back at the layout it asked for meanwhile.
  EXPECT_TRUE(shown("notch"));
  // This is the size of the kCard layout set above while the panel was expanded: the notch resumes
  // at the latest layout asked for.
  EXPECT_EQ(backend().window_state("notch")->size, (platform::webview::LogicalSize{656, 168}));
  EXPECT_TRUE(backend().window_state("notch")->focused);
  EXPECT_EQ(backend().evaluated("main").back(), kHiddenScript);

  // Already collapsed: the panel is shown collapsed.
  reply = expand(false);
  ASSERT_TRUE(reply && reply->has_value());
  // The first collapse left setup_shown false, so this one finds no expansion to undo and takes
  // the ordinary path, although the notch is still connected.
  expect_main(true, notch::kSetupCollapsed);
}

TEST_F(ExpandSetup, CollapsingWithoutAConnectionShowsTheCollapsedPanel) {
  ASSERT_TRUE(app_) << build_error_;
  // Marked as expanded by hand, so the missing connection is what keeps the collapse from hiding
  // the panel.
  morph().setup_shown.store(true);
  auto reply = expand(false);
  ASSERT_TRUE(reply && reply->has_value());
  expect_main(true, notch::kSetupCollapsed);
}

TEST_F(ExpandSetup, AFailedShowIsReported) {
  ASSERT_TRUE(app_) << build_error_;
  // Only showing fails. The resize before it succeeds, so the error must come from the last step
  // of expand_setup().
  backend().fail("main", Op::kShow, "the display went away");
  auto reply = expand(true);
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_THAT(reply->error(), ::testing::HasSubstr("the display went away"));
}

class ExpandSetupWithoutMain : public ShellTest {
  bool with_main() const override { return false; }
};

TEST_F(ExpandSetupWithoutMain, SaysThePanelIsMissing) {
  ASSERT_TRUE(app_) << build_error_;
  // No window "main" can call; the body itself is what answers.
  auto reply = shell::expand_setup(app(), true, false);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Falta la ruvo.");
}

// ---- quit_app

class QuitApp : public ShellTest {};

TEST_F(QuitApp, DetachesTheNoticesBeforeAskingToExit) {
  ASSERT_TRUE(app_) << build_error_;
  const auto epoch = notices().epoch.load();
  // invoke() is used without pumping, so the test can look at the moment between the detaching and
  // the exit. The higher epoch shows that the notices are detached while the application has not
  // quit yet.
  auto pending = backend().invoke("main", "quit_app");
  ASSERT_TRUE(pending.ready());
  EXPECT_EQ(*pending.get(), Reply(Value(nullptr)));
  EXPECT_EQ(notices().epoch.load(), epoch + 1);
  EXPECT_FALSE(backend().quit_called());

  backend().pump();
  EXPECT_TRUE(backend().quit_called());
  EXPECT_EQ(backend().quit_code(), 0);
  EXPECT_EQ(notices().epoch.load(), epoch + 2);  // again, by the exit request: harmless
}

// ---- desktop_restart and desktop_stop

class ConsentCommands : public ShellTest {};

TEST_F(ConsentCommands, RestartOnlyFromTheLiveConsentViewOfTheCurrentPresentation) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(2);
  // The view is live, but 1 is not its presentation, which is 2. A number kept from an earlier
  // consent must not restart anything.
  auto stale = call("desktop-consent", "desktop_restart", Value{{"presentation", 1}});
  ASSERT_TRUE(stale && !stale->has_value());
  EXPECT_EQ(stale->error(), desktop::kConsentElsewhere);
  EXPECT_EQ(backend().restarts(), 0);

  // Now the number is right and only the shown flag is off, so the refusal can come from that
  // alone.
  surface().shown.store(false);
  auto hidden = call("desktop-consent", "desktop_restart", Value{{"presentation", 2}});
  ASSERT_TRUE(hidden && !hidden->has_value());
  EXPECT_EQ(backend().restarts(), 0);

  surface().shown.store(true);
  // The pending reply is kept and examined later, because on success the command body gives none
  // of its own.
  auto restarted =
      backend().invoke("desktop-consent", "desktop_restart", Value{{"presentation", 2}});
  backend().pump();
  EXPECT_EQ(backend().restarts(), 1);
  // The body sends no reply: the process is being replaced. Here, where it lives on, the page
  // hears only the framework's own word that the command ended without one.
  ASSERT_TRUE(restarted.ready());
  EXPECT_EQ(*restarted.get(),
            Reply(std::unexpected(std::string("the command ended without a reply"))));
}

TEST_F(ConsentCommands, RestartFromAPageThatIsNotTheConsentDocumentIsRefused) {
  ASSERT_TRUE(app_) << build_error_;
  auto view = open_consent(1);
  // The window keeps its label and the presentation number still matches; only the document has
  // changed. The refusal therefore shows that authorising also looks at the page the view is on.
  ASSERT_TRUE(view.navigate("veldro://localhost/index.html"));
  // Lets the navigation take effect before the command is called, so that the caller is judged by
  // its new page.
  backend().pump();
  auto reply = call("desktop-consent", "desktop_restart", Value{{"presentation", 1}});
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_EQ(reply->error(), desktop::kConsentElsewhere);
  EXPECT_EQ(backend().restarts(), 0);
}

TEST_F(ConsentCommands, StopIsRoutedToTheDesktopBridge) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(5);
  auto stale = call("desktop-consent", "desktop_stop", Value{{"presentation", 4}});
  ASSERT_TRUE(stale && !stale->has_value());
  EXPECT_EQ(stale->error(), desktop::kConsentElsewhere);
  auto current = call("desktop-consent", "desktop_stop", Value{{"presentation", 5}});
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ(**current, Value(nullptr));
  // The view is retired: its commands are refused from now on.
  EXPECT_FALSE(surface().is_shown());
  // The same number that worked a moment ago is refused, since stopping retired the view it
  // belonged to.
  auto again = call("desktop-consent", "desktop_stop", Value{{"presentation", 5}});
  ASSERT_TRUE(again && !again->has_value());
}

}  // namespace
}  // namespace veldro
