// Tests of platform/opener.h with real children: the exact argument vector, the inherited
// environment, no leaked descriptors, refused targets that start nothing, and reaping.
#include "platform/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// True while `pid` names a process, a zombie included.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Gives each test a directory of its own, named from the process id and the test name. The probe
// learns where to write from an environment variable, so its argument vector carries nothing but
// the target.
class OpenerProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("veldro-opener-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Output left under the same name by an earlier run could otherwise pass for this run's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    out_ = dir_ / "probe.txt";
    ::setenv("VELDRO_PROBE_OUT", out_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELDRO_PROBE_OUT");
    fs::remove_all(dir_);
  }
  // A file that was never written reads as an empty string, so a probe that did not run fails the
  // comparison. Call it after wait_reaped(), when the child can no longer be writing.
  std::string probe_output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path out_;
};

TEST_F(OpenerProbe, PassesTheTargetAsOneUninterpretedArgument) {
  ProcessOpener opener(VELDRO_OPENER_PROBE);
  // A descriptor opened without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // With a standard stream closed, open() could return 0, 1 or 2, which the child is meant to
  // inherit, and the descriptor check would prove nothing.
  ASSERT_GE(leaky, 3);
  // The space, semicolon, pipe, quotes and substitutions all mean something to a shell, so their
  // arrival byte for byte shows that none read them.
  const std::string target = "https://example.com/a b;$(touch x)|`id`&c=\"'";
  auto pid = opener.start(target);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  opener.wait_reaped();
  ::close(leaky);

  EXPECT_EQ(probe_output(), target + "\nfds: 0 1 2\n");
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST(Opener, ReapsEveryChildItStarts) {
  ProcessOpener opener("/bin/true");
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    auto pid = opener.start("https://example.com/");
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    children.push_back(*pid);
  }
  opener.wait_reaped();
  // Signal 0 still succeeds on a zombie, so a missing process means the child was reaped, not
  // merely that it exited.
  for (pid_t pid : children) EXPECT_FALSE(process_exists(pid)) << pid;
}

TEST(Opener, ReportsTheSystemErrorWhenTheProgramCannotStart) {
  ProcessOpener opener("/nonexistent/veldro-opener");
  // The spawn error returns before the child is counted, so the running count stays at zero.
  auto opened = opener.open("https://example.com/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
  opener.wait_reaped();  // nothing to wait for
}

TEST(Opener, RefusesTargetsThatAreNotOneArgument) {
  // The probe would write its file if it ever ran.
  ::setenv("VELDRO_PROBE_OUT", "/dev/null/never", 1);
  ProcessOpener opener(VELDRO_OPENER_PROBE);
  // The explicit length 3 keeps the NUL inside the view; built from the literal alone, it would
  // end at "a", an acceptable target.
  for (std::string_view target : {std::string_view(""), std::string_view("--help"),
                                  std::string_view("-"), std::string_view("a\0b", 3)}) {
    auto opened = opener.open(target);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), std::errc::invalid_argument);
  }
  ::unsetenv("VELDRO_PROBE_OUT");
}

TEST(FakeOpener, RecordsTargetsAndFailsWhenTold) {
  FakeOpener fake;
  ASSERT_TRUE(fake.open("https://a.example/").has_value());
  fake.fail_with(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(fake.open("https://b.example/").error(), std::errc::permission_denied);
  // The failing open returns before it records, so only the first target is listed.
  EXPECT_EQ(fake.opened(), std::vector<std::string>{"https://a.example/"});
}

TEST(NotificationSettings, NamesTheRunningDesktopsOwnSettings) {
  const SettingsProgram gnome{"/usr/bin/gnome-control-center", "notifications"};
  const SettingsProgram kde{"/usr/bin/systemsettings", "kcm_notifications"};
  struct Case {
    std::string_view desktop;
    std::optional<SettingsProgram> settings;
  };
  // For "ubuntu:GNOME" the colon is at 6; "ubuntu" matches nothing, seven characters are dropped
  // and "GNOME" is found. ":" gives two empty names and ends without a match.
  const Case cases[] = {
      {"GNOME", gnome},
      {"ubuntu:GNOME", gnome},  // the first known name of the list
      {"Unity:Unity7:ubuntu", gnome},
      {"KDE", kde},
      {"X-Cinnamon", SettingsProgram{"/usr/bin/cinnamon-settings", "notifications"}},
      {"XFCE", std::nullopt},
      {"gnome", std::nullopt},  // names are compared exactly
      {"GNOMEX", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_settings_program(c.desktop), c.settings) << c.desktop;
  }
}

}  // namespace
}  // namespace platform
