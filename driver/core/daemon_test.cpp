// Tests of the daemon protocol: the records' written and read forms, and one exchange against a
// scripted peer on a real Unix socket (split, long, unfinished, missing and endless replies).
#include "driver/core/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "testing/scoped_env.h"
#include "testing/ticking_clock.h"
#include "testing/unix_peer.h"

namespace qor::core::daemon {
namespace {

using base::json::Value;
using fixtures::UnixPeer;
using fixtures::UnixPeerConnection;

// A peer that reads the request line and answers with `reply` as given, then closes.
UnixPeer::Handler answer(std::string reply) {
  return [reply](UnixPeerConnection& connection, int) {
    connection.read_line();
    connection.write(reply);
  };
}

std::string metadata_json(std::string_view extra = "") {
  return R"({"driver_version":"0.34.0","contract_version":"0.8.0","tools_list_schema_version":"1",)"
         R"("capability_version":"1","mcp_protocol_version":"2025-06-18","pid":42,"embedded":true)" +
         std::string(extra) + "}";
}

TEST(DaemonRequestWrite, MembersInOrderAndAbsentOnesLeftOut) {
  EXPECT_EQ(write_request({.method = "metadata"}), R"({"method":"metadata"})");
  EXPECT_EQ(write_request({.method = "metadata"}).size(), 21u);
  EXPECT_EQ(write_request({.method = "session_end",
                           .session_id = "sdk-1",
                           .observation_origin = ToolObservationOrigin::kDirect,
                           .client_kind = DaemonClientKind::kUnknown}),
            R"({"method":"session_end","session_id":"sdk-1","observation_origin":"direct",)"
            R"("client_kind":"unknown"})");
  EXPECT_EQ(write_request({.method = "m", .args = Value(nullptr)}),
            R"({"method":"m","args":null})");
  EXPECT_EQ(write_request({.method = "trusted_session_call",
                           .name = "click",
                           .args = Value{{"y", 2}, {"x", "\n"}},
                           .session_id = "s",
                           .observation_origin = ToolObservationOrigin::kMcpProxy,
                           .client_kind = DaemonClientKind::kTypescriptSdk}),
            R"({"method":"trusted_session_call","name":"click","args":{"x":"\n","y":2},)"
            R"("session_id":"s","observation_origin":"mcp_proxy","client_kind":"typescript_sdk"})");
  EXPECT_EQ(write_request({.method = "m", .client_kind = DaemonClientKind::kPythonSdk}),
            R"({"method":"m","client_kind":"python_sdk"})");
  EXPECT_EQ(write_request({.method = "m", .client_kind = DaemonClientKind::kCli}),
            R"({"method":"m","client_kind":"cli"})");
}

TEST(DaemonResponseRead, AcceptedForms) {
  const struct {
    const char* line;
    bool ok;
    std::optional<Value> result;
    std::optional<std::string> error;
    std::optional<std::int32_t> exit_code;
  } cases[] = {
      {R"({"ok":true})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"ok":true,"result":null})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"ok":false,"error":"x","exit_code":2,"extra":[1,2]})", false, std::nullopt, "x", 2},
      {R"([true,{"a":1},null,null])", true, Value{{"a", 1}}, std::nullopt, std::nullopt},
      {" {\"ok\":true,\"result\":7}\r", true, Value(7), std::nullopt, std::nullopt},
      {R"({"ok":false,"exit_code":-2147483648})", false, std::nullopt, std::nullopt, INT32_MIN},
      {R"({"OK":1,"ok":true})", true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto response = read_response_line(std::string_view(c.line));
    ASSERT_TRUE(response) << c.line << ": " << response.error();
    EXPECT_EQ(response->ok, c.ok) << c.line;
    EXPECT_EQ(response->result, c.result) << c.line;
    EXPECT_EQ(response->error, c.error) << c.line;
    EXPECT_EQ(response->exit_code, c.exit_code) << c.line;
  }
}

TEST(DaemonResponseRead, RefusedForms) {
  const char* refused[] = {
      R"([true,null,null])",
      R"([true,null,null,null,null])",
      R"({"result":{}})",
      R"({"ok":"true"})",
      R"({"ok":true,"ok":false})",
      R"({"ok":true,"exit_code":2147483648})",
      R"({"ok":true,"exit_code":1.5})",
      R"({"ok":true,"error":5})",
      R"("ok")",
      R"(true)",
      R"({"ok":true} {"ok":true})",
      R"({"ok":true}x)",
      "",
  };
  for (const char* line : refused) {
    EXPECT_FALSE(read_response_line(std::string_view(line))) << line;
  }
  EXPECT_EQ(read_response_line(std::string_view("5")).error(),
            "invalid type: expected struct DaemonResponse, got an integer");
  EXPECT_EQ(read_response_line(std::string_view("[true]")).error(),
            "invalid length 1, expected struct DaemonResponse with 4 elements");
}

TEST(DaemonMetadataRead, FieldsAndRefusals) {
  auto full =
      read_metadata(*base::json::parse(metadata_json(R"(,"host_bundle_id":"com.x","y":1)")));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->driver_version, "0.34.0");
  EXPECT_EQ(full->pid, 42u);
  EXPECT_TRUE(full->embedded);
  EXPECT_EQ(full->host_bundle_id, "com.x");

  for (const char* extra : {"", R"(,"host_bundle_id":null)"}) {
    auto absent = read_metadata(*base::json::parse(metadata_json(extra)));
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->host_bundle_id);
  }
  auto array = read_metadata(*base::json::parse(R"(["d","c","t","k","m",4294967295,false,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->pid, 4294967295u);

  EXPECT_FALSE(read_metadata(*base::json::parse(R"({"driver_version":"1"})")));
  std::string no_embedded = metadata_json();
  no_embedded.replace(no_embedded.find(R"(,"embedded":true)"), 16, "");
  EXPECT_FALSE(read_metadata(*base::json::parse(no_embedded)));
  std::string negative_pid = metadata_json();
  negative_pid.replace(negative_pid.find("42"), 2, "-1");
  EXPECT_FALSE(read_metadata(*base::json::parse(negative_pid)));
  EXPECT_FALSE(read_metadata(*base::json::parse(R"(["d","c","t","k","m",1,true])")));
  EXPECT_EQ(read_metadata(Value("x")).error(),
            "invalid type: expected struct DaemonMetadata, got a string");
}

TEST(DaemonSocketPath, FollowsHome) {
  const struct {
    std::optional<std::string> home;
    const char* path;
  } cases[] = {
      {"/home/ana", "/home/ana/Library/Caches/qor-driver/qor-driver.sock"},
      {std::nullopt, "/tmp/Library/Caches/qor-driver/qor-driver.sock"},
      {"", "/Library/Caches/qor-driver/qor-driver.sock"},
      {"/home/\xFF", "/tmp/Library/Caches/qor-driver/qor-driver.sock"},
  };
  for (const auto& c : cases) {
    fixtures::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(socket_path_for_namespace("qor-driver"), c.path);
  }
}

TEST(DaemonExchange, RepliesReadWhole) {
  std::string long_text(200'000, 'a');
  const struct {
    const char* name;
    UnixPeer::Handler handler;
    Value result;
  } cases[] = {
      {"text after the line feed is ignored", answer("{\"ok\":true,\"result\":{\"x\":1}}\nmore"),
       Value{{"x", 1}}},
      {"no line feed, then close", answer(R"({"ok":true,"result":2})"), Value(2)},
      {"trailing carriage return", answer("{\"ok\":true,\"result\":3}\r\n"), Value(3)},
      {"longer than one read", answer(R"({"ok":true,"result":")" + long_text + "\"}\n"),
       Value(long_text)},
      {"invalid UTF-8 replaced", answer("{\"ok\":true,\"result\":\"a\xFF\"}\n"), Value("a\uFFFD")},
      {"split across writes",
       [](UnixPeerConnection& connection, int) {
         connection.read_line();
         for (const char* piece : {"{\"ok\":", "true,\"res", "ult\":4}", "\n"}) {
           connection.write(piece);
           std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate segments
         }
       },
       Value(4)},
  };
  for (const auto& c : cases) {
    UnixPeer peer(c.handler);
    const auto response = send_request(peer.path(), {.method = "metadata"});
    ASSERT_TRUE(response) << c.name << ": " << response.error().message;
    EXPECT_TRUE(response->ok) << c.name;
    EXPECT_EQ(response->result, c.result) << c.name;
    EXPECT_EQ(peer.lines(), std::vector<std::string>{R"({"method":"metadata"})"}) << c.name;
  }
}

TEST(DaemonExchange, FailuresByCase) {
  fixtures::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  auto no_socket = send_request(missing, {.method = "metadata"});
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().kind, ErrorKind::kConnect);
  EXPECT_EQ(no_socket.error().message, "connect to " + missing + ": No such file or directory");

  UnixPeer closes([](UnixPeerConnection& connection, int) { connection.read_line(); });
  auto closed = send_request(closes.path(), {.method = "metadata"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(closed.error().message, "daemon closed connection without response");

  UnixPeer twice(answer("{\"ok\":true,\"ok\":false}\n"));
  auto duplicate = send_request(twice.path(), {.method = "metadata"});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, ErrorKind::kJson);
  EXPECT_NE(duplicate.error().message.find("duplicate key \"ok\""), std::string::npos);

  UnixPeer short_array(answer("[true,null,null]\n"));
  auto short_reply = send_request(short_array.path(), {.method = "metadata"});
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().message,
            "invalid length 3, expected struct DaemonResponse with 4 elements");
}

TEST(DaemonExchange, SilentPeerTimesOutOnTheInjectedClock) {
  fixtures::TickingClock clock(50'000);
  clock.hold();  // until the three bytes are on their way
  UnixPeer silent([&clock](UnixPeerConnection& connection, int) {
    connection.read_line();
    connection.write("{\"o");
    clock.release();
    connection.wait_for_close();
  });
  const ExchangeLimits limits{.read_timeout_ms = 5, .clock = &clock};
  auto response = send_request(silent.path(), {.method = "metadata"}, limits);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kTimedOut);
  EXPECT_EQ(response.error().message,
            "timed out after 120s waiting for daemon response (received 3 bytes so far)");
}

TEST(DaemonExchange, TricklingPeerIsCutOffAtTheDeadline) {
  UnixPeer trickle([](UnixPeerConnection& connection, int) {
    connection.read_line();
    // One byte at a time, never a line end, until the client goes.
    while (connection.write("x")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  fixtures::TickingClock clock(30'000);
  auto response = send_request(trickle.path(), {.method = "metadata"}, {.clock = &clock});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kTimedOut);
}

TEST(DaemonExchange, WholeLimitBoundsTheExchangeFromItsStart) {
  // The request took 400 ms to go out and the peer then stays silent: with a whole limit of
  // 500 ms the reply's wait ends at 500 ms from the start, not 500 ms after the write.
  fixtures::TickingClock clock(50);
  clock.hold();
  UnixPeer slow([&clock](UnixPeerConnection& connection, int) {
    clock.advance(400);
    connection.read_line();
    clock.advance(200);
    clock.release();
    connection.wait_for_close();
  });
  // More than the socket buffers hold, so the write ends only once the peer reads.
  const Value args(std::string(1024 * 1024, 'a'));
  const ExchangeLimits limits{.read_timeout_ms = 5,
                              .write_deadline_ms = 500,
                              .read_deadline_ms = 500,
                              .whole_ms = 500,
                              .clock = &clock};
  auto response = send_request(slow.path(), {.method = "m", .args = args}, limits);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kTimedOut);
  EXPECT_LT(clock.monotonic_ms(), 900);
}

TEST(DaemonExchange, OverlongLineIsAMalformedReply) {
  // Too long whether the line is still open, ends in a line feed, or ends with the stream; a line
  // of exactly the cap is read either way it ends.
  const std::string prefix = R"({"ok":true,"result":")";
  const std::string suffix = R"("})";
  const std::string at_cap =
      prefix + std::string(1'000 - prefix.size() - suffix.size(), 'x') + suffix;
  const struct {
    const char* name;
    std::string bytes;
    bool then_close;
    bool read;
  } cases[] = {
      {"unfinished", std::string(5'000, 'x'), false, false},
      {"ended by a line feed", std::string(5'000, 'x') + "\n", false, false},
      {"ended by the stream", std::string(5'000, 'x'), true, false},
      {"at the cap, ended by a line feed", at_cap + "\n", false, true},
      {"at the cap, ended by the stream", at_cap, true, true},
  };
  for (const auto& c : cases) {
    UnixPeer endless([&c](UnixPeerConnection& connection, int) {
      connection.read_line();
      connection.write(c.bytes);
      if (c.then_close) {
        connection.close();
      } else {
        connection.wait_for_close();
      }
    });
    auto response =
        send_request(endless.path(), {.method = "metadata"}, {.max_reply_bytes = 1'000});
    ASSERT_EQ(response.has_value(), c.read) << c.name;
    if (c.read) continue;
    EXPECT_EQ(response.error().kind, ErrorKind::kJson) << c.name;
    EXPECT_EQ(response.error().message, "daemon response line exceeds 1000 bytes") << c.name;
  }
}

TEST(DaemonExchange, ReplyWithTooManyValuesIsAMalformedReply) {
  // {"ok":true,"result":[...]}: the object, "ok", the array and its elements.
  const struct {
    std::size_t elements;
    bool read;
  } cases[] = {{7, true}, {8, false}};
  for (const auto& c : cases) {
    std::string items;
    for (std::size_t i = 0; i < c.elements; ++i) items += i == 0 ? "{}" : ",{}";
    UnixPeer peer(answer(R"({"ok":true,"result":[)" + items + "]}\n"));
    auto response = send_request(peer.path(), {.method = "metadata"}, {.max_reply_values = 10});
    ASSERT_EQ(response.has_value(), c.read) << c.elements;
    if (!c.read) {
      EXPECT_EQ(response.error().kind, ErrorKind::kJson);
      EXPECT_TRUE(response.error().message.starts_with("more than 10 values"))
          << response.error().message;
    }
  }
  // The protocol's own limit lets a reply under the line cap build only so much.
  EXPECT_EQ(ExchangeLimits{}.max_reply_values, kMaxReplyValues);
  EXPECT_EQ(kMaxReplyValues, 1'048'576u);
}

TEST(DaemonExchange, PeerThatNeverReadsFailsTheWriteAtItsDeadline) {
  UnixPeer deaf([](UnixPeerConnection& connection, int) { connection.wait_without_reading(); });
  // Far more than the socket buffers hold.
  const Value args(std::string(8u * 1024 * 1024, 'a'));
  fixtures::TickingClock clock(50'000);
  auto response = send_request(deaf.path(), {.method = "m", .args = args},
                               {.write_timeout_ms = 5, .clock = &clock});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kTimedOut);
  EXPECT_TRUE(
      response.error().message.starts_with("daemon did not drain the socket in time (wrote "))
      << response.error().message;
}

TEST(SocketIo, WriteEndsAtItsDeadlineOnlyWhileBytesAreLeft) {
  // A pausing peer takes the first byte, then waits one and a half write time-outs: the first
  // write returns having taken only part of the bytes, and the peer reads all the rest while a
  // second write would still be waiting. The margins of half a time-out each way keep a loaded
  // machine from reordering the steps.
  constexpr std::int64_t kWriteTimeoutMs = 200;
  const struct {
    const char* name;
    std::size_t size;
    bool pausing;
    std::int64_t deadline_ms;  // the injected clock stands at 0
    bool written;
  } cases[] = {
      {"all taken at once, deadline reached", 1'024, false, 0, true},
      {"taken in parts before the deadline", 512 * 1024, true, 1'000'000, true},
      {"taken in parts, deadline reached", 512 * 1024, true, 0, false},
  };
  for (const auto& c : cases) {
    UnixPeer peer([&c](UnixPeerConnection& connection, int) {
      if (!connection.read_some(1)) return;
      if (c.pausing)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWriteTimeoutMs * 3 / 2));
      while (connection.read_some(65'536)) {
      }
    });
    auto socket = socket_io::connect_unix(peer.path(), 1'000);
    ASSERT_TRUE(socket) << c.name;
    ASSERT_TRUE(socket_io::set_timeouts(socket->get(), kWriteTimeoutMs, 1'000)) << c.name;
    base::FakeClock clock;
    const std::string bytes(c.size, 'a');
    auto written = socket_io::write_all_with_retry(socket->get(), bytes, c.deadline_ms, clock);
    ASSERT_EQ(written.has_value(), c.written) << c.name;
    if (!c.written) {
      EXPECT_EQ(written.error().kind, socket_io::IoErrorKind::kTimedOut) << c.name;
      // Some bytes went before the deadline ended the write.
      EXPECT_TRUE(written.error().message.starts_with("daemon did not drain the socket in time"))
          << written.error().message;
      EXPECT_FALSE(
          written.error().message.starts_with("daemon did not drain the socket in time (wrote 0/"))
          << written.error().message;
    }
  }
}

TEST(SocketIo, BytesAfterALineAreUnaskedUntilTheNextLineIsRead) {
  // What the peer sent before the first read, what it sends after it, and whether bytes are
  // waiting once the first line has been read.
  const struct {
    const char* name;
    std::string before;
    std::string after;
    bool closes;  // the peer closes its end after that
    bool unasked;
  } cases[] = {
      {"one line", "a\n", "", false, false},
      {"second line in the same read", "a\nb\n", "", false, true},
      {"part of a second line", "a\nb", "", false, true},
      {"second line still on the socket", "a\n", "b\n", false, true},
      {"stream ended after the line", "a\n", "", true, false},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << c.name;
    base::UniqueFd ours(ends[0]);
    base::UniqueFd theirs(ends[1]);
    ASSERT_EQ(base::write_all(theirs.get(), c.before), 0) << c.name;
    socket_io::LineReader reader(ours.get(), 4096);
    const auto first = reader.read_line(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, std::optional<std::string>("a")) << c.name;
    ASSERT_EQ(base::write_all(theirs.get(), c.after), 0) << c.name;
    if (c.closes) theirs.close();
    EXPECT_EQ(reader.unasked_bytes(), c.unasked) << c.name;
    // Looking does not take the bytes: they are still read as the next line (the last one, once
    // the peer has closed).
    if (c.unasked) {
      theirs.close();
      const auto next = reader.read_line(std::numeric_limits<std::int64_t>::max());
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(*next, std::optional<std::string>("b")) << c.name;
    }
  }
}

TEST(DaemonExchange, PeerThatClosesBeforeReadingGivesAnErrorNotASignal) {
  UnixPeer gone([](UnixPeerConnection& connection, int) { connection.close(); });
  const Value args(std::string(8u * 1024 * 1024, 'a'));
  auto response = send_request(gone.path(), {.method = "m", .args = args});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kIo);
}

TEST(DaemonMetadataRequest, OutcomesByReply) {
  const struct {
    std::string reply;
    std::optional<std::string> error;
  } cases[] = {
      {"{\"ok\":false}\n", "daemon metadata request failed: unknown error"},
      {"{\"ok\":false,\"error\":\"busy\"}\n", "daemon metadata request failed: busy"},
      {"{\"ok\":true}\n", "daemon metadata response omitted result"},
      {"{\"ok\":true,\"result\":{\"driver_version\":\"1\"}}\n",
       "member \"contract_version\": missing"},
      {"{\"ok\":true,\"result\":" + metadata_json() + "}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    UnixPeer peer(answer(c.reply));
    const auto metadata = request_daemon_metadata(peer.path());
    if (c.error) {
      ASSERT_FALSE(metadata) << c.reply;
      EXPECT_EQ(metadata.error().message, *c.error);
    } else {
      ASSERT_TRUE(metadata) << metadata.error().message;
      EXPECT_EQ(metadata->mcp_protocol_version, "2025-06-18");
    }
  }
}

TEST(SocketIo, DescriptorsAreCloseOnExec) {
  UnixPeer peer([](UnixPeerConnection& connection, int) { connection.wait_for_close(); });
  auto socket = socket_io::connect_unix(peer.path(), 1000);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC);
  auto copy = socket_io::duplicate(socket->get());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace qor::core::daemon
