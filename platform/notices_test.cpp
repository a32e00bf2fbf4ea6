// Tests of the notice centres: the fake's deferred answers, and the libnotify centre against a
// small notification server of our own on a private D-Bus session.
#include "platform/notices.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/notification_server.h"

namespace platform {
namespace {

TEST(FakeNoticeCenterTest, AnswersOnlyWhenSettled) {
  FakeNoticeCenter centre;
  std::vector<std::string> answers;
  centre.post({"n-1", "VeldroBot", "body"}, [&](std::optional<std::string> error) {
    answers.push_back(error.value_or("shown"));
  });
  centre.fail_next_post("refused");
  centre.post({"n-2", "VeldroBot", "body"}, [&](std::optional<std::string> error) {
    answers.push_back(error.value_or("shown"));
  });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(centre.settle(), 2u);
  EXPECT_EQ(answers, (std::vector<std::string>{"shown", "refused"}));
  EXPECT_EQ(centre.on_screen(), std::vector<std::string>{"n-1"});
  centre.remove({"n-1", "unknown"});
  EXPECT_TRUE(centre.on_screen().empty());
  EXPECT_EQ(centre.removed(), (std::vector<std::string>{"n-1", "unknown"}));
}

TEST(FakeNoticeCenterTest, RequestGrantsOnlyAnUndecidedAuthorization) {
  FakeNoticeCenter centre;
  centre.set_request_result(NoticeAuthorization::kDenied);
  centre.request_authorization({});
  std::optional<NoticeAuthorization> read;
  centre.read_authorization([&](NoticeAuthorization a) { read = a; });
  centre.settle();
  EXPECT_EQ(read, NoticeAuthorization::kDenied);
  centre.set_request_result(NoticeAuthorization::kAuthorized);
  centre.request_authorization({});
  centre.read_authorization([&](NoticeAuthorization a) { read = a; });
  centre.settle();
  EXPECT_EQ(read, NoticeAuthorization::kDenied);
}

// ---- the libnotify centre

constexpr const char* kInSession = "VELDRO_TEST_IN_NOTICE_SESSION";

// A session bus that starts no service on demand, so no installed notification server (which
// would need a display) takes the name the test's own server asks for.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs this executable again, limited to `test`, inside a D-Bus session of its own.
void run_in_private_session(const std::string& test) {
  std::string dir_template = ::testing::TempDir() + "/notice-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path config = dir / "session.conf";
  {
    std::ofstream out(config);
    out << kBusConfig;
  }
  std::vector<std::string> env = fixtures::environment_without(
      [](std::string_view name) { return name.starts_with("DBUS_") || name == "DISPLAY"; });
  env.push_back(std::string(kInSession) + "=1");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config.string(), "--",
                                   self, "--gtest_filter=" + test};
  const fixtures::CStrings argv(args);
  const fixtures::CStrings envp(env);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.get(), envp.get()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the private session failed";
}

// Runs the default main context (this thread's, as the GTK loop would) until `done` holds.
bool iterate_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(LibnotifyCenterTest, PostsClicksAndWithdrawsOnAPrivateBus) {
  if (std::getenv(kInSession) == nullptr) {
    run_in_private_session("LibnotifyCenterTest.PostsClicksAndWithdrawsOnAPrivateBus");
    return;
  }
  auto centre = make_libnotify_center("VeldroBot");
  std::vector<std::string> clicked;
  bool withdraw_on_click = false;
  centre->on_activated([&](const std::string& id) {
    clicked.push_back(id);
    if (withdraw_on_click) centre->remove({id});
  });

  // No server on the bus: denied, and a post fails with the bus's error.
  std::optional<NoticeAuthorization> read;
  centre->read_authorization([&](NoticeAuthorization a) { read = a; });
  EXPECT_FALSE(read.has_value()) << "answered inside the call";
  ASSERT_TRUE(iterate_until([&] { return read.has_value(); }));
  EXPECT_EQ(read, NoticeAuthorization::kDenied);
  std::optional<std::optional<std::string>> answer;
  centre->post({"veldro-notice-0", "VeldroBot", "Tu entrega está lista"},
               [&](std::optional<std::string> error) { answer = error; });
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->has_value());

  fixtures::NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  read.reset();
  centre->read_authorization([&](NoticeAuthorization a) { read = a; });
  ASSERT_TRUE(iterate_until([&] { return read.has_value(); }));
  EXPECT_EQ(read, NoticeAuthorization::kAuthorized);
  std::optional<std::string> request_error = "unanswered";
  centre->request_authorization([&](std::optional<std::string> error) { request_error = error; });
  ASSERT_TRUE(iterate_until([&] { return !request_error.has_value(); }));

  answer.reset();
  centre->post({"veldro-notice-1", "VeldroBot", "Tu entrega está lista"},
               [&](std::optional<std::string> error) { answer = error; });
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  answer.reset();
  centre->post({"veldro-notice-2", "VeldroBot", "A task needs review"},
               [&](std::optional<std::string> error) { answer = error; });
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  auto posted = server.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].app_name, "VeldroBot");
  EXPECT_EQ(posted[0].summary, "VeldroBot");
  EXPECT_EQ(posted[0].body, "Tu entrega está lista");
  EXPECT_EQ(posted[1].body, "A task needs review");
  ASSERT_GE(posted[0].actions.size(), 2u);
  EXPECT_EQ(posted[0].actions[0], "default");

  // Another action does nothing; the click on the notice reaches the handler with our id.
  server.invoke(posted[0].id, "other");
  server.invoke(posted[0].id, "default");
  ASSERT_TRUE(iterate_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"veldro-notice-1"});

  // Withdrawing closes the notice on the server; an unknown identifier is skipped.
  centre->remove({"veldro-notice-2", "veldro-notice-unknown"});
  ASSERT_TRUE(iterate_until([&] { return !server.closed().empty(); }));
  EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{posted[1].id});
  // A withdrawn notice no longer reaches us; signals keep their order, so once the second
  // click on the first notice arrived, the one on the withdrawn notice was seen and dropped.
  server.invoke(posted[1].id, "default");
  server.invoke(posted[0].id, "default");
  ASSERT_TRUE(iterate_until([&] { return clicked.size() == 2; }));
  EXPECT_EQ(clicked, (std::vector<std::string>{"veldro-notice-1", "veldro-notice-1"}));

  // As an activation does, the handler withdraws the clicked notice from inside the click: it
  // closes on the server, and libnotify's object outlives the signal (the sanitizers watch).
  withdraw_on_click = true;
  server.invoke(posted[0].id, "default");
  ASSERT_TRUE(iterate_until([&] { return server.closed().size() == 2; }));
  EXPECT_EQ(server.closed().back(), posted[0].id);
  EXPECT_EQ(clicked.size(), 3u);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace platform
