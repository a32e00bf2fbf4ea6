// Device linking against the fake console: the poll's interval and deadline on the fake clock,
// what each start and poll answer leads to, the previous access, the link page handed to the
// opener, a newer linking or a cancel ending an older one; and the pure rules (the link page,
// the device name).
#include "src/device_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "src/access/console_url.h"
#include "src/access/saved_access.h"
#include "src/connection.h"
#include "src/shell_fixture.h"
#include "testing/fake_console.h"

namespace veldro::device_link {
namespace {

using base::json::Value;
using fixtures::FakeConsole;
using fixtures::ScriptedReply;
using platform::webview::Reply;
using namespace std::chrono_literals;

constexpr const char* kStart = "/hosted/auth/device/start";
constexpr const char* kToken = "/hosted/auth/device/token";
const std::string kLinkedAccess = "kd-0123456789abcdef";

// Sleeps on the fake clock, then lets the test act (after sleep number n, from 1).
class HookedSleeper final : public base::Sleeper {
 public:
  explicit HookedSleeper(base::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(std::int64_t ms, std::stop_token stop) override {
    const bool slept = clock_.sleep_for(ms, stop);
    if (after) after(++count_);
    return slept;
  }
  std::function<void(int)> after;

 private:
  base::FakeClock& clock_;
  int count_ = 0;
};

Value started(std::uint64_t interval = 5, std::uint64_t expires_in = 900,
              std::string code = "ABCD-1234") {
  return Value{{"device_code", "dev-code-1"},
               {"user_code", code},
               {"verification_uri", "http://127.0.0.1/link?code=" + code},
               {"expires_in", expires_in},
               {"interval", interval},
               {"extra", "ignored"}};
}

ScriptedReply linked(const Value& token) {
  return FakeConsole::json(Value{{"status", "linked"}, {"access_token", token}});
}
ScriptedReply pending() { return FakeConsole::json(Value{{"status", "pending"}}); }
ScriptedReply status_only(int status) { return FakeConsole::json(Value::object(), status); }
ScriptedReply raw(std::string body, int status = 200) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// `text` padded with spaces after the value to exactly `size` bytes.
std::string padded(const Value& value, std::size_t size) {
  std::string text = base::json::write(value);
  text.resize(size, ' ');
  return text;
}

class DeviceLinkTest : public testing_shell::ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;  // the application's own
  }
  void SetUp() override {
    ShellTest::SetUp();
    linking_.secrets = secrets_;
    linking_.opener = opener_;
    linking_.clock = &clock_;
    linking_.sleeper = &sleeper_;
    linking_.host_name = [] { return std::optional<std::string>("Mesa de Ana"); };
    linking_.exchange_timeout_ms = 2'000;
  }

  // The console answers the start with `start` (a Started by default) after fixing the link
  // page's port.
  void script(std::vector<ScriptedReply> polls, std::optional<ScriptedReply> start = {}) {
    console_->route("POST", kStart, start ? *start : FakeConsole::json(started_at()));
    console_->route_sequence("POST", kToken, std::move(polls));
  }
  Value started_at(std::uint64_t interval = 5, std::uint64_t expires_in = 900) {
    Value value = started(interval, expires_in);
    value["verification_uri"] = page();
    return value;
  }
  std::string page() const { return console_->address() + "link?code=ABCD-1234"; }

  Reply link() { return link_device(app(), linking_, console_->address()); }
  std::optional<std::string> stored() {
    auto read = access_vault::platform::read(*secrets_, console_->address());
    return read ? *read : std::nullopt;
  }
  std::size_t polls() const { return console_->requests("POST", kToken).size(); }

  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  std::unique_ptr<FakeConsole> console_ = std::make_unique<FakeConsole>();
  HookedSleeper sleeper_{clock_};
  Linking linking_;
};

// ---- interval and deadline

struct Timing {
  std::uint64_t interval, expires_in;
  std::int64_t slept_each;
  std::size_t sleeps;
};

TEST_F(DeviceLinkTest, PollsEveryClampedIntervalUntilTheCappedDeadline) {
  const Timing cases[] = {
      {0, 7, 2'000, 4},         // deadline 7 s: sleeps at 0, 2, 4, 6
      {1, 5, 2'000, 3},         // at 0, 2, 4
      {2, 4, 2'000, 2},         // at 0, 2
      {3, 9, 3'000, 3},         // within the clamp: as given
      {60, 3'600, 10'000, 60},  // at most 10 s apart, and 600 s in all
  };
  for (const Timing& c : cases) {
    SCOPED_TRACE(c.interval);
    console_ = std::make_unique<FakeConsole>();
    script({pending()}, FakeConsole::json(started_at(c.interval, c.expires_in)));
    const std::size_t before = clock_.sleeps().size();
    EXPECT_EQ(link(), Reply(std::unexpected(std::string(kTooLate))));
    auto sleeps = clock_.sleeps();
    std::vector<std::int64_t> mine(sleeps.begin() + static_cast<std::ptrdiff_t>(before),
                                   sleeps.end());
    EXPECT_EQ(mine, std::vector<std::int64_t>(c.sleeps, c.slept_each));
    EXPECT_EQ(polls(), c.sleeps);
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// A console that answers every poll with 503 is asked until the deadline, as one that does not
// answer: the linking ends as too late, never as an expired link.
TEST_F(DeviceLinkTest, AConsoleInTroubleIsAskedAgainUntilTheDeadline) {
  script({status_only(503)}, FakeConsole::json(started_at(2, 7)));
  EXPECT_EQ(link(), Reply(std::unexpected(std::string(kTooLate))));
  EXPECT_EQ(polls(), 4u);  // at 2, 4, 6 and 8 s
  EXPECT_EQ(stored(), std::nullopt);
}

// ---- the poll's answers

struct PollCase {
  const char* name;
  std::vector<ScriptedReply> replies;
  Reply result;
  std::size_t polls;
};

TEST_F(DeviceLinkTest, PollAnswers) {
  const Reply ok = Value(nullptr);
  auto failed = [](std::string text) { return Reply(std::unexpected(std::move(text))); };
  ScriptedReply slow = linked(kLinkedAccess);
  slow.delay_before_head = std::chrono::milliseconds(2'500);  // past the exchange's limit
  ScriptedReply cut = raw(padded(Value{{"status", "pending"}}, 100));
  cut.close_mid_body = true;
  const Value linked_value{{"status", "linked"}, {"access_token", kLinkedAccess}};
  std::vector<PollCase> cases;
  cases.push_back({"linked", {linked(kLinkedAccess)}, ok, 1});
  cases.push_back(
      {"pending, other status, then linked",
       {pending(), FakeConsole::json(Value{{"status", "slow_down"}}), linked(kLinkedAccess)},
       ok,
       3});
  cases.push_back({"429 keeps polling", {status_only(429), linked(kLinkedAccess)}, ok, 2});
  cases.push_back({"time-out keeps polling", {slow, linked(kLinkedAccess)}, ok, 2});
  cases.push_back({"400", {status_only(400)}, failed(kExpired), 1});
  cases.push_back({"403 after pending", {pending(), status_only(403)}, failed(kExpired), 2});
  // The console's own trouble is no answer; any other refusal ends the linking.
  cases.push_back({"500, 502 and 503 keep polling",
                   {status_only(500), status_only(502), status_only(503), linked(kLinkedAccess)},
                   ok,
                   4});
  cases.push_back({"401", {status_only(401)}, failed(kExpired), 1});
  cases.push_back({"404 after a 503", {status_only(503), status_only(404)}, failed(kExpired), 2});
  cases.push_back({"410", {status_only(410)}, failed(kExpired), 1});
  cases.push_back({"linked without access",
                   {FakeConsole::json(Value{{"status", "linked"}})},
                   failed(kBadAnswer),
                   1});
  cases.push_back({"linked with null access", {linked(nullptr)}, failed(kBadAnswer), 1});
  cases.push_back(
      {"linked with a typed access", {linked("acme-0123456789abcdef")}, failed(kBadAnswer), 1});
  cases.push_back({"linked access outside the alphabet",
                   {linked("kd-0123 456789")},
                   failed(access_vault::validate_access("kd-0123 456789").error()),
                   1});
  cases.push_back({"malformed", {raw("{\"status\":")}, failed(kBadAnswer), 1});
  cases.push_back({"not an object", {raw("[\"linked\"]")}, failed(kBadAnswer), 1});
  cases.push_back({"status of the wrong type",
                   {FakeConsole::json(Value{{"status", 1}})},
                   failed(kBadAnswer),
                   1});
  cases.push_back({"access of the wrong type", {linked(42)}, failed(kBadAnswer), 1});
  cases.push_back({"16,384 bytes", {raw(padded(linked_value, kMaxAnswerBytes))}, ok, 1});
  cases.push_back(
      {"16,385 bytes", {raw(padded(linked_value, kMaxAnswerBytes + 1))}, failed(kBadAnswer), 1});
  cases.push_back({"cut body", {cut}, failed(kBadAnswer), 1});
  for (PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    console_ = std::make_unique<FakeConsole>();
    secrets_ = std::make_shared<platform::FakeSecretStore>();
    linking_.secrets = secrets_;
    script(c.replies);
    EXPECT_EQ(link(), c.result);
    EXPECT_EQ(polls(), c.polls);
    EXPECT_EQ(stored(), c.result ? std::optional<std::string>(kLinkedAccess) : std::nullopt);
  }
}

TEST_F(DeviceLinkTest, RequestsCarryTheNameThePlatformAndTheDeviceCode) {
  script({pending(), linked(kLinkedAccess)});
  ASSERT_EQ(link(), Reply(Value(nullptr)));
  auto starts = console_->requests("POST", kStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"name":"VeldroBot · Mesa de Ana","platform":"macos"})");
  EXPECT_EQ(starts[0].header("content-type"), "application/json");
  EXPECT_EQ(starts[0].header("accept"), "application/json");
  for (const auto& poll : console_->requests("POST", kToken)) {
    EXPECT_EQ(poll.body, R"({"device_code":"dev-code-1"})");
    EXPECT_EQ(poll.header("content-type"), "application/json");
  }
  // The only page opened is the console's own link page, through the opener.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{page()});
}

TEST_F(DeviceLinkTest, OnlyATypedAccessOfAtLeast32BytesIsSentBack) {
  struct Case {
    std::string saved;
    bool sent;
  };
  const Case cases[] = {{std::string(31, 'a'), false},
                        {std::string(32, 'a'), true},
                        {"kd-" + std::string(37, 'a'), false},
                        {"acme-" + std::string(35, 'a'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    console_ = std::make_unique<FakeConsole>();
    ASSERT_TRUE(access_vault::platform::write(*secrets_, console_->address(), c.saved));
    script({linked(kLinkedAccess)});
    ASSERT_EQ(link(), Reply(Value(nullptr)));
    auto sent = console_->requests("POST", kToken);
    ASSERT_EQ(sent.size(), 1u);
    Value expected{{"device_code", "dev-code-1"}};
    if (c.sent) expected["previous_access"] = c.saved;
    EXPECT_EQ(base::json::parse(sent[0].body).value(), expected);
    EXPECT_TRUE(sent[0].body.starts_with(R"({"device_code":)"));
    EXPECT_EQ(stored(), kLinkedAccess);  // replaced by the linked one
  }
}

TEST_F(DeviceLinkTest, ARefusedConnectionKeepsPolling) {
  script({pending()});
  const std::uint16_t port = console_->port();
  std::string address = console_->address();
  sleeper_.after = [&](int n) {
    if (n == 1) console_.reset();  // nothing listens for the first poll
    if (n == 2) {
      console_ = std::make_unique<FakeConsole>(port);
      console_->route("POST", kToken, linked(kLinkedAccess));
    }
  };
  EXPECT_EQ(link_device(app(), linking_, address), Reply(Value(nullptr)));
  EXPECT_EQ(polls(), 1u);  // the second console saw only the second poll
  EXPECT_EQ(stored(), kLinkedAccess);
}

// ---- the start's answers

TEST_F(DeviceLinkTest, StartAnswers) {
  auto without = [&](const char* key) {
    Value value = started_at();
    value.erase(key);
    return FakeConsole::json(value);
  };
  auto with = [&](const char* key, Value field) {
    Value value = started_at();
    value[key] = std::move(field);
    return FakeConsole::json(value);
  };
  struct Case {
    const char* name;
    ScriptedReply start;
    std::string text;
  };
  std::vector<Case> cases = {
      {"403", status_only(403), kNotAllowed},
      {"503 with a large body", raw(std::string(100'000, 'x'), 503), kNotAllowed},
      {"no interval", without("interval"), kBadAnswer},
      {"no device code", without("device_code"), kBadAnswer},
      {"no expiry", without("expires_in"), kBadAnswer},
      {"interval as text", with("interval", "5"), kBadAnswer},
      {"negative expiry", with("expires_in", -1), kBadAnswer},
      {"user code as number", with("user_code", 1234), kBadAnswer},
      {"malformed", raw("{\"device_code\""), kBadAnswer},
      {"16,385 bytes", raw(padded(started_at(), kMaxAnswerBytes + 1)), kBadAnswer},
      {"another host", with("verification_uri", "http://127.0.0.2/link?code=ABCD-1234"), kBadLink},
      {"lower-case code", with("user_code", "abcd-1234"), kBadLink},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_ = std::make_unique<FakeConsole>();
    script({linked(kLinkedAccess)}, c.start);
    EXPECT_EQ(link(), Reply(std::unexpected(c.text)));
    EXPECT_EQ(polls(), 0u);
    EXPECT_TRUE(opener_->opened().empty());
  }
  // Exactly at the limit the answer is read.
  console_ = std::make_unique<FakeConsole>();
  script({linked(kLinkedAccess)}, raw(padded(started_at(), kMaxAnswerBytes)));
  EXPECT_EQ(link(), Reply(Value(nullptr)));
}

TEST_F(DeviceLinkTest, NoConsoleAndAFailingOpener) {
  const std::string address = console_->address();
  console_.reset();
  EXPECT_EQ(link_device(app(), linking_, address), Reply(std::unexpected(std::string(kNoContact))));

  console_ = std::make_unique<FakeConsole>();
  script({linked(kLinkedAccess)});
  opener_->fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(
      link(),
      Reply(std::unexpected(std::string("No se pudo abrir la autorización en el navegador."))));
  EXPECT_EQ(polls(), 0u);
}

TEST_F(DeviceLinkTest, AnInvalidAddressIsRefusedThroughTheCommand) {
  auto reply = call("main", "link_device", Value{{"address", "not a console"}});
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), console_url::parse_console_url("not a console").error());
}

// ---- superseded

TEST_F(DeviceLinkTest, ANewerLinkingEndsTheOlderOneAndNothingIsStored) {
  script({pending(), linked(kLinkedAccess)});
  FakeConsole refusing;
  refusing.route("POST", kStart, status_only(403));
  Reply newer;
  sleeper_.after = [&](int n) {
    if (n == 1) newer = link_device(app(), linking_, refusing.address());
  };
  EXPECT_EQ(link(), Reply(std::unexpected(std::string(kCancelled))));
  EXPECT_EQ(newer, Reply(std::unexpected(std::string(kNotAllowed))));
  EXPECT_EQ(polls(), 0u);  // it stopped at the check after its first sleep
  EXPECT_EQ(stored(), std::nullopt);
}

// The linked access is written in its place in the keyring's order: a call placed before it (a
// sign-out's delete, say) runs first, whichever thread reaches the keyring first.
TEST_F(DeviceLinkTest, TheWriteTakesItsTurnInTheKeyring) {
  script({linked(kLinkedAccess)});
  // A place taken after the saved access was read and before the answer that links.
  std::optional<KeyringPlace> earlier;
  std::promise<void> placed;
  sleeper_.after = [&](int n) {
    if (n != 1) return;
    earlier.emplace(KeyringPlace::take());
    placed.set_value();
  };
  auto linking = std::async(std::launch::async, [&] { return link(); });
  ASSERT_EQ(placed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(linking.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(stored(), std::nullopt) << "the write passed a call placed before it";
  earlier->run<int>([] { return 0; });
  EXPECT_EQ(linking.get(), Reply(base::json::Value(nullptr)));
  EXPECT_EQ(stored(), kLinkedAccess);
}

// What the keyring does not keep is held for the connections that follow: an access not to be
// remembered (the keyring is not asked), or one the keyring could not take (asked again once a
// connection is confirmed). One the keyring keeps replaces whatever was held.
TEST_F(DeviceLinkTest, WhatTheKeyringDoesNotKeepIsHeldForTheConnectionsThatFollow) {
  using Held = connection::LinkedAccess::Held;
  using platform::FakeSecretStore;
  const struct {
    const char* name;
    bool remember;
    std::optional<platform::SecretStatus> keyring;  // its answer to every call; none: it works
    std::optional<Held> held;
    bool writes;
  } cases[] = {
      {"not to be remembered", false, std::nullopt, Held{kLinkedAccess, false}, false},
      {"no keyring", true, platform::SecretStatus::kUnavailable, Held{kLinkedAccess, true}, true},
      // What the write would replace cannot be read, so it is not written.
      {"a failing keyring", true, platform::SecretStatus::kFailure, Held{kLinkedAccess, true},
       false},
      {"kept", true, std::nullopt, std::nullopt, true},
  };
  const auto console = *console_url::parse_console_url(console_->address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({linked(kLinkedAccess)});
    (void)secrets_->remove(access_vault::platform::Query::create(console_->address())->name);
    auto held = std::make_shared<connection::LinkedAccess>();
    held->put(console, {"kd-held-before-0123", false});
    linking_.linked = held;
    if (c.keyring) {
      secrets_->before_each_call([&](FakeSecretStore::Op op, const platform::SecretName&) {
        secrets_->script(op, *c.keyring);
      });
    }
    const std::size_t calls_before = secrets_->calls().size();
    EXPECT_EQ(link_device(app(), linking_, console_->address(), c.remember),
              Reply(base::json::Value(nullptr)));
    secrets_->before_each_call(nullptr);
    const auto calls = secrets_->calls();
    EXPECT_EQ(std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(),
                          [](auto op) { return op != FakeSecretStore::Op::kFind; }),
              c.writes);
    // Any address of the console's origin finds it.
    EXPECT_EQ(held->find(*console_url::parse_console_url(console_->address() + "other/")), c.held);
    EXPECT_EQ(stored(), c.held ? std::nullopt : std::optional<std::string>(kLinkedAccess));
  }
  linking_.linked = nullptr;
}

// Without a place to hold it, an access the keyring could not take ends the linking with the
// keyring's sentence.
TEST_F(DeviceLinkTest, WithNowhereToHoldItAFailedWriteEndsTheLinking) {
  script({linked(kLinkedAccess)});
  secrets_->script(platform::FakeSecretStore::Op::kUpdate, platform::SecretStatus::kFailure);
  EXPECT_EQ(link(), Reply(std::unexpected(std::string(access_vault::kKeychainError))));
}

TEST_F(DeviceLinkTest, ACancelEndsALinkingAtEachCheck) {
  // Before the page opens: the cancel comes while the console answers the start.
  console_->route_handler("POST", kStart, [&](const fixtures::RecordedRequest&) {
    supersede();  // what cancel_connection does
    return FakeConsole::json(started_at());
  });
  EXPECT_EQ(link(), Reply(std::unexpected(std::string(kCancelled))));
  EXPECT_TRUE(opener_->opened().empty());

  // Before the access is stored: the cancel comes while the console answers the poll.
  console_ = std::make_unique<FakeConsole>();
  script({});
  console_->route_handler("POST", kToken, [&](const fixtures::RecordedRequest&) {
    supersede();
    return linked(kLinkedAccess);
  });
  EXPECT_EQ(link(), Reply(std::unexpected(std::string(kCancelled))));
  EXPECT_EQ(stored(), std::nullopt);
}

// A cancel that comes while the keyring writes the linked access (a slow keyring, an unlock
// prompt), with the access to be remembered, keeps nothing: the write is undone in its own turn,
// what was saved before is back, nothing is held for the connections that follow, and the
// linking says it was cancelled.
TEST_F(DeviceLinkTest, ACancelWhileTheAccessIsWrittenKeepsNothing) {
  using platform::FakeSecretStore;
  const std::string typed = "acme-" + std::string(35, 't');
  const auto console = *console_url::parse_console_url(console_->address());
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional(typed)}) {
    SCOPED_TRACE(before.value_or("nothing saved"));
    secrets_ = std::make_shared<FakeSecretStore>();
    linking_.secrets = secrets_;
    if (before) {
      ASSERT_TRUE(access_vault::platform::write(*secrets_, console_->address(), *before));
    }
    script({linked(kLinkedAccess)});
    auto held = std::make_shared<connection::LinkedAccess>();
    linking_.linked = held;
    // The keyring's first write waits until the cancel is done.
    std::atomic<bool> first{true};
    std::promise<void> writing;
    std::promise<void> cancelled;
    std::shared_future<void> go = cancelled.get_future().share();
    secrets_->before_each_call([&](FakeSecretStore::Op op, const platform::SecretName&) {
      if (op != FakeSecretStore::Op::kUpdate && op != FakeSecretStore::Op::kAdd) return;
      if (!first.exchange(false)) return;
      writing.set_value();
      (void)go.wait_for(10s);
    });
    auto linking = std::async(std::launch::async, [&] { return link(); });
    ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(Value(nullptr)));
    cancelled.set_value();
    EXPECT_EQ(linking.get(), Reply(std::unexpected(std::string(kCancelled))));
    secrets_->before_each_call(nullptr);
    EXPECT_EQ(stored(), before) << "the keyring kept what a cancelled linking wrote";
    EXPECT_EQ(held->find(console), std::nullopt);
  }
  linking_.linked = nullptr;
}

// ---- pure rules

TEST(VerificationUrl, OnlyTheConsolesOwnLinkPageWithTheCode) {
  const base::Url console = base::Url::parse("https://acme.example:8443/portal?x=1#f").value();
  const std::string good = "https://acme.example:8443/link?code=ABCD-1234";
  ASSERT_EQ(verification_url(console, good, "ABCD-1234").value().href(), good);
  const std::pair<std::string, std::string> refused[] = {
      {"https://acme.example:8443/link?code=abcd-1234", "ABCD-1234"},
      {"https://acme.example:8443/link?code=abcd-1234", "abcd-1234"},
      {"https://acme.example:8443/portal/link?code=ABCD-1234", "ABCD-1234"},
      {"https://acme.example:8443/link?code=ABCD-1234&next=x", "ABCD-1234"},
      {"https://acme.example:8443/link?code=ABCD-1234#top", "ABCD-1234"},
      {"https://evil.example:8443/link?code=ABCD-1234", "ABCD-1234"},
      {"https://acme.example/link?code=ABCD-1234", "ABCD-1234"},
      {"http://acme.example:8443/link?code=ABCD-1234", "ABCD-1234"},
      {"https://acme.example:8443/link?code=ABCD-123", "ABCD-123"},
      {"https://acme.example:8443/link?code=ABCD-12345", "ABCD-12345"},
      {"https://acme.example:8443/link?code=ABCDE1234", "ABCDE1234"},
      {"/link?code=ABCD-1234", "ABCD-1234"},
  };
  for (const auto& [uri, code] : refused) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(verification_url(console, uri, code), std::unexpected(std::string(kBadLink)));
  }
}

TEST(DeviceName, KeepsLettersNumbersAndAFewMarks) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Mesa de Ana", "VeldroBot · Mesa de Ana"},
      {"Ana's 💻 Mac", "VeldroBot · Anas  Mac"},
      {"mesa-01.local_2", "VeldroBot · mesa-01.local_2"},
      {"Ñandú ²½ Ⅻ", "VeldroBot · Ñandú ²½ Ⅻ"},
      {"'💻'!", "VeldroBot"},
      {std::nullopt, "VeldroBot"},
      {"", "VeldroBot"},
      {std::string(80, 'a'), "VeldroBot · " + std::string(60, 'a')},
      {"  ana  ", "VeldroBot · ana"},
      {std::string(59, 'a') + "  b", "VeldroBot · " + std::string(59, 'a')},
  };
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(host.value_or("(none)"));
    EXPECT_EQ(device_name(host), name);
  }
}

}  // namespace
}  // namespace veldro::device_link
