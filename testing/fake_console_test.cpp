// The fake console as tests and a person use it: routes by method and path, sequences and
// handlers, the strict script format, the live console over the notch views' script, and the
// program veldro-fake-console run as a person would.
#include "testing/fake_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "testing/live_console.h"

extern char** environ;

namespace fixtures {
namespace {

using base::json::Value;

base::HttpClient& client() {
  static base::HttpClient http([] {
    base::HttpPolicy policy;
    policy.schemes = {"http"};
    return policy;
  }());
  return http;
}

base::HttpResponse send(std::string method, std::string url, std::string body = "") {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (!body.empty()) request.body = std::move(body);
  auto response = client().send(request);
  EXPECT_TRUE(response.has_value()) << response.error().detail;
  return response.value_or(base::HttpResponse{});
}

TEST(FakeConsole, RoutesByMethodAndPathAndRecordsEveryRequest) {
  FakeConsole console;
  EXPECT_EQ(console.address(), "http://127.0.0.1:" + std::to_string(console.port()) + "/");
  console.route_json("GET", "/hosted/me", {{"subject_id", "wk-1"}});
  console.route_sequence("POST", "/hosted/auth/device/token",
                         {FakeConsole::json({{"error", "authorization_pending"}}, 400),
                          FakeConsole::json({{"access_token", "kd-x"}})});
  console.route_handler("POST", "/hosted/echo", [](const RecordedRequest& request) {
    ScriptedReply reply;
    reply.body = request.body;
    return reply;
  });

  EXPECT_EQ(send("GET", console.address() + "hosted/me?x=1").body, R"({"subject_id":"wk-1"})");
  EXPECT_EQ(send("POST", console.address() + "hosted/me").status, 404);  // another method
  std::vector<long> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(send("POST", console.address() + "hosted/auth/device/token").status);
  }
  EXPECT_EQ(polls, (std::vector<long>{400, 200, 200}));  // the last reply repeats
  EXPECT_EQ(send("POST", console.address() + "hosted/echo", "hello").body, "hello");
  const auto missing = send("GET", console.address() + "nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not_found"})");

  EXPECT_EQ(console.requests().size(), 7u);
  const auto me = console.requests("GET", "/hosted/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].query, "x=1");
  EXPECT_EQ(console.requests("POST", "/hosted/echo").at(0).body, "hello");
}

TEST(FakeConsole, ScriptsAreReadStrictly) {
  struct Case {
    const char* text;
    const char* error;  // contained in the message; "" for a script that reads
  };
  const Case cases[] = {
      {R"({"routes":[{"method":"GET","path":"/hosted/me","replies":[{"json":{"a":1}},)"
       R"({"status":500,"body":"down","headers":{"Retry-After":"1"},"delay_ms":5}]}]})",
       ""},
      {R"({"routes":[]})", ""},
      {"[", "not JSON"},
      {R"({"routes":{}})", "\"routes\""},
      {R"({"routes":[],"extra":1})", "unknown member \"extra\""},
      {R"({"routes":[],"routes":[]})", "duplicate"},
      {R"({"routes":[{"method":"GET","path":"hosted","replies":[{}]}]})", "begins with"},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[]}]})", "non-empty"},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[{"json":1,"body":"x"}]}]})",
       "not both"},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[{"status":99}]}]})", "100 to 599"},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[{"headers":{"X":1}}]}]})",
       "not a string"},
      {R"({"routes":[{"path":"/a","replies":[{}]}]})", "\"method\""},
      {R"({"routes":[],"echo_hosted":true})", ""},
      {R"({"routes":[],"echo_hosted":1})", "\"echo_hosted\""},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[{"declared_length":9,)"
       R"("delay_mid_body_ms":5,"close_mid_body":false}]}]})",
       ""},
      {R"({"routes":[{"method":"GET","path":"/a","replies":[{"close_mid_body":1}]}]})",
       "\"close_mid_body\""},
  };
  for (const Case& c : cases) {
    auto script = FakeConsole::load_script(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(script.has_value()) << c.text << ": " << script.error();
    } else {
      ASSERT_FALSE(script.has_value()) << c.text;
      EXPECT_NE(script.error().find(c.error), std::string::npos)
          << c.text << ": " << script.error();
    }
  }
  FakeConsole console;
  console.apply_script(*FakeConsole::load_script(cases[0].text));
  EXPECT_EQ(send("GET", console.address() + "hosted/me").body, R"({"a":1})");
  const auto down = send("GET", console.address() + "hosted/me");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "down");
}

// The records the notch views are shown and tested with (console_views.json, also read by the
// page tests): a script the program serves as it stands, with content in every list a view shows.
TEST(FakeConsole, ServesTheNotchViewsRecords) {
  std::ifstream in(VELDRO_CONSOLE_VIEWS, std::ios::binary);
  ASSERT_TRUE(in) << VELDRO_CONSOLE_VIEWS;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto script = FakeConsole::load_script(text);
  ASSERT_TRUE(script.has_value()) << script.error();
  FakeConsole console;
  console.apply_script(*script);
  for (const char* path : {"hosted/sessions", "hosted/tasks", "hosted/native-permissions",
                           "hosted/action-drafts", "hosted/routines"}) {
    const auto reply = send("GET", console.address() + path);
    EXPECT_EQ(reply.status, 200) << path;
    auto body = base::json::parse(reply.body);
    ASSERT_TRUE(body.has_value()) << path;
    EXPECT_TRUE(body->is_array() && !body->empty()) << path;
  }
  const auto me = base::json::parse(send("GET", console.address() + "hosted/me").body);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->at("role"), "worker");
}

// An edited action draft goes back in the shape the console gave it: under the members it came
// in, each value of the kind it came as; a stale revision is a conflict.
TEST(FakeConsole, DraftUpdatesSendTheDraftBackAsItCame) {
  FakeConsole console;
  console.apply_script(*FakeConsole::load_script(
      R"({"routes":[{"method":"GET","path":"/hosted/action-drafts/ad-1","replies":[{"json":)"
      R"({"id":"ad-1","kind":"action","tool":"calendario.crear","revision":2,"to":["a@example.com"],)"
      R"("arguments":{"dia":"2026-01-09","plazas":3,"sala":true,"notas":null,"extra":{"planta":2}}}}]}]})"));
  struct Case {
    const char* body;
    long status;
    const char* detail;  // contained in the refusal
  };
  const Case cases[] = {
      {R"({"revision":2,"arguments":{"dia":"2026-01-10","plazas":4,"sala":false,"notas":null,)"
       R"("extra":{"planta":3}}})",
       200, ""},
      {R"({"revision":2,"to":["a@example.com","b@example.com"]})", 200, ""},
      {R"({"revision":2,"fields":{"dia":"2026-01-10"}})", 422, "\"fields\""},
      {R"({"revision":2,"arguments":{"dia":"2026-01-10","plazas":"3","sala":true,"notas":null,)"
       R"("extra":{"planta":2}}})",
       422, "\"plazas\""},
      {R"({"revision":2,"arguments":{"dia":"2026-01-10","plazas":3,"sala":"true","notas":null,)"
       R"("extra":{"planta":2}}})",
       422, "\"sala\""},
      {R"({"revision":2,"arguments":{"dia":"2026-01-10"}})", 422, "is missing"},
      {R"({"revision":2,"arguments":{"dia":"x","plazas":3,"sala":true,"notas":null,)"
       R"("extra":{"planta":2},"nuevo":1}})",
       422, "\"nuevo\""},
      {R"({"revision":2,"to":"a@example.com, b@example.com"})", 422, "\"to\""},
      {R"({"revision":2,"arguments":{"dia":"x","plazas":3,"sala":true,"notas":null,"extra":"{}"}})",
       422, "\"extra\""},
      {R"({"arguments":{}})", 422, "\"revision\""},
      {R"([])", 422, "object"},
      {R"({"revision":1,"to":["a@example.com"]})", 409, ""},
  };
  for (const Case& c : cases) {
    const auto reply = send("PUT", console.address() + "hosted/action-drafts/ad-1", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"revision":3})") << c.body;
    }
    if (c.status == 422) {
      auto refusal = base::json::parse(reply.body);
      ASSERT_TRUE(refusal.has_value()) << reply.body;
      EXPECT_NE(refusal->value("detail", "").find(c.detail), std::string::npos)
          << c.body << ": " << reply.body;
    }
  }
}

TEST(FakeConsole, EchoModeAnswersUnscriptedHostedRoutesWithWhatArrived) {
  FakeConsole console;
  console.apply_script(*FakeConsole::load_script(
      R"({"routes":[{"method":"GET","path":"/hosted/me","replies":[{"status":404,"body":"no"},)"
      R"({"status":200,"body":"abcdef","declared_length":9,"headers":{"Connection":"close"}}]}],)"
      R"("echo_hosted":true})"));
  base::HttpRequest request;
  request.method = "POST";
  request.url = console.address() + "hosted/tasks/t-1/cancel?x=1&y=2";
  request.bearer = "kd-token";
  request.headers = {{"accept", "application/json"}};
  request.body = "{\"a\":1}";
  auto echoed = client().send(request);
  ASSERT_TRUE(echoed) << echoed.error().detail;
  auto value = base::json::parse(echoed->body);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("method"), "POST");
  EXPECT_EQ(value->at("path"), "/hosted/tasks/t-1/cancel");
  EXPECT_EQ(value->at("query"), "x=1&y=2");
  EXPECT_EQ(value->at("bearer"), "kd-token");
  EXPECT_EQ(value->at("body_length"), 7);
  EXPECT_NE(value->at("headers").dump().find(R"(["accept","application/json"])"),
            std::string::npos);
  // Scripted routes answer first; outside "/hosted/" nothing is echoed.
  EXPECT_EQ(send("GET", console.address() + "hosted/me").status, 404);
  request.method = "GET";
  request.url = console.address() + "hosted/me";
  request.body.reset();
  auto lying = client().send(request);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().failure, base::HttpFailure::kReadFailed);
  EXPECT_EQ(send("GET", console.address() + "other").status, 404);
  auto plain = base::json::parse(send("GET", console.address() + "hosted/x").body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("query"), nullptr);
  EXPECT_EQ(plain->at("bearer"), nullptr);
}

// ---- the program

struct Program {
  pid_t pid = -1;
  int out = -1;  // the program's standard output
  int in = -1;   // its standard input
};

Program start(std::vector<std::string> args, const std::filesystem::path& err) {
  int fds[2];
  int input[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), VELDRO_FAKE_CONSOLE);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Program program;
  EXPECT_EQ(posix_spawn(&program.pid, VELDRO_FAKE_CONSOLE, &actions, nullptr, argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(input[0]);
  program.out = fds[0];
  program.in = input[1];
  return program;
}

// One line of the program's output (blocking).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class FakeConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veldro-fake-console-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Serves its script until terminated; every request is printed with --verbose only, so that a
// person's terminal keeps the lines that tell what to do.
TEST_F(FakeConsoleProgram, ServesItsScriptAndPrintsEveryRequestOnlyWhenVerbose) {
  const auto script = dir_ / "script.json";
  std::ofstream(script) << R"({"routes":[{"method":"GET","path":"/hosted/me",)"
                           R"("replies":[{"json":{"subject_id":"wk-1"}}]}]})";
  for (const bool verbose : {true, false}) {
    std::vector<std::string> args = {"--port", "0", "--script", script.string()};
    if (verbose) args.push_back("--verbose");
    Program program = start(args, dir_ / "err");
    const std::string first = read_line(program.out);
    const std::string prefix = "veldro-fake-console: listening on http://127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const std::string address =
        first.substr(std::string("veldro-fake-console: listening on ").size());

    EXPECT_EQ(send("GET", address + "hosted/me").body, R"({"subject_id":"wk-1"})");
    EXPECT_EQ(send("POST", address + "hosted/other?a=1").status, 404);

    ::close(program.in);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(wait_exit(program.pid), 0);
    std::string rest;
    for (std::string line; !(line = read_line(program.out)).empty();) rest += line + "\n";
    ::close(program.out);
    EXPECT_EQ(rest, verbose ? "GET /hosted/me 200\nPOST /hosted/other?a=1 404\n" : "") << verbose;
  }
}

// As scripts/trial runs it: https with the file of its test CA named, live, and a device link
// code typed on its input confirming that link.
TEST_F(FakeConsoleProgram, ServesHttpsAndConfirmsALinkCodeTypedOnItsInput) {
  Program program = start({"--port", "0", "--https"}, dir_ / "err");
  const std::string listening = read_line(program.out);
  const std::string prefix = "veldro-fake-console: listening on https://127.0.0.1:";
  ASSERT_EQ(listening.rfind(prefix, 0), 0u) << listening;
  const std::string address =
      listening.substr(std::string("veldro-fake-console: listening on ").size());
  const std::string ca = read_line(program.out);
  ASSERT_EQ(ca.rfind("veldro-fake-console: test CA in /", 0), 0u) << ca;

  base::HttpPolicy policy;
  policy.routing.extra_ca_file = ca.substr(std::string("veldro-fake-console: test CA in ").size());
  base::HttpClient https(policy);
  const auto post = [&](std::string path, std::string body) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = address + path;
    request.body = std::move(body);
    auto response = https.send(request);
    EXPECT_TRUE(response) << path;
    return base::json::parse(response ? response->body : "").value_or(Value());
  };
  const auto started = post("hosted/auth/device/start", "{}");
  const std::string code = started.value("user_code", std::string());
  ASSERT_EQ(code.size(), 9u);
  std::string typed = "nada\n " + code + "\n";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(::write(program.in, typed.data(), typed.size()), ssize_t(typed.size()));
  std::string said;
  while (said.find("NADA") == std::string::npos || said.find("confirmado") == std::string::npos) {
    const std::string line = read_line(program.out);
    if (line.empty()) break;
    said += line + "\n";
  }
  EXPECT_NE(said.find("veldro-fake-console: no link waits for NADA"), std::string::npos) << said;
  EXPECT_NE(said.find("Código " + code + " confirmado."), std::string::npos) << said;
  const auto linked = post("hosted/auth/device/token",
                           base::json::write(Value{{"device_code", started["device_code"]}}));
  EXPECT_EQ(linked["status"], "linked");

  ::close(program.in);
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(wait_exit(program.pid), 0);
  ::close(program.out);
}

TEST_F(FakeConsoleProgram, RefusesBadArgumentsAndScripts) {
  const auto bad = dir_ / "bad.json";
  std::ofstream(bad) << R"({"routes":[{"method":"GET","path":"/a","replies":[]}]})";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{}, 2, "usage: veldro-fake-console --port N"},
      {{"--port"}, 2, "usage:"},
      {{"--port", "65536"}, 2, "usage:"},
      {{"--port", "x"}, 2, "usage:"},
      {{"--port", "0", "--verbose", "1"}, 2, "usage:"},
      {{"--port", "0", "--port", "1"}, 2, "usage:"},
      {{"--port", "0", "--script", (dir_ / "missing.json").string()}, 1, "cannot read"},
      {{"--port", "0", "--script", bad.string()}, 1, "non-empty"},
  };
  for (const Case& c : cases) {
    Program program = start(c.args, dir_ / "err");
    EXPECT_EQ(wait_exit(program.pid), c.status) << c.args.size();
    ::close(program.in);
    ::close(program.out);
    std::ifstream err(dir_ / "err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace fixtures

// ---- the live console

namespace fixtures {
namespace {

struct Answer {
  long status = 0;
  Value body;
  std::string text;
  std::string type;
};

class LiveConsoleTest : public ::testing::Test {
 protected:
  LiveConsoleTest() {
    LiveConsole::Options options;
    options.clock = &clock_;
    options.poll_hold = std::chrono::milliseconds(0);
    options.action_gap = std::chrono::milliseconds(0);
    options.say = [this](const std::string& line) { said_.push_back(line); };
    live_.emplace(console_, views(), options);
  }

  static Value views() {
    std::ifstream in(VELDRO_CONSOLE_VIEWS, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return *FakeConsole::load_script(text);
  }

  Answer call(std::string method, std::string path, std::optional<Value> body = std::nullopt,
              std::optional<std::string> bearer = std::nullopt) {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = console_.address() + path.substr(1);
    if (body)
      request.body = body->is_string() ? body->get<std::string>() : base::json::write(*body);
    request.bearer = std::move(bearer);
    auto response = client().send(request);
    EXPECT_TRUE(response) << path;
    Answer answer;
    if (!response) return answer;
    answer.status = response->status;
    answer.text = response->body;
    for (const auto& [name, value] : response->headers) {
      if (name == "content-type") answer.type = value;
    }
    if (auto parsed = base::json::parse(response->body)) answer.body = std::move(*parsed);
    return answer;
  }
  Value get(std::string path) { return call("GET", std::move(path)).body; }

  static std::vector<std::string> ids(const Value& list) {
    std::vector<std::string> out;
    for (const Value& entry : list) out.push_back(entry.value("id", std::string()));
    return out;
  }

  base::FakeClock clock_{1'700'000'000'000};
  FakeConsole console_;
  std::optional<LiveConsole> live_;
  std::vector<std::string> said_;
};

constexpr std::string_view kSession = "ss-11111111111111111111111111111111";

TEST_F(LiveConsoleTest, TheScriptsRecordsAreRecentAndItsOtherRoutesStayScripted) {
  // The script's latest change (a draft made at 08:59:50) is now; its approvals are pending.
  EXPECT_EQ(get("/hosted/action-drafts/ad-ffffffffffffffffffff")["created_at"],
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(ids(get("/hosted/native-permissions")),
            std::vector<std::string>{"np-11111111111111111111"});
  EXPECT_EQ(get("/hosted/me")["access_expires_at"].get<std::string>().substr(0, 4), "2024");
  EXPECT_EQ(get("/hosted/desktop/policy"), (Value{{"enabled", true}}));
  EXPECT_EQ(call("GET", "/hosted/nowhere").status, 404);
}

TEST_F(LiveConsoleTest, ASentTaskAppearsRunsAndCompletesUnlessCancelled) {
  const Value sent = {
      {"session_id", kSession}, {"prompt", "Resume el informe"}, {"idempotency_key", "task-1"}};
  const auto task = call("POST", "/hosted/tasks", sent).body;
  ASSERT_TRUE(task.contains("id"));
  EXPECT_EQ(call("POST", "/hosted/tasks", sent).body["id"], task["id"]);  // the same key
  const auto state = [&] {
    for (const Value& entry : get("/hosted/tasks")) {
      if (entry["id"] == task["id"]) return entry.value("state", std::string());
    }
    return std::string("missing");
  };
  struct Step {
    std::int64_t after_ms;
    const char* state;
  };
  for (const Step& step : {Step{0, "queued"}, Step{2'000, "running"}, Step{4'000, "completed"}}) {
    clock_.advance(step.after_ms);
    EXPECT_EQ(state(), step.state) << step.after_ms;
  }
  const auto page = get("/hosted/task-page?session_id=" + std::string(kSession) + "&newest=1");
  EXPECT_EQ(page["items"][0]["id"], task["id"]);
  EXPECT_NE(page["items"][0]["result"].get<std::string>().find("Resume el informe"),
            std::string::npos);

  const auto other =
      call("POST", "/hosted/tasks",
           Value{{"session_id", kSession}, {"prompt", "Otra"}, {"idempotency_key", "task-2"}})
          .body;
  EXPECT_EQ(
      call("POST", "/hosted/tasks/" + other["id"].get<std::string>() + "/cancel").body["state"],
      "cancelled");
  clock_.advance(10'000);
  EXPECT_EQ(get("/hosted/task-page?task_id=" +
                other["id"].get<std::string>())["items"][0]["task"]["state"],
            "cancelled");
  EXPECT_EQ(call("POST", "/hosted/tasks",
                 Value{{"session_id", "ss-ffffffffffffffffffffffffffffffff"}, {"prompt", "x"}})
                .status,
            404);
  // The terminal hears of each task once when it arrives and once when it is done.
  const auto count = [&](const std::string& line) {
    return std::count(said_.begin(), said_.end(), line);
  };
  EXPECT_EQ(count("Tarea recibida: «Resume el informe»"), 1);
  EXPECT_EQ(count("Tarea completada: «Resume el informe»"), 1);
  EXPECT_EQ(count("Tarea completada: «Otra»"), 0);
}

TEST_F(LiveConsoleTest, DecidedApprovalsGoAndAStaleDraftRevisionIsRefused) {
  const std::string request = "/hosted/native-permissions/np-11111111111111111111/decide";
  EXPECT_EQ(call("POST", request, Value{{"decision", "approve"}}).status, 200);
  EXPECT_TRUE(get("/hosted/native-permissions").empty());
  EXPECT_EQ(call("POST", request, Value{{"decision", "approve"}}).status, 404);

  const std::string draft = "/hosted/action-drafts/ad-eeeeeeeeeeeeeeeeeeee";
  struct Case {
    Value body;
    long status;
  };
  const Case edits[] = {{{{"revision", 2}, {"subject", "x"}}, 409},
                        {{{"revision", 3}, {"subject", "Reserva confirmada"}}, 200}};
  for (const Case& c : edits) EXPECT_EQ(call("PUT", draft, c.body).status, c.status);
  EXPECT_EQ(get(draft)["revision"], 4);
  EXPECT_EQ(get(draft)["subject"], "Reserva confirmada");
  EXPECT_EQ(call("POST", draft + "/decide", Value{{"decision", "approve"}, {"revision", 3}}).status,
            409);
  EXPECT_EQ(call("POST", draft + "/decide", Value{{"decision", "approve"}, {"revision", 4}}).status,
            200);
  EXPECT_EQ(ids(get("/hosted/action-drafts")), std::vector<std::string>{"ad-ffffffffffffffffffff"});
}

TEST_F(LiveConsoleTest, RoutinesHomeFilesAndConnectorsKeepWhatThePageSaved) {
  const auto routine =
      call("POST", "/hosted/routines", Value{{"name", "Resumen"}, {"prompt", "Resume"}}).body;
  const std::string path = "/hosted/routines/" + routine["id"].get<std::string>();
  EXPECT_EQ(call("PUT", path, Value{{"pinned", true}}).body["pinned"], true);
  const auto run = call("POST", path + "/run").body;
  clock_.advance(10'000);
  for (const Value& entry : get("/hosted/routines")) {
    if (entry["id"] != routine["id"]) continue;
    EXPECT_EQ(entry["last_run"]["task_id"], run["task_id"]);
    EXPECT_EQ(entry["last_run"]["state"], "completed");
  }
  EXPECT_EQ(call("DELETE", path).status, 200);
  EXPECT_EQ(call("DELETE", path).status, 404);

  EXPECT_EQ(
      call("PUT", "/hosted/routines/home", Value{{"cards", {"agent"}}, {"mods", nullptr}}).status,
      200);
  EXPECT_EQ(get("/hosted/routines/home")["cards"], Value::array({"agent"}));

  const std::string content = "# Notas\n";
  Value upload = {{"session_id", kSession},
                  {"name", "notas.md"},
                  {"mime", "text/markdown"},
                  {"size", content.size()},
                  {"sha256", base::sha256_hex(content)},
                  {"content_base64", base::base64_encode(content)}};
  Value lying = upload;
  lying["size"] = 3;
  EXPECT_EQ(call("POST", "/hosted/attachments", lying).status, 422);
  const auto stored = call("POST", "/hosted/attachments", upload).body;
  const auto source =
      call("GET", "/hosted/attachments/" + stored["id"].get<std::string>() + "/source");
  EXPECT_EQ(source.text, content);
  EXPECT_EQ(source.type, "text/markdown");

  const auto link = call("POST", "/hosted/connectors/hojas/connect").body;
  EXPECT_TRUE(link["link"].get<std::string>().starts_with("https://connect.veldro.com/link/"));
  const auto status = [&] {
    for (const Value& entry : get("/hosted/connectors/connections")) {
      if (entry["slug"] == "hojas") return entry["status"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(status(), "pending");
  clock_.advance(6'000);
  EXPECT_EQ(status(), "connected");
}

TEST_F(LiveConsoleTest, DeviceLinkingCompletesOnceItsCodeIsConfirmed) {
  const auto started =
      call("POST", "/hosted/auth/device/start", Value{{"name", "VeldroBot"}, {"platform", "macos"}})
          .body;
  const std::string code = started["user_code"];
  EXPECT_EQ(started["verification_uri"], console_.address() + "link?code=" + code);
  const Value poll = {{"device_code", started["device_code"]}};
  EXPECT_EQ(call("POST", "/hosted/auth/device/token", poll).body, (Value{{"status", "pending"}}));
  EXPECT_NE(call("GET", "/link?code=" + code).text.find(code), std::string::npos);
  EXPECT_EQ(call("POST", "/link", Value("code=XXXX-0000")).status, 404);
  EXPECT_EQ(call("POST", "/link", Value("code=" + code)).status, 200);
  const auto linked = call("POST", "/hosted/auth/device/token", poll).body;
  EXPECT_EQ(linked["status"], "linked");
  EXPECT_TRUE(linked["access_token"].get<std::string>().starts_with("kd-"));

  // Confirmed from the console's own terminal; a code that waits for nothing is refused.
  const auto second = call("POST", "/hosted/auth/device/start", Value::object()).body;
  EXPECT_FALSE(live_->confirm_link("ZZZZ-9999"));
  EXPECT_TRUE(live_->confirm_link(second["user_code"].get<std::string>()));
  EXPECT_EQ(call("POST", "/hosted/auth/device/token", Value{{"device_code", second["device_code"]}})
                .body["status"],
            "linked");
  clock_.advance(600'000);
  EXPECT_EQ(call("POST", "/hosted/auth/device/token", poll).status, 400);
}

TEST_F(LiveConsoleTest, TheRelayOffersTheScriptedActionsUnderTheConsentAndShowsTheirSteps) {
  const std::string code =
      call("POST", "/hosted/desktop/pairings", Value{{"name", "Veldro"}}).body["pairing_code"];
  EXPECT_EQ(code.size(), 48u);
  const auto pair = call("POST", "/hosted/desktop/pair", Value{{"pairing_code", code}}).body;
  EXPECT_EQ(call("POST", "/hosted/desktop/pair", Value{{"pairing_code", code}}).status, 404);
  EXPECT_EQ(pair["origin"], console_.address().substr(0, console_.address().size() - 1));
  EXPECT_EQ(pair["worker_id"], "wk-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(pair["company_id"], "Acme");
  const std::string token = pair["device_token"];
  EXPECT_EQ(token.size(), 51u);
  // Without the device's token the relay knows nobody.
  EXPECT_EQ(call("POST", "/hosted/desktop/poll", Value{{"wait_ms", 20'000}}).status, 401);

  const Value consent = {{"approved", true},   {"duration", "hour"},  {"duration_seconds", 3600},
                         {"mode", "standard"}, {"platform", "macos"}, {"session_id", kSession}};
  const auto granted = call("POST", "/hosted/desktop/consent", consent, token).body;
  EXPECT_EQ(
      granted["expires_at_ms"].get<std::int64_t>() - granted["issued_at_ms"].get<std::int64_t>(),
      3'600'000);
  EXPECT_EQ(granted["device"], pair["device_id"]);

  std::vector<std::string> actions;
  for (const auto& expected : LiveConsole::default_actions()) {
    const auto offered =
        call("POST", "/hosted/desktop/poll", Value{{"wait_ms", 20'000}}, token).body;
    ASSERT_TRUE(offered.contains("request")) << offered;
    const Value& offer = offered["request"];
    actions.push_back(offer["action"]);
    EXPECT_EQ(offer["arguments"], expected.arguments);
    EXPECT_EQ(offer["authority"]["scope"]["session"], kSession);
    EXPECT_EQ(offer["authority"]["valid_until_ms"].get<std::int64_t>() -
                  offer["authority"]["checked_at_ms"].get<std::int64_t>(),
              5'000);
    // One at a time: until this one is done, a poll offers nothing.
    EXPECT_FALSE(
        call("POST", "/hosted/desktop/poll", Value::object(), token).body.contains("request"));
    const Value id = {{"request_id", offer["id"]}};
    EXPECT_EQ(call("POST", "/hosted/desktop/started", id, token).body["allow_start"], true);
    EXPECT_EQ(call("POST", "/hosted/desktop/authority", id, token).body["allowed"], true);
    const Value result = {
        {"content",
         {{{"type", "image"}, {"data", base::base64_encode("jpeg")}, {"mimeType", "image/jpeg"}}}}};
    EXPECT_EQ(call("POST", "/hosted/desktop/completed",
                   Value{{"request_id", offer["id"]},
                         {"success", true},
                         {"raw_json", base::json::write(result)}},
                   token)
                  .body,
              (Value{{"accepted", true}}));
  }
  EXPECT_EQ(actions,
            (std::vector<std::string>{"get_desktop_state", "click", "type_text", "press_key"}));

  const auto activity = get("/hosted/desktop/sessions/" + std::string(kSession) + "/activity");
  EXPECT_EQ(activity["active"], true);
  ASSERT_EQ(activity["steps"].size(), 4u);
  EXPECT_EQ(activity["steps"][0]["action"], "press_key");  // newest first
  EXPECT_EQ(activity["steps"][0]["state"], "completed");
  const auto capture =
      call("GET", "/hosted/desktop/steps/" + activity["steps"][3]["effect_id"].get<std::string>() +
                      "/capture");
  EXPECT_EQ(capture.text, "jpeg");
  EXPECT_EQ(capture.type, "image/jpeg");

  EXPECT_EQ(call("POST", "/hosted/desktop/stop", Value{{"session_id", kSession}}, token).body,
            (Value{{"stopped", true}}));
  EXPECT_EQ(get("/hosted/desktop/sessions/" + std::string(kSession) + "/activity")["active"],
            false);
  EXPECT_EQ(call("POST", "/hosted/desktop/poll", Value::object(), token).body,
            (Value{{"stopped", true}}));
}

TEST_F(LiveConsoleTest, SharedFoldersAreListedOnlineWhileTheirComputerPolls) {
  const std::string code = call("POST", "/hosted/desktop/files/pairings").body["pairing_code"];
  // A folder pairing code is not a desktop one.
  EXPECT_EQ(call("POST", "/hosted/desktop/pair", Value{{"pairing_code", code}}).status, 404);
  const auto pair = call("POST", "/hosted/desktop/files/pair", Value{{"pairing_code", code}}).body;
  const std::string token = pair["device_token"];
  const Value folder = {
      {"id", "lf-" + std::string(32, 'a')}, {"name", "Informes"}, {"state", "ready"}};
  EXPECT_EQ(call("POST", "/hosted/desktop/files/poll",
                 Value{{"folders", {folder}}, {"platform", "macos"}, {"wait_ms", 20'000}}, token)
                .body,
            (Value{{"enabled", true}}));
  const auto listed = [&] { return get("/hosted/desktop/files")["folders"]; };
  EXPECT_EQ(listed(),
            Value::array({{{"id", folder["id"]}, {"name", "Informes"}, {"online", true}}}));
  clock_.advance(60'000);
  EXPECT_EQ(listed()[0]["online"], false);
}

}  // namespace
}  // namespace fixtures
