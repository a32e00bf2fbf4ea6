// The fake console as tests and a person use it: routes by method and path, sequences and
// handlers, the strict script format, and the program veldro-fake-console run as a person would.
#include "testing/fake_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/http.h"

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
};

Program start(std::vector<std::string> args, const std::filesystem::path& err) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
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
  program.out = fds[0];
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

TEST_F(FakeConsoleProgram, ServesItsScriptAndPrintsEveryRequestUntilTerminated) {
  const auto script = dir_ / "script.json";
  std::ofstream(script) << R"({"routes":[{"method":"GET","path":"/hosted/me",)"
                           R"("replies":[{"json":{"subject_id":"wk-1"}}]}]})";
  Program program = start({"--port", "0", "--script", script.string()}, dir_ / "err");
  const std::string first = read_line(program.out);
  const std::string prefix = "veldro-fake-console: listening on http://127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string address =
      first.substr(std::string("veldro-fake-console: listening on ").size());

  EXPECT_EQ(send("GET", address + "hosted/me").body, R"({"subject_id":"wk-1"})");
  EXPECT_EQ(read_line(program.out), "GET /hosted/me 200");
  EXPECT_EQ(send("POST", address + "hosted/other?a=1").status, 404);
  EXPECT_EQ(read_line(program.out), "POST /hosted/other?a=1 404");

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
    ::close(program.out);
    std::ifstream err(dir_ / "err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace fixtures
