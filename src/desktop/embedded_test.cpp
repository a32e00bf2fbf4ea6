// The embedded driver host against the fake helper executable, copied into a resource folder and
// pinned there by its own digest: the real factory, start, calls, stop, and the identity checks
// that stop a helper which is not the one expected. No child is ever left behind.
#include "src/desktop/embedded.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "src/desktop/test_scope.h"
#include "testing/fake_qor_driver_trace.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"
#include "testing/ticking_clock.h"

namespace veldro::desktop {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// A 1 x 1 red PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

using fixtures::no_children_left;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const Scope kScope = test_scope();

class EmbeddedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources() / "desktop");
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper_path());
    ::chmod(helper_path().c_str(), 0755);
    const std::string bytes = read_file(helper_path());
    trust_ = {.pin = {.size = bytes.size(), .digest = base::sha256(bytes), .requirement = "="},
              .signature = std::make_shared<platform::PinnedOnlyCodeSignature>()};
  }
  void TearDown() override { EXPECT_TRUE(no_children_left()); }

  fs::path resources() const { return dir_.path() / "resources"; }
  fs::path helper_path() const { return resources() / "desktop" / "qor-driver"; }

  // The helper's socket, and so its scenario and trace, live in the runtime folder.
  void scenario(const Value& json) const {
    dir_.write("fake_qor_driver.scenario.json", base::json::write(json));
  }
  std::vector<std::string> trace(std::string_view kind) const {
    return fixtures::fake_driver_trace(dir_.path() / "fake_qor_driver.trace", kind);
  }
  std::size_t tool_calls() const {
    std::size_t count = 0;
    for (const auto& line : trace("recv")) {
      count += line.find("\"trusted_session_call\"") != std::string::npos;
    }
    return count;
  }

  std::shared_ptr<DriverHost> host(authority::Mode mode = authority::Mode::kStandard,
                                   std::uint64_t seconds = 600) {
    auto made = embedded::host_factory(resources(), trust_, timing_)(kScope, mode, seconds);
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  fixtures::TempDir dir_;
  fixtures::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  HelperTrust trust_;
  EmbeddedHost::Timing timing_;
};

TEST_F(EmbeddedHostTest, StartOneCallAndStop) {
  auto driver = host();
  auto started = driver->start(authority::Mode::kStandard);
  ASSERT_TRUE(started);
  EXPECT_EQ(trace("pid"), std::vector<std::string>{std::to_string(started->pid)});
  EXPECT_EQ(started->instance_id.size(), 36u);

  auto result = driver->call(Action::kLaunchApp, R"({"name":"Notes"})");
  ASSERT_TRUE(result);
  auto parsed = base::json::parse(*result);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed,
            (Value{{"content", {{{"type", "text"}, {"text", R"(launch_app {"name":"Notes"})"}}}}}));

  EXPECT_TRUE(driver->stop());
  EXPECT_EQ(trace("event").back(), "stdin closed");

  // Launched as this application, in standard mode, with telemetry off.
  const auto argv = base::json::parse(trace("argv").at(0));
  ASSERT_TRUE(argv);
  const std::vector<std::string> args = argv->get<std::vector<std::string>>();
  auto after = [&](std::string_view flag) {
    const auto at = std::find(args.begin(), args.end(), flag);
    return at == args.end() || at + 1 == args.end() ? std::string() : *(at + 1);
  };
  EXPECT_EQ(after("--host-bundle-id"), kHostBundleId);
  EXPECT_EQ(after("--permission-mode"), "standard");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--dangerously-bypass-approvals"), 0);
  const auto env = trace("env");
  EXPECT_EQ(std::count(env.begin(), env.end(), "QOR_TELEMETRY_ENABLED=false"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "QOR_DRIVER_RS_TELEMETRY_ENABLED=false"), 1);
}

TEST_F(EmbeddedHostTest, AStoppedHostStartsAgainAndAStartedOneGetsANewSession) {
  auto driver = host();
  ASSERT_TRUE(driver->start(authority::Mode::kStandard));
  auto again = driver->start(authority::Mode::kStandard);
  ASSERT_TRUE(again);
  EXPECT_EQ(trace("pid").size(), 1u) << "the running helper is reused";
  EXPECT_TRUE(driver->call(Action::kListApps, "{}"));
  ASSERT_TRUE(driver->stop());
  ASSERT_TRUE(driver->start(authority::Mode::kStandard));
  EXPECT_EQ(trace("pid").size(), 2u);
  EXPECT_TRUE(driver->call(Action::kListApps, "{}"));
  EXPECT_TRUE(driver->stop());
}

TEST_F(EmbeddedHostTest, CaptureToolsComeBackAsJpeg) {
  const Value image = {{"type", "image"}, {"mimeType", "image/png"}, {"data", kPng}};
  const Value result = {{"content", {image}},
                        {"structuredContent", {{"screenshot_mime_type", "image/png"}}}};
  const struct {
    Action action;
    bool reencoded;
  } cases[] = {{Action::kGetWindowState, true},
               {Action::kGetDesktopState, true},
               {Action::kZoom, true},
               {Action::kListWindows, false},
               {Action::kClipboardRead, false}};
  Value results = Value::object();
  for (const auto& c : cases) results[std::string(tool_name(c.action))] = result;
  scenario({{"results", results}});
  auto driver = host();
  ASSERT_TRUE(driver->start(authority::Mode::kStandard));
  for (const auto& c : cases) {
    const std::string_view tool = tool_name(c.action);
    auto text = driver->call(c.action, "{}");
    ASSERT_TRUE(text) << tool;
    auto parsed = base::json::parse(*text);
    ASSERT_TRUE(parsed) << tool;
    const std::string mime = c.reencoded ? "image/jpeg" : "image/png";
    EXPECT_EQ((*parsed)["content"][0]["mimeType"], mime) << tool;
    EXPECT_EQ((*parsed)["structuredContent"]["screenshot_mime_type"], mime) << tool;
    if (!c.reencoded) {
      EXPECT_EQ((*parsed)["content"][0], image) << tool;
    }
  }
  EXPECT_TRUE(driver->stop());
}

TEST_F(EmbeddedHostTest, AScreenshotThatIsNoPngRefusesTheCall) {
  // The fake's own capture result carries a PNG signature and nothing more.
  auto driver = host();
  ASSERT_TRUE(driver->start(authority::Mode::kStandard));
  EXPECT_FALSE(driver->call(Action::kZoom, "{}"));
  EXPECT_TRUE(driver->stop());
}

TEST_F(EmbeddedHostTest, ArgumentsMustBeAJsonObject) {
  auto driver = host();
  EXPECT_FALSE(driver->call(Action::kListApps, "{}")) << "no session before a start";
  ASSERT_TRUE(driver->start(authority::Mode::kStandard));
  for (std::string_view bad : {"[]", "7", "{", "{\"a\":1,\"a\":2}"}) {
    EXPECT_FALSE(driver->call(Action::kListApps, bad)) << bad;
  }
  EXPECT_EQ(tool_calls(), 0u);
  EXPECT_FALSE(
      driver->call(Action::kTypeText, std::string(lifecycle::kMaxArgumentsBytes + 1, ' ') + "{}"));
  EXPECT_EQ(tool_calls(), 0u);
  EXPECT_TRUE(driver->call(Action::kListApps, "{}"));
  EXPECT_EQ(tool_calls(), 1u);
  EXPECT_TRUE(driver->stop());
}

TEST_F(EmbeddedHostTest, AHelperThatIsNotTheOneExpectedIsStopped) {
  // The start-up probe sees the first metadata; the driver client asks again and must get the
  // same identity.
  const auto client_metadata = [](std::string_view members) {
    return Value{
        {"replies",
         {{{"method", "metadata"}, {"split", true}},
          {{"method", "metadata"},
           {"raw", R"({"ok":true,"result":{"driver_version":"0.34.0","contract_version":"0.8.0",)"
                   R"("tools_list_schema_version":"1","capability_version":"1",)"
                   R"("mcp_protocol_version":"2025-06-18",)" +
                       std::string(members) + "}}\n"}}}}};
  };
  const Value cases[] = {
      {{"metadata", {{"driver_version", "0.35.0"}}}},
      {{"metadata", {{"host_bundle_id", "com.example.other"}}}},
      {{"metadata", {{"embedded", false}}}},
      client_metadata(R"("pid":1,"embedded":true,"host_bundle_id":"com.veldro.ruvo")"),
      client_metadata(R"("pid":1,"embedded":false,"host_bundle_id":"com.veldro.ruvo")"),
  };
  for (const auto& c : cases) {
    scenario(c);
    auto driver = host();
    EXPECT_FALSE(driver->start(authority::Mode::kStandard)) << c;
    EXPECT_TRUE(no_children_left()) << c;
    EXPECT_FALSE(driver->call(Action::kListApps, "{}")) << c;
  }
}

// A failure after the identity checks leaves the helper running; the next start reuses it.
TEST_F(EmbeddedHostTest, AFailedSessionLeavesTheHelperForTheNextStart) {
  scenario({{"replies", {{{"method", "trusted_session_begin"}, {"close", true}}}}});
  auto driver = host();
  EXPECT_FALSE(driver->start(authority::Mode::kStandard));
  EXPECT_FALSE(driver->call(Action::kListApps, "{}"));
  const auto again = driver->start(authority::Mode::kStandard);
  ASSERT_TRUE(again);
  EXPECT_EQ(trace("pid"), std::vector<std::string>{std::to_string(again->pid)});
  EXPECT_TRUE(driver->call(Action::kListApps, "{}"));
  EXPECT_TRUE(driver->stop());
}

// A stop while the helper holds an action does not wait for that call: the helper is ended within
// its grace (here it goes as soon as its input ends), the session's clock never reaches the
// reply's deadline, and the call is refused.
TEST_F(EmbeddedHostTest, AStopWhileTheHelperHoldsAnActionEndsItAtOnce) {
  // Each read of the session's clock moves it a second: a call waited for to its deadline shows
  // as two minutes passed.
  fixtures::TickingClock session_clock(1'000);
  timing_.driver.service.clock = &session_clock;
  timing_.driver.service.read_timeout_ms = 20;
  scenario({{"replies", {{{"method", "trusted_session_call"}, {"hold", "never"}}}}});
  auto driver = host();
  auto started = driver->start(authority::Mode::kStandard);
  ASSERT_TRUE(started);
  std::optional<std::expected<std::string, Refused>> call;
  std::thread caller([&] { call = driver->call(Action::kClick, R"({"x":1,"y":2})"); });
  while (trace("event").empty() || trace("event").back() != "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::int64_t held_at = session_clock.monotonic_ms();
  EXPECT_TRUE(driver->stop());
  EXPECT_LT(session_clock.monotonic_ms() - held_at, 60'000);
  EXPECT_EQ(::kill(static_cast<pid_t>(started->pid), 0), -1) << "reaped by the stop";
  caller.join();
  ASSERT_TRUE(call);
  EXPECT_FALSE(*call);
  EXPECT_EQ(trace("event").back(), "stdin closed");
}

// The host tells when its helper is gone for good (it ended, or its session can no longer be
// resumed), so that the runtime can be replaced, and not when a call only broke one connection.
TEST_F(EmbeddedHostTest, AFailedCallTellsWhetherTheHelperIsGone) {
  const Value cut_call = {{"method", "trusted_session_call"}, {"close", true}};
  const struct {
    const char* name;
    Value scenario;
    bool kill_helper;
    int failed_calls;  // before the host tells
    bool gone;
  } cases[] = {
      {"the helper ended", Value::object(), true, 0, true},
      {"one connection broke", {{"replies", {cut_call}}}, false, 1, false},
      // Told by the call whose resume was refused, not by a later one.
      {"the resume refused for good",
       {{"replies",
         {cut_call,
          {{"method", "trusted_session_resume"}, {"raw", "{\"ok\":false,\"error\":\"no\"}\n"}}}}},
       false,
       2,
       true},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto driver = host();
    auto started = driver->start(authority::Mode::kStandard);
    ASSERT_TRUE(started) << c.name;
    EXPECT_FALSE(driver->gone()) << c.name;
    if (c.kill_helper) {
      ASSERT_EQ(::kill(static_cast<pid_t>(started->pid), SIGKILL), 0);
      siginfo_t info{};
      while (info.si_pid == 0) {
        ASSERT_EQ(
            ::waitid(P_PID, static_cast<id_t>(started->pid), &info, WEXITED | WNOHANG | WNOWAIT),
            0);
      }
    }
    for (int i = 0; i < c.failed_calls; ++i) {
      EXPECT_FALSE(driver->gone()) << c.name << " " << i;
      EXPECT_FALSE(driver->call(Action::kListApps, "{}")) << c.name << " " << i;
    }
    EXPECT_EQ(driver->gone(), c.gone) << c.name;
    if (!c.gone) {
      EXPECT_TRUE(driver->call(Action::kListApps, "{}")) << c.name;
    }
    EXPECT_TRUE(driver->stop()) << c.name;
  }
}

TEST_F(EmbeddedHostTest, NothingIsLaunchedInAnotherModeOrFromAChangedFile) {
  auto driver = host(authority::Mode::kStandard);
  EXPECT_FALSE(driver->start(authority::Mode::kUnrestricted));
  // Changed after the factory checked it: the start checks again.
  std::ofstream(helper_path(), std::ios::app) << "x";
  EXPECT_FALSE(driver->start(authority::Mode::kStandard));
  EXPECT_TRUE(trace("pid").empty());
  EXPECT_TRUE(driver->stop()) << "stopping a host that never started succeeds";
}

TEST_F(EmbeddedHostTest, TheBytesCheckedAreTheBytesRun) {
  // Once checked, the helper's path is given to another program; what runs is what was checked.
  const fs::path marker = dir_.path() / "swapped-in-program-ran";
  timing_.after_check = [&] {
    const fs::path other = resources() / "desktop" / "other";
    std::ofstream(other) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 7\n";
    ::chmod(other.c_str(), 0755);
    fs::rename(other, helper_path());
  };
  auto driver = host();
  auto started = driver->start(authority::Mode::kStandard);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(started);
  EXPECT_EQ(trace("pid"), std::vector<std::string>{std::to_string(started->pid)});
  EXPECT_TRUE(driver->stop());
}

TEST_F(EmbeddedHostTest, UnrestrictedModeBypassesApprovals) {
  auto driver = host(authority::Mode::kUnrestricted);
  ASSERT_TRUE(driver->start(authority::Mode::kUnrestricted));
  EXPECT_TRUE(driver->stop());
  const std::string argv = trace("argv").at(0);
  EXPECT_NE(argv.find("\"--dangerously-bypass-approvals\""), std::string::npos) << argv;
  EXPECT_NE(argv.find("\"unrestricted\""), std::string::npos) << argv;
}

TEST_F(EmbeddedHostTest, TheFactoryRefusesAHelperOffItsPin) {
  const std::string bytes = read_file(helper_path());
  trust_.pin.digest = base::sha256(bytes + "x");
  EXPECT_FALSE(embedded::host_factory(resources(), trust_)(kScope, authority::Mode::kStandard, 60));
  // This build pins no helper of its own.
  if (!HelperTrust::of_build()) {
    EXPECT_FALSE(embedded::host_factory(resources())(kScope, authority::Mode::kStandard, 60));
  }
}

TEST(EmbeddedHostCreate, SessionTermsFollowTheConsent) {
  fixtures::TempDir dir;
  const auto path = dir.write("qor-driver", "#!/bin/sh\n");
  fs::create_directories(dir.path() / "desktop");
  fs::rename(path, dir.path() / "desktop" / "qor-driver");
  ::chmod((dir.path() / "desktop" / "qor-driver").c_str(), 0755);
  auto helper = PinnedHelper::in_resources(
      dir.path(), {.pin = {.size = 10, .digest = base::sha256("#!/bin/sh\n")},
                   .signature = std::make_shared<platform::PinnedOnlyCodeSignature>()});
  ASSERT_TRUE(helper);

  struct Case {
    std::uint64_t seconds;
    std::optional<std::uint64_t> idle;
  };
  const Case cases[] = {{0, std::nullopt}, {86'401, std::nullopt}, {1, 1}, {120, 120}, {300, 300},
                        {301, 300},        {86'400, 300}};
  for (const auto& c : cases) {
    auto made = EmbeddedHost::create(*helper, authority::Mode::kStandard, kScope, c.seconds);
    ASSERT_EQ(made.has_value(), c.idle.has_value()) << c.seconds;
    if (!made) continue;
    const auto& options = (*made)->session_options();
    EXPECT_EQ(options.ttl_seconds, c.seconds);
    EXPECT_EQ(options.idle_ttl_seconds, *c.idle) << c.seconds;
    EXPECT_EQ(options.public_session, kScope.task);
    EXPECT_EQ(options.mode, qor::sdk::SessionPermissionMode::kStandard);
    EXPECT_FALSE(options.capability_manifest_path);
    EXPECT_FALSE(options.bounded_manifest_path);
  }
  auto unrestricted = EmbeddedHost::create(*helper, authority::Mode::kUnrestricted, kScope, 60);
  ASSERT_TRUE(unrestricted);
  EXPECT_EQ((*unrestricted)->session_options().mode,
            qor::sdk::SessionPermissionMode::kUnrestricted);
}

}  // namespace
}  // namespace veldro::desktop
