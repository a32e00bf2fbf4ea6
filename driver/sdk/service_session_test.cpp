// Tests of the trusted service session against a scripted helper on a real Unix socket: binding,
// calls and their failures, resume after a broken connection, the resume retry limit, close.
#include "driver/sdk/service_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "driver/sdk/helper_peer_test_support.h"
#include "testing/ticking_clock.h"
#include "testing/unix_peer.h"

namespace qor::sdk {
namespace {

using base::json::Value;
using testing_support::HelperPeer;

const TrustedSessionOptions kOptions{.public_session = "ps-1",
                                     .mode = SessionPermissionMode::kStandard,
                                     .ttl_seconds = 3600,
                                     .idle_ttl_seconds = 300};

std::string begin_ok(std::string_view credential = "cred-1") {
  return R"({"ok":true,"result":{"resume_credential":")" + std::string(credential) + "\"}}\n";
}

std::expected<std::shared_ptr<ServiceSessionClient>, DriverError> bind(const HelperPeer& helper,
                                                                       ServiceTiming timing = {}) {
  return ServiceSessionClient::connect_and_bind(helper.path(), kOptions,
                                                core::daemon::DaemonClientKind::kUnknown, timing);
}

// Begin answered, then every call answered with `reply`.
testing_support::Script calls_answered(std::string reply) {
  return [reply](const Value& request, int, int) -> std::optional<std::string> {
    const std::string method = request["method"];
    if (method == "trusted_session_begin") return begin_ok();
    if (method == "trusted_session_end") return std::string("{\"ok\":true}\n");
    return reply;
  };
}

// Begin answered, the first call dropped (the connection breaks), every resume answered with
// `resume_reply`, later calls answered.
testing_support::Script first_call_dropped(std::string resume_reply) {
  return [resume_reply](const Value& request, int, int repeat) -> std::optional<std::string> {
    const std::string method = request["method"];
    if (method == "trusted_session_begin") return begin_ok();
    if (method == "trusted_session_resume") return resume_reply;
    if (repeat == 0) return std::nullopt;
    return std::string("{\"ok\":true}\n");
  };
}

TEST(ServiceSession, BindCallAndEndLines) {
  HelperPeer helper(calls_answered(R"({"ok":true,"result":{"content":[]}})"
                                   "\n"));
  auto client = bind(helper);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->invoke("click", Value{{"x", 1}}), (Value{{"content", Value::array()}}));
  (*client)->close();
  EXPECT_EQ(helper.lines(),
            (std::vector<std::string>{
                R"({"method":"metadata"})",
                R"({"method":"trusted_session_begin","args":{"bounded_manifest_path":null,)"
                R"("capability_manifest_path":null,"idle_ttl_seconds":300,"mode":"standard",)"
                R"("public_session":"ps-1","ttl_seconds":3600},"client_kind":"unknown"})",
                R"({"method":"trusted_session_call","name":"click","args":{"x":1}})",
                R"({"method":"trusted_session_end"})",
            }));
  EXPECT_EQ(helper.connections(), 2);  // metadata on a connection of its own
}

TEST(ServiceSession, BindWithoutCredentialLeavesNoSession) {
  for (const char* result :
       {R"({})", R"({"resume_credential":""})", R"({"resume_credential":5})", R"("cred")"}) {
    const std::string reply = std::string(R"({"ok":true,"result":)") + result + "}\n";
    HelperPeer helper([&](const Value&, int, int) -> std::optional<std::string> { return reply; });
    auto client = bind(helper);
    ASSERT_FALSE(client) << result;
    EXPECT_EQ(client.error(),
              DriverError::protocol("trusted service bind omitted resume credential"));
  }
}

TEST(ServiceSession, BindRefusedBeforeConnectingWhenIncompatibleOrUnreachable) {
  HelperPeer old_helper(calls_answered("{}\n"), "0.7.0");
  auto incompatible = bind(old_helper);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error(),
            DriverError::protocol(
                "incompatible daemon: contract version 0.7.0 does not match SDK 0.8.0"));
  EXPECT_EQ(old_helper.connections(), 1);

  fixtures::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  auto unreachable = ServiceSessionClient::connect_and_bind(
      missing, kOptions, core::daemon::DaemonClientKind::kUnknown);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            DriverError::connection(missing, "read service compatibility metadata: connect to " +
                                                 missing + ": No such file or directory"));
}

TEST(ServiceSession, BeginTransportFailuresAreConnectionOrProtocolErrors) {
  HelperPeer closes(
      [](const Value&, int, int) -> std::optional<std::string> { return std::nullopt; });
  auto closed = bind(closes);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(),
            DriverError::connection(closes.path(), "trusted service connection closed"));

  HelperPeer garbled(
      [](const Value&, int, int) -> std::optional<std::string> { return "{oops\n"; });
  auto unreadable = bind(garbled);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, DriverErrorKind::kProtocol);
  EXPECT_TRUE(unreadable.error().message.starts_with("parse trusted service response: "));

  // A begin line longer than the socket holds, on a connection the helper closes unread.
  fixtures::UnixPeer refuses([](fixtures::UnixPeerConnection& connection, int index) {
    if (index == 0 && connection.read_line()) connection.write(testing_support::metadata_reply());
    connection.close();
  });
  TrustedSessionOptions large = kOptions;
  large.public_session = std::string(4 * 1024 * 1024, 'p');
  auto unwritten = ServiceSessionClient::connect_and_bind(refuses.path(), large,
                                                          core::daemon::DaemonClientKind::kUnknown);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, DriverErrorKind::kConnection);
  EXPECT_TRUE(unwritten.error().message.starts_with("write trusted service request: "))
      << unwritten.error().message;
}

TEST(ServiceSession, FailedCallsByReply) {
  const std::string long_text(100'000, 'z');
  const struct {
    const char* name;
    std::string reply;
    std::expected<Value, DriverError> outcome;
  } cases[] = {
      {"ok without result", "{\"ok\":true}\n", Value(nullptr)},
      {"longer than many reads", "{\"ok\":true,\"result\":\"" + long_text + "\"}\n",
       Value(long_text)},
      {"refused without texts", "{\"ok\":false}\n",
       std::unexpected(DriverError::tool_failed("click", "trusted service request failed", ""))},
      {"refused with error and exit code", "{\"ok\":false,\"error\":\"E\",\"exit_code\":2}\n",
       std::unexpected(DriverError::tool_failed("click", "E", "2"))},
      {"unreadable reply", "{\"ok\":true,\"ok\":false}\n",
       std::unexpected(DriverError::outcome_unknown(
           "parse trusted service response: duplicate key \"ok\" at byte 14",
           ActionCompletion::kUnknown))},
      {"not UTF-8", "{\"ok\":true,\"result\":\"\xFF\"}\n",
       std::unexpected(DriverError::outcome_unknown(
           "read trusted service response: stream did not contain valid UTF-8",
           ActionCompletion::kUnknown))},
  };
  for (const auto& c : cases) {
    HelperPeer helper(calls_answered(c.reply));
    auto client = bind(helper);
    ASSERT_TRUE(client) << c.name;
    const auto outcome = (*client)->invoke("click", Value::object());
    EXPECT_EQ(outcome, c.outcome) << c.name << ": "
                                  << (outcome ? outcome->dump() : outcome.error().text());
  }
}

TEST(ServiceSession, RefusedCallKeepsTheConnection) {
  HelperPeer helper(calls_answered("{\"ok\":false,\"error\":\"no\"}\n"));
  auto client = bind(helper);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->invoke("click", Value::object()));
  EXPECT_FALSE((*client)->invoke("click", Value::object()));
  EXPECT_EQ(helper.connections(), 2);
  EXPECT_TRUE(helper.lines_of("trusted_session_resume").empty());
}

TEST(ServiceSession, OverlongReplyInACallHasAnUnknownOutcome) {
  // Too many bytes, or a short line that would build too many values.
  const struct {
    const char* name;
    std::string reply;
    std::string message;
  } cases[] = {
      {"bytes", std::string(4'000, 'x'), "reply line exceeds 1000 bytes"},
      {"values",
       R"({"ok":true,"result":[[],[],[],[],[],[],[],[],[],[]]})"
       "\n",
       "more than 10 values at byte 42"},
  };
  for (const auto& c : cases) {
    HelperPeer helper(calls_answered(c.reply));
    ServiceTiming timing;
    timing.max_reply_bytes = 1'000;
    timing.max_reply_values = 10;
    auto client = bind(helper, timing);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
              DriverError::outcome_unknown("parse trusted service response: " + c.message,
                                           ActionCompletion::kUnknown))
        << c.name;
  }
}

TEST(ServiceSession, AnswerNobodyAskedForBreaksTheExchangeInsteadOfAnsweringTheNext) {
  // The first call is answered twice: both lines in one read, or the first line exactly filling
  // the reader's first read so that the second still waits on the socket.
  const std::string padded_first =
      R"({"ok":true,"result":{"n":")" + std::string(8192 - 30, 'p') + "\"}}\n";
  ASSERT_EQ(padded_first.size(), 8192u);
  const struct {
    const char* name;
    std::string first_answer;
  } cases[] = {
      {"held from the same read", "{\"ok\":true,\"result\":{\"n\":\"1\"}}\n"},
      {"still on the socket", padded_first},
  };
  for (const auto& c : cases) {
    HelperPeer helper(
        [&](const Value& request, int connection, int repeat) -> std::optional<std::string> {
          const std::string method = request["method"];
          if (method == "trusted_session_begin") return begin_ok();
          if (method == "trusted_session_resume") return begin_ok("cred-2");
          if (method != "trusted_session_call") return std::string("{\"ok\":true}\n");
          if (repeat == 0) return c.first_answer + c.first_answer;
          return R"({"ok":true,"result":{"call":)" + std::to_string(repeat) + R"(,"on":)" +
                 std::to_string(connection) + "}}\n";
        });
    auto client = bind(helper);
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE((*client)->invoke("launch_app", Value::object())) << c.name;
    // The second answer of launch_app is never taken for get_window_state's.
    const std::expected<Value, DriverError> broken = std::unexpected(DriverError::outcome_unknown(
        "read trusted service response: helper sent a reply no request asked for",
        ActionCompletion::kUnknown));
    EXPECT_EQ((*client)->invoke("get_window_state", Value::object()), broken) << c.name;
    // The next call resumes on a new connection and gets its own answer.
    EXPECT_EQ((*client)->invoke("type_text", Value::object()), (Value{{"call", 1}, {"on", 2}}))
        << c.name;
    EXPECT_EQ(helper.lines_of("trusted_session_call").size(), 2u) << c.name;
    EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 1u) << c.name;
  }
}

TEST(ServiceSession, SilentHelperTimesOutOnTheInjectedClock) {
  HelperPeer helper([](const Value& request, int, int) -> std::optional<std::string> {
    if (request["method"] == "trusted_session_begin") return begin_ok();
    return std::string("{\"ok\"");  // then nothing more
  });
  fixtures::TickingClock clock(50'000);
  ServiceTiming timing;
  timing.read_timeout_ms = 5;
  timing.clock = &clock;
  auto client = bind(helper, timing);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
            DriverError::outcome_unknown("read trusted service response: timed out after 120s "
                                         "waiting for trusted service response",
                                         ActionCompletion::kUnknown));
}

TEST(ServiceSession, CloseMidCallThenResumeOnANewConnection) {
  HelperPeer helper(
      [](const Value& request, int connection, int repeat) -> std::optional<std::string> {
        const std::string method = request["method"];
        if (method == "trusted_session_begin") return begin_ok();
        if (method == "trusted_session_resume") {
          if (request["args"]["resume_credential"] != "cred-1")
            return "{\"ok\":false,\"error\":\"bad\"}\n";
          return begin_ok("cred-2");
        }
        if (method == "trusted_session_call") {
          if (repeat == 0) return std::nullopt;  // the helper goes away mid-call
          return R"({"ok":true,"result":{"on":)" + std::to_string(connection) + "}}\n";
        }
        return std::string("{\"ok\":true}\n");
      });
  auto client = bind(helper);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
            DriverError::outcome_unknown("trusted service connection closed",
                                         ActionCompletion::kUnknown));
  EXPECT_EQ((*client)->invoke("click", Value::object()), (Value{{"on", 2}}));
  (*client)->close();
  EXPECT_EQ(helper.lines_of("trusted_session_resume"),
            std::vector<std::string>{
                R"({"method":"trusted_session_resume","args":{"resume_credential":"cred-1"}})"});
  EXPECT_EQ(helper.lines_of("trusted_session_end").size(), 1u);
  EXPECT_EQ(helper.connections(), 3);
}

TEST(ServiceSession, ResumeRetriesUsedCredentialTwentyOneTimesThenClosed) {
  HelperPeer helper(
      first_call_dropped("{\"ok\":false,\"error\":\"credential unavailable or already used\"}\n"));
  base::FakeClock clock;
  ServiceTiming timing;
  timing.sleeper = &clock;
  auto client = bind(helper, timing);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->invoke("click", Value::object()));  // breaks the connection
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
            DriverError::connection(helper.path(), "credential unavailable or already used"));
  EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 21u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>(20, 10));
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(), DriverError::closed());
  EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 21u);
}

TEST(ServiceSession, OtherResumeRefusalIsNotRetried) {
  HelperPeer helper(first_call_dropped("{\"ok\":false}\n"));
  auto client = bind(helper);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->invoke("click", Value::object()));
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
            DriverError::connection(helper.path(), "trusted session resume failed"));
  EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 1u);
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(), DriverError::closed());
}

TEST(ServiceSession, ResumeWithoutRotatedCredentialIsAProtocolError) {
  HelperPeer helper(first_call_dropped("{\"ok\":true,\"result\":{}}\n"));
  auto client = bind(helper);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->invoke("click", Value::object()));
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(),
            DriverError::protocol("trusted session resume omitted rotated credential"));
}

TEST(ServiceSession, CloseNeedingAFailedResumeSendsNothing) {
  auto helper = std::make_unique<HelperPeer>(
      [](const Value& request, int, int) -> std::optional<std::string> {
        if (request["method"] == "trusted_session_begin") return begin_ok();
        return std::nullopt;
      });
  auto client = bind(*helper);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->invoke("click", Value::object()));
  const auto seen = helper->lines();
  helper.reset();  // the helper is gone: the resume cannot connect
  (*client)->close();
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& line) {
    return line.find("trusted_session_end") != std::string::npos;
  }));

  // A helper that is there but refuses the resume hears no end line either.
  HelperPeer refusing(first_call_dropped("{\"ok\":false,\"error\":\"no\"}\n"));
  auto refused = bind(refusing);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->invoke("click", Value::object()));
  (*refused)->close();
  EXPECT_EQ(refusing.lines_of("trusted_session_resume").size(), 1u);
  EXPECT_TRUE(refusing.lines_of("trusted_session_end").empty());
}

TEST(ServiceSession, ResumeFailuresByReply) {
  const struct {
    const char* name;
    std::optional<std::string> reply;  // none: the helper closes the connection
    DriverErrorKind kind;
    std::string message;  // how it begins
  } cases[] = {
      {"closed", std::nullopt, DriverErrorKind::kConnection,
       "trusted service closed during resume"},
      {"not UTF-8", "{\"ok\":\"\xFF\"}\n", DriverErrorKind::kConnection,
       "read trusted session resume: stream did not contain valid UTF-8"},
      {"unreadable", "{oops\n", DriverErrorKind::kProtocol,
       "parse trusted session resume response: syntax error"},
      {"too long", std::string(2'000, 'x') + "\n", DriverErrorKind::kProtocol,
       "parse trusted session resume response: reply line exceeds 1000 bytes"},
  };
  for (const auto& c : cases) {
    HelperPeer helper([&c](const Value& request, int, int repeat) -> std::optional<std::string> {
      const std::string method = request["method"];
      if (method == "trusted_session_begin") return begin_ok();
      if (method == "trusted_session_resume") return c.reply;
      if (repeat == 0) return std::nullopt;  // the first call breaks the connection
      return std::string("{\"ok\":true}\n");
    });
    ServiceTiming timing;
    timing.max_reply_bytes = 1'000;
    auto client = bind(helper, timing);
    ASSERT_TRUE(client) << c.name;
    EXPECT_FALSE((*client)->invoke("click", Value::object())) << c.name;
    const auto error = (*client)->invoke("click", Value::object()).error();
    EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.text();
    EXPECT_TRUE(error.message.starts_with(c.message)) << c.name << ": " << error.message;
  }
}

TEST(ServiceSession, AWriteToAClosedConnectionHasAnUnknownOutcome) {
  // The helper answers one call, then closes its side before the next request is written.
  std::atomic<bool> closed = false;
  fixtures::UnixPeer helper([&closed](fixtures::UnixPeerConnection& connection, int index) {
    while (auto line = connection.read_line()) {
      const auto request = base::json::parse(*line);
      const std::string method = (*request)["method"];
      if (method == "metadata") {
        connection.write(testing_support::metadata_reply());
      } else if (method == "trusted_session_begin") {
        connection.write(begin_ok());
      } else {
        connection.write("{\"ok\":true,\"result\":1}\n");
        connection.close();
        closed = true;
        return;
      }
    }
    (void)index;
  });
  auto client = ServiceSessionClient::connect_and_bind(helper.path(), kOptions,
                                                       core::daemon::DaemonClientKind::kUnknown);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->invoke("click", Value::object()), Value(1));
  while (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto error = (*client)->invoke("click", Value::object()).error();
  EXPECT_EQ(error.kind, DriverErrorKind::kOutcomeUnknown);
  EXPECT_EQ(error.message, "write trusted service request: Broken pipe");
}

TEST(ServiceSession, CloseToASilentHelperEndsWithinSeconds) {
  // The end line, or the resume before it, meets a helper that never answers.
  const struct {
    const char* name;
    bool broken_first;
  } cases[] = {{"end unanswered", false}, {"resume unanswered", true}};
  for (const auto& c : cases) {
    HelperPeer helper([](const Value& request, int, int) -> std::optional<std::string> {
      const std::string method = request["method"];
      if (method == "trusted_session_begin") return begin_ok();
      if (method == "trusted_session_call") return std::nullopt;  // breaks the connection
      return std::string("{\"ok\"");                              // then nothing more
    });
    fixtures::TickingClock clock(200);
    ServiceTiming timing;
    timing.read_timeout_ms = 5;
    timing.clock = &clock;
    auto client = bind(helper, timing);
    ASSERT_TRUE(client) << c.name;
    if (c.broken_first) {
      EXPECT_FALSE((*client)->invoke("click", Value::object()));
    }
    const std::int64_t before = clock.monotonic_ms();
    (*client)->close();
    EXPECT_LT(clock.monotonic_ms() - before, 7'000) << c.name;
  }
}

// A close while a call waits on the helper does not wait with it: the call is cut off (its outcome
// unknown, not run into its deadline), close returns within its own bound, nothing more is sent,
// and the session takes no further call.
TEST(ServiceSession, CloseDuringAHeldCallCutsItOff) {
  std::atomic<bool> held = false;
  fixtures::UnixPeer helper([&held](fixtures::UnixPeerConnection& connection, int) {
    while (auto line = connection.read_line()) {
      const auto request = base::json::parse(*line);
      const std::string method = (*request)["method"];
      if (method == "metadata") {
        connection.write(testing_support::metadata_reply());
      } else if (method == "trusted_session_begin") {
        connection.write(begin_ok());
      } else if (method == "trusted_session_call") {
        held = true;
        connection.wait_for_close();  // the action takes as long as it takes
        return;
      }
    }
  });
  // Each read of the clock moves it a second: waiting for the call's reply deadline would show
  // as two minutes passed.
  fixtures::TickingClock clock(1'000);
  ServiceTiming timing;
  timing.clock = &clock;
  timing.read_timeout_ms = 20;
  auto client = ServiceSessionClient::connect_and_bind(
      helper.path(), kOptions, core::daemon::DaemonClientKind::kUnknown, timing);
  ASSERT_TRUE(client) << client.error().text();
  std::optional<std::expected<Value, DriverError>> call;
  std::thread caller([&] { call = (*client)->invoke("click", Value::object()); });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::int64_t before = clock.monotonic_ms();
  (*client)->close();
  caller.join();
  EXPECT_LT(clock.monotonic_ms() - before, 60'000);
  ASSERT_TRUE(call && !*call);
  EXPECT_EQ(call->error(), DriverError::outcome_unknown("trusted service connection closed",
                                                        ActionCompletion::kUnknown));
  EXPECT_EQ((*client)->invoke("click", Value::object()).error(), DriverError::closed());
  const auto lines = helper.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("trusted_session_") != std::string::npos &&
                                   line.find("begin") == std::string::npos &&
                                   line.find("call") == std::string::npos;
                          }),
            0);
  EXPECT_EQ(helper.connections(), 2);  // no reconnection after the cut
}

TEST(ServiceSession, AbandonSendsNothingAndTheNextExchangeResumes) {
  HelperPeer helper([](const Value& request, int, int) -> std::optional<std::string> {
    const std::string method = request["method"];
    if (method == "trusted_session_begin") return begin_ok();
    if (method == "trusted_session_resume") return begin_ok("cred-2");
    return std::string("{\"ok\":true}\n");
  });
  auto client = bind(helper);
  ASSERT_TRUE(client);
  (*client)->abandon();
  EXPECT_TRUE((*client)->invoke("click", Value::object()));
  EXPECT_EQ(helper.lines_of("trusted_session_resume").size(), 1u);
  EXPECT_TRUE(helper.lines_of("trusted_session_end").empty());
}

}  // namespace
}  // namespace qor::sdk
