// The file-request loop on a fake relay transport and a fake clock: poll bodies, presence, the
// quick-poll pause, back-off, requests and their outcomes, and stopping; once against a real
// loopback HTTPS relay.
#include "src/local_folders/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "src/desktop/relay.h"
#include "src/local_folders/folders_fixture.h"
#include "src/local_folders/fs.h"

namespace veldro::local_folders {
namespace {

using base::json::Value;
using ::testing::ElementsAre;
using testing_folders::FakeTransport;
using testing_folders::FoldersTest;
namespace stdfs = std::filesystem;

class LoopTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    folder_ = shared_.path() / "docs";
    stdfs::create_directories(folder_ / "sub");
    std::ofstream(folder_ / "a.txt") << "alpha";
    std::ofstream(folder_ / "sub" / "b.TXT") << "beta";
    folder_ = stdfs::canonical(folder_);
    record_ = saved({folder_});
    write_store(record_);
  }

  std::string grant() const { return record_.folders[0].id; }

  // The monotonic times of the polls so far.
  std::vector<std::int64_t> poll_times() {
    std::vector<std::int64_t> out;
    for (const auto& request : transport_->requests("files/poll")) out.push_back(request.at_ms);
    return out;
  }
  std::vector<std::int64_t> gaps() {
    const auto times = poll_times();
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
    return out;
  }

  static Value offer(std::string_view id, std::string_view action, const Value& arguments) {
    return {
        {"enabled", true},
        {"request", {{"id", id}, {"action", action}, {"arguments", base::json::write(arguments)}}}};
  }

  // Offers one request and gives the raw_json of its completion.
  std::string complete(std::string_view action, const Value& arguments) {
    return complete_text(action, base::json::write(arguments));
  }
  std::string complete_text(std::string_view action, std::string_view arguments) {
    const std::size_t before = transport_->requests("files/completed").size();
    const std::string id = "rq-" + std::to_string(before);
    transport_->script(
        "files/poll",
        Value{{"enabled", true},
              {"request", {{"id", id}, {"action", action}, {"arguments", arguments}}}});
    EXPECT_TRUE(transport_->wait_for("files/completed", before + 1));
    const auto done = transport_->requests("files/completed");
    if (done.size() <= before) return "";
    const Value& body = done[before].body;
    EXPECT_EQ(body["request_id"], id);
    EXPECT_EQ(body["success"], true);
    return body["raw_json"].get<std::string>();
  }

  std::string ok(const fs::Result<Value>& reply) {
    EXPECT_TRUE(reply);
    return reply ? base::json::write(Value{{"ok", *reply}}) : "";
  }

  stdfs::path folder_;
  store::Saved record_;
};

TEST_F(LoopTest, WithoutAStoredPairingNoLoopStarts) {
  stdfs::remove(store_file());
  attach();
  EXPECT_FALSE(inner().stop);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(LoopTest, AStoredPairingThatFailsTheRelayChecksStartsNoLoop) {
  record_.device_token = "dt-short";
  write_store(record_);
  attach();
  EXPECT_FALSE(inner().stop);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(LoopTest, PollsWithTheGrantsTheDeviceTokenAndTheCap) {
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));
  const auto poll = transport_->requests("files/poll")[0];
  EXPECT_EQ(base::json::write(poll.body),
            R"({"folders":[{"id":")" + grant() +
                R"(","name":"docs"}],"platform":"macos","wait_ms":20000})");
  EXPECT_EQ(poll.bearer, identity_.device_token);
  EXPECT_EQ(poll.reply_cap, 1'048'576u);
}

TEST_F(LoopTest, AQuickEmptyAnswerGoesOnlineAndWaitsASecond) {
  attach();
  transport_->script("files/poll", Value{{"enabled", true}});
  ASSERT_TRUE(transport_->wait_for("files/poll", 2));
  EXPECT_THAT(gaps(), ElementsAre(1'000));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(250, 250, 250, 250));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events().back()["online"], true);
  EXPECT_EQ(events().back()["enabled"], true);
  EXPECT_TRUE(inner().online);
}

TEST_F(LoopTest, ASlowEmptyAnswerIsFollowedAtOnce) {
  attach();
  transport_->during_next("files/poll", [this] { clock_.advance(1'000); });
  transport_->script("files/poll", Value{{"enabled", true}});
  ASSERT_TRUE(transport_->wait_for("files/poll", 2));
  EXPECT_THAT(gaps(), ElementsAre(1'000));  // the poll's own second
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(LoopTest, DisabledSharingKeepsPollingAndServing) {
  attach();
  transport_->script("files/poll", Value{{"enabled", false}, {"request", nullptr}});
  ASSERT_TRUE(transport_->wait_for("files/poll", 2));
  ASSERT_TRUE(wait([&] { return inner().enabled == false; }));
  EXPECT_TRUE(inner().online);
  EXPECT_EQ(complete("list", {{"folder_id", grant()}, {"path", ""}}), ok(fs::list(folder_, "")));
}

TEST_F(LoopTest, FailedPollsBackOffAndASuccessResetsTheSequence) {
  attach();
  for (int i = 0; i < 8; ++i) transport_->script("files/poll", std::nullopt);
  transport_->script("files/poll", Value{{"enabled", true}});
  ASSERT_TRUE(transport_->wait_for("files/poll", 10));
  // The fixed half of each step (the draw is 0), then one second after the quick success.
  EXPECT_THAT(gaps(), ElementsAre(250, 500, 1'000, 2'000, 4'000, 8'000, 15'000, 15'000, 1'000));
  transport_->script("files/poll", std::nullopt);
  ASSERT_TRUE(transport_->wait_for("files/poll", 11));
  EXPECT_EQ(gaps().back(), 250);
  EXPECT_FALSE(inner().online);
}

TEST_F(LoopTest, RepliesThatAreNotPollRecordsCountAsFailures) {
  attach();
  const Value bad[] = {
      Value::object(),                         // enabled missing
      Value{{"enabled", true}, {"extra", 1}},  // unknown member
      Value{{"enabled", "yes"}},               // wrong type
      Value{{"enabled", true}, {"request", {{"id", "r"}, {"action", "list"}, {"arguments", 5}}}},
      Value{{"enabled", true}, {"request", {{"id", "r"}, {"action", "list"}}}},
  };
  for (const Value& reply : bad) transport_->script("files/poll", reply);
  ASSERT_TRUE(transport_->wait_for("files/poll", 6));
  EXPECT_THAT(gaps(), ElementsAre(250, 500, 1'000, 2'000, 4'000));
  EXPECT_TRUE(transport_->requests("files/completed").empty());
}

TEST_F(LoopTest, PositionalRepliesAreRead) {
  attach();
  const Value arguments = Value::array({grant(), ""});
  transport_->script(
      "files/poll",
      Value::array({Value::array({"rq-p", "list", base::json::write(arguments)}), true}));
  ASSERT_TRUE(transport_->wait_for("files/completed", 1));
  EXPECT_EQ(transport_->requests("files/completed")[0].body["raw_json"], ok(fs::list(folder_, "")));
}

TEST(Backoff, DelaysLieBetweenHalfAndTheWholeStep) {
  struct Case {
    std::uint32_t failures;
    std::int64_t half;
  };
  const Case cases[] = {{0, 250},    {1, 250},
                        {2, 500},    {3, 1'000},
                        {4, 2'000},  {5, 4'000},
                        {6, 8'000},  {7, 15'000},
                        {8, 15'000}, {std::numeric_limits<std::uint32_t>::max(), 15'000}};
  for (const Case& c : cases) {
    const auto h = static_cast<std::uint64_t>(c.half);
    EXPECT_EQ(backoff_ms(c.failures, 0), c.half) << c.failures;
    EXPECT_EQ(backoff_ms(c.failures, h), 2 * c.half) << c.failures;  // h mod (h | 1) = h
    EXPECT_EQ(backoff_ms(c.failures, h + 1), c.half) << c.failures;
    const std::int64_t top = backoff_ms(c.failures, std::numeric_limits<std::uint64_t>::max());
    EXPECT_GE(top, c.half);
    EXPECT_LE(top, 2 * c.half);
  }
}

TEST_F(LoopTest, RequestsAreAnsweredWithTheirOutcome) {
  attach();
  std::atomic<bool> never{false};
  EXPECT_EQ(complete("list", {{"folder_id", grant()}, {"path", "sub"}}),
            ok(fs::list(folder_, "sub")));
  EXPECT_EQ(complete("read", {{"folder_id", grant()}, {"path", "a.txt"}, {"offset", 1}}),
            ok(fs::read(folder_, "a.txt", 1, 65'536, never)));
  EXPECT_EQ(complete("search", {{"folder_id", grant()}, {"path", ""}, {"pattern", "*.txt"}}),
            ok(fs::search(folder_, "", "*.txt", 100, never)));
  EXPECT_EQ(complete("search", {{"folder_id", grant()}, {"path", ""}}),
            failure(fs::search(folder_, "", "", 100, never).error()));
  EXPECT_EQ(complete("read", {{"folder_id", grant()}, {"path", "../x"}}),
            R"({"error":"invalid_path","message":")" +
                std::string(fs::message(fs::Failure::kInvalidPath)) + "\"}");
  const auto completions = transport_->requests("files/completed");
  EXPECT_EQ(completions[0].bearer, identity_.device_token);
  EXPECT_EQ(completions[0].reply_cap, 65'536u);
}

TEST_F(LoopTest, ReadAndSearchDefaults) {
  std::ofstream(folder_ / "big.bin") << std::string(70'000, 'x');
  for (int i = 0; i < 120; ++i) std::ofstream(folder_ / ("m" + std::to_string(i) + ".md")) << i;
  attach();
  auto read = base::json::parse(complete("read", {{"folder_id", grant()}, {"path", "big.bin"}}));
  ASSERT_TRUE(read);
  std::atomic<bool> never{false};
  EXPECT_EQ(base::json::write(*read), ok(fs::read(folder_, "big.bin", 0, 65'536, never)));
  auto search = base::json::parse(complete(
      "search", {{"folder_id", grant()}, {"path", ""}, {"pattern", ".md"}, {"limit", nullptr}}));
  ASSERT_TRUE(search);
  EXPECT_EQ(base::json::write(*search), ok(fs::search(folder_, "", ".md", 100, never)));
}

TEST_F(LoopTest, ArgumentsThatAreNotTheRecordGiveInvalidPath) {
  attach();
  const std::string invalid = failure(fs::Failure::kInvalidPath);
  const std::string g = grant();
  for (std::string_view text :
       {std::string_view("not json"), std::string_view("{}"), std::string_view("[]")}) {
    EXPECT_EQ(complete_text("list", text), invalid) << text;
  }
  const std::string cases[] = {
      R"({"folder_id":")" + g + R"(","path":"","mode":"w"})",
      R"({"folder_id":")" + g + R"(","path":"","path":"sub"})",
      R"({"folder_id":")" + g + R"(","path":"a.txt","length":-1})",
      R"({"folder_id":")" + g + R"(","path":"a.txt","offset":1.5})",
      R"({"folder_id":")" + g + R"(","path":7})",
      R"({"folder_id":")" + g + R"(","path":"","pattern":3})",
  };
  for (const std::string& text : cases) EXPECT_EQ(complete_text("read", text), invalid) << text;
  // The positional form of the arguments is read too.
  EXPECT_EQ(complete_text("list", R"([")" + g + R"(","sub"])"), ok(fs::list(folder_, "sub")));
}

TEST_F(LoopTest, UnknownActionsAndUnsharedFolders) {
  attach();
  const Value here = {{"folder_id", grant()}, {"path", ""}};
  EXPECT_EQ(complete("delete", here), failure(fs::Failure::kInvalidPath));
  const std::string not_shared =
      R"({"error":"folder_not_shared","message":"That folder is no longer shared."})";
  EXPECT_EQ(complete("list", {{"folder_id", "lf-" + std::string(32, '0')}, {"path", ""}}),
            not_shared);
  stdfs::remove_all(folder_);
  EXPECT_EQ(complete("delete", here), failure(fs::Failure::kFolderUnavailable));

  remove(app(), identity_.worker, grant());
  EXPECT_EQ(complete("list", here), not_shared);
  // The next poll reports the shorter list.
  ASSERT_TRUE(wait(
      [&] { return transport_->requests("files/poll").back().body["folders"] == Value::array(); }));
}

TEST_F(LoopTest, ARefusedCompletionIsFollowedByAnImmediatePoll) {
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));
  transport_->script("files/completed", std::nullopt);
  complete("list", {{"folder_id", grant()}, {"path", ""}});
  ASSERT_TRUE(transport_->wait_for("files/poll", 2));
  EXPECT_EQ(gaps().back(), 0);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// A relay that no longer knows the pairing's device: a poll it refuses ends the loop at once
// without retrying, the token leaves memory and the store, the folders stay, and the page is
// told. A completion it refuses changes nothing by itself: the poll that follows at once ends it.
TEST_F(LoopTest, AnUnknownDeviceEndsTheLoopAndLeavesTheStore) {
  for (const bool on_completion : {false, true}) {
    write_store(record_);
    attach();
    ASSERT_TRUE(transport_->wait_for("files/poll", 1));
    const std::size_t polls = transport_->requests("files/poll").size();
    const std::size_t published = events().size();
    const std::size_t completions = transport_->requests("files/completed").size();
    if (on_completion) {
      transport_->during_next("files/completed",
                              [this] { transport_->refuse(identity_.device_token); });
      transport_->script("files/poll",
                         offer("rq-refused", "list", {{"folder_id", grant()}, {"path", ""}}));
    } else {
      transport_->refuse(identity_.device_token);
    }
    // The poll answered before the refusal may still publish its own event: the one waited for
    // is the event of the pairing dropped.
    ASSERT_TRUE(wait([&] {
      const auto seen = events();
      return !inner().stop && seen.size() > published && seen.back()["paired"] == false;
    })) << on_completion;
    EXPECT_EQ(transport_->requests("files/poll").size(), polls + on_completion) << on_completion;
    EXPECT_EQ(transport_->requests("files/completed").size(), completions + on_completion);
    ASSERT_TRUE(inner().saved);
    EXPECT_EQ(inner().saved->device_token, "");
    EXPECT_EQ(inner().saved->folders, record_.folders);
    const auto stored = store::load(store_file());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device_token, "");
    EXPECT_EQ(stored->device_id, "");
    EXPECT_EQ(stored->folders, record_.folders);
    EXPECT_EQ(events().back()["paired"], false);
    EXPECT_EQ(events().back()["online"], false);
    EXPECT_EQ(events().back()["error"], nullptr);
    // Attaching again over the store starts nothing.
    attach();
    EXPECT_FALSE(inner().stop);
    EXPECT_EQ(transport_->requests("files/poll").size(), polls + on_completion);
    transport_ = std::make_shared<FakeTransport>(clock_);
  }
}

// A relay whose loop answers are scripted per path; it never answers the exchange after the script
// (the loop waits there until it is stopped).
class RealRelayLoopTest : public LoopTest {
 protected:
  static fixtures::ScriptedReply held() {
    fixtures::ScriptedReply reply = fixtures::FakeRelay::json(Value{{"enabled", true}});
    reply.delay_before_head = std::chrono::minutes(5);
    return reply;
  }
  static fixtures::ScriptedReply refusal(int status, const Value& body) {
    return fixtures::FakeRelay::json(body, status);
  }
  // A refusal that passes the fake clock on by `ms` before it is answered.
  fixtures::ScriptedReply refusal_after(std::int64_t ms) {
    fixtures::ScriptedReply reply = refusal(403, Value{{"error", "rate_limited"}});
    reply.before_head = [this, ms] { clock_.advance(ms); };
    return reply;
  }
  bool kept() {
    return inner().stop != nullptr && inner().saved &&
           inner().saved->device_token == identity_.device_token &&
           store::load(store_file()) == record_;
  }
  bool dropped() {
    const auto stored = store::load(store_file());
    return !inner().stop && inner().saved && inner().saved->device_token.empty() && stored &&
           stored->device_token.empty();
  }

  fixtures::FakeRelay relay_;
};

// Refusals a gateway, an auth service restarting or a rate limiter give while the relay still
// knows the device: the pairing stays, a refused poll backs off as a failed one does (the fixed
// half of the first step, the draw being 0), a refused completion is followed by a poll at once,
// and the next request is served under the same token.
TEST_F(RealRelayLoopTest, APassingRefusalKeepsThePairingAndSharingGoesOn) {
  fixtures::ScriptedReply gateway;
  gateway.status = 403;
  gateway.headers = {{"Content-Type", "text/html"}};
  gateway.body = "<html><body><h1>403 Forbidden</h1><p>Request blocked.</p></body></html>";
  fixtures::ScriptedReply empty;
  empty.status = 401;
  const Value list = {{"folder_id", grant()}, {"path", ""}};
  const auto first = fixtures::FakeRelay::json(offer("rq-first", "list", list));
  const auto after = fixtures::FakeRelay::json(offer("rq-after", "list", list));
  const fixtures::ScriptedReply completed = fixtures::FakeRelay::json(Value::object());
  struct Case {
    const char* name;
    std::vector<fixtures::ScriptedReply> polls;
    std::vector<fixtures::ScriptedReply> completions;
    std::vector<std::int64_t> sleeps;
  };
  const Case cases[] = {
      {"a gateway's 403 page on a poll", {gateway, after, held()}, {completed}, {250}},
      {"an empty 401 on a poll", {empty, after, held()}, {completed}, {250}},
      {"403 rate_limited on a poll",
       {refusal(403, Value{{"error", "rate_limited"}}), after, held()},
       {completed},
       {250}},
      {"403 on a completion",
       {first, after, held()},
       {refusal(403, Value{{"error", "rate_limited"}}), completed},
       {}},
  };
  reach(relay_);
  for (const Case& c : cases) {
    write_store(record_);
    const std::size_t sleeps = clock_.sleeps().size();
    const std::size_t done = relay_.requests("files/completed").size();
    relay_.reply_sequence("files/poll", c.polls);
    relay_.reply_sequence("files/completed", c.completions);
    attach();
    ASSERT_TRUE(wait([&] {
      const auto completions = relay_.requests("files/completed");
      return completions.size() > done &&
             completions.back().body.find("rq-after") != std::string::npos;
    })) << c.name;
    const auto last = relay_.requests("files/completed").back();
    EXPECT_EQ(last.header("authorization"), "Bearer " + identity_.device_token) << c.name;
    EXPECT_TRUE(kept()) << c.name;
    const auto all = clock_.sleeps();
    EXPECT_EQ(std::vector<std::int64_t>(all.begin() + sleeps, all.end()), c.sleeps) << c.name;
    detach(app());
  }
}

// The relay's own word that it does not know the device drops the pairing at the first refusal,
// with no poll after it.
TEST_F(RealRelayLoopTest, AnUnknownDeviceDropsThePairingAtOnce) {
  reach(relay_);
  for (const int status : {401, 403}) {
    write_store(record_);
    const std::size_t polls = relay_.requests("files/poll").size();
    relay_.reply("files/poll", refusal(status, Value{{"error", "unknown_device"}}));
    attach();
    ASSERT_TRUE(wait([&] { return dropped(); })) << status;
    EXPECT_EQ(relay_.requests("files/poll").size(), polls + 1) << status;
    EXPECT_TRUE(clock_.sleeps().empty()) << status;
  }
}

// Refusals that go on, with no poll answered between them, for 30 s and two more polls after the
// first, drop the pairing at the poll that meets both. Back-off steps (the draw is 0) place the
// refused polls at 0, 0.25, 0.75, 1.75, 3.75, 7.75, 15.75 and 30.75 s. One answered poll starts
// the count again; a long pause alone (a poll held 40 s) still waits for the third refusal.
TEST_F(RealRelayLoopTest, RefusalsThatGoOnDropThePairing) {
  const auto limited = refusal(403, Value{{"error", "rate_limited"}});
  auto answered_after = [this](std::int64_t ms) {
    fixtures::ScriptedReply reply = fixtures::FakeRelay::json(Value{{"enabled", true}});
    reply.before_head = [this, ms] { clock_.advance(ms); };
    return reply;
  };
  struct Case {
    const char* name;
    std::vector<fixtures::ScriptedReply> polls;
    std::size_t dropped_at;  // the refused poll that drops it
  };
  const Case cases[] = {
      {"refused all along", {limited}, 8},
      {"a pause of 40 s, then a third refusal", {limited, refusal_after(40'000), limited}, 3},
      // The third refusal (after 0.25 and 0.5 s of back-off) exactly 30 s after the first, or
      // a millisecond short of it.
      {"30 s at the third refusal", {limited, limited, refusal_after(29'250)}, 3},
      {"30 s less 1 ms at the third refusal", {limited, limited, refusal_after(29'249)}, 4},
      // The count starts again at the third poll (at 40.25 s): the drop comes 30.75 s later.
      {"an answered poll between", {limited, answered_after(40'000), limited}, 10},
  };
  reach(relay_);
  for (const Case& c : cases) {
    write_store(record_);
    const std::size_t polls = relay_.requests("files/poll").size();
    relay_.reply_sequence("files/poll", c.polls);
    attach();
    ASSERT_TRUE(wait([&] { return dropped(); })) << c.name;
    EXPECT_EQ(relay_.requests("files/poll").size(), polls + c.dropped_at) << c.name;
  }
}

// The store cannot take the dropped pairing: memory drops it all the same, the page says why,
// and the store keeps the old record (the next attach is refused once more, and no more).
TEST_F(LoopTest, ARefusalThatCannotBeSavedSaysSo) {
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));
  {
    std::lock_guard lock(folders().mutex);
    std::ofstream(shared_.path() / "file") << "x";
    folders().inner.path = shared_.path() / "file" / "local-folders.json";
  }
  transport_->refuse(identity_.device_token);
  ASSERT_TRUE(wait([&] { return !inner().stop && !events().empty(); }));
  EXPECT_EQ(inner().saved->device_token, "");
  EXPECT_EQ(events().back()["error"], "No se pudo guardar el acceso a carpetas.");
  EXPECT_EQ(events().back()["paired"], false);
  EXPECT_EQ(store::load(store_file()), record_);
}

// A pairing made since the refused poll left (by an add) holds another token: it stays.
TEST_F(LoopTest, ARefusalOfAnOlderTokenLeavesTheNewPairing) {
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));
  const std::string renewed = "dt-" + std::string(48, 'R');
  {
    std::lock_guard lock(folders().mutex);
    folders().inner.saved->device_token = renewed;
  }
  transport_->refuse(identity_.device_token);
  ASSERT_TRUE(wait([&] { return !inner().stop; }));
  EXPECT_EQ(inner().saved->device_token, renewed);
  EXPECT_EQ(store::load(store_file())->device_token, identity_.device_token);  // not saved anew
}

TEST_F(LoopTest, APollInFlightWhenDetachedIsAnsweredNotSharedAndTheLoopEnds) {
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));
  detach(app());
  const std::size_t published = events().size();
  transport_->script("files/poll",
                     offer("rq-late", "list", {{"folder_id", grant()}, {"path", ""}}));
  ASSERT_TRUE(transport_->wait_for("files/completed", 1));
  EXPECT_EQ(transport_->requests("files/completed")[0].body["raw_json"],
            R"({"error":"folder_not_shared","message":"That folder is no longer shared."})");
  // The loop ends and publishes; it polls no more.
  ASSERT_TRUE(wait_events(published + 1));
  EXPECT_EQ(transport_->requests("files/poll").size(), 1u);
}

TEST_F(LoopTest, AnEndingLoopClearsOnlyWhatItOwns) {
  auto first = std::make_shared<FakeTransport>(clock_);
  auto second = std::make_shared<FakeTransport>(clock_);
  int built = 0;
  make_transport = [&](std::string_view) -> std::shared_ptr<const relay::Transport> {
    return ++built == 1 ? first : second;
  };
  attach();
  ASSERT_TRUE(first->wait_for("files/poll", 1));
  attach();  // a new connection: a new generation and a new loop
  ASSERT_TRUE(second->wait_for("files/poll", 1));
  second->script("files/poll", Value{{"enabled", true}});
  ASSERT_TRUE(wait([&] { return inner().online; }));
  const auto running = inner().stop;

  // The old loop's poll returns a request for a folder the new connection shares too: it is
  // answered as not shared, and the loop ends when it lets go of its client.
  first->script("files/poll", offer("rq-old", "list", {{"folder_id", grant()}, {"path", ""}}));
  ASSERT_TRUE(wait([&] { return first.use_count() == 1; }));
  ASSERT_EQ(first->requests("files/completed").size(), 1u);
  EXPECT_EQ(first->requests("files/completed")[0].body["raw_json"],
            R"({"error":"folder_not_shared","message":"That folder is no longer shared."})");
  EXPECT_EQ(inner().stop, running);
  EXPECT_TRUE(inner().online);
  EXPECT_EQ(inner().enabled, true);  // its presence report (enabled) was stale
  EXPECT_EQ(first->requests("files/poll").size(), 1u);
  second->release();
  first->release();
}

TEST_F(LoopTest, PausesSleepInSlicesWhileTheWorkIsCurrent) {
  stdfs::remove(store_file());
  attach();  // generation 1, no loop
  std::atomic<bool> clear{false};
  pause(app(), 1, clear, 600);
  EXPECT_THAT(clock_.sleeps(), ElementsAre(250, 250, 250));  // up to the next multiple
  std::atomic<bool> raised{true};
  pause(app(), 1, raised, 600);
  pause(app(), 2, clear, 600);  // a stale generation
  EXPECT_EQ(clock_.sleeps().size(), 3u);
}

TEST_F(LoopTest, ALoopAgainstARealRelay) {
  fixtures::FakeRelay relay;
  reach(relay);
  const Value arguments = {{"folder_id", grant()}, {"path", "a.txt"}};
  relay.reply_sequence("files/poll",
                       {fixtures::FakeRelay::json(offer("rq-real", "read", arguments)),
                        fixtures::FakeRelay::json(Value{{"enabled", true}})});
  relay.reply_json("files/completed", Value::object());
  attach();
  ASSERT_TRUE(wait([&] { return !relay.requests("files/completed").empty(); }));
  detach(app());
  const auto done = relay.requests("files/completed")[0];
  EXPECT_EQ(done.header("authorization"), "Bearer " + identity_.device_token);
  EXPECT_EQ(done.header("origin"), "https://relay.test");
  auto body = base::json::parse(done.body);
  ASSERT_TRUE(body);
  std::atomic<bool> never{false};
  EXPECT_EQ((*body)["raw_json"], ok(fs::read(folder_, "a.txt", 0, 65'536, never)));
  EXPECT_EQ((*body)["request_id"], "rq-real");
  EXPECT_EQ((*body)["success"], true);
}

}  // namespace
}  // namespace veldro::local_folders
