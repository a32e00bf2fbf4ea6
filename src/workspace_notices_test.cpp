// Tests of the notice commands against the fake console: enabling and its replies, overlapping
// calls, offers that are ignored without a console request, refused references and replies, and
// a delivery offered, posted and offered again.
#include "src/workspace_notices.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "base/http.h"
#include "src/access/connection_state.h"
#include "src/notifications/test_ids.h"
#include "src/shell_fixture.h"
#include "src/workspace_fixture.h"
#include "testing/fake_console.h"

namespace veldro::testing_shell {
namespace {

using namespace notices_testing;  // NOLINT: the shared test ids

namespace wv = platform::webview;
using Json = base::json::Value;
using workspace::NoticeBridge;

const std::string kAccess = "ka-secret";

// The defaults agree with the session and task replies below, so a test changes only the member it
// is about.
Json me(std::string company = "co-1") {
  return {{"role", "worker"}, {"subject_id", kWorker}, {"company_id", std::move(company)}};
}

// The ids appear in both `identity` and `task`, and the two copies agree. The page holds one item,
// in line with the `limit=1` that the command asks for.
Json task_page(const DeliveryRef& reference, const char* state = "completed") {
  Json identity = {{"company_id", "co-1"},
                   {"worker_id", reference.worker_id},
                   {"session_id", reference.session_id},
                   {"task_id", reference.task_id},
                   {"runtime_id", nullptr}};
  Json task = {{"id", reference.task_id},
               {"worker_id", reference.worker_id},
               {"session_id", reference.session_id},
               {"runtime_id", nullptr},
               {"state", state},
               {"result", "the report"}};
  return {{"items", Json::array({{{"identity", identity}, {"task", task}}})}};
}

// Calls the command functions directly with a hand-made bridge, so these tests cover the commands'
// own rules. The fixture at the end of the file goes through the dispatcher and the real bridge
// instead.
class NoticeCommandsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(app_) << build_error_;
    // The generation has to exist before `attach`, which ties the binding to it.
    // `notification_binding` later demands that this same generation is active.
    generation_ = app().state<ConnectionState>()->begin();
    auto console = base::Url::parse(console_.address());
    ASSERT_TRUE(workspace::attach(app(), *console, kAccess, kNonce, generation_).has_value());
    {
      auto state = app().state<WorkspaceState>();
      std::lock_guard lock(state->mutex);
      // Set by hand in place of a real handshake; without it every command would end in
      // `kConnectionCancelled`.
      state->binding->handshaken = true;
    }
    open_notch();
    console_.route_json("GET", "/hosted/me", me());
    console_.route_json(
        "GET", "/hosted/sessions/" + kSession,
        {{"company_id", "co-1"}, {"session", {{"id", kSession}, {"worker_id", kWorker}}}});
    // Answers with whatever task the query names, so one route serves every task id. The id starts
    // after the 8 characters of "task_id=" and is 35 long: "tk-" and 32 hex digits.
    console_.route_handler("GET", "/hosted/task-page", [](const fixtures::RecordedRequest& r) {
      // task_id=<id>&session_id=<id>&limit=1
      const std::string id = r.query.substr(8, 35);
      return fixtures::FakeConsole::json(task_page({kWorker, kSession, id}));
    });
    notice_centre_->set_authorization(platform::NoticeAuthorization::kAuthorized);

    // The bridge as the workspace bridge serves it: the caller must be the notch page, and a
    // GET goes to the console with the connection's access under the lookups' bounds.
    bridge_.authorize = [](const wv::App& app,
                           const wv::WebView& caller) -> std::expected<std::uint64_t, std::string> {
      if (caller.label() != "notch") return std::unexpected(std::string("not the notch"));
      auto state = app.state<WorkspaceState>();
      std::lock_guard lock(state->mutex);
      if (!state->binding) return std::unexpected(std::string("no binding"));
      return state->binding->generation;
    };
    bridge_.get =
        [this](const WorkspaceState::Binding& binding,
               const std::string& path) -> std::expected<workspace::ConsoleReply, std::string> {
      base::HttpRequest request;
      // `substr(1)` drops the path's leading slash, because the console's address already supplies
      // it.
      request.url = console_.address() + path.substr(1);
      request.bearer = binding.access;
      request.headers = {{"accept", "application/json"}};
      request.total_timeout_ms = workspace::kNoticeTimeoutMs;
      request.reply_cap = workspace::kNoticeReplyLimit;
      auto reply = client_.send(request);
      if (!reply) return std::unexpected(std::string("No se pudo contactar con tu empresa."));
      return workspace::ConsoleReply{static_cast<std::uint16_t>(reply->status), reply->content_type,
                                     reply->body};
    };
  }

  // A channel is obtained by parsing a payload the way a page would send it, so the arguments
  // carry one tied to the notch page. 9 is just the number chosen for these tests.
  wv::Channel review_channel() {
    Json payload = {{"review", {{"__channel__", 9}}}};
    wv::Args args("workspace_notifications", payload, *app().webview("notch"));
    return args.channel("review").value_or(wv::Channel());
  }

  // Runs a command body off the main thread, as the dispatcher does, while this thread runs
  // the posted steps and the centre's answers.
  template <class Work>
  auto off_main(Work work) {
    // The work needs its own thread because it waits for steps that only this thread can run.
    // Called directly, it would wait for itself.
    auto future = std::async(std::launch::async, std::move(work));
    backend().pump_until(
        [&] {
          // Answers are given on every turn of the pump, since the command may ask the system at a
          // moment this thread cannot predict.
          notice_centre_->settle();
          return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(30));
    return future.get();
  }

  // Returns the written JSON text instead of the parsed value, so the comparisons also cover the
  // order of the members.
  std::expected<std::string, std::string> notifications(std::optional<bool> enabled,
                                                        std::string nonce = kNonce) {
    // Captured by reference below. That holds because `off_main` returns only after the work has
    // finished.
    WorkspaceNotificationsArgs args{std::move(nonce), kWorker, enabled, review_channel()};
    auto reply = off_main([&] {
      return workspace::workspace_notifications(app(), bridge_, *app().webview("notch"), args);
    });
    if (!reply) return std::unexpected(reply.error());
    return base::json::write_ordered(*reply);
  }

  std::expected<OfferOutcome, std::string> notify(DeliveryRef reference,
                                                  std::string language = "es",
                                                  std::string nonce = kNonce) {
    WorkspaceNotifyArgs args{std::move(nonce), std::move(reference), std::move(language)};
    // `args` stays alive for the whole call here too, as `off_main` does not return before the
    // future is ready.
    return off_main(
        [&] { return workspace::workspace_notify(app(), bridge_, *app().webview("notch"), args); });
  }

  // Counts requests on every route, so an unchanged number means that no lookup of any kind was
  // made.
  std::size_t console_requests() { return console_.requests().size(); }

  fixtures::FakeConsole console_;
  // The policy admits plain "http", the scheme the fake console is reached by.
  base::HttpClient client_{[] {
    base::HttpPolicy policy;
    policy.schemes = {"http"};
    return policy;
  }()};
  NoticeBridge bridge_;
  std::uint64_t generation_ = 0;
};

// Compared as text, so the order supported, enabled, authorization is part of what is expected.
constexpr const char* kAuthorizedOn =
    R"({"supported":true,"enabled":true,"authorization":"authorized"})";

TEST_F(NoticeCommandsTest, EnablingReportsTheStatusInThePagesOrder) {
  EXPECT_EQ(notifications(true), kAuthorizedOn);
  EXPECT_TRUE(notifications::enabled(app(), generation_, kWorker));
  // The access went as the bearer of both lookups, and never to the page.
  auto lookups = console_.requests("GET", "/hosted/me");
  // One enabling call looks the worker up twice: once before the system is asked and once after
  // its answer.
  ASSERT_EQ(lookups.size(), 2u);
  for (const auto& request : lookups) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + kAccess);
  }
  // A single prompt was made. The same count after the next call shows that reading the status
  // does not prompt.
  EXPECT_EQ(notice_centre_->requests(), 1);

  // Absent: disabled, with the authorization as it is, without prompting.
  EXPECT_EQ(notifications(std::nullopt),
            R"({"supported":true,"enabled":false,"authorization":"authorized"})");
  EXPECT_FALSE(notifications::enabled(app(), generation_, kWorker));
  EXPECT_EQ(notice_centre_->requests(), 1);
}

TEST_F(NoticeCommandsTest, EnablingWhileDeniedLeavesNoticesOff) {
  notice_centre_->set_authorization(platform::NoticeAuthorization::kDenied);
  // The call succeeds even though nothing was enabled. A denial is reported in the status and not
  // as an error.
  EXPECT_EQ(notifications(true), R"({"supported":true,"enabled":false,"authorization":"denied"})");
  EXPECT_FALSE(notifications::enabled(app(), generation_, kWorker));
  // Switched off in the system after they were on: asking again turns them off.
  notice_centre_->set_authorization(platform::NoticeAuthorization::kAuthorized);
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  notice_centre_->set_authorization(platform::NoticeAuthorization::kDenied);
  EXPECT_EQ(notifications(true), R"({"supported":true,"enabled":false,"authorization":"denied"})");
  // The second request asked for `true` and still switched notices off, because the command
  // disables whenever the system's answer is not authorized.
  EXPECT_FALSE(notifications::enabled(app(), generation_, kWorker));
}

// What happens while the console is asked who the worker is is seen as soon as its answer is
// in, before the system is asked anything.
TEST_F(NoticeCommandsTest, AChangeDuringTheWorkerLookupCancelsBeforeTheSystemIsAsked) {
  // `meanwhile` runs inside the console's handler, so the change falls between the binding check
  // made before the GET and the one made after it.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    const char* error;
  };
  // The two cases stop at different places. Disabling leaves the connection valid and is caught by
  // the epoch comparison, while retiring the connection is caught by the binding check after the
  // reply. The retiring case has to be last, since no later call could pass the first binding
  // check.
  const Case cases[] = {
      {"notices disabled", [this] { notifications::disable(app(), generation_); },
       "La solicitud de aviso fue cancelada."},
      {"the connection moved on",
       [this] { (void)app().state<ConnectionState>()->retire_current(); }, kConnectionCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.route_handler("GET", "/hosted/me", [&c](const fixtures::RecordedRequest&) {
      c.meanwhile();
      return fixtures::FakeConsole::json(me());
    });
    EXPECT_EQ(notifications(true), std::unexpected(std::string(c.error)));
    // Prompts and plain reads are added together, so a silent look at the authorization would fail
    // the test as well.
    EXPECT_EQ(notice_centre_->requests() + notice_centre_->reads(), 0);
  }
}

TEST_F(NoticeCommandsTest, TheOlderOfTwoOverlappingCallsIsCancelled) {
  WorkspaceNotificationsArgs args{kNonce, kWorker, true, review_channel()};
  auto call = [&] {
    // Started with `std::async` instead of `off_main`, which would wait for the first call to
    // finish before the second could begin.
    return std::async(std::launch::async, [&] {
      return workspace::workspace_notifications(app(), bridge_, *app().webview("notch"), args);
    });
  };
  // Both wait for the system's answer, which is given only once the newer one has started.
  auto older = call();
  // Nothing is settled yet. One queued question proves that the older call has taken its epoch and
  // passed the comparison after its lookup. If it holds 1, the newer call then takes 2, so the
  // cancellation has to come from a later step that was given the epoch.
  backend().pump_until([&] { return notice_centre_->queued() == 1; }, std::chrono::seconds(10));
  auto newer = call();
  backend().pump_until([&] { return notice_centre_->queued() == 2; }, std::chrono::seconds(10));
  auto ready = [](auto& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  backend().pump_until(
      [&] {
        notice_centre_->settle();
        return ready(older) && ready(newer);
      },
      std::chrono::seconds(20));
  // Both calls got an answer from the system, yet only the newer one may change the state; the
  // older must not enable anything on its way out.
  EXPECT_EQ(older.get(), std::unexpected(std::string("La solicitud de aviso fue cancelada.")));
  auto reply = newer.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(base::json::write_ordered(*reply), kAuthorizedOn);
  EXPECT_TRUE(notifications::enabled(app(), generation_, kWorker));
}

TEST_F(NoticeCommandsTest, AStaleNonceOrMissingHandshakeIsCancelled) {
  EXPECT_EQ(notifications(true, hex(0xdd)), std::unexpected(std::string(kConnectionCancelled)));
  // Notices are off here, which would normally give `kIgnored`. The cancelled result shows that
  // the nonce is checked before the notice state.
  EXPECT_EQ(notify(task(1), "es", hex(0xdd)), std::unexpected(std::string(kConnectionCancelled)));
  {
    auto state = app().state<WorkspaceState>();
    std::lock_guard lock(state->mutex);
    // The nonce and generation still match after this, so only the missing handshake can cancel
    // the next call.
    state->binding->handshaken = false;
  }
  EXPECT_EQ(notifications(true), std::unexpected(std::string(kConnectionCancelled)));
  // All three calls stopped at the first binding check, before a request was sent.
  EXPECT_EQ(console_requests(), 0u);
}

// The first two cases fail on who the worker is, the other two on the company. Each reply differs
// from the accepted one in a single member, so no other check can explain the refusal.
TEST_F(NoticeCommandsTest, WhoTheConsoleSaysTheWorkerIs) {
  Json long_company = me(std::string(121, 'c'));
  Json admin = me();
  admin["role"] = "admin";
  Json other = me();
  other["subject_id"] = "wk-" + hex(0xee);
  struct Case {
    const char* name;
    Json me;
    const char* error;
  } cases[] = {
      {"another role", admin, "Conecta el espacio del trabajador."},
      {"another worker", other, "Conecta el espacio del trabajador."},
      {"company of 121 bytes", long_company, "No se pudo verificar la empresa."},
      {"empty company", me(""), "No se pudo verificar la empresa."},
  };
  for (const Case& c : cases) {
    console_.route_json("GET", "/hosted/me", c.me);
    EXPECT_EQ(notifications(true), std::unexpected(std::string(c.error))) << c.name;
  }
  // 120 bytes is the longest company id that passes, one less than the refused case above.
  console_.route_json("GET", "/hosted/me", me(std::string(120, 'c')));
  EXPECT_EQ(notifications(true), kAuthorizedOn);
}

TEST_F(NoticeCommandsTest, OnlyA200JsonReplyIsRead) {
  // The body is a valid worker reply in every case, so only the status or the content type can
  // decide the outcome.
  auto reply = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
    fixtures::ScriptedReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = base::json::write(me());
    return r;
  };
  struct Case {
    const char* name;
    fixtures::ScriptedReply reply;
    // True only for the charset case, where cutting at the semicolon leaves exactly
    // "application/json". "application/json ;charset=utf-8" keeps its trailing space and does not
    // match.
    bool accepted;
  } cases[] = {
      {"charset", reply(200, {{"Content-Type", "application/json; charset=utf-8"}}), true},
      {"capitals", reply(200, {{"Content-Type", "APPLICATION/JSON"}}), false},
      {"no type", reply(200, {}), false},
      {"201", reply(201, {{"Content-Type", "application/json"}}), false},
      {"space before ;", reply(200, {{"Content-Type", "application/json ;charset=utf-8"}}), false},
  };
  for (const Case& c : cases) {
    console_.route("GET", "/hosted/me", c.reply);
    auto answer = notifications(true);
    if (c.accepted) {
      EXPECT_EQ(answer, kAuthorizedOn) << c.name;
    } else {
      EXPECT_EQ(answer, std::unexpected(std::string("No se pudo verificar la entrega."))) << c.name;
    }
  }
  fixtures::ScriptedReply not_json = reply(200, {{"Content-Type", "application/json"}});
  // The status and type are acceptable and the text breaks off after the first key, so this reply
  // gets as far as the parser and fails there.
  not_json.body = "{\"role\":";
  console_.route("GET", "/hosted/me", not_json);
  EXPECT_EQ(notifications(true), std::unexpected(std::string("No se pudo verificar la entrega.")));
}

TEST_F(NoticeCommandsTest, OffersThatAreIgnoredAskNothingOfTheConsole) {
  // Notices off.
  EXPECT_EQ(notify(task(1)), OfferOutcome::kIgnored);
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  // Enabling has made its own lookups by now, so the count is taken after it and compared after
  // the offer.
  const std::size_t before = console_requests();
  // Another worker's task.
  EXPECT_EQ(notify({"wk-" + hex(0xee), kSession, "tk-" + hex(1)}), OfferOutcome::kIgnored);
  EXPECT_EQ(console_requests(), before);
  EXPECT_TRUE(notice_centre_->posted().empty());
}

// Each refused call differs from a good offer in one thing: the language, the letter case of the
// task id, or a session id one character short. Notices are on, so none of them could be refused
// for being off.
TEST_F(NoticeCommandsTest, BadReferencesAndLanguagesAreRefused) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  const std::size_t before = console_requests();
  DeliveryRef upper = task(1);
  upper.task_id = "tk-" + std::string(32, 'A');
  DeliveryRef short_session = task(1);
  short_session.session_id.pop_back();
  const std::unexpected<std::string> refused(std::string("La referencia del aviso no es válida."));
  EXPECT_EQ(notify(task(1), "fr"), refused);
  // Language codes are compared exactly, so capitals are as unknown as "fr".
  EXPECT_EQ(notify(task(1), "ES"), refused);
  EXPECT_EQ(notify(upper), refused);
  EXPECT_EQ(notify(short_session), refused);
  // The reference is checked before anything is fetched, so a malformed id never reaches a console
  // path.
  EXPECT_EQ(console_requests(), before);
}

TEST_F(NoticeCommandsTest, AnOfferIsCheckedPostedAndNotOfferedAgain) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  EXPECT_EQ(notify(task(1), "es"), OfferOutcome::kSubmitted);
  auto posted = notice_centre_->posted();
  ASSERT_EQ(posted.size(), 1u);
  // The wording for a task in state "completed"; the bridge test below has the one for a failed
  // task.
  EXPECT_EQ(posted[0].body, "Tu entrega está lista");
  auto pages = console_.requests("GET", "/hosted/task-page");
  ASSERT_EQ(pages.size(), 1u);
  // The exact query matters: it shows both ids sent as they are, without escaping, and a page of
  // one item.
  EXPECT_EQ(pages[0].query, "task_id=tk-" + hex(1) + "&session_id=" + kSession + "&limit=1");
  EXPECT_EQ(console_.requests("GET", "/hosted/sessions/" + kSession).size(), 1u);

  EXPECT_EQ(notify(task(1), "es"), OfferOutcome::kIgnored);
  // The clock moves on between the two repeats, so the second shows that the task stays spent as
  // time passes.
  clock_.advance(10'000);
  EXPECT_EQ(notify(task(1), "es"), OfferOutcome::kIgnored);
  // A different task still goes through, so the reservation belongs to the task and does not block
  // the worker's other offers.
  EXPECT_EQ(notify(task(2), "en"), OfferOutcome::kSubmitted);
  EXPECT_EQ(notice_centre_->posted().size(), 2u);
}

TEST_F(NoticeCommandsTest, ADeliveryThatIsGoneSpendsTheTask) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  // A task still "running" is not a delivery. The lookups all succeed, and the refusal comes from
  // `verified_delivery` at the end.
  console_.route_json("GET", "/hosted/task-page", task_page(task(1), "running"));
  EXPECT_EQ(notify(task(1)), std::unexpected(std::string("La entrega ya no está disponible.")));
  clock_.advance(10'000);
  // The console would now confirm the delivery, but the first offer reserved the task before
  // fetching it, so this one is ignored without a look at the new reply.
  console_.route_json("GET", "/hosted/task-page", task_page(task(1)));
  EXPECT_EQ(notify(task(1)), OfferOutcome::kIgnored);
  EXPECT_TRUE(notice_centre_->posted().empty());
}

// An offer whose worker the console now places in another company than the one notices were
// enabled for is cancelled: nothing more is fetched and nothing is posted.
TEST_F(NoticeCommandsTest, AnOfferForAWorkerOfAnotherCompanyIsCancelled) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  // The role and subject still match, so `notification_worker` accepts this reply. Only the
  // comparison with the company stored in the context stops the offer.
  console_.route_json("GET", "/hosted/me", me("co-2"));
  EXPECT_EQ(notify(task(1)), std::unexpected(std::string(kConnectionCancelled)));
  EXPECT_TRUE(console_.requests("GET", "/hosted/sessions/" + kSession).empty());
  EXPECT_TRUE(notice_centre_->posted().empty());
}

TEST_F(NoticeCommandsTest, NoticesSwitchedOffInTheSystemDisableThem) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  notice_centre_->set_authorization(platform::NoticeAuthorization::kDenied);
  EXPECT_EQ(notify(task(1)),
            std::unexpected(std::string("Los avisos no están autorizados en el sistema.")));
  // The refused offer also turns notices off, so later offers are ignored until the page enables
  // them again.
  EXPECT_FALSE(notifications::enabled(app(), generation_, kWorker));
}

// Calls `notification_delivery` directly. It makes no reservation, so a task whose notice was
// already posted can be checked again.
TEST_F(NoticeCommandsTest, AClickedNoticeIsFetchedAgainAndReviewed) {
  ASSERT_EQ(notifications(true), kAuthorizedOn);
  ASSERT_EQ(notify(task(1), "en"), OfferOutcome::kSubmitted);
  const std::size_t pages = console_.requests("GET", "/hosted/task-page").size();
  auto context = notifications::current(app(), generation_, task(1));
  ASSERT_TRUE(context.has_value());
  // False is the answer to whether the task failed, and not a failed check: the route reports the
  // task as "completed".
  EXPECT_EQ(
      off_main([&] { return workspace::notification_delivery(app(), bridge_, *context, task(1)); }),
      false);
  EXPECT_EQ(console_.requests("GET", "/hosted/task-page").size(), pages + 1);
  // Another company than the one enabled: the context has moved on.
  context->company_id = "co-2";
  EXPECT_EQ(
      off_main([&] { return workspace::notification_delivery(app(), bridge_, *context, task(1)); }),
      std::unexpected(std::string(kConnectionCancelled)));
}

}  // namespace
}  // namespace veldro::testing_shell

// ---- through the dispatcher, on the workspace bridge itself

namespace veldro::workspace::bridge_testing {
namespace {

// Lowercase letters that are also hex digits, 32 of them after the prefix, so the ids have the
// form the reference check accepts.
const std::string kBridgeWorker = "wk-" + std::string(32, 'a');
const std::string kBridgeSession = "ss-" + std::string(32, 'b');
const std::string kBridgeTask = "tk-" + std::string(32, 'c');

// Runs both commands as the page does: the dispatcher reads the payload, and `notice_bridge`
// authorizes the caller and sends the GETs. The routes describe one failed task, while the
// connection itself is left to each test.
class NoticesOnTheBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    console_.route_json(
        "GET", "/hosted/me",
        Value{{"role", "worker"}, {"subject_id", kBridgeWorker}, {"company_id", "co-1"}});
    console_.route_json("GET", "/hosted/sessions/" + kBridgeSession,
                        Value{{"company_id", "co-1"},
                              {"session", {{"id", kBridgeSession}, {"worker_id", kBridgeWorker}}}});
    // `runtime_id` is a string here, in `identity` and `task` alike, where the other fixture has
    // null in both.
    Value identity{{"company_id", "co-1"},
                   {"worker_id", kBridgeWorker},
                   {"session_id", kBridgeSession},
                   {"task_id", kBridgeTask},
                   {"runtime_id", "rt-1"}};
    Value task{{"id", kBridgeTask},
               {"worker_id", kBridgeWorker},
               {"session_id", kBridgeSession},
               {"runtime_id", "rt-1"},
               {"state", "failed"}};
    // This reply is fixed and ignores the query, so only `kBridgeTask` can be confirmed by it.
    console_.route_json("GET", "/hosted/task-page",
                        Value{{"items", Value::array({{{"identity", identity}, {"task", task}}})}});
    notice_centre_->set_authorization(platform::NoticeAuthorization::kAuthorized);
  }

  // Calls `command` from the notch page and waits, answering the notice centre meanwhile.
  std::string call_settling(const char* command, Value payload) {
    // `invoke` returns at once with a pending reply. The command's steps run during the pump
    // below, which also answers the notice centre.
    auto pending = backend().invoke("notch", command, std::move(payload));
    backend().pump_until(
        [&] {
          notice_centre_->settle();
          return pending.ready();
        },
        std::chrono::seconds(30));
    return text(pending.get());
  }
};

TEST_F(NoticesOnTheBridgeTest, EnableOfferClickAndReview) {
  // The generation is kept for the final check, which asks whether notices are still on for this
  // very connection.
  const std::uint64_t generation = connect();
  handshake();
  EXPECT_EQ(call_settling("workspace_notifications", Value{{"nonce", kNonce},
                                                           {"workerId", kBridgeWorker},
                                                           {"enabled", true},
                                                           {"review", {{"__channel__", 4}}}}),
            R"({"supported":true,"enabled":true,"authorization":"authorized"})");
  // The page sends the reference as an array in the order worker, session, task. The reply is a
  // JSON string, so its quotes are part of the expected text.
  EXPECT_EQ(
      call_settling("workspace_notify",
                    Value{{"nonce", kNonce},
                          {"reference", Value::array({kBridgeWorker, kBridgeSession, kBridgeTask})},
                          {"language", "es"}}),
      "\"submitted\"");
  const auto lookups = console_.requests("GET", "/hosted/task-page");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("authorization"), std::string("Bearer ") + kAccess);
  EXPECT_EQ(lookups[0].header("accept"), "application/json");
  auto posted = notice_centre_->posted();
  ASSERT_EQ(posted.size(), 1u);
  // The task's state is "failed", so the notice asks for a review instead of announcing a
  // delivery.
  EXPECT_EQ(posted[0].body, "Una tarea necesita revisión");

  // The click: fetched again, then the page is told and the notch comes forward.
  notice_centre_->click(posted[0].identifier);
  // The script expected in the page. Channel 4 is the number passed when notices were enabled, so
  // the review must go to the channel stored then; the offer itself carried none.
  const std::string review =
      "window.__VELDRO_IPC__&&window.__VELDRO_IPC__.channel(4,{\"nonce\":\"" + std::string(kNonce) +
      "\",\"worker_id\":\"" + kBridgeWorker + "\",\"session_id\":\"" + kBridgeSession +
      "\",\"task_id\":\"" + kBridgeTask + "\"})";
  // Searches every script run in the notch page, because others may have been run there before or
  // after this one.
  auto reviewed = [&] {
    for (const auto& script : backend().evaluated("notch")) {
      if (script == review) return true;
    }
    return false;
  };
  backend().pump_until(reviewed, std::chrono::seconds(10));
  // Asked again after the pump, which may also have ended because its ten seconds ran out.
  EXPECT_TRUE(reviewed());
  // One fetch belongs to the offer and one to the click, so the review rests on a new answer from
  // the console.
  EXPECT_EQ(console_.requests("GET", "/hosted/task-page").size(), 2u);
  // Runs the steps still posted, so that the window's state is settled before it is examined.
  backend().pump();
  EXPECT_TRUE(shown("notch"));

  // Sign-out's detach: the notices go, and their notice is withdrawn.
  notifications::detach(app());
  EXPECT_FALSE(notifications::enabled(app(), generation, kBridgeWorker));
}

TEST_F(NoticesOnTheBridgeTest, OnlyTheLocalDocumentMayAsk) {
  connect();
  handshake();
  auto notch_view = *app().webview("notch");
  // The connection and handshake remain good; only the page's address has changed, so the refusal
  // must come from the check of the caller.
  ASSERT_TRUE(notch_view.navigate("veldro://localhost/native-workspace.html?x#/wimble-notch"));
  backend().pump();
  // `enabled` is absent, so this merely asks for the status, and even that is refused to another
  // document.
  EXPECT_EQ(call_settling("workspace_notifications", Value{{"nonce", kNonce},
                                                           {"workerId", kBridgeWorker},
                                                           {"review", {{"__channel__", 4}}}}),
            error("Abre el espacio incluido en VeldroBot."));
  // Authorization is the command's first step, so a refused page causes no lookup with the
  // connection's access.
  EXPECT_TRUE(console_.requests().empty());
}

}  // namespace
}  // namespace veldro::workspace::bridge_testing
