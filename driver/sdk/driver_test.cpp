// Tests of the driver client facade: the daemon backend against a scripted helper (connect,
// metadata, session life, the goodbye line), argument checks, and the in-process arm of a build
// without the C interface.
#include "driver/sdk/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "driver/sdk/helper_peer_test_support.h"
#include "testing/scoped_env.h"
#include "testing/ticking_clock.h"
#include "testing/unix_peer.h"

namespace qor::sdk {
namespace {

using base::json::Value;
using testing_support::HelperPeer;

std::optional<std::string> plain_helper(const Value& request, int, int) {
  const std::string method = request["method"];
  if (method == "trusted_session_begin") {
    return std::string(R"({"ok":true,"result":{"resume_credential":"c"}})"
                       "\n");
  }
  if (method == "trusted_session_call") {
    return std::string(R"({"ok":true,"result":{"content":[{"type":"text","text":"hi"}]}})"
                       "\n");
  }
  return std::string("{\"ok\":true}\n");
}

TEST(QorDriverConnect, PathRulesWithoutTouchingTheSocket) {
  EXPECT_EQ(QorDriver::connect("   ").error(),
            DriverError::invalid_input("socket_path must not be empty"));
  EXPECT_EQ(QorDriver::connect("").error(),
            DriverError::invalid_input("socket_path must not be empty"));

  HelperPeer helper(plain_helper);
  {
    auto first = QorDriver::connect(helper.path());
    auto second = QorDriver::connect(helper.path());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE((*first)->daemon_session_id().starts_with("sdk-"));
    EXPECT_EQ((*first)->daemon_session_id().size(), 40u);
    EXPECT_NE((*first)->daemon_session_id(), (*second)->daemon_session_id());
    EXPECT_EQ(helper.connections(), 0);
  }
}

TEST(QorDriverRelease, SendsOneGoodbyeWithItsIdentityEvenWithoutSessions) {
  HelperPeer helper(plain_helper);
  std::string id;
  {
    auto driver = QorDriver::connect(helper.path());
    ASSERT_TRUE(driver);
    id = (*driver)->daemon_session_id();
  }
  EXPECT_EQ(helper.lines(), std::vector<std::string>{
                                R"({"method":"session_end","session_id":")" + id +
                                R"(","observation_origin":"direct","client_kind":"unknown"})"});
}

TEST(QorDriverRelease, GoodbyeToAGoneHelperIsQuiet) {
  fixtures::TempDir dir;
  auto driver = QorDriver::connect((dir.path() / "gone.sock").string());
  ASSERT_TRUE(driver);
  driver->reset();  // nothing listens: the failed goodbye is ignored
}

TEST(QorDriverRelease, GoodbyeToASilentHelperEndsWithinSeconds) {
  fixtures::UnixPeer silent([](fixtures::UnixPeerConnection& connection, int) {
    connection.read_line();
    connection.wait_for_close();
  });
  fixtures::TickingClock clock(200);
  {
    auto driver = QorDriver::connect(
        silent.path(), {.exchange = {.read_timeout_ms = 5, .clock = &clock}, .service = {}});
    ASSERT_TRUE(driver);
  }
  EXPECT_LT(clock.monotonic_ms(), 7'000);  // five seconds and a few clock reads, not minutes
  EXPECT_EQ(silent.lines().size(), 1u);
}

TEST(QorDriverConnect, DefaultSocketIsTheNamespaceDefault) {
  fixtures::ScopedEnv home("HOME", "/nonexistent-home");
  auto driver = QorDriver::connect();
  ASSERT_TRUE(driver);
  auto metadata = (*driver)->metadata();
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().endpoint,
            "/nonexistent-home/Library/Caches/qor-driver/qor-driver.sock");
}

TEST(QorDriverMetadata, CheckedForCompatibility) {
  HelperPeer helper(plain_helper);
  auto driver = QorDriver::connect(helper.path());
  ASSERT_TRUE(driver);
  auto metadata = (*driver)->metadata();
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->driver_version, "0.34.0");

  HelperPeer old_helper(plain_helper, "0.9.0");
  auto old_driver = QorDriver::connect(old_helper.path());
  ASSERT_TRUE(old_driver);
  EXPECT_EQ((*old_driver)->metadata().error(),
            DriverError::protocol(
                "incompatible daemon: contract version 0.9.0 does not match SDK 0.8.0"));
}

TEST(QorDriverPeer, EveryConnectionIsRefusedWhenAnotherProcessServesTheSocket) {
  // The scripted helper runs in this process: it is the expected peer only under our own pid.
  const struct {
    const char* name;
    core::socket_io::Peer peer;
    bool served;
  } cases[] = {
      {"this process", {static_cast<std::uint32_t>(::geteuid()), ::getpid()}, true},
      {"another pid", {static_cast<std::uint32_t>(::geteuid()), ::getpid() + 1}, false},
      {"another user", {static_cast<std::uint32_t>(::geteuid()) + 1, ::getpid()}, false},
  };
  for (const auto& c : cases) {
    HelperPeer helper(plain_helper);
    {
      auto driver =
          QorDriver::connect(helper.path(), {.exchange = {}, .service = {}, .peer = c.peer});
      ASSERT_TRUE(driver) << c.name;
      auto metadata = (*driver)->metadata();
      EXPECT_EQ(metadata.has_value(), c.served) << c.name;
      auto session = (*driver)->create_trusted_session({});
      EXPECT_EQ(session.has_value(), c.served) << c.name;
      if (!c.served) {
        ASSERT_FALSE(metadata) << c.name;
        EXPECT_EQ(metadata.error().kind, DriverErrorKind::kConnection) << c.name;
        EXPECT_NE(metadata.error().message.find("socket served by pid"), std::string::npos)
            << metadata.error().message;
      }
    }
    // Refused before a byte went: no metadata, no session, no goodbye.
    EXPECT_EQ(helper.lines().empty(), !c.served) << c.name;
  }
}

TEST(QorDriverSession, CallsThenOneEndAndClosedAfterwards) {
  HelperPeer helper(plain_helper);
  auto driver = QorDriver::connect(helper.path());
  ASSERT_TRUE(driver);
  auto session = (*driver)->create_trusted_session({.public_session = "p"});
  ASSERT_TRUE(session) << session.error();
  auto result = (*session)->call_tool("list_apps", R"({"a":1})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hi");
  (*session)->close();
  (*session)->close();
  EXPECT_EQ((*session)->invoke("list_apps", Value::object()).error(), DriverError::closed());
  EXPECT_EQ(helper.lines_of("trusted_session_end").size(), 1u);
  EXPECT_EQ(helper.lines_of("trusted_session_begin"),
            std::vector<std::string>{
                R"({"method":"trusted_session_begin","args":{"bounded_manifest_path":null,)"
                R"("capability_manifest_path":null,"idle_ttl_seconds":0,"mode":"standard",)"
                R"("public_session":"p","ttl_seconds":0},"client_kind":"unknown"})"});
  EXPECT_EQ(helper.lines_of("trusted_session_call"),
            std::vector<std::string>{
                R"({"method":"trusted_session_call","name":"list_apps","args":{"a":1}})"});
}

TEST(QorDriverSession, ArgumentsThatAreNoObjectFailBeforeAnyIo) {
  HelperPeer helper(plain_helper);
  auto driver = QorDriver::connect(helper.path());
  auto session = (*driver)->create_trusted_session({});
  ASSERT_TRUE(session);
  const auto before = helper.lines().size();
  EXPECT_EQ((*session)->invoke("click", Value::array({1})).error(),
            DriverError::invalid_arguments("click", "arguments must be a JSON object"));
  EXPECT_EQ((*session)->call_tool("click", "[1]").error(),
            DriverError::invalid_arguments("click", "arguments must be a JSON object"));
  EXPECT_EQ((*session)->call_tool("click", "{").error().kind, DriverErrorKind::kInvalidArguments);
  EXPECT_EQ(helper.lines().size(), before);
}

TEST(QorDriverSession, ReleasedWithoutCloseSendsNoEnd) {
  HelperPeer helper(plain_helper);
  {
    auto driver = QorDriver::connect(helper.path());
    auto session = (*driver)->create_trusted_session({});
    ASSERT_TRUE(session);
  }
  EXPECT_TRUE(helper.lines_of("trusted_session_end").empty());
  EXPECT_EQ(helper.lines_of("session_end").size(), 1u);
}

// No id travels with a helper's answer: a late second copy of one call's answer, read once the
// next call was written, is not taken for that call's answer when its shape shows that it belongs
// to another tool. The exchange breaks (the call's outcome is unknown) and the next call resumes
// on a new connection and gets its own answer.
TEST(QorDriverSession, ALateAnswerOfAnotherToolIsNotThisCallsAnswer) {
  const std::map<std::string, std::string> answers = {
      {"get_desktop_state", R"({"ok":true,"result":{"content":[{"type":"text","text":"captured"},)"
                            R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}]}})"
                            "\n"},
      {"click", R"({"ok":true,"result":{"content":[{"type":"text","text":"click done"}],)"
                R"("structuredContent":{"effect":"confirmed","route":"synthetic_events",)"
                R"("evidence":[{"kind":"window_change"}]}}})"
                "\n"},
  };
  const struct {
    const char* name;
    std::string first;
    std::string second;
  } cases[] = {
      {"a screenshot's answer read as a click's", "get_desktop_state", "click"},
      {"a click's answer read as a screenshot's", "click", "get_desktop_state"},
  };
  for (const auto& c : cases) {
    HelperPeer helper([&](const Value& request, int, int repeat) -> std::optional<std::string> {
      const std::string method = request["method"];
      if (method == "trusted_session_begin" || method == "trusted_session_resume") {
        return std::string(R"({"ok":true,"result":{"resume_credential":"c"}})"
                           "\n");
      }
      if (method != "trusted_session_call") return std::string("{\"ok\":true}\n");
      const std::string& own = answers.at(request["name"]);
      // The second call finds the first one's answer sent again ahead of its own.
      if (repeat == 1) return answers.at(c.first) + own;
      return own;
    });
    auto driver = QorDriver::connect(helper.path());
    ASSERT_TRUE(driver) << c.name;
    auto session = (*driver)->create_trusted_session({});
    ASSERT_TRUE(session) << c.name;
    ASSERT_TRUE((*session)->invoke(c.first, Value::object())) << c.name;
    const auto late = (*session)->invoke(c.second, Value::object());
    ASSERT_FALSE(late) << c.name << ": " << late->raw_json;
    EXPECT_EQ(late.error().kind, DriverErrorKind::kOutcomeUnknown) << c.name;
    auto next = (*session)->invoke(c.second, Value::object());
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(next->raw_json,
              base::json::write(base::json::parse(answers.at(c.second))->at("result")))
        << c.name;
    EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 1u) << c.name;
  }
}

TEST(QorDriverNative, UnavailableInThisBuild) {
  auto driver = QorDriver::over_native(unavailable_native_driver());
  EXPECT_EQ(driver->metadata().error(), unavailable_native_error());
  EXPECT_EQ(driver->create_trusted_session({}).error(), unavailable_native_error());
  EXPECT_EQ(driver->daemon_session_id(), "");
}

// An in-process driver of the interface's shape: the facade's arms reach it as they stand.
class RecordingNative final : public NativeDriver, public NativeSession {
 public:
  std::vector<std::string> calls;
  Value options;
  bool closed = false;

  std::expected<DriverMetadata, DriverError> metadata() override { return DriverMetadata{}; }
  std::expected<std::shared_ptr<NativeSession>, DriverError> create_session(
      const Value& given) override {
    options = given;
    return std::shared_ptr<NativeSession>(std::shared_ptr<NativeSession>(), this);
  }
  std::expected<Value, DriverError> invoke(std::string_view tool,
                                           std::string_view arguments) override {
    if (closed) return std::unexpected(DriverError::closed());
    calls.push_back(std::string(tool) + " " + std::string(arguments));
    return Value{{"content", Value::array()}};
  }
  void close() override { closed = true; }
};

TEST(QorDriverNative, ArmsPassOptionsAndArgumentTextThrough) {
  RecordingNative native;
  auto driver = QorDriver::over_native(
      std::shared_ptr<NativeDriver>(std::shared_ptr<NativeDriver>(), &native));
  auto session = driver->create_trusted_session({.public_session = "p", .ttl_seconds = 5});
  ASSERT_TRUE(session);
  EXPECT_EQ(native.options["public_session"], "p");
  EXPECT_EQ(native.options.size(), 6u);
  const auto unwritable = (*session)->invoke("list_apps", Value{{"b", 1}, {"a", "\xFF"}});
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(
      unwritable.error().message.starts_with("serialize list_apps session ABI arguments: "));
  ASSERT_TRUE((*session)->invoke("list_apps", Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(native.calls, std::vector<std::string>{R"(list_apps {"a":2,"b":1})"});
  session->reset();
  EXPECT_TRUE(native.closed);
}

}  // namespace
}  // namespace qor::sdk
