// The workspace bridge's commands on the in-memory backend against the fake console: handshake,
// who may call, the bearer and headers sent, statuses passed through, the reply's exact text, the
// 40,000,000-byte limit (declared and read), redirects, cut and lying bodies, time-outs, an https
// console, and a connection that moves on while a request is under way.
#include "src/workspace_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/json.h"
#include "platform/secret_store.h"
#include "src/shell_fixture.h"
#include "src/workspace_fixture.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"

namespace veldro::workspace {
namespace {

using base::json::Value;
using bridge_testing::BridgeTest;
using bridge_testing::error;
using bridge_testing::kAccess;
using bridge_testing::kCancelled;
using bridge_testing::kInvalid;
using bridge_testing::kNonce;
using bridge_testing::Read;
using bridge_testing::text;
using fixtures::FakeConsole;
using fixtures::ScriptedReply;
namespace wv = platform::webview;
using namespace std::chrono_literals;

// Drives the handshake and request commands through the BridgeTest fixture against a scripted
// console and compares what the page would get. A request is refused until its connection has had
// a handshake, so most tests call connect, then handshake, then request. The console's recorded
// requests show what was sent, or that nothing was, and the gate is used to end or replace a
// connection midway. Two tests skip the commands and call read_response_bounded and reply_json
// directly.
TEST_F(BridgeTest, HandshakeGivesItsMembersInOrder) {
  connect(console_.address() + "#/wimble-notch");
  // Compared as raw text, since parsing the JSON would hide a change in member order.
  EXPECT_EQ(text(handshake()), R"({"protocol":3,"ui_version":"0.1.21","origin":")" +
                                   console_.address() + R"(","nonce":")" + kNonce +
                                   R"(","share_supported":true,"notifications_supported":true})");
  EXPECT_EQ(text(handshake(2)), error("Actualiza VeldroBot para abrir este espacio."));
  // The protocol is right here and the version is newer than "0.1.21", yet it is refused: the
  // match is exact, not a minimum.
  EXPECT_EQ(text(handshake(3, "0.1.22")), error("Actualiza VeldroBot para abrir este espacio."));
}

// Walks through the refusals in turn: no connection, the wrong document, a cancelled connection,
// and none again after detach.
TEST_F(BridgeTest, OnlyTheLiveLocalDocumentMayCall) {
  EXPECT_EQ(text(handshake()), error("Conecta primero tu empresa."));
  const std::uint64_t generation = connect();
  // Another document in the same web view.
  auto notch_view = *app().webview("notch");
  // The path is the usual one; the added "?x" is enough to make it another document.
  ASSERT_TRUE(notch_view.navigate("veldro://localhost/native-workspace.html?x#/wimble-notch"));
  backend().pump();
  EXPECT_EQ(text(handshake()), error("Abre el espacio incluido en VeldroBot."));
  // Back on the proper document, so that the next refusal can only come from the connection.
  ASSERT_TRUE(notch_view.navigate("veldro://localhost/native-workspace.html#/wimble-notch"));
  backend().pump();
  // A connection that moved on.
  (void)gate().cancel_owned(generation);
  EXPECT_EQ(text(handshake()), error(kCancelled));
  detach(app());
  EXPECT_EQ(text(handshake()), error("Conecta primero tu empresa."));
}

TEST_F(BridgeTest, RequestsNeedTheHandshakeAndTheWindowNonce) {
  connect();
  // The nonce is right, but no handshake has run on this connection yet.
  EXPECT_EQ(text(request("GET", "/hosted/me")), error(kCancelled));
  ASSERT_EQ(text(handshake()).substr(0, 1), "{");
  EXPECT_EQ(text(request("GET", "/hosted/me", std::nullopt, "fedcba9876543210fedcba9876543210")),
            error(kCancelled));
  EXPECT_EQ(read(request("GET", "/hosted/me")).status, 200);
  // A newer connection: the old nonce, and even the new one before its handshake, are refused.
  connect(console_.address(), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(text(request("GET", "/hosted/me")), error(kCancelled));
  EXPECT_EQ(text(request("GET", "/hosted/me", std::nullopt, "fedcba9876543210fedcba9876543210")),
            error(kCancelled));
  // Five requests were made and only the one answered with 200 went out; the others were refused
  // before anything was sent.
  EXPECT_EQ(console_.requests().size(), 1u);
}

TEST_F(BridgeTest, SendsTheBearerAndHeadersAndPassesTheReplyThrough) {
  connect();
  handshake();
  // The raw text is checked up to the opening brace after "bytes", which shows the body travels as
  // a marker object and not as an array.
  const std::string answer = text(request("POST", "/hosted/tasks/t-1/cancel", "{\"why\":1}"));
  const std::string head = R"({"status":200,"content_type":"application/json","bytes":{)";
  EXPECT_EQ(answer.substr(0, head.size()), head);
  const Read posted = read(request("POST", "/hosted/tasks/t-1/cancel", "{\"why\":1}"));
  auto echoed = base::json::parse(posted.body);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->at("method"), "POST");
  EXPECT_EQ(echoed->at("path"), "/hosted/tasks/t-1/cancel");
  EXPECT_EQ(echoed->at("bearer"), kAccess);
  // {"why":1} is 9 bytes long.
  EXPECT_EQ(echoed->at("body_length"), 9);
  const auto sent = console_.requests().back();
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, "{\"why\":1}");
  // A GET carries no body and no content type; the query goes as given.
  const Read got = read(request("GET", "/hosted/task-page?state=a&state=b&limit=5", std::nullopt,
                                kNonce, "application/octet-stream"));
  EXPECT_EQ(got.status, 200);
  const auto listed = console_.requests().back();
  // The repeated key keeps both values, in their order.
  EXPECT_EQ(listed.query, "state=a&state=b&limit=5");
  EXPECT_EQ(listed.header("accept"), "application/octet-stream");
  EXPECT_FALSE(listed.header("content-type"));
  EXPECT_EQ(listed.header("authorization"), std::string("Bearer ") + kAccess);
}

// Each request breaks one rule: the accept type, an empty query, a lower-case method, a body on a
// GET, and a path outside the allowed ones.
TEST_F(BridgeTest, RefusedRequestsNeverReachTheConsole) {
  connect();
  handshake();
  EXPECT_EQ(text(request("GET", "/hosted/me", std::nullopt, kNonce, "text/html")), error(kInvalid));
  EXPECT_EQ(text(request("GET", "/hosted/me?")), error(kInvalid));
  EXPECT_EQ(text(request("get", "/hosted/me")), error(kInvalid));
  // An empty string is still a body, unlike the std::nullopt of an ordinary GET.
  EXPECT_EQ(text(request("GET", "/hosted/me", "")), error(kInvalid));
  EXPECT_EQ(text(request("GET", "/other")), error(kInvalid));
  EXPECT_TRUE(console_.requests().empty());
}

TEST_F(BridgeTest, StatusesAndContentTypesAsTheConsoleGaveThem) {
  connect();
  handshake();
  // A 404 is an answer like any other: its status and body reach the page instead of an error
  // sentence.
  console_.route("GET", "/hosted/me", FakeConsole::json({{"error", "gone"}}, 404));
  const Read missing = read(request("GET", "/hosted/me"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"gone"})");
  struct Type {
    std::optional<std::string> header;
    std::string seen;
  };
  // A tab is kept, while a non-ASCII byte or a missing header gives the octet-stream type.
  for (const Type& t : std::vector<Type>{{"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
                                         {"a\tb", "a\tb"},
                                         {"text/pl\xc3\xa1in", "application/octet-stream"},
                                         {std::nullopt, "application/octet-stream"}}) {
    ScriptedReply reply;
    reply.status = 503;
    // The length is given because the body starts with a zero byte, where a plain C string would
    // end.
    reply.body = std::string("\0\xff", 2);
    if (t.header) reply.headers.emplace_back("Content-Type", *t.header);
    console_.route("GET", "/hosted/team", reply);
    const Read typed = read(request("GET", "/hosted/team"));
    EXPECT_EQ(typed.status, 503);
    EXPECT_EQ(typed.content_type, t.seen);
    EXPECT_EQ(typed.body, std::string("\0\xff", 2));
  }
}

TEST_F(BridgeTest, ARedirectIsPassedThroughNotFollowed) {
  connect();
  handshake();
  fixtures::CountingListener elsewhere;
  ScriptedReply moved;
  moved.status = 302;
  moved.headers = {{"Location", elsewhere.url() + "/hosted/me"}};
  console_.route("GET", "/hosted/me", moved);
  EXPECT_EQ(read(request("GET", "/hosted/me")).status, 302);
  // The 302 alone would not show that the target was left alone; the listener's count does.
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(BridgeTest, BrokenBodiesAndSilentConsoles) {
  connect();
  handshake();
  ScriptedReply cut;
  // The head arrives whole and the body breaks off, so the answer is about reading and not about
  // contact.
  cut.body = std::string(4096, 'x');
  cut.close_mid_body = true;
  console_.route("GET", "/hosted/team", cut);
  EXPECT_EQ(text(request("GET", "/hosted/team")),
            error("No se pudo leer la respuesta de empresa."));
  ScriptedReply lying;
  lying.body = "abc";
  // Ten bytes are promised and three sent; closing the connection makes the shortfall show at once
  // instead of leaving the client waiting for seven more.
  lying.declared_length = 10;
  lying.headers = {{"Connection", "close"}};
  console_.route("GET", "/hosted/runtimes", lying);
  EXPECT_EQ(text(request("GET", "/hosted/runtimes")),
            error("No se pudo leer la respuesta de empresa."));
  // Nobody answers at all.
  fixtures::CountingListener closing;
  // A new connection needs a new handshake, or the request would be refused as cancelled before
  // trying the network.
  connect(closing.url() + "/");
  handshake();
  EXPECT_EQ(text(request("GET", "/hosted/me")), error("No se pudo contactar con tu empresa."));
}

TEST_F(BridgeTest, ADeclaredLengthOverTheLimitIsRefusedBeforeAnyBodyIsRead) {
  connect();
  handshake();
  // Atomic because the callback that counts may run on the server's own thread.
  std::atomic<int> pieces{0};
  ScriptedReply declared;
  // The limit is inclusive, so 40,000,001 is the smallest declared length that is refused.
  declared.declared_length = kReplyLimit + 1;
  declared.body = "x";
  declared.more = [&]() -> std::optional<std::string> {
    ++pieces;
    return std::string(1024, 'x');
  };
  declared.more_every = 200ms;
  console_.route("GET", "/hosted/knowledge", declared);
  EXPECT_EQ(text(request("GET", "/hosted/knowledge")),
            error("La respuesta de empresa es demasiado grande."));
  EXPECT_LE(pieces.load(), 1);  // the client hung up on the head
}

TEST_F(BridgeTest, AConnectionThatMovesOnDuringARequestIsAnsweredAsCancelled) {
  const std::uint64_t generation = connect();
  handshake();
  // The console answers, but only after a new connection has begun.
  console_.route_handler("GET", "/hosted/me", [&](const fixtures::RecordedRequest&) {
    (void)gate().begin();
    return FakeConsole::json({{"subject_id", "wk-1"}});
  });
  EXPECT_EQ(text(request("GET", "/hosted/me")), error(kCancelled));
  EXPECT_FALSE(gate().owns(generation));
}

TEST_F(BridgeTest, ASlowBodyEndsEarlyOnceTheConnectionMovesOn) {
  connect();
  handshake();
  ScriptedReply slow;
  slow.body = std::string(1 << 16, 'x');
  // Far longer than the polling interval, so it is the keep_going question that ends the exchange
  // and not the end of the body.
  slow.delay_mid_body = 60s;
  console_.route("GET", "/hosted/events", slow);
  // Retires the connection once the request has reached the console, past the checks made before
  // sending.
  console_.on_request(
      [&](const fixtures::RecordedRequest&, int) { (void)gate().retire_current(); });
  EXPECT_EQ(text(request("GET", "/hosted/events")), error(kCancelled));
}

// Time limits of the read itself, with a client whose limits are short.
TEST(ReadResponseBounded, TimeOutsBeforeAndAfterTheHead) {
  fixtures::LoopbackServer server;
  ScriptedReply silent;
  silent.delay_before_head = 5s;
  server.script("/silent", silent);
  ScriptedReply stalled;
  stalled.body = std::string(1024, 'x');
  stalled.delay_mid_body = 5s;
  server.script("/stalled", stalled);
  base::HttpPolicy policy;
  policy.schemes = {"http"};
  // The whole exchange gets 300 ms against delays of 5 s, so both reads time out.
  policy.total_timeout_ms = 300;
  base::HttpClient client(policy);
  base::HttpRequest request;
  request.url = server.base_url() + "/silent";
  // No head arrived, the status is still 0, and the time-out reads as no contact.
  EXPECT_EQ(read_response_bounded(client, request, 100).error(),
            "No se pudo contactar con tu empresa.");
  request.url = server.base_url() + "/stalled";
  // Here the head came first, so the same time-out reads as an unreadable reply. The 2048 limit is
  // above the 1024-byte body, which rules out the size check.
  EXPECT_EQ(read_response_bounded(client, request, 2048).error(),
            "No se pudo leer la respuesta de empresa.");
}

// The body travels as bytes: base64 in the transport's byte-string marker, never as an array of
// numbers.
TEST(ReadResponseBounded, ReplyTextCarriesTheBodyAsBytes) {
  struct Case {
    Response response;
    const char* text;
  };
  // Body lengths of 5, 2, 3 and 0 cover base64 with and without padding and the empty string. The
  // first also has a zero byte, a quote to escape in the content type, and a "/" from the standard
  // alphabet.
  const Case cases[] = {
      {{200, "a\"b", std::string("\x00\x09\x0a\x63\xff", 5)},
       R"({"status":200,"content_type":"a\"b","bytes":{"__veldro_bytes__":"AAkKY/8="}})"},
      {{200, "text/plain", "ab"},
       R"({"status":200,"content_type":"text/plain","bytes":{"__veldro_bytes__":"YWI="}})"},
      {{404, "text/plain", "abc"},
       R"({"status":404,"content_type":"text/plain","bytes":{"__veldro_bytes__":"YWJj"}})"},
      {{204, "", ""}, R"({"status":204,"content_type":"","bytes":{"__veldro_bytes__":""}})"},
  };
  for (const Case& c : cases) {
    const auto written = reply_json(c.response);
    EXPECT_EQ(std::string(written.begin(), written.end()), c.text);
  }
}

// An https console reached through its routing, never over plain http.
class HttpsBridgeTest : public BridgeTest {};

TEST_F(HttpsBridgeTest, AnHttpsConsoleIsServedOverTls) {
  fixtures::LoopbackServer tls(fixtures::LoopbackServer::Tls::kOn, {"console.example"});
  tls.set_handler([](const fixtures::RecordedRequest& r) { return FakeConsole::echo(r); });
  {
    // The block releases the mutex before handshake, which locks the same one on this thread. The
    // routing is set before connect so that console.example leads to the loopback server.
    auto state = app().state<WorkspaceState>();
    std::lock_guard lock(state->mutex);
    state->routing = tls.routing("console.example");
  }
  connect("https://console.example/");
  handshake();
  auto echoed = base::json::parse(read(request("GET", "/hosted/me")).body);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->at("bearer"), kAccess);
  // A redirect to plain http on the same host is not followed either.
  tls.set_handler([](const fixtures::RecordedRequest&) {
    ScriptedReply moved;
    moved.status = 301;
    moved.headers = {{"Location", "http://console.example/hosted/me"}};
    return moved;
  });
  // The 301 itself comes back, so the bridge did not go on to the plain http address.
  EXPECT_EQ(read(request("GET", "/hosted/me")).status, 301);
}

}  // namespace
}  // namespace veldro::workspace
