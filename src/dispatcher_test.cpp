// Tests of the command dispatcher: the table, argument decoding by exact key and type, the thread
// each body runs on, and what reaches (or never reaches) a body.
#include "src/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "src/shell_fixture.h"
#include "testing/json_text.h"

namespace veldro {
namespace {

using base::json::Value;
using testing_shell::ShellTest;
namespace wv = platform::webview;

using fixtures::json_value;

// Puts a JSON payload through decode without an application. The parsed payload is a named local,
// so it stays alive for the whole decode call, and the caller is a default-constructed view. The
// workspace_request cases below therefore expect document to keep its default of 0, because that
// field comes from the calling page and not from the payload.
std::expected<DecodedCall, wv::Error> decode_json(std::string_view command, std::string_view json) {
  const Value payload = json_value(json);
  return decode(command, wv::Args(command, payload, wv::WebView()));
}

// The set names the ten commands that must run on the main thread, and the rest of the table must
// be kAsyncTask. Moving a command to the other thread means changing this set together with the
// table.
TEST(CommandTable, HoldsThe22CommandsWithTheirThreads) {
  // forget_access waits for the keyring, so it runs as a task: only its retiring of the views
  // goes to the main thread.
  const std::set<std::string_view> main_thread{
      "console_address",           "open_in_browser",     "expand_setup",   "quit_app",
      "desktop_permission_status", "desktop_permissions", "desktop_return", "desktop_stop",
      "desktop_restart",           "workspace_handshake"};
  // A set drops repeats, so the size check after the loop counts distinct names: 22 rows with one
  // name used twice would give 21 and fail.
  std::set<std::string_view> names;
  for (const CommandInfo& info : command_table()) {
    names.insert(info.name);
    // Compares two booleans, so it fails both ways: for a main-thread row missing from the set and
    // for a listed command that the table runs as a task. The name is streamed because the
    // booleans alone would not tell which row is wrong.
    EXPECT_EQ(info.runs == Runs::kMainThread, main_thread.contains(info.name)) << info.name;
  }
  EXPECT_EQ(names.size(), 22u);
  // Lookup is by the exact text. One name here differs from a real command by a capital letter,
  // the other by a trailing space, and neither may be folded or trimmed into a match.
  EXPECT_FALSE(find_command("Console_address"));
  EXPECT_FALSE(find_command("console_address "));
}

// Covers the accepted payloads. Argument keys are camelCase where the record's field is
// snake_case, such as durationSeconds for duration_seconds, while the ids inside a delivery
// reference keep their underscores. An optional key given as null decodes the same as one left
// out, and an unknown top-level key is ignored.
TEST(Decode, ReadsEachCommandsArgumentsByTheirExactKeys) {
  // expected is the whole CommandArgs variant and not one record, so a case fixes which argument
  // shape a command decodes to as well as the values in it.
  struct Case {
    const char* command;
    const char* payload;
    CommandArgs expected;
  };
  // The numeric cases sit on the edges of their types: 18446744073709551615 is the largest
  // std::uint64_t and 255 the largest std::uint8_t, and both must arrive unchanged. Empty input is
  // valid too: an address of "" and a bytes array with no elements decode as they are. When a
  // record gains a field, add it to these expected values, since their equality compares every
  // field.
  const Case cases[] = {
      {"console_address", "{}", NoArgs{}},
      {"quit_app", R"({"ignored":1})", NoArgs{}},
      {"cancel_connection", "{}", NoArgs{}},
      {"open_in_browser", R"({"address":"https://a.example/"})", AddressArgs{"https://a.example/"}},
      {"access_saved", R"({"address":""})", AddressArgs{""}},
      {"forget_access", R"({"address":"x"})", AddressArgs{"x"}},
      {"link_device", R"({"address":"y"})", LinkDeviceArgs{"y", {}}},
      {"link_device", R"({"address":"y","remember":false})", LinkDeviceArgs{"y", false}},
      {"expand_setup", R"({"expanded":true,"animate":false})", ExpandSetupArgs{true, false}},
      {"open_console", R"({"address":"a"})", OpenConsoleArgs{"a", {}, {}, {}}},
      {"open_console", R"({"address":"a","access":null,"remember":null,"showChat":null})",
       OpenConsoleArgs{"a", {}, {}, {}}},
      {"open_console", R"({"address":"a","access":"k","remember":false,"showChat":true})",
       OpenConsoleArgs{"a", "k", false, true}},
      // A misspelt optional key is simply absent.
      {"open_console", R"({"address":"a","show_chat":true})", OpenConsoleArgs{"a", {}, {}, {}}},
      {"desktop_pair_pending", R"({"presentation":0})", PresentationArgs{0}},
      {"desktop_permission_status", R"({"presentation":18446744073709551615})",
       PresentationArgs{18446744073709551615ULL}},
      {"desktop_return", R"({"presentation":2})", PresentationArgs{2}},
      {"desktop_stop", R"({"presentation":3})", PresentationArgs{3}},
      {"desktop_restart", R"({"presentation":4})", PresentationArgs{4}},
      {"desktop_permissions", R"({"presentation":1,"approved":true})",
       DesktopPermissionsArgs{1, true}},
      {"desktop_consent",
       R"({"presentation":1,"approved":true,"mode":"standard","durationSeconds":3600})",
       DesktopConsentArgs{1, true, "standard", 3600, {}}},
      {"desktop_consent",
       R"({"presentation":1,"approved":false,"mode":"m","durationSeconds":0,"duration":"hour"})",
       DesktopConsentArgs{1, false, "m", 0, "hour"}},
      {"workspace_handshake", R"({"protocol":255,"uiVersion":"1.2"})", HandshakeArgs{255, "1.2"}},
      {"workspace_request",
       R"({"nonce":"n","path":"/hosted/x","method":"GET","accept":"application/json"})",
       WorkspaceRequestArgs{"n", "/hosted/x", "GET", "application/json", {}}},
      {"workspace_request", R"({"nonce":"n","path":"p","method":"POST","accept":"a","body":"{}"})",
       WorkspaceRequestArgs{"n", "p", "POST", "a", "{}"}},
      {"workspace_save", R"({"nonce":"n","name":"a.txt","bytes":[0,1,255]})",
       WorkspaceSaveArgs{"n", "a.txt", {0, 1, 255}}},
      {"workspace_share", R"({"nonce":"n","name":"b","bytes":[],"sha256":"e3"})",
       WorkspaceShareArgs{"n", "b", {}, "e3"}},
      {"workspace_notify",
       R"({"nonce":"n","reference":{"worker_id":"w","session_id":"s","task_id":"t"},)"
       R"("language":"es"})",
       WorkspaceNotifyArgs{"n", DeliveryRef{"w", "s", "t"}, "es"}},
      // The reference also comes as an array of its three ids, in order.
      {"workspace_notify", R"({"nonce":"n","reference":["w","s","t"],"language":"en"})",
       WorkspaceNotifyArgs{"n", DeliveryRef{"w", "s", "t"}, "en"}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_json(c.command, c.payload);
    // An ASSERT and not an EXPECT, because the lines after it dereference decoded, which holds no
    // value after a failure. The error text is only read when the assertion fails.
    ASSERT_TRUE(decoded.has_value())
        << c.command << " " << c.payload << ": " << decoded.error().text();
    // The name has to be checked apart from the arguments because commands share shapes:
    // desktop_stop and desktop_restart both decode to PresentationArgs, so equal arguments would
    // not show that the wrong command was found.
    EXPECT_EQ(decoded->command.name, c.command);
    // Two variants are equal only when they hold the same alternative with equal contents, so a
    // right value in the wrong record fails as well.
    EXPECT_TRUE(decoded->args == c.expected) << c.command << " " << c.payload;
  }
}

// Covers the refused payloads. The page learns from the error text which key was wrong, so each
// case gives the key that the text must name. For a fault inside a reference that is the outer key
// "reference", not the id that was missing or mistyped.
TEST(Decode, RefusesMissingKeysAndWrongTypesNamingTheKey) {
  struct Case {
    const char* command;
    const char* payload;
    const char* key;
  };
  // Values are never converted: 1 is not true, "1" is not a number, and 1.5 and -1 are not
  // presentations. The range cases are one step past the limit, 256 for a byte and
  // 18446744073709551616 for a std::uint64_t. A reference object is stricter than the payload
  // around it, since an extra key in it is refused. The case with enabled set to "yes" also lacks
  // review, so it passes only if enabled is read first, as table order requires.
  const Case cases[] = {
      {"open_in_browser", "{}", "address"},
      {"open_in_browser", R"({"address":null})", "address"},
      {"open_in_browser", R"({"Address":"https://a.example/"})", "address"},
      {"open_in_browser", R"({"address":5})", "address"},
      {"expand_setup", R"({"expanded":true})", "animate"},
      {"expand_setup", R"({"expanded":"true","animate":true})", "expanded"},
      {"expand_setup", R"({"expanded":1,"animate":true})", "expanded"},
      {"open_console", R"({"access":"k"})", "address"},
      {"open_console", R"({"address":"a","access":5})", "access"},
      {"open_console", R"({"address":"a","remember":"no"})", "remember"},
      {"open_console", R"({"address":"a","showChat":0})", "showChat"},
      {"desktop_stop", "{}", "presentation"},
      {"desktop_stop", R"({"presentation":-1})", "presentation"},
      {"desktop_stop", R"({"presentation":1.5})", "presentation"},
      {"desktop_stop", R"({"presentation":"1"})", "presentation"},
      {"desktop_restart", R"({"presentation":18446744073709551616})", "presentation"},
      {"desktop_permissions", R"({"presentation":1})", "approved"},
      {"desktop_consent", R"({"presentation":1,"approved":true,"mode":"m"})", "durationSeconds"},
      {"desktop_consent", R"({"presentation":1,"approved":true,"mode":"m","duration_seconds":1})",
       "durationSeconds"},
      {"desktop_consent",
       R"({"presentation":1,"approved":true,"mode":"m","durationSeconds":1,"duration":2})",
       "duration"},
      {"workspace_handshake", R"({"protocol":256,"uiVersion":"1"})", "protocol"},
      {"workspace_handshake", R"({"protocol":-1,"uiVersion":"1"})", "protocol"},
      {"workspace_handshake", R"({"protocol":1,"ui_version":"1"})", "uiVersion"},
      {"workspace_request", R"({"nonce":"n","path":"p","method":"GET"})", "accept"},
      {"workspace_request", R"({"nonce":"n","path":"p","method":"GET","accept":"a","body":[]})",
       "body"},
      {"workspace_save", R"({"nonce":"n","name":"a","bytes":[256]})", "bytes"},
      {"workspace_save", R"({"nonce":"n","name":"a","bytes":[-1]})", "bytes"},
      {"workspace_save", R"({"nonce":"n","name":"a","bytes":"AAE="})", "bytes"},
      {"workspace_share", R"({"nonce":"n","name":"a","bytes":[1]})", "sha256"},
      {"workspace_notify", R"({"nonce":"n","reference":"w","language":"es"})", "reference"},
      {"workspace_notify", R"({"nonce":"n","reference":null,"language":"es"})", "reference"},
      {"workspace_notify", R"({"nonce":"n","reference":{"worker_id":"w"},"language":"es"})",
       "reference"},
      {"workspace_notify",
       R"({"nonce":"n","reference":{"worker_id":"w","session_id":"s","task":"t"},)"
       R"("language":"es"})",
       "reference"},
      {"workspace_notify",
       R"({"nonce":"n","reference":{"worker_id":"w","session_id":"s","task_id":"t","x":1},)"
       R"("language":"es"})",
       "reference"},
      {"workspace_notify",
       R"({"nonce":"n","reference":{"worker_id":"w","session_id":"s","task_id":7},)"
       R"("language":"es"})",
       "reference"},
      {"workspace_notify", R"({"nonce":"n","reference":["w","s"],"language":"es"})", "reference"},
      {"workspace_notify", R"({"nonce":"n","reference":["w","s","t","u"],"language":"es"})",
       "reference"},
      {"workspace_notify", R"({"nonce":"n","reference":["w","s",null],"language":"es"})",
       "reference"},
      {"workspace_notifications", R"({"nonce":"n","workerId":"w"})", "review"},
      {"workspace_notifications", R"({"nonce":"n","workerId":"w","enabled":"yes"})", "enabled"},
      {"workspace_notifications", R"({"nonce":"n","worker_id":"w","review":{"__channel__":1}})",
       "workerId"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_json(c.command, c.payload);
    // Stops here if decoding succeeded, because the checks below call error(), which may only be
    // used when there is no value.
    ASSERT_FALSE(decoded.has_value()) << c.command << " " << c.payload;
    EXPECT_EQ(decoded.error().kind, wv::ErrorKind::kInvalidArgs) << c.command << " " << c.payload;
    // The key is searched together with its quotes, so one key cannot pass for a longer one:
    // "duration" is not found in a text that names "durationSeconds".
    EXPECT_NE(decoded.error().text().find('"' + std::string(c.key) + '"'), std::string::npos)
        << c.payload << " -> " << decoded.error().text();
  }
}

// The payload would be valid for open_console, so the name is the only thing wrong. The kind must
// be kNotFound and not kInvalidArgs, which keeps an unknown command distinct from a known one
// called badly.
TEST(Decode, AnUnknownNameIsNotFound) {
  auto decoded = decode_json("open_consoles", R"({"address":"a"})");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, wv::ErrorKind::kNotFound);
}

// Calls the dispatcher directly, with no framework around it. For a name it does not know it must
// return false and leave the responder unused, so that answering stays with whoever delivered the
// call.
TEST(Dispatcher, DeclinesAnUnknownNameWithoutReplying) {
  auto dispatch = make_dispatcher(ShellServices{});
  std::optional<Reply> reply;
  wv::Invoke call{"Console_address",
                  Value::object(),
                  wv::WebView(),
                  "veldro://localhost/",
                  wv::Responder([&](Reply r) { reply = std::move(r); }),
                  0};
  EXPECT_FALSE(dispatch(call));
  EXPECT_FALSE(call.responder.replied());
}

// ---- through the framework

// A call of each command whose body belongs to another part, from its page.
struct BodyCall {
  // The label picks the page the call is made from. It matters because a command is refused when
  // its caller has no grant for it, so a call listed under the wrong page would not reach its
  // body.
  const char* label;
  const char* command;
  const char* payload;
};
// Kept apart from kLaterPartCalls because the Unavailable fixture's test takes only that other
// list, while the Dispatch test runs both.
constexpr BodyCall kConnectionCalls[] = {
    {"main", "open_console", R"({"address":"a","remember":false})"},
    {"main", "cancel_connection", "{}"},
    {"main", "access_saved", R"({"address":"a"})"},
    {"main", "forget_access", R"({"address":"a"})"},
};
// Keep workspace_notifications last: the Dispatch test appends this list after kConnectionCalls
// and reads the final recorded call as WorkspaceNotificationsArgs.
constexpr BodyCall kLaterPartCalls[] = {
    {"main", "link_device", R"({"address":"a"})"},
    {"desktop-consent", "desktop_pair_pending", R"({"presentation":1})"},
    {"desktop-consent", "desktop_consent",
     R"({"presentation":1,"approved":true,"mode":"standard","durationSeconds":60})"},
    {"desktop-consent", "desktop_permission_status", R"({"presentation":1})"},
    {"desktop-consent", "desktop_permissions", R"({"presentation":1,"approved":true})"},
    {"desktop-consent", "desktop_return", R"({"presentation":1})"},
    {"notch", "workspace_handshake", R"({"protocol":1,"uiVersion":"1"})"},
    {"notch", "workspace_request", R"({"nonce":"n","path":"p","method":"GET","accept":"a"})"},
    {"notch", "workspace_save", R"({"nonce":"n","name":"a","bytes":[1]})"},
    {"notch", "workspace_share", R"({"nonce":"n","name":"a","bytes":[1],"sha256":"s"})"},
    {"notch", "workspace_notify", R"({"nonce":"n","reference":["w","s","t"],"language":"es"})"},
    {"notch", "workspace_notifications",
     R"({"nonce":"n","workerId":"w","review":{"__channel__":7}})"},
};

class Dispatch : public ShellTest {};

// Sends the calls one at a time and waits for each reply, so the recorded calls come in the order
// of the cases and can be compared index by index. The fixture's bodies answer "done" and record
// the command, the arguments and the thread they ran on.
TEST_F(Dispatch, EveryOtherPartsBodyGetsItsDecodedArgumentsOnItsThread) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(1);
  std::vector<BodyCall> cases(std::begin(kConnectionCalls), std::end(kConnectionCalls));
  cases.insert(cases.end(), std::begin(kLaterPartCalls), std::end(kLaterPartCalls));
  for (const BodyCall& c : cases) {
    auto reply = call(c.label, c.command, json_value(c.payload));
    // The reply has two levels: the optional tells whether an answer came at all, and the expected
    // inside it whether that answer was a value or an error. Both must hold before the double
    // dereference below.
    ASSERT_TRUE(reply && reply->has_value()) << c.command;
    EXPECT_EQ(**reply, Value("done"));
  }
  const auto calls = bodies_->calls();
  // Must stop the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].command, cases[i].command);
    const bool main_thread = find_command(cases[i].command)->runs == Runs::kMainThread;
    // The test's own thread is the one that delivers the calls, so a main-thread body must have
    // run on it and a task body on some other. Comparing the two booleans checks both directions.
    EXPECT_EQ(calls[i].thread == std::this_thread::get_id(), main_thread) << cases[i].command;
    const Value payload = json_value(cases[i].payload);
    // Decodes again with the view the call really came from, not an empty one: workspace_request
    // carries its page's document, which would otherwise differ from the recorded arguments.
    auto expected = decode(cases[i].command,
                           wv::Args(cases[i].command, payload, *app().webview(cases[i].label)));
    ASSERT_TRUE(expected.has_value()) << cases[i].command;
    EXPECT_TRUE(calls[i].args == expected->args) << cases[i].command << " " << cases[i].payload;
  }
  // The loop compares one decoding with another, so this pins the channel to a literal:
  // "__channel__":7 in the payload must give a channel whose id is 7.
  EXPECT_EQ(std::get<WorkspaceNotificationsArgs>(calls.back().args).review.id(), 7u);
}

// The key is misspelt as "adress", and unknown keys are ignored, so the call fails for lack of the
// required "address". The whole sentence is compared because it is what the page receives, and the
// empty record shows that decoding comes before the body.
TEST_F(Dispatch, ABadArgumentEndsTheCallBeforeTheBody) {
  ASSERT_TRUE(app_) << build_error_;
  auto reply = call("main", "open_console", json_value(R"({"adress":"https://a.example/"})"));
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_EQ(reply->error(),
            "invalid argument \"address\" of command \"open_console\": missing required key");
  EXPECT_TRUE(bodies_->calls().empty());
}

// The open_console and desktop_stop payloads are well formed, so those two are refused for the
// page that called and not for their arguments. desktop_stop has no method in CommandBodies, so
// its refusal has to be read from the reply and cannot show in the recorded calls.
TEST_F(Dispatch, AnUngrantedCallerNeverReachesTheBody) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(1);
  auto from_notch = call("notch", "open_console", json_value(R"({"address":"a"})"));
  ASSERT_TRUE(from_notch && !from_notch->has_value());
  EXPECT_EQ(from_notch->error(), wv::refusal_text("open_console", "notch", "notch"));
  auto stop_from_notch = call("notch", "desktop_stop", json_value(R"({"presentation":1})"));
  ASSERT_TRUE(stop_from_notch && !stop_from_notch->has_value());
  auto request_from_main = call("main", "workspace_request", json_value("{}"));
  ASSERT_TRUE(request_from_main && !request_from_main->has_value());
  EXPECT_TRUE(bodies_->calls().empty());
}

// The application's own bodies, as start-up makes them when none are given.
class Unavailable : public ShellTest {
  // Clears the recording bodies so that start-up makes the application's own, and hands over a
  // fake secret store for the run.
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;
    options.secrets = std::make_shared<platform::FakeSecretStore>();
  }
};

TEST_F(Unavailable, BodiesOfLaterPartsSayTheyAreNotAvailableYet) {
  ASSERT_TRUE(app_) << build_error_;
  open_consent(1);
  std::vector<BodyCall> cases(std::begin(kLaterPartCalls), std::end(kLaterPartCalls));
  // Built, with tests of their own.
  const std::vector<std::string_view> built = {"workspace_handshake",
                                               "workspace_request",
                                               "workspace_save",
                                               "workspace_share",
                                               "workspace_notify",
                                               "workspace_notifications",
                                               "link_device",
                                               "desktop_return",
                                               "desktop_pair_pending",
                                               "desktop_consent",
                                               "desktop_permission_status",
                                               "desktop_permissions"};
  for (const BodyCall& c : cases) {
    if (std::find(built.begin(), built.end(), c.command) != built.end()) continue;
    auto reply = call(c.label, c.command, json_value(c.payload));
    ASSERT_TRUE(reply && !reply->has_value()) << c.command;
    EXPECT_EQ(reply->error(), "Esta función aún no está disponible.") << c.command;
  }
}

}  // namespace
}  // namespace veldro
