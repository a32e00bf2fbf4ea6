// The relay client against the fake relay: request bodies on the wire, the pairing retry, the
// checks each reply passes, and a whole desktop action from pairing to stop.
#include "src/desktop/relay_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/fake_relay.h"

namespace veldro::relay {
namespace {

using base::json::Value;
using fixtures::FakeRelay;
using fixtures::RelayIdentity;
using fixtures::ScriptedReply;

const std::string kCode(40, 'P');
const std::string kInstallId = "di-" + std::string(32, '0');

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto https = Https::create(FakeRelay::kAddress, relay_.routing());
    ASSERT_TRUE(https);
    transport_ = std::make_shared<Https>(std::move(*https));
  }

  // A client rebuilt from the identity's pairing, without any exchange.
  Client client() {
    auto pair = wire::Pair::read(id_.pair());
    EXPECT_TRUE(pair);
    auto client = Client::resume(transport_, FakeRelay::kAddress, *pair);
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  std::string bearer() const { return "Bearer " + id_.device_token; }

  FakeRelay relay_;
  RelayIdentity id_;
  std::shared_ptr<const Transport> transport_;
};

TEST_F(RelayClientTest, PairingCodeRuleComesBeforeAnyRequest) {
  relay_.reply_json("pair", id_.pair());
  relay_.reply_json("files/pair", id_.pair());
  struct Case {
    std::string code;
    bool pairs;
  };
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {std::string(129, 'a'), false},
      {std::string(39, 'a') + "+", false},
      {std::string(39, 'a') + "=", false},
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(128, '-'), true},
  };
  for (const auto& c : cases) {
    const auto before = relay_.requests().size();
    EXPECT_EQ(
        Client::pair_install(transport_, FakeRelay::kAddress, c.code, std::nullopt).has_value(),
        c.pairs)
        << c.code;
    EXPECT_EQ(Client::pair_files(transport_, FakeRelay::kAddress, c.code).has_value(), c.pairs)
        << c.code;
    EXPECT_EQ(relay_.requests().size() - before, c.pairs ? 2u : 0u) << c.code;
  }
}

TEST_F(RelayClientTest, RefusedAddressMakesNoRequest) {
  relay_.reply_json("pair", id_.pair());
  EXPECT_FALSE(Client::pair_install(transport_, "http://relay.test", kCode, std::nullopt));
  EXPECT_FALSE(Client::pair_files(transport_, "https://relay.test/x", kCode));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RelayClientTest, PairingRetriesWithoutInstallIdAfterAFailure) {
  relay_.reply_sequence(
      "pair", {FakeRelay::json({{"error", "unknown"}}, 404), FakeRelay::json(id_.pair())});
  auto client = Client::pair_install(transport_, FakeRelay::kAddress, kCode, kInstallId);
  ASSERT_TRUE(client);
  const auto requests = relay_.requests("pair");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"install_id":")" + kInstallId + R"(","pairing_code":")" + kCode + R"("})");
  EXPECT_EQ(requests[1].body, R"({"pairing_code":")" + kCode + R"("})");
  for (const auto& request : requests) EXPECT_EQ(request.header_count("authorization"), 0u);
}

TEST_F(RelayClientTest, PairingPostsOnceOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> install_id;
    ScriptedReply reply;
    bool pairs;
    const char* body_prefix;
  };
  ScriptedReply unreadable = FakeRelay::json({{"device_id", "x"}});
  const Case cases[] = {
      {"valid id, accepted", kInstallId, FakeRelay::json(id_.pair()), true, R"({"install_id":)"},
      {"valid id, reply that does not read", kInstallId, unreadable, false, R"({"install_id":)"},
      {"upper-case id", "di-" + std::string(32, 'A'), FakeRelay::json(id_.pair(), 404), false,
       R"({"pairing_code":)"},
      {"short id", "di-" + std::string(31, '0'), FakeRelay::json(id_.pair()), true,
       R"({"pairing_code":)"},
      {"no id", std::nullopt, FakeRelay::json(id_.pair(), 404), false, R"({"pairing_code":)"},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    auto https = Https::create(FakeRelay::kAddress, relay.routing());
    ASSERT_TRUE(https);
    relay.reply("pair", c.reply);
    auto transport = std::make_shared<Https>(std::move(*https));
    std::optional<std::string_view> install_id;
    if (c.install_id) install_id = *c.install_id;
    EXPECT_EQ(Client::pair_install(transport, FakeRelay::kAddress, kCode, install_id).has_value(),
              c.pairs)
        << c.name;
    const auto requests = relay.requests("pair");
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_TRUE(requests[0].body.starts_with(c.body_prefix)) << c.name;
  }
}

TEST_F(RelayClientTest, PairingReplyIsChecked) {
  RelayIdentity other = id_;
  other.origin = "https://relay.test/";
  relay_.reply_json("pair", other.pair());
  EXPECT_FALSE(Client::pair_install(transport_, FakeRelay::kAddress, kCode, std::nullopt));
  relay_.reply_json("pair", id_.pair());
  auto client = Client::pair_install(transport_, FakeRelay::kAddress, kCode, std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pair().device_token, id_.device_token);
  EXPECT_FALSE(client->standing());
}

TEST_F(RelayClientTest, StandingConsentIsCheckedAndKept) {
  struct Case {
    const char* name;
    Value standing;
    bool pairs;
  };
  Value other_session = id_.consent(1'000, 2'000, true);
  other_session["session_id"] = "ss-" + std::string(32, '6');
  const Case cases[] = {
      {"valid", id_.consent(1'000, 2'000, true), true},
      {"not standing", id_.consent(1'000, 2'000, false), false},
      {"session_id differs from session", other_session, false},
      {"span over a day", id_.consent(1'000, 1'000 + 86'400'001, true), false},
  };
  for (const auto& c : cases) {
    relay_.reply_json("pair", id_.pair(c.standing));
    auto client = Client::pair_install(transport_, FakeRelay::kAddress, kCode, std::nullopt);
    ASSERT_EQ(client.has_value(), c.pairs) << c.name;
    if (!client) continue;
    ASSERT_TRUE(client->standing());
    EXPECT_EQ(client->standing()->session, id_.session);
    EXPECT_FALSE(client->pair().standing);
  }
  // A folder pairing neither checks nor keeps a standing consent.
  relay_.reply_json("files/pair", id_.pair(id_.consent(1'000, 2'000, false)));
  auto files = Client::pair_files(transport_, FakeRelay::kAddress, kCode);
  ASSERT_TRUE(files);
  EXPECT_FALSE(files->standing());
  EXPECT_EQ(relay_.requests("files/pair").at(0).body, R"({"pairing_code":")" + kCode + R"("})");
}

TEST_F(RelayClientTest, ResumeChecksThePairWithoutAnExchange) {
  auto pair = wire::Pair::read(id_.pair());
  ASSERT_TRUE(pair);
  EXPECT_TRUE(Client::resume(transport_, FakeRelay::kAddress, *pair));
  EXPECT_FALSE(Client::resume(transport_, "https://other.test", *pair));
  pair->device_token.pop_back();
  EXPECT_FALSE(Client::resume(transport_, FakeRelay::kAddress, *pair));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST(ConsentAllowed, Durations) {
  struct Case {
    const char* duration;
    std::uint64_t seconds;
    bool allowed;
  };
  const Case cases[] = {
      {"hour", 3'600, true},     {"hour", 3'599, false},   {"day", 86'400, true},
      {"day", 3'600, false},     {"never", 86'400, true},  {"never", 0, false},
      {"custom", 1, true},       {"custom", 28'800, true}, {"custom", 0, false},
      {"custom", 28'801, false}, {"week", 604'800, false}, {"Hour", 3'600, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consent_allowed(c.duration, c.seconds), c.allowed) << c.duration << c.seconds;
  }
}

TEST(InstallIdValid, Forms) {
  EXPECT_TRUE(install_id_valid("di-0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(install_id_valid("di-0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(install_id_valid("dc-0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(install_id_valid("di-0123456789abcdef0123456789abcde"));
}

TEST_F(RelayClientTest, ConsentBodyOnTheWire) {
  relay_.reply_json("consent", id_.consent(1'000, 1'000 + 28'800'000));
  auto consent = client().consent(id_.session, false, "custom", 28'800);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->consent_id, id_.consent_id);
  const auto requests = relay_.requests("consent");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"approved":true,"duration":"custom","duration_seconds":28800,)"
                              R"("mode":"standard","platform":"macos","session_id":")" +
                                  id_.session + R"("})");
  EXPECT_EQ(requests[0].header("authorization"), bearer());
}

TEST_F(RelayClientTest, ConsentRefusedDurationsMakeNoRequest) {
  relay_.reply_json("consent", id_.consent(1'000, 1'000 + 3'600'000));
  const auto c = client();
  EXPECT_FALSE(c.consent(id_.session, false, "hour", 3'599));
  EXPECT_FALSE(c.consent(id_.session, false, "custom", 0));
  EXPECT_FALSE(c.consent(id_.session, false, "custom", 28'801));
  EXPECT_FALSE(c.consent(id_.session, true, "week", 3'600));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RelayClientTest, ConsentReplyMayNotOutlastTheChosenDuration) {
  struct Case {
    const char* name;
    Value reply;
    bool accepted;
  };
  Value other_session = id_.consent(1'000, 1'000 + 3'600'000);
  other_session["session"] = other_session["session_id"] = "ss-" + std::string(32, '6');
  const Case cases[] = {
      {"exactly an hour", id_.consent(1'000, 1'000 + 3'600'000), true},
      {"shorter", id_.consent(1'000, 1'000 + 60'000), true},
      {"an hour and 1 ms", id_.consent(1'000, 1'000 + 3'600'001), false},
      {"a day for an hour", id_.consent(1'000, 1'000 + 86'400'000), false},
      {"another session", other_session, false},
      {"unknown member",
       [&] {
         Value v = id_.consent(1'000, 2'000);
         v["extra"] = 1;
         return v;
       }(),
       false},
  };
  const auto c = client();
  for (const auto& test : cases) {
    relay_.reply_json("consent", test.reply);
    EXPECT_EQ(c.consent(id_.session, true, "hour", 3'600).has_value(), test.accepted) << test.name;
  }
  EXPECT_TRUE(relay_.requests("consent").back().body.find(R"("mode":"unrestricted")") !=
              std::string::npos);
}

TEST_F(RelayClientTest, FreshNeedsAllowedAndAMatchingAuthority) {
  const auto c = client();
  auto consent = wire::Consent::read(id_.consent(1'000, 2'000));
  ASSERT_TRUE(consent);
  struct Case {
    const char* name;
    Value reply;
    bool passes;
  };
  RelayIdentity other = id_;
  other.device = "dc-" + std::string(32, '0');
  const Case cases[] = {
      {"allowed", {{"authority", id_.authority(10, 20)}, {"now_ms", 500}, {"allowed", true}}, true},
      {"not allowed",
       {{"authority", id_.authority(10, 20)}, {"now_ms", 500}, {"allowed", false}},
       false},
      {"other device",
       {{"authority", other.authority(10, 20)}, {"now_ms", 500}, {"allowed", true}},
       false},
      {"lease clock overflows",
       {{"authority", id_.authority(10, 20)},
        {"now_ms", std::numeric_limits<std::uint64_t>::max()},
        {"allowed", true}},
       false},
  };
  for (const auto& test : cases) {
    ScriptedReply reply = FakeRelay::json(test.reply);
    reply.delay_before_head = std::chrono::milliseconds(5);  // a round trip of at least 1 ms
    relay_.reply("authority", reply);
    auto fresh = c.fresh("dx-" + std::string(32, '1'), *consent);
    ASSERT_EQ(fresh.has_value(), test.passes) << test.name;
    if (!fresh) continue;
    EXPECT_EQ(fresh->first.scope.task, id_.task);
    EXPECT_GE(fresh->second, 505u);
  }
  EXPECT_EQ(relay_.requests("authority").at(0).body,
            R"({"request_id":"dx-)" + std::string(32, '1') + R"("})");
}

TEST_F(RelayClientTest, CompletedBodies) {
  relay_.reply_json("completed", {{"accepted", true}});
  const auto c = client();
  const std::string request_id = "dx-" + std::string(32, '2');
  EXPECT_EQ(c.completed(request_id, std::nullopt), true);
  EXPECT_EQ(c.completed(request_id, R"({"ok":"say \"hi\""})"), true);
  const auto requests = relay_.requests("completed");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"raw_json":"","request_id":")" + request_id + R"(","success":false})");
  EXPECT_EQ(requests[1].body, R"({"raw_json":"{\"ok\":\"say \\\"hi\\\"\"}","request_id":")" +
                                  request_id + R"(","success":true})");
  relay_.reply_json("completed", {{"accepted", false}});
  EXPECT_EQ(c.completed(request_id, "{}"), false);
  relay_.reply_json("completed", {{"accepted", true}}, 500);
  EXPECT_EQ(c.completed(request_id, "{}"), std::unexpected(CompletedFailure::kFailed));
}

TEST_F(RelayClientTest, CompletedRefusesResultsItCannotSend) {
  relay_.reply_json("completed", {{"accepted", true}});
  const auto c = client();
  const std::string request_id = "dx-" + std::string(32, '2');
  const auto unsendable = std::unexpected(CompletedFailure::kResultUnsendable);
  EXPECT_EQ(c.completed(request_id, std::string(kMaxResultBytes + 1, 'x')), unsendable);
  // Under 16 MiB, but twice as long once every quote is escaped.
  EXPECT_EQ(c.completed(request_id, std::string(8'400'000, '"')), unsendable);
  EXPECT_EQ(c.completed(request_id, "{\"a\":\"\xff\"}"), unsendable);
  EXPECT_TRUE(relay_.requests().empty());
  // Exactly 16 MiB goes out whole.
  EXPECT_EQ(c.completed(request_id, std::string(kMaxResultBytes, 'x')), true);
  const auto requests = relay_.requests("completed");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GT(requests[0].body.size(), kMaxResultBytes);
}

TEST_F(RelayClientTest, StopSucceedsOnlyWhenStopped) {
  const auto c = client();
  relay_.reply_json("stop", {{"stopped", true}});
  EXPECT_TRUE(c.stop(id_.session));
  relay_.reply_json("stop", {{"stopped", false}});
  EXPECT_FALSE(c.stop(id_.session));
  relay_.reply_json("stop", {{"stopped", true}, {"why", "x"}});
  EXPECT_FALSE(c.stop(id_.session));
  EXPECT_EQ(relay_.requests("stop").at(0).body, R"({"session_id":")" + id_.session + R"("})");
}

TEST_F(RelayClientTest, FilesPassesOnlyItsTwoPaths) {
  const auto c = client();
  relay_.reply_json("files/pair", id_.pair());
  EXPECT_FALSE(c.files("files/pair", Value::object(), 65'536));
  EXPECT_FALSE(c.files("poll", Value::object(), 65'536));
  EXPECT_TRUE(relay_.requests().empty());

  relay_.reply_json("files/poll", {{"requests", Value::array()}, {"extra", 1}});
  const Value body = {{"wait_ms", 20'000}, {"platform", "macos"}, {"folders", Value::array()}};
  auto reply = c.files("files/poll", body, kFilesPollReplyCap);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["extra"], 1);
  const auto requests = relay_.requests("files/poll");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"folders":[],"platform":"macos","wait_ms":20000})");
  EXPECT_EQ(requests[0].header("authorization"), bearer());
  // The caller's cap holds.
  EXPECT_FALSE(c.files("files/poll", body, 10));

  // The folder loop's answer goes out as built, with the bearer; the reply comes back unread.
  relay_.reply_json("files/completed", {{"ok", true}});
  const Value done = {{"raw_json", "{}"}, {"request_id", "fr-1"}, {"success", true}};
  auto completed = c.files("files/completed", done, kSmallReplyCap);
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, Value({{"ok", true}}));
  const auto answers = relay_.requests("files/completed");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, R"({"raw_json":"{}","request_id":"fr-1","success":true})");
  EXPECT_EQ(answers[0].header("authorization"), bearer());
}

// Every reply but a poll's is read under 65,536 bytes: a valid record padded with white space to
// exactly the cap reads, one byte more gives nothing.
TEST_F(RelayClientTest, SmallRepliesAreCappedAt64KiB) {
  const auto c = client();
  const auto consent = wire::Consent::read(id_.consent(1'000, 2'000));
  ASSERT_TRUE(consent);
  const std::string request_id = "dx-" + std::string(32, '1');
  struct Case {
    const char* path;
    Value reply;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"pair", id_.pair(),
       [&] {
         return Client::pair_install(transport_, FakeRelay::kAddress, kCode, std::nullopt)
             .has_value();
       }},
      {"files/pair", id_.pair(),
       [&] { return Client::pair_files(transport_, FakeRelay::kAddress, kCode).has_value(); }},
      {"consent", id_.consent(1'000, 1'000 + 3'600'000),
       [&] { return c.consent(id_.session, false, "hour", 3'600).has_value(); }},
      {"started",
       {{"authority", id_.authority(10, 20)}, {"now_ms", 12}, {"allow_start", true}},
       [&] {
         return c.post<wire::Started>("started", Value{{"request_id", request_id}}).has_value();
       }},
      {"authority",
       {{"authority", id_.authority(10, 20)}, {"now_ms", 500}, {"allowed", true}},
       [&] { return c.fresh(request_id, *consent).has_value(); }},
      {"completed", {{"accepted", true}}, [&] { return c.completed(request_id, "{}") == true; }},
      {"stop", {{"stopped", true}}, [&] { return c.stop(id_.session); }},
  };
  for (const auto& test : cases) {
    for (const std::size_t size : {65'536u, 65'537u}) {
      ScriptedReply reply;
      reply.body = base::json::write(test.reply);
      reply.body.resize(size, ' ');
      relay_.reply(test.path, reply);
      EXPECT_EQ(test.call(), size == 65'536u) << test.path << " " << size;
    }
  }
}

TEST_F(RelayClientTest, PollCapLeavesRoomForAWholeOffer) {
  const auto c = client();
  // An offer whose arguments reach 1 MiB reads; past the poll cap nothing does.
  const std::string arguments = R"({"t":")" + std::string(1'048'576 - 8, 'x') + R"("})";
  relay_.reply_json(
      "poll", {{"request", id_.offer("dx-" + std::string(32, '3'), "type_text", arguments, 1'000)},
               {"stopped", false}});
  auto poll = c.poll();
  ASSERT_TRUE(poll);
  ASSERT_TRUE(poll->request);
  EXPECT_EQ(poll->request->arguments.size(), 1'048'576u);
  ScriptedReply over;
  over.body = "\"" + std::string(kPollReplyCap - 1, 'x') + "\"";
  relay_.reply("poll", over);
  EXPECT_FALSE(c.poll());
}

// Threads of this process, as the kernel counts them.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The two long polls, as the relay pump and the folder loop abandon them: a poll the relay holds
// (25 s) ends at once on the cancel (within a second, which a loaded machine with the sanitizers
// still keeps), the relay sees its connection closed, and no thread is left behind.
TEST_F(RelayClientTest, ACancelAbandonsAHeldLongPollAtOnce) {
  const auto c = client();
  struct Case {
    const char* path;
    std::function<bool(std::stop_token)> poll;
  };
  const Case cases[] = {
      {"poll", [&](std::stop_token cancel) { return c.poll(std::move(cancel)).has_value(); }},
      {"files/poll",
       [&](std::stop_token cancel) {
         return c
             .files("files/poll", Value{{"wait_ms", kPollWaitMs}}, kFilesPollReplyCap,
                    std::move(cancel))
             .has_value();
       }},
  };
  for (const auto& test : cases) {
    ScriptedReply held = FakeRelay::json({{"stopped", false}});
    held.delay_before_head = std::chrono::seconds(25);
    relay_.reply(test.path, held);
    const std::size_t threads = thread_count();
    const std::size_t asked_before = relay_.requests(test.path).size();

    std::stop_source cancel;
    bool answered = true;
    std::chrono::steady_clock::time_point returned;
    std::thread pump([&] {
      answered = test.poll(cancel.get_token());
      returned = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(eventually([&] { return relay_.requests(test.path).size() > asked_before; }))
        << test.path;
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.request_stop();
    pump.join();
    EXPECT_FALSE(answered) << test.path;
    EXPECT_LT(returned - cancelled, std::chrono::seconds(1)) << test.path;
    EXPECT_TRUE(eventually([&] { return relay_.server().open_connections() == 0; })) << test.path;
    EXPECT_TRUE(eventually([&] { return thread_count() == threads; })) << test.path;
  }
  // A cancel asked before the call makes no request at all.
  std::stop_source early;
  early.request_stop();
  const auto before = relay_.requests().size();
  EXPECT_FALSE(c.poll(early.get_token()));
  EXPECT_FALSE(c.stop(id_.session, early.get_token()));
  EXPECT_EQ(relay_.requests().size(), before);
}

TEST_F(RelayClientTest, DesktopActionFromPairingToStop) {
  const std::string request_id = "dx-" + std::string(32, '4');
  const std::uint64_t now = 1'750'000'000'000;
  relay_.reply_json("pair", id_.pair());
  relay_.reply_json("consent", id_.consent(now, now + 3'600'000));
  relay_.reply_sequence(
      "poll",
      {FakeRelay::json({{"stopped", false}}),
       FakeRelay::json({{"request", id_.offer(request_id, "click", R"({"x":10,"y":20})", now + 10)},
                        {"stopped", false}})});
  relay_.reply_json("started", {{"authority", id_.authority(now + 11, now + 5'000)},
                                {"now_ms", now + 12},
                                {"allow_start", true}});
  relay_.reply_json("authority", {{"authority", id_.authority(now + 1'000, now + 6'000)},
                                  {"now_ms", now + 1'001},
                                  {"allowed", true}});
  relay_.reply_json("completed", {{"accepted", true}});
  relay_.reply_json("stop", {{"stopped", true}});

  auto client = Client::pair_install(transport_, FakeRelay::kAddress, kCode, kInstallId);
  ASSERT_TRUE(client);
  auto consent = client->consent(id_.session, false, "hour", 3'600);
  ASSERT_TRUE(consent);

  auto idle = client->poll();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->request);
  EXPECT_FALSE(idle->stopped);
  auto poll = client->poll();
  ASSERT_TRUE(poll && poll->request);
  auto offer = poll->request->checked(*consent);
  ASSERT_TRUE(offer);
  EXPECT_EQ(desktop::tool_name(offer->action), "click");
  EXPECT_EQ(offer->authority.scope.runtime, id_.runtime);

  auto started = client->post<wire::Started>("started", Value{{"request_id", request_id}});
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->first.allow_start);
  EXPECT_TRUE(started->first.authority.checked(*consent));

  auto fresh = client->fresh(request_id, *consent);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->first.valid_until_ms, now + 6'000);
  EXPECT_GE(fresh->second, now + 1'001);

  EXPECT_EQ(client->completed(request_id, R"({"success":true})"), true);
  EXPECT_TRUE(client->stop(id_.session));

  // Every request on the wire, in order, with its exact body and bearer.
  const std::string token = bearer();
  struct Expected {
    const char* path;
    std::string body;
    bool bearer;
  };
  const Expected expected[] = {
      {"pair", R"({"install_id":")" + kInstallId + R"(","pairing_code":")" + kCode + R"("})",
       false},
      {"consent",
       R"({"approved":true,"duration":"hour","duration_seconds":3600,)"
       R"("mode":"standard","platform":"macos","session_id":")" +
           id_.session + R"("})",
       true},
      {"poll", R"({"wait_ms":20000})", true},
      {"poll", R"({"wait_ms":20000})", true},
      {"started", R"({"request_id":")" + request_id + R"("})", true},
      {"authority", R"({"request_id":")" + request_id + R"("})", true},
      {"completed",
       R"({"raw_json":"{\"success\":true}","request_id":")" + request_id + R"(","success":true})",
       true},
      {"stop", R"({"session_id":")" + id_.session + R"("})", true},
  };
  const auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/hosted/desktop/" + std::string(expected[i].path)) << i;
    EXPECT_EQ(requests[i].body, expected[i].body) << expected[i].path;
    if (expected[i].bearer) {
      EXPECT_EQ(requests[i].header("authorization"), token) << expected[i].path;
    } else {
      EXPECT_EQ(requests[i].header_count("authorization"), 0u) << expected[i].path;
    }
  }
}

}  // namespace
}  // namespace veldro::relay
