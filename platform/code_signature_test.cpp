// The signature checker as a child process: its exit status decides, it gets the program as its
// last argument and no terminal, and one that runs too long is killed on the injected clock.
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "testing/processes.h"

namespace platform {
namespace {

// A checker that runs `script` in the shell, where $0 is the program being checked.
ProcessCodeSignature shell(std::string script, const base::Clock& clock = base::real_clock(),
                           base::Sleeper& sleeper = base::real_sleeper()) {
  return ProcessCodeSignature("/bin/sh", {"-c", std::move(script)}, clock, sleeper);
}

using fixtures::no_children_left;

TEST(ProcessCodeSignature, ExitStatusDecides) {
  struct Case {
    const char* script;
    bool passes;
  };
  const Case cases[] = {
      {"exit 0", true},
      {"exit 1", false},
      {"exit 3", false},
      {"kill -9 $$", false},
      {"test \"$0\" = /opt/helper/qor-driver", true},
      {"test \"$0\" = /elsewhere", false},
      // Standard input, output and error are the null device.
      {"for fd in 0 1 2; do test \"$(readlink /proc/$$/fd/$fd)\" = /dev/null || exit 1; done",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell(c.script).verify("/opt/helper/qor-driver"), c.passes) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessCodeSignature, ACheckerThatCannotStartFails) {
  ProcessCodeSignature missing("/nonexistent/codesign", {});
  EXPECT_FALSE(missing.verify("/opt/helper/qor-driver"));
}

TEST(ProcessCodeSignature, ACheckerRunningTenSecondsIsKilled) {
  base::FakeClock clock;
  EXPECT_FALSE(shell("exec sleep 600", clock, clock).verify("/opt/helper/qor-driver"));
  // Asked every 20 ms until 10 s had passed, then killed and reaped.
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 500u);
  for (auto ms : sleeps) ASSERT_EQ(ms, 20);
  EXPECT_EQ(clock.monotonic_ms(), 10'000);
  EXPECT_TRUE(no_children_left());
}

TEST(SystemCodeSignature, LinuxHasNoSystemCheckAndAccepts) {
  EXPECT_TRUE(system_code_signature("=anything")->verify("/opt/helper/qor-driver"));
}

}  // namespace
}  // namespace platform
