// Tests of the notice centres: the fake's deferred answers, and the libnotify centre against a
// small notification server of our own on a private D-Bus session.
#include "platform/notices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What the centre answered: its callbacks arrive on its own thread.
template <class T>
class Answer {
 public:
  void operator()(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool has_value() const { return get().has_value(); }
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// Waits until `done` holds, for at most ten seconds; whether it held.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(LibnotifyCenterTest, PostsClicksAndWithdrawsOnAPrivateBus) {
  if (!fixtures::in_private_session()) {
    EXPECT_TRUE(fixtures::run_in_private_session(
        "LibnotifyCenterTest.PostsClicksAndWithdrawsOnAPrivateBus"))
        << "the run inside the private session failed";
    return;
  }
  auto centre = make_libnotify_center("VeldroBot");
  std::mutex clicks_mutex;
  std::vector<std::string> clicked;
  std::atomic<bool> withdraw_on_click = false;
  centre->on_activated([&](const std::string& id) {
    {
      std::lock_guard lock(clicks_mutex);
      clicked.push_back(id);
    }
    if (withdraw_on_click) centre->remove({id});
  });
  auto clicks = [&] {
    std::lock_guard lock(clicks_mutex);
    return clicked;
  };

  // No server on the bus: denied, and a post fails with the bus's error.
  Answer<NoticeAuthorization> read;
  centre->read_authorization([&](NoticeAuthorization a) { read(a); });
  ASSERT_TRUE(wait_until([&] { return read.has_value(); }));
  EXPECT_EQ(read.get(), NoticeAuthorization::kDenied);
  Answer<std::optional<std::string>> answer;
  centre->post({"veldro-notice-0", "VeldroBot", "Tu entrega está lista"},
               [&](std::optional<std::string> error) { answer(error); });
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer.get()->has_value());

  fixtures::NotificationServer server;
  ASSERT_TRUE(server.owns_name());
  read.reset();
  centre->read_authorization([&](NoticeAuthorization a) { read(a); });
  ASSERT_TRUE(wait_until([&] { return read.has_value(); }));
  EXPECT_EQ(read.get(), NoticeAuthorization::kAuthorized);
  Answer<std::optional<std::string>> request;
  centre->request_authorization([&](std::optional<std::string> error) { request(error); });
  ASSERT_TRUE(wait_until([&] { return request.has_value(); }));
  EXPECT_FALSE(request.get()->has_value());

  answer.reset();
  centre->post({"veldro-notice-1", "VeldroBot", "Tu entrega está lista"},
               [&](std::optional<std::string> error) { answer(error); });
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer.get()->has_value());
  answer.reset();
  centre->post({"veldro-notice-2", "VeldroBot", "A task needs review"},
               [&](std::optional<std::string> error) { answer(error); });
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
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
  ASSERT_TRUE(wait_until([&] { return !clicks().empty(); }));
  EXPECT_EQ(clicks(), std::vector<std::string>{"veldro-notice-1"});

  // Withdrawing closes the notice on the server; an unknown identifier is skipped.
  centre->remove({"veldro-notice-2", "veldro-notice-unknown"});
  ASSERT_TRUE(wait_until([&] { return !server.closed().empty(); }));
  EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{posted[1].id});
  // A withdrawn notice no longer reaches us; signals keep their order, so once the second
  // click on the first notice arrived, the one on the withdrawn notice was seen and dropped.
  server.invoke(posted[1].id, "default");
  server.invoke(posted[0].id, "default");
  ASSERT_TRUE(wait_until([&] { return clicks().size() == 2; }));
  EXPECT_EQ(clicks(), (std::vector<std::string>{"veldro-notice-1", "veldro-notice-1"}));

  // As an activation does, the handler withdraws the clicked notice from inside the click: it
  // closes on the server, and libnotify's object outlives the signal (the sanitizers watch).
  withdraw_on_click = true;
  server.invoke(posted[0].id, "default");
  ASSERT_TRUE(wait_until([&] { return server.closed().size() == 2; }));
  EXPECT_EQ(server.closed().back(), posted[0].id);
  EXPECT_EQ(clicks().size(), 3u);
  // What the centre still had queued runs before the end: a last answer shows it is through.
  request.reset();
  centre->request_authorization([&](std::optional<std::string> error) { request(error); });
  ASSERT_TRUE(wait_until([&] { return request.has_value(); }));
}

}  // namespace
}  // namespace platform
