// Tests of the embedded helper host with the fake helper executable: start and stop, concurrent
// starts, cancellation, time-outs on an injected clock, metadata proof, the socket checks, the
// child's command line and environment, and that no child is ever left behind.
#include "driver/sdk/embedded.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/sdk/driver.h"
#include "testing/fake_qor_driver_trace.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"
#include "testing/unix_peer.h"

namespace qor::sdk {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Time for hosts whose waits are under test: every clock read moves time on by `step_ms`, and a
// sleep takes a real millisecond (so real children get on with their work) while the clock's
// steps decide every deadline.
class TestTime final : public base::Clock, public base::Sleeper {
 public:
  explicit TestTime(std::int64_t step_ms = 25) : step_ms_(step_ms) {}
  std::int64_t wall_ms() const override { return now_.load(); }
  std::int64_t monotonic_ms() const override { return now_.fetch_add(step_ms_) + step_ms_; }
  bool sleep_for(std::int64_t ms, std::stop_token) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  // Every wait asked for, in order.
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::int64_t step_ms_;
  mutable std::atomic<std::int64_t> now_{0};
  mutable std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
};

using fixtures::no_children_left;

// Waits, without reaping, until the child `pid` can be reaped, so a host's check cannot race its
// death.
void wait_until_reapable(std::uint32_t pid) {
  for (;;) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A socket file at `path` with nobody accepting on it.
void make_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class EmbeddedHostTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(no_children_left()); }

  std::string socket_path() const { return (dir_.path() / "helper.sock").string(); }

  EmbeddedDriverHostOptions options() const {
    return {.binary_path = VELDRO_FAKE_QOR_DRIVER,
            .host_bundle_id = "com.veldro.test",
            .socket_path = socket_path()};
  }

  void scenario(std::string_view json) const { dir_.write("fake_qor_driver.scenario.json", json); }

  // The fake helper's trace lines of one kind ("pid", "argv", "env", "recv", "event"...).
  std::vector<std::string> trace(std::string_view kind) const {
    return fixtures::fake_driver_trace(dir_.path() / "fake_qor_driver.trace", kind);
  }

  std::shared_ptr<EmbeddedQorDriverHost> host(EmbeddedDriverHostOptions given,
                                              HostTiming timing = {}) {
    auto made = EmbeddedQorDriverHost::with_options(std::move(given), timing);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? *made : nullptr;
  }

  fixtures::TempDir dir_;
};

TEST_F(EmbeddedHostTest, StartsOnceStopsAndRemovesItsSocket) {
  auto supervised = host(options());
  auto connection = supervised->start();
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->socket_path, socket_path());
  EXPECT_EQ(connection->instance_id.size(), 36u);
  EXPECT_EQ(connection->driver_version, "0.34.0");
  EXPECT_EQ(connection->contract_version, "0.8.0");
  EXPECT_EQ(connection->mcp_protocol_version, "2025-06-18");
  EXPECT_EQ(connection->mcp, supervised->mcp_configuration(socket_path()));
  EXPECT_EQ(trace("pid"), std::vector<std::string>{std::to_string(connection->pid)});

  auto again = supervised->start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *connection);
  EXPECT_EQ(trace("pid").size(), 1u);

  Value argv = Value::array({VELDRO_FAKE_QOR_DRIVER});
  for (const auto& arg : supervised->serve_args(socket_path())) argv.push_back(arg);
  EXPECT_EQ(trace("argv"), std::vector<std::string>{base::json::write(argv)});

  ASSERT_TRUE(supervised->stop());
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_EQ(trace("event").back(), "stdin closed");
  const auto exit = supervised->last_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->instance_id, connection->instance_id);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_TRUE(exit->success);
  EXPECT_TRUE(supervised->stop());  // nothing runs: succeeds at once
}

TEST_F(EmbeddedHostTest, ConcurrentStartsSpawnOneChild) {
  auto supervised = host(options());
  std::vector<std::expected<EmbeddedDriverConnection, EmbeddedDriverError>> results(4);
  std::vector<std::thread> starters;
  for (auto& result : results) starters.emplace_back([&] { result = supervised->start(); });
  for (auto& starter : starters) starter.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, *results[0]);
  }
  EXPECT_EQ(trace("pid").size(), 1u);
  EXPECT_TRUE(supervised->stop());
}

TEST_F(EmbeddedHostTest, ChildEnvironmentHoldsOnlyAllowedNamesCallerVariablesAndHostPid) {
  fixtures::ScopedEnv agent("SSH_AUTH_SOCK", "/run/agent.sock");
  fixtures::ScopedEnv preload("LD_PRELOAD", "/nowhere.so");
  fixtures::ScopedEnv policy("qor_driver_policy_file", "/etc/qor/policy.yaml");
  fixtures::ScopedEnv host_pid("QOR_DRIVER_EMBEDDED_HOST_PID", "1");
  fixtures::ScopedEnv time("LC_TIME", "C");
  auto given = options();
  given.environment = {{"DISPLAY", ":42"}, {"QOR_LOG", "debug"}};
  auto supervised = host(given);
  ASSERT_TRUE(supervised->start());
  ASSERT_TRUE(supervised->stop());

  std::vector<std::string> names;
  for (const auto& entry : trace("env")) {
    const std::string name = entry.substr(0, entry.find('='));
    names.push_back(name);
    EXPECT_TRUE(allowed_environment_name(name) || name == "QOR_DRIVER_POLICY_FILE" ||
                name == "QOR_DRIVER_EMBEDDED_HOST_PID")
        << entry;
  }
  const auto env = trace("env");
  const auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("DISPLAY=:42"));
  EXPECT_TRUE(has("QOR_LOG=debug"));
  EXPECT_TRUE(has("LC_TIME=C"));
  EXPECT_TRUE(has("QOR_DRIVER_POLICY_FILE=/etc/qor/policy.yaml"));
  EXPECT_TRUE(has("QOR_DRIVER_EMBEDDED_HOST_PID=" + std::to_string(::getpid())));
  EXPECT_EQ(std::count(names.begin(), names.end(), "QOR_DRIVER_EMBEDDED_HOST_PID"), 1);
  EXPECT_FALSE(has("SSH_AUTH_SOCK=/run/agent.sock"));
  EXPECT_FALSE(has("LD_PRELOAD=/nowhere.so"));
}

TEST_F(EmbeddedHostTest, StopDuringStartCancelsIt) {
  scenario(R"({"bind":false})");
  auto supervised = host(options());
  std::expected<EmbeddedDriverConnection, EmbeddedDriverError> started;
  std::thread starter([&] { started = supervised->start(); });
  while (trace("pid").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(supervised->stop());
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kStartupCancelled);
}

TEST_F(EmbeddedHostTest, StopWhileTheChildIsBeingProvedCancelsTheStart) {
  // The child's metadata comes late: the stop arrives after the last check of the readiness loop
  // and before the start commits.
  scenario(R"({"replies":[{"method":"metadata","delay_ms":300}]})");
  auto supervised = host(options());
  std::expected<EmbeddedDriverConnection, EmbeddedDriverError> started;
  std::thread starter([&] { started = supervised->start(); });
  while (trace("recv").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(supervised->stop());
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kStartupCancelled);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));  // proven the child's: removed
}

TEST_F(EmbeddedHostTest, AFailedStartGivesItsChildAGraceBeforeTheKill) {
  scenario(R"({"metadata":{"pid":1}})");
  TestTime time;
  auto given = options();
  given.startup_timeout_ms = 600'000;
  auto started = host(given, {.clock = &time, .sleeper = &time, .exit_poll_ms = 7})->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kMetadata);
  // Waits for the child to end, on the clock, until 250 ms have passed; only then the kill. (A
  // child that ends by itself meanwhile shortens the wait.)
  const auto sleeps = time.sleeps();
  const auto polls = std::count(sleeps.begin(), sleeps.end(), 7);
  EXPECT_GE(polls, 250 / 25 - 2) << polls;
  EXPECT_LE(polls, 250 / 25) << polls;
}

TEST_F(EmbeddedHostTest, HelperThatNeverBindsTimesOutAndIsKilled) {
  scenario(R"({"bind":false})");
  TestTime time;
  auto supervised = host(options(), {.clock = &time, .sleeper = &time});
  auto started = supervised->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kStartupTimeout,
                                                  .startup_timeout_ms = 10'000}));
}

TEST_F(EmbeddedHostTest, SilentMetadataEndsTheStartAtOnce) {
  scenario(R"({"replies":[{"method":"metadata","silent":true,"times":-1}]})");
  TestTime time;
  auto given = options();
  given.startup_timeout_ms = 600'000;
  auto supervised = host(given, {.clock = &time, .sleeper = &time, .probe_io_timeout_ms = 5});
  auto started = supervised->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kStartupTimeout);
  EXPECT_EQ(started.error().startup_timeout_ms, 600'000u);
}

TEST_F(EmbeddedHostTest, FailedProbesAreRetriedUntilOneAnswers) {
  scenario(R"({"replies":[{"method":"metadata","close":true,"times":3}]})");
  auto supervised = host(options());
  ASSERT_TRUE(supervised->start());
  EXPECT_EQ(trace("recv").size(), 4u);  // three probes dropped, the fourth answered
  EXPECT_TRUE(supervised->stop());
}

TEST_F(EmbeddedHostTest, HelperThatIgnoresEndOfInputIsKilledAtTheShutdownTimeout) {
  scenario(R"({"ignore_stdin_eof":true})");
  TestTime time;
  auto given = options();
  given.startup_timeout_ms = 600'000;
  auto supervised = host(given, {.clock = &time, .sleeper = &time});
  ASSERT_TRUE(supervised->start());
  EXPECT_TRUE(supervised->stop());
  const auto exit = supervised->last_exit();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exit_code);  // ended by the kill
  EXPECT_FALSE(exit->success);
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(EmbeddedHostTest, HugeTimeoutsWaitInsteadOfWrapping) {
  for (const std::uint64_t timeout :
       {std::numeric_limits<std::uint64_t>::max(),
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}) {
    auto given = options();
    given.startup_timeout_ms = timeout;
    given.shutdown_timeout_ms = timeout;
    auto supervised = host(given);
    auto started = supervised->start();
    ASSERT_TRUE(started) << timeout << ": " << started.error().text();
    ASSERT_TRUE(supervised->stop());
    // The child was given its grace and ended by itself, not by the kill.
    const auto exit = supervised->last_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit_code, 0) << timeout;
  }
}

TEST_F(EmbeddedHostTest, HelperThatExitsDuringStartup) {
  scenario(R"({"exit_before_bind":3})");
  auto started = host(options())->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error(),
      (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kExitedDuringStartup, .exit_code = 3}));
}

TEST_F(EmbeddedHostTest, MetadataMustProveTheSpawnedChild) {
  const struct {
    const char* metadata;
    std::string message;
  } cases[] = {
      {R"({"pid":1})", "endpoint pid 1 does not match spawned pid "},
      {R"({"embedded":false})", "daemon did not confirm embedded mode"},
      {R"({"host_bundle_id":null})", "daemon host bundle id None does not match com.veldro.test"},
      {R"({"host_bundle_id":"com.other"})",
       "daemon host bundle id Some(\"com.other\") does not match com.veldro.test"},
      {R"({"contract_version":"0.9.0"})", "contract version 0.9.0 does not match SDK 0.8.0"},
      {R"({"tools_list_schema_version":"2"})", "tools-list schema version 2 does not match SDK 1"},
      {R"({"capability_version":"2"})", "capability version 2 does not match SDK 1"},
      {R"({"mcp_protocol_version":"x"})", "MCP protocol version x does not match SDK 2025-06-18"},
      {R"({"driver_version":"0.1.0"})", ""},  // not checked here
  };
  for (const auto& c : cases) {
    scenario(std::string(R"({"metadata":)") + c.metadata + "}");
    TestTime time;
    auto given = options();
    given.startup_timeout_ms = 600'000;
    auto supervised = host(given, {.clock = &time, .sleeper = &time});
    auto started = supervised->start();
    if (c.message.empty()) {
      EXPECT_TRUE(started) << c.metadata;
      EXPECT_TRUE(supervised->stop());
      continue;
    }
    ASSERT_FALSE(started) << c.metadata;
    EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kMetadata) << c.metadata;
    EXPECT_TRUE(started.error().message.starts_with(c.message)) << started.error().message;
    EXPECT_FALSE(fs::exists(socket_path())) << c.metadata;  // its identity was captured
    EXPECT_TRUE(no_children_left()) << c.metadata;
  }
}

TEST_F(EmbeddedHostTest, SocketThatIsNotPrivateIsRefusedAndLeftInPlace) {
  scenario(R"({"socket_mode":420})");
  auto started = host(options())->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error(),
      (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kIo,
                           .message = "embedded endpoint is not a private 0600 Unix socket"}));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));  // not proven to be the child's
}

TEST_F(EmbeddedHostTest, SocketOfAnotherUserIsRefusedAndLeftInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket to another user needs root";
  scenario(R"({"socket_owner":65534})");
  auto started = host(options())->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kIo,
                                 .message = "embedded endpoint is not owned by this user"}));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
}

TEST_F(EmbeddedHostTest, SocketServedByAnotherProcessThanTheChildIsRefused) {
  // A process of ours, not the child, serves the socket and claims the child's pid.
  scenario(R"({"serve_from_fork":true})");
  TestTime time;
  auto given = options();
  given.startup_timeout_ms = 600'000;
  auto started = host(given, {.clock = &time, .sleeper = &time})->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, EmbeddedDriverErrorKind::kMetadata);
  EXPECT_TRUE(started.error().message.starts_with("endpoint socket served by pid "))
      << started.error().message;
  // Nothing was said to the impostor.
  EXPECT_TRUE(trace("recv").empty());
}

TEST_F(EmbeddedHostTest, PathsThatAreNoStaleSocketAreRefusedUntouched) {
  fixtures::UnixPeer live(
      [](fixtures::UnixPeerConnection& connection, int) { connection.wait_for_close(); },
      dir_.path() / "live.sock");
  make_stale_socket((dir_.path() / "other.sock").string());
  const struct {
    const char* name;
    std::function<std::string()> place;
    std::string message;
  } cases[] = {
      {"regular file", [&] { return dir_.write("file.sock", "x").string(); },
       "refusing to replace a non-socket path or symlink"},
      {"directory",
       [&] {
         fs::create_directory(dir_.path() / "dir.sock");
         return (dir_.path() / "dir.sock").string();
       },
       "refusing to replace a non-socket path or symlink"},
      {"link to a socket",
       [&] {
         fs::create_symlink(dir_.path() / "other.sock", dir_.path() / "link.sock");
         return (dir_.path() / "link.sock").string();
       },
       "refusing to replace a non-socket path or symlink"},
      {"live listener", [&] { return live.path(); }, "a process is already accepting connections"},
  };
  for (const auto& c : cases) {
    const std::string path = c.place();
    const auto before = fs::symlink_status(path).type();
    auto given = options();
    given.socket_path = path;
    auto started = host(given)->start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kEndpoint,
                                                    .message = c.message,
                                                    .socket_path = path}))
        << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << c.name;
  }
  // The listener still serves.
  auto connected = core::socket_io::connect_unix(live.path(), 1000);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(trace("pid").empty());
}

TEST_F(EmbeddedHostTest, StaleSocketIsReplaced) {
  make_stale_socket(socket_path());
  auto supervised = host(options());
  ASSERT_TRUE(supervised->start());
  EXPECT_TRUE(supervised->stop());
}

TEST_F(EmbeddedHostTest, ChildThatEndsByItselfIsNoticedAndReplaced) {
  auto supervised = host(options());
  auto first = supervised->start();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
  wait_until_reapable(first->pid);
  auto second = supervised->start();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->instance_id, first->instance_id);
  EXPECT_NE(second->pid, first->pid);
  const auto exit = supervised->last_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->instance_id, first->instance_id);
  EXPECT_FALSE(exit->exit_code);

  // Noticed by a stop as well, which then removes the socket the child left.
  ASSERT_EQ(::kill(static_cast<pid_t>(second->pid), SIGKILL), 0);
  wait_until_reapable(second->pid);
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(supervised->stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_EQ(supervised->last_exit()->instance_id, second->instance_id);
}

TEST_F(EmbeddedHostTest, ReleasingTheHostKillsAndReapsTheChild) {
  // A helper that ignores the end of its input leaves its socket behind unless the host kills
  // the helper and removes the socket itself.
  for (const std::string_view helper : {R"({})", R"({"ignore_stdin_eof":true})"}) {
    scenario(helper);
    auto supervised = host(options());
    auto connection = supervised->start();
    ASSERT_TRUE(connection) << helper;
    supervised.reset();
    EXPECT_TRUE(no_children_left()) << helper;
    EXPECT_FALSE(fs::exists(socket_path())) << helper;
  }
}

TEST_F(EmbeddedHostTest, DefaultSocketInTheRuntimeFolder) {
  fixtures::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  auto given = options();
  given.socket_path.reset();
  auto supervised = host(given);
  auto connection = supervised->start();
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->socket_path,
            (dir_.path() / ("qor-" + std::to_string(::getpid()) + "-" +
                            connection->instance_id.substr(0, 8) + ".sock"))
                .string());
  EXPECT_TRUE(supervised->stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(connection->socket_path)));
}

// A start that fails once the child has bound its socket at the default path leaves no socket
// behind, whether or not the socket was proven the child's: the path lies in a folder only we may
// enter, under a name of that attempt. A helper that crashes at start and is retried must not
// leave one per attempt.
TEST_F(EmbeddedHostTest, AFailedStartLeavesNoSocketAtTheDefaultPath) {
  fixtures::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  const struct {
    const char* name;
    const char* scenario;
    EmbeddedDriverErrorKind kind;
  } cases[] = {
      {"exits when asked for its metadata", R"({"replies":[{"method":"metadata","exit":3}]})",
       EmbeddedDriverErrorKind::kExitedDuringStartup},
      {"killed when asked for its metadata", R"({"replies":[{"method":"metadata","kill":true}]})",
       EmbeddedDriverErrorKind::kExitedDuringStartup},
      {"socket not private", R"({"socket_mode":420})", EmbeddedDriverErrorKind::kIo},
      {"served by another process", R"({"serve_from_fork":true})",
       EmbeddedDriverErrorKind::kMetadata},
      {"metadata of another process", R"({"metadata":{"pid":1}})",
       EmbeddedDriverErrorKind::kMetadata},
  };
  const auto sockets_left = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.is_socket()) found.push_back(entry.path().filename().string());
    }
    return found;
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto given = options();
    given.socket_path.reset();
    auto supervised = host(given);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto started = supervised->start();
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error().kind, c.kind) << c.name << ": " << started.error().text();
    }
    EXPECT_TRUE(no_children_left()) << c.name;
    EXPECT_EQ(sockets_left(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(EmbeddedHostTest, DefaultSocketInAFreshFolderWithoutARuntimeFolder) {
  fixtures::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  fixtures::ScopedEnv tmpdir("TMPDIR", dir_.path().string());
  auto given = options();
  given.socket_path.reset();
  auto supervised = host(given);
  auto connection = supervised->start();
  ASSERT_TRUE(connection) << connection.error().text();
  const fs::path folder = fs::path(connection->socket_path).parent_path();
  EXPECT_EQ(folder.parent_path(), dir_.path());
  EXPECT_TRUE(folder.filename().string().starts_with("qor-"));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(supervised->stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(connection->socket_path)));
}

TEST_F(EmbeddedHostTest, AChildStartedFromADescriptorRunsWhatItHolds) {
  // The file open on the descriptor runs although its path names another program by then: a
  // binary, or a script whose interpreter reads it through the descriptor.
  const fs::path marker = dir_.path() / "swapped-in-program-ran";
  const fs::path helper = dir_.path() / "helper";
  const struct {
    const char* name;
    std::function<void()> place;
    bool script;
  } cases[] = {
      {"binary", [&] { fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper); }, false},
      {"script",
       [&] {
         std::ofstream(helper) << "#!/bin/sh\nexec '" << VELDRO_FAKE_QOR_DRIVER << "' \"$@\"\n";
       },
       true},
  };
  for (const auto& c : cases) {
    c.place();
    ::chmod(helper.c_str(), 0755);
    base::UniqueFd checked(::open(helper.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(checked.valid()) << c.name;
    const fs::path other = dir_.path() / "other";
    std::ofstream(other) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 7\n";
    ::chmod(other.c_str(), 0755);
    fs::rename(other, helper);

    auto given = options();
    given.binary_path = helper.string();
    auto supervised = host(given);
    auto started = supervised->start(checked.get());
    ASSERT_TRUE(started) << c.name << ": " << started.error().text();
    if (!c.script) {
      // No descriptor of the host reaches the child: not even the one it was started from.
      const fs::path fds = "/proc/" + std::to_string(started->pid) + "/fd";
      for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        EXPECT_EQ(target.string().find("(deleted)"), std::string::npos) << c.name << ": " << target;
      }
    }
    EXPECT_TRUE(supervised->stop()) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    fs::remove(helper);
  }
}

TEST_F(EmbeddedHostTest, MissingExecutableIsASpawnError) {
  auto given = options();
  given.binary_path = (dir_.path() / "missing-driver").string();
  auto started = host(given)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kSpawn,
                                                  .message = "No such file or directory",
                                                  .binary_path = given.binary_path}));
}

TEST_F(EmbeddedHostTest, DriverSessionOnTheHostedHelperSurvivesACloseMidCall) {
  scenario(R"({"replies":[{"method":"trusted_session_call","name":"list_windows","close":true},)"
           R"({"method":"trusted_session_call","name":"get_cursor_position","split":true}]})");
  auto supervised = host(options());
  auto connection = supervised->start();
  ASSERT_TRUE(connection) << connection.error().text();
  std::string driver_id;
  {
    auto driver = QorDriver::connect(connection->socket_path);
    ASSERT_TRUE(driver);
    driver_id = (*driver)->daemon_session_id();
    auto metadata = (*driver)->metadata();
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->pid, connection->pid);
    auto session = (*driver)->create_trusted_session({.public_session = "ps", .ttl_seconds = 60});
    ASSERT_TRUE(session) << session.error();

    auto apps = (*session)->call_tool("list_apps", "{}");
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_EQ(apps->text, "list_apps {}");
    auto zoomed = (*session)->invoke("zoom", Value{{"scale", 2}});
    ASSERT_TRUE(zoomed) << zoomed.error();
    EXPECT_EQ(zoomed->images, (std::vector<ImageContent>{{"iVBORw0KGgo=", "image/png"}}));

    EXPECT_EQ((*session)->invoke("list_windows", Value::object()).error(),
              DriverError::outcome_unknown("trusted service connection closed",
                                           ActionCompletion::kUnknown));
    auto resumed = (*session)->invoke("get_cursor_position", Value::object());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->text, "get_cursor_position {}");

    auto clicked = (*session)->invoke("click", Value{{"x", 1}, {"y", 2}});
    ASSERT_TRUE(clicked) << clicked.error();
    ASSERT_TRUE(clicked->action_result);
    EXPECT_EQ(clicked->action_result->effect, contract::ActionEffect::kConfirmed);
    EXPECT_EQ(clicked->action_result->route, contract::ActionRoute::kSyntheticEvents);
    (*session)->close();
  }
  const auto received = trace("recv");
  const auto has = [&](const std::string& line) {
    return std::find(received.begin(), received.end(), line) != received.end();
  };
  EXPECT_TRUE(has(R"({"method":"trusted_session_resume","args":{"resume_credential":"cred-1"}})"));
  EXPECT_TRUE(has(R"({"method":"trusted_session_end"})"));
  EXPECT_TRUE(has(R"({"method":"session_end","session_id":")" + driver_id +
                  R"(","observation_origin":"direct","client_kind":"unknown"})"));

  EXPECT_TRUE(supervised->stop());
}

TEST(EmbeddedEndpoint, CleanupLeavesAReplacedFileAlone) {
  fixtures::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  make_stale_socket(path);
  ::chmod(path.c_str(), 0600);
  auto identity = capture_endpoint_identity(path);
  ASSERT_TRUE(identity) << identity.error();
  // Another file at the same path now; the first stays alive elsewhere so its inode is not
  // handed to the newcomer.
  fs::rename(path, dir.path() / "moved.sock");
  make_stale_socket(path);
  cleanup_owned_endpoint(path, *identity);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  ::chmod(path.c_str(), 0600);
  auto current = capture_endpoint_identity(path);
  ASSERT_TRUE(current);
  cleanup_owned_endpoint(path, *current);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(EmbeddedEndpoint, OnlyExactly0600IsPrivate) {
  fixtures::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  make_stale_socket(path);
  for (const mode_t mode : {0644, 0660, 0700, 0400}) {
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(capture_endpoint_identity(path).error(),
              "embedded endpoint is not a private 0600 Unix socket")
        << mode;
  }
  const std::string file = dir.write("plain", "x").string();
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(capture_endpoint_identity(file));
  EXPECT_TRUE(capture_endpoint_identity((dir.path() / "none").string())
                  .error()
                  .starts_with("inspect embedded socket after readiness: "));
}

TEST(EmbeddedEndpoint, DefaultIsInAFolderOnlyThisUserCanEnter) {
  const std::string name = "qor-" + std::to_string(::getpid()) + "-0123abcd.sock";
  const std::string id = "0123abcd-ffff-4fff-8fff-ffffffffffff";
  fixtures::TempDir runtime;  // ours, mode 0700
  fixtures::TempDir temporary;
  fixtures::ScopedEnv tmp("TMPDIR", temporary.path().string());
  // A private runtime folder whose socket path would have `length` bytes.
  const auto runtime_for = [&](std::size_t length) {
    const std::size_t pad = length - name.size() - 1 - runtime.path().string().size() - 1;
    const fs::path folder = runtime.path() / std::string(pad, 'p');
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    return folder;
  };
  for (const fs::path& folder : {runtime.path(), runtime_for(99)}) {
    fixtures::ScopedEnv xdg("XDG_RUNTIME_DIR", folder.string());
    auto chosen = default_socket_path(id);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->path, (folder / name).string());
    EXPECT_TRUE(chosen->folder.path().empty());
  }
  // Otherwise a fresh folder of ours, mode 0700, in the temporary folder.
  const fs::path open_to_others = runtime.path() / "open";
  fs::create_directory(open_to_others);
  ::chmod(open_to_others.c_str(), 0755);
  const fs::path others = runtime.path() / "others";
  fs::create_directory(others);
  ::chmod(others.c_str(), 0700);
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  const struct {
    const char* name;
    std::optional<std::string> runtime;
  } cases[] = {
      {"no runtime folder", std::nullopt},
      {"runtime folder open to others", open_to_others.string()},
      {"runtime folder of another user", root ? others.string() : open_to_others.string()},
      {"relative runtime folder", "run"},
      {"runtime path too long", runtime_for(100).string()},
  };
  for (const auto& c : cases) {
    fixtures::ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime);
    std::string folder;
    {
      auto chosen = default_socket_path(id);
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
      folder = chosen->folder.path();
      EXPECT_EQ(chosen->path, folder + "/" + name) << c.name;
      EXPECT_EQ(fs::path(folder).parent_path(), temporary.path()) << c.name;
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
      EXPECT_EQ(info.st_uid, ::geteuid()) << c.name;
    }
    EXPECT_FALSE(fs::exists(folder)) << c.name;  // removed with its socket
  }
  // A temporary folder that would make the path 100 bytes or longer gives way to /tmp (with no
  // runtime folder to prefer, as a desktop session has).
  fixtures::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  fixtures::ScopedEnv long_tmp("TMPDIR", "/" + std::string(99 - name.size() - 11, 't'));
  auto chosen = default_socket_path(id);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_TRUE(chosen->folder.path().starts_with("/tmp/qor-")) << chosen->folder.path();
}

TEST(EmbeddedEndpoint, AFolderIsRemovedOnlyOnceNothingIsLeftInIt) {
  fixtures::TempDir dir;
  const fs::path empty = dir.path() / "empty";
  const fs::path kept = dir.path() / "kept";
  fs::create_directory(empty);
  fs::create_directory(kept);
  dir.write("kept/socket-not-ours", "x");
  { SocketFolder removed(empty.string()); }
  { SocketFolder left(kept.string()); }
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(kept / "socket-not-ours"));
}

}  // namespace
}  // namespace qor::sdk
