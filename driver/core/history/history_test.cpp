// History events: session pseudonyms as known answers, the envelope as written, which calls
// produce events, the validation rules, and the writer channel's drops, counts and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "driver/core/history/history_manager.h"

namespace qor::core::history {

// Holds the manager's writer lock, as a concurrent call would.
struct HistoryManagerTestAccess {
  // HistoryManager declares this struct a friend, which is what makes the private mutex reachable.
  // It has to stay in the history namespace, outside the unnamed one below, or the friend
  // declaration would name a different type. The mutex is returned by reference, so a test locks
  // the very one the manager uses.
  static std::mutex& writer_mutex(HistoryManager& manager) { return manager.writer_mutex_; }
};

namespace {

using Json = base::json::Value;

// The bytes count up from first by step, and the cast keeps the low eight bits. key_bytes(0) gives
// 0x00 to 0x1f, the key behind the known session ids below; a count of 31 or 33 gives a key of the
// wrong length.
std::vector<std::uint8_t> key_bytes(std::uint8_t first, std::size_t count = 32, int step = 1) {
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i < count; ++i) {
    key.push_back(static_cast<std::uint8_t>(first + step * static_cast<int>(i)));
  }
  return key;
}

// Answers every request with the key or error it was built with, and records the number of calls
// and the last profile id, so a test can see whether the manager asked again or used its cached
// key.
class FakeKeys final : public KeyProvider {
 public:
  explicit FakeKeys(std::expected<std::vector<std::uint8_t>, std::string> key)
      : key_(std::move(key)) {}
  std::expected<std::vector<std::uint8_t>, std::string> profile_key(
      std::string_view profile_id) override {
    ++calls;
    last_profile = std::string(profile_id);
    // Returns a copy, so whatever the manager does to the bytes it receives leaves this key intact
    // for a later request.
    return key_;
  }
  int calls = 0;
  std::string last_profile;

 private:
  std::expected<std::vector<std::uint8_t>, std::string> key_;
};

// A catalogue reduced to what the tests need. Any name but the two listed counts as an action
// tool, which lets the tests use invented names such as a run of 124 letters.
class FakeTools final : public HistoryTools {
 public:
  bool is_action_result_tool(std::string_view tool) const override {
    return tool != "list_apps" && tool != "get_desktop_state";
  }
  std::vector<std::string> default_capabilities_for(std::string_view tool) const override {
    // The tests expect events for click to carry the first entry, input.pointer.click, so the
    // order of this list matters.
    if (tool == "click") {
      return {"input.pointer.click", "input.pointer.click.left"};
    }
    // An empty list leads the manager to its fallback, the tool name with "tool." in front.
    return {};
  }
};

// A manager wired to a channel whose receiving end stays with the test. No writer thread runs, so
// queued messages stay put until drain() takes them, and the channel's capacity alone decides when
// an event no longer fits.
struct Harness {
  explicit Harness(std::size_t capacity = 64,
                   std::expected<std::vector<std::uint8_t>, std::string> key = key_bytes(0))
      : keys(std::make_shared<FakeKeys>(std::move(key))) {
    auto [sender, receiver] = make_channel<WriterMessage>(capacity);
    // The fixed source id and fake clock make the source and time of each event predictable; the
    // event and action ids still differ from run to run.
    manager = std::make_unique<HistoryManager>(
        HistoryConfig{"profile-a", "linux", std::string(32, 'a'), true}, keys,
        std::make_shared<FakeTools>(), nullptr, clock);
    // A default-constructed std::thread stands for no thread at all, so shutdown has nothing to
    // join.
    manager->attach_writer(WriterHandle(std::move(sender), std::thread()));
    queue.emplace(std::move(receiver));
  }
  // The receiver has to go first. With it still open, shutdown would wait for room in a full
  // channel and then up to 5 s for an acknowledgement that nobody sends.
  ~Harness() {
    queue.reset();  // the manager's shutdown then finds the writer gone
    manager.reset();
  }

  // Everything queued so far, as events with their process and window ids.
  std::vector<EventMessage> drain() {
    std::vector<EventMessage> out;
    // try_receive does not wait, so the loop ends once the channel is empty. std::get would throw
    // on a shutdown message; none can be queued here, because one is sent only when the writer is
    // shut down, after the last drain.
    while (auto message = queue->try_receive()) {
      out.push_back(std::move(std::get<EventMessage>(*message)));
    }
    return out;
  }

  // Milliseconds since the Unix epoch, which events show as 2023-11-14T22:13:20.250Z. The manager
  // holds a reference to this clock, so the clock must outlive it.
  base::FakeClock clock{1'700'000'000'250};
  std::shared_ptr<FakeKeys> keys;
  std::unique_ptr<HistoryManager> manager;
  // Optional so that the destructor can release the receiver ahead of the manager.
  std::optional<Receiver<WriterMessage>> queue;
};

// A valid event to break one rule at a time.
HistoryEvent valid_event() {
  HistoryEvent event;
  event.id = std::string(32, 'b');
  event.source = "urn:qor-driver:history:" + std::string(32, 'c');
  // The type and the payload alternative have to agree, so a test that changes one for a valid
  // event must change the other too.
  event.type = std::string(kActionCompletedType);
  event.subject = "action/" + std::string(32, 'b');
  event.time = "2023-11-14T22:13:20.250Z";
  event.data.sequence = 7;
  event.data.platform = "linux";
  event.data.capability = "input.pointer.click";
  // The optional parts are filled in as well, so that a validation case can spoil delivery or
  // escalation while the rest of the payload stays acceptable.
  event.data.payload = ActionCompletedPayload{
      "confirmed", "dom", "foreground", 3, {"window_change"}, "prepare_session"};
  return event;
}

// The expected ids come from an independent tool, so a change to the key info text, the hash or
// the truncation shows up here. Such a change would also give known sessions new pseudonyms.
TEST(HistorySessionId, MatchesTheKnownAnswersOfHkdfAndHmac) {
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<key>
  //   -kdfopt info:qor-driver/history-profile/v1/session-id-key HKDF, then
  // openssl dgst -sha256 -mac HMAC -macopt hexkey:<derived> over the session text.
  Harness harness;
  EXPECT_EQ(harness.manager->session_id("work"), "f557f9e09b2bea51b30a23d63164a38c");
  EXPECT_EQ(harness.manager->session_id("__qor_runtime_0123:main"),
            "9df45f8c9c2d0a62d01c78e0699d50ed");
  EXPECT_EQ(harness.manager->session_id("work"), "f557f9e09b2bea51b30a23d63164a38c");
  EXPECT_EQ(harness.keys->calls, 1);  // derived once, then cached
  EXPECT_EQ(harness.keys->last_profile, "profile-a");

  // The same session text under another profile key gives an unrelated id, so ids cannot be
  // matched across profiles.
  Harness other_profile(64, std::vector<std::uint8_t>(32, 0xff));
  EXPECT_EQ(other_profile.manager->session_id("work"), "9d409243260b2af9219683c1843ba2ed");
}

// History goes on without a usable key: session_id() reports an error, while events are still
// queued with the session id left out. The raw session text is never put in its place.
TEST(HistorySessionId, AKeyThatIsNot32BytesOrMissingLeavesSessionIdsOut) {
  const std::vector<std::expected<std::vector<std::uint8_t>, std::string>> keys = {
      key_bytes(0, 31), key_bytes(0, 33), std::unexpected("keychain locked")};
  for (const auto& key : keys) {
    Harness harness(64, key);
    EXPECT_FALSE(harness.manager->session_id("work"));
    ASSERT_TRUE(harness.manager->begin_action("click", Json::object(), "work"));
    harness.manager->session_event("work", true);
    const auto events = harness.drain();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& message : events) {
      EXPECT_FALSE(message.event->data.session_id);
    }
    // Leaving out the session id does not count as a drop, since the event itself was delivered.
    EXPECT_EQ(harness.manager->dropped_total(), 0u);
  }
}

// Compares the whole written text, so a renamed, added or reordered member fails the test. The
// process id, the window id and the x argument are absent from that text: the first two travel
// beside the event in the message, and x is not passed on.
TEST(HistoryEvents, ActionStartedIsWrittenInTheEnvelopeOrder) {
  Harness harness;
  auto pending =
      harness.manager->begin_action("click", Json{{"pid", 42}, {"window_id", 7}, {"x", 1}}, "work");
  ASSERT_TRUE(pending);
  auto events = harness.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, 42);
  EXPECT_EQ(events[0].window_id, 7u);

  base::json::Ordered written = events[0].event->to_json();
  // Both ids are generated per call, so they are checked for form here and then spliced into the
  // expected text.
  const std::string id = written["id"];
  const std::string action_id = pending->action_id;
  EXPECT_TRUE(base::is_lower_hex(id, 32));
  EXPECT_TRUE(base::is_lower_hex(action_id, 32));
  EXPECT_NE(id, action_id);
  EXPECT_EQ(base::json::write_ordered(written),
            R"({"specversion":"1.0","id":")" + id +
                R"(","source":"urn:qor-driver:history:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                R"("type":"qor-driver.history.action_started.v0","subject":"action/)" +
                action_id +
                R"(","time":"2023-11-14T22:13:20.250Z","datacontenttype":"application/json",)"
                R"("dataschema":"urn:qor-driver:schema:history-event:v0","data":{)"
                R"("session_id":"f557f9e09b2bea51b30a23d63164a38c","action_id":")" +
                action_id +
                R"(","sequence":1,"platform":"linux","process_model":"in_daemon",)"
                R"("capability":"input.pointer.click","caller_category":"qor_runtime",)"
                R"("payload":{"kind":"action_started"}}})");
}

// Covers both sources of the completed payload. With a projection, its effect and route are used
// and is_error does not override them; without one, is_error alone picks between failed and
// unverifiable, and the route is unknown.
TEST(HistoryEvents, ActionCompletedCarriesTheProjectionOrTheFallback) {
  struct Case {
    const char* name;
    std::optional<StableActionProjection> projection;
    bool is_error;
    const char* payload;
  };
  StableActionProjection full;
  full.effect = contract::ActionEffect::kSuspectedNoop;
  full.route = contract::ActionRoute::kSyntheticEvents;
  full.delivery = StableActionDelivery{contract::ActionDeliveryMode::kNotApplicable, 2};
  // The first item carries the value 42, yet the expected payload lists only the kinds. What was
  // read back from the screen must not reach history.
  full.evidence = {
      {{ExecutionEvidenceKind::kValueReadback, "42"}, {ExecutionEvidenceKind::kWindowChange, ""}}};
  full.escalation = ExecutionEscalation{ExecutionEscalationKind::kRetryWithForegroundDelivery, {}};
  // Delivery and escalation stay unset here, so their members are missing from the output, while
  // evidence_kinds is still written as an empty array.
  StableActionProjection bare;
  bare.effect = contract::ActionEffect::kRefused;
  bare.route = contract::ActionRoute::kTrustedInput;
  const std::vector<Case> cases = {
      {"error without record", std::nullopt, true,
       R"({"kind":"action_completed","effect":"failed","route":"unknown","evidence_kinds":[]})"},
      {"success without record", std::nullopt, false,
       R"({"kind":"action_completed","effect":"unverifiable","route":"unknown",)"
       R"("evidence_kinds":[]})"},
      {"full projection", full, false,
       R"({"kind":"action_completed","effect":"suspected_noop","route":"synthetic_events",)"
       R"("delivery":"not_applicable","delivered_count":2,)"
       R"("evidence_kinds":["value_readback","window_change"],)"
       R"("escalation_kind":"retry_with_foreground_delivery"})"},
      {"bare projection", bare, true,
       R"({"kind":"action_completed","effect":"refused","route":"trusted_input",)"
       R"("evidence_kinds":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    auto pending = harness.manager->begin_action("click", Json{{"pid", 5}}, std::nullopt);
    ASSERT_TRUE(pending);
    // Passes a copy of the pending action, so its id can still be compared with the completed
    // event below.
    harness.manager->finish_action(*pending, c.projection, c.is_error);
    auto events = harness.drain();
    ASSERT_EQ(events.size(), 2u);
    const HistoryEvent& done = *events[1].event;
    EXPECT_EQ(done.type, kActionCompletedType);
    EXPECT_EQ(done.subject, "action/" + pending->action_id);
    EXPECT_EQ(done.data.action_id, pending->action_id);
    EXPECT_EQ(done.data.capability, "input.pointer.click");
    EXPECT_FALSE(done.data.session_id);
    // The process id was given only to begin_action; it reaches the second message through the
    // pending action.
    EXPECT_EQ(events[1].pid, 5);
    EXPECT_EQ(base::json::write_ordered(done.to_json()["data"]["payload"]), c.payload);
  }
}

// Three switches must all allow an event: the configured one, enabled and not paused. begin_action
// also needs an action tool, whereas session_event does not.
TEST(HistoryEvents, OnlyActionToolsWithHistoryOnAndUnpausedBeginActions) {
  struct Case {
    const char* name;
    bool switch_on;
    bool enabled;
    bool paused;
    const char* tool;
    bool begins;
  };
  const std::vector<Case> cases = {
      {"all on", true, true, false, "click", true},
      {"not an action tool", true, true, false, "list_apps", false},
      {"switch off", false, true, false, "click", false},
      {"disabled", true, false, false, "click", false},
      {"paused", true, true, true, "click", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    HistoryManager manager(HistoryConfig{"p", "linux", "", c.switch_on},
                           std::make_shared<FakeKeys>(key_bytes(0)), std::make_shared<FakeTools>(),
                           nullptr, clock);
    // Released before the manager, whose shutdown then finds no writer to wait for.
    auto [sender, receiver] = make_channel<WriterMessage>(8);
    manager.attach_writer(WriterHandle(std::move(sender), std::thread()));
    manager.set_enabled(c.enabled);
    manager.set_paused(c.paused);
    EXPECT_EQ(manager.begin_action(c.tool, Json::object(), "s").has_value(), c.begins);
    manager.session_event("s", true);
    std::size_t queued = 0;
    // Nothing else runs here, so what try_receive finds is all that the two calls queued.
    while (receiver.try_receive()) {
      ++queued;
    }
    const bool admitted = c.switch_on && c.enabled && !c.paused;  // the session event's rule
    // Traced through the table: "all on" queues a start and a session event, 2 in total; "not an
    // action tool" queues just the session event, 1; the other three rows queue 0.
    EXPECT_EQ(queued, (c.begins ? 1u : 0u) + (admitted ? 1u : 0u));
  }
}

// Pausing stops new starts and session events, but lets an action already begun record its end, so
// its start is not left without a completion. Disabling stops completions as well.
TEST(HistoryEvents, AnActionBegunBeforeAPauseStillCompletesButNotAfterDisabling) {
  Harness harness;
  auto first = harness.manager->begin_action("click", Json::object(), std::nullopt);
  auto second = harness.manager->begin_action("click", Json::object(), std::nullopt);
  ASSERT_TRUE(first && second);
  harness.manager->set_paused(true);
  EXPECT_FALSE(harness.manager->begin_action("click", Json::object(), std::nullopt));
  harness.manager->session_event("s", false);
  harness.manager->finish_action(*first, std::nullopt, false);
  harness.manager->set_enabled(false);
  harness.manager->finish_action(*second, std::nullopt, false);

  auto events = harness.drain();
  // Two starts and the completion of the first action. The start and session event attempted
  // during the pause, and the second completion after disabling, queued nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event->type, kActionCompletedType);
  EXPECT_EQ(events[2].event->data.action_id, first->action_id);
}

// The session is taken from the arguments when it is a string there, otherwise from the caller's
// value. A process id of zero or below, a process id given as text and a negative window id are
// treated as missing; the event is still queued.
TEST(HistoryEvents, SessionAndProcessAreReadFromTheArguments) {
  struct Case {
    const char* name;
    Json arguments;
    std::optional<std::string_view> session;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> pid;
    std::optional<std::uint64_t> window_id;
  };
  // The known answer for "work" from the first test, so a row expecting it also proves which of
  // the two session texts was used.
  const std::string work = "f557f9e09b2bea51b30a23d63164a38c";
  const std::vector<Case> cases = {
      {"session argument wins", Json{{"session", "work"}}, "other", work, {}, {}},
      {"numeric session ignored", Json{{"session", 5}}, "work", work, {}, {}},
      {"no session at all", Json::object(), std::nullopt, std::nullopt, {}, {}},
      {"pid 42 carried", Json{{"pid", 42}}, std::nullopt, std::nullopt, 42, {}},
      {"pid 0 dropped", Json{{"pid", 0}}, std::nullopt, std::nullopt, {}, {}},
      {"pid -5 dropped", Json{{"pid", -5}}, std::nullopt, std::nullopt, {}, {}},
      {"pid as text dropped", Json{{"pid", "42"}}, std::nullopt, std::nullopt, {}, {}},
      {"window id kept", Json{{"window_id", 9}}, std::nullopt, std::nullopt, {}, 9},
      {"negative window id dropped", Json{{"window_id", -9}}, std::nullopt, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    auto pending = harness.manager->begin_action("click", c.arguments, c.session);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->session_id, c.session_id);
    EXPECT_EQ(pending->pid, c.pid);
    EXPECT_EQ(pending->window_id, c.window_id);
    auto events = harness.drain();
    ASSERT_EQ(events.size(), 1u);
    // The event must agree with the pending action, because the completion takes its ids from the
    // latter.
    EXPECT_EQ(events[0].event->data.session_id, c.session_id);
    EXPECT_EQ(events[0].pid, c.pid);
    EXPECT_EQ(events[0].window_id, c.window_id);
  }
}

// The capability limit is 128 bytes including the "tool." prefix: 5 + 123 = 128 is queued, 5 + 124
// = 129 is not.
TEST(HistoryEvents, CapabilityFallsBackToTheToolNameAndTooLongIsDroppedAndCounted) {
  Harness harness;
  EXPECT_EQ(harness.manager->begin_action("type_text", Json::object(), std::nullopt)->capability,
            "tool.type_text");
  const std::string long_name(124, 'x');  // "tool." + 124 bytes = 129
  auto pending = harness.manager->begin_action(long_name, Json::object(), std::nullopt);
  ASSERT_TRUE(pending);  // the call goes on; only its event is lost
  // The one event left is the start of type_text from above.
  EXPECT_EQ(harness.drain().size(), 1u);
  EXPECT_EQ(harness.manager->dropped_total(), 1u);
  EXPECT_TRUE(harness.manager->begin_action(std::string(123, 'x'), Json::object(), std::nullopt));
  EXPECT_EQ(harness.manager->dropped_total(), 1u);
}

// The exact data text proves that action_id and capability are left out altogether rather than
// written as null. Sequence numbers run across both phases, 1 and then 2.
TEST(HistoryEvents, SessionEventsCarryThePhaseAndNoActionOrCapability) {
  Harness harness;
  harness.manager->session_event("work", true);
  harness.manager->session_event(std::nullopt, false);
  auto events = harness.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(base::json::write_ordered(events[0].event->to_json()["data"]),
            R"({"session_id":"f557f9e09b2bea51b30a23d63164a38c","sequence":1,)"
            R"("platform":"linux","process_model":"in_daemon","caller_category":"qor_runtime",)"
            R"("payload":{"kind":"session","phase":"started"}})");
  EXPECT_EQ(events[0].event->type, kSessionStartedType);
  EXPECT_EQ(events[0].event->subject, "session");
  EXPECT_EQ(events[1].event->type, kSessionEndedType);
  EXPECT_EQ(events[1].event->data.sequence, 2u);
  EXPECT_FALSE(events[1].event->data.session_id);
  EXPECT_FALSE(events[1].pid);
}

TEST(HistoryWriter, TwoDropsWhileTheWriterLockIsHeldGiveOneHealthEventWithCount2) {
  Harness harness;
  {
    std::lock_guard held(HistoryManagerTestAccess::writer_mutex(*harness.manager));
    harness.manager->session_event("a", true);
    harness.manager->session_event("b", true);
  }
  EXPECT_EQ(harness.manager->dropped_unreported(), 2u);
  // The first event to get through after the drops takes the unreported count along: a health
  // event with count 2 is queued ahead of it.
  harness.manager->session_event("c", true);

  auto events = harness.drain();
  ASSERT_EQ(events.size(), 2u);
  const HistoryEvent& health = *events[0].event;
  EXPECT_EQ(health.type, kHealthType);
  EXPECT_EQ(health.subject, "writer");
  EXPECT_EQ(base::json::write_ordered(health.to_json()["data"]["payload"]),
            R"({"kind":"health","category":"events_dropped","count":2})");
  EXPECT_FALSE(events[0].pid);
  EXPECT_EQ(events[1].event->type, kSessionStartedType);
  // The health event also gets the lower sequence number, so a reader sorting by sequence learns
  // of the gap before the event that follows it.
  EXPECT_LT(health.data.sequence, events[1].event->data.sequence);
  // Reporting clears the unreported count but leaves the running total at 2.
  EXPECT_EQ(harness.manager->dropped_unreported(), 0u);
  EXPECT_EQ(harness.manager->dropped_total(), 2u);
}

TEST(HistoryWriter, AFullChannelCountsDropsInsteadOfBlocking) {
  // With one slot, the report and the event that triggers it compete for the same room, which is
  // the case traced below.
  Harness harness(1);
  harness.manager->session_event("a", true);  // fills the channel
  harness.manager->session_event("b", true);  // dropped
  harness.manager->session_event("c", true);  // its health event and itself dropped
  // After b both counts are 1. For c, the report of 1 finds no room and its count is restored,
  // then c itself is dropped, making 2. The failed report is not counted as a lost event.
  EXPECT_EQ(harness.manager->dropped_total(), 2u);
  EXPECT_EQ(harness.manager->dropped_unreported(), 2u);  // the failed report put its count back

  auto first = harness.drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].event->data.sequence, 1u);
  harness.manager->session_event("d", true);  // the report fits, the event no longer does
  auto second = harness.drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].event->type, kHealthType);
  EXPECT_EQ(std::get<HealthPayload>(second[0].event->data.payload).count, 2u);
  EXPECT_EQ(harness.manager->dropped_total(), 3u);
  // Draining freed one slot. The report of 2 took it and cleared the unreported count, then d was
  // dropped, which gives a total of 3 with 1 still to report.
  EXPECT_EQ(harness.manager->dropped_unreported(), 1u);
}

// No writer is ever attached here. begin_action still returns a pending action, since the tool
// call must not depend on whether its event could be stored.
TEST(HistoryWriter, WithoutAWriterEveryEventIsDroppedAndCounted) {
  base::FakeClock clock;
  HistoryManager manager(HistoryConfig{"p", "linux", "", true},
                         std::make_shared<FakeKeys>(key_bytes(0)), std::make_shared<FakeTools>(),
                         nullptr, clock);
  manager.session_event("a", true);
  EXPECT_TRUE(manager.begin_action("click", Json::object(), std::nullopt));
  EXPECT_EQ(manager.dropped_total(), 2u);
}

TEST(HistoryWriter, ReleasingTheManagerShutsTheWriterDownAfterItsEvents) {
  auto [sender, receiver] = make_channel<WriterMessage>(16);
  std::vector<std::string> seen;  // read by the test only after the join
  // The thread owns the receiver, so returning from the lambda closes that end of the channel.
  // seen is captured by reference and therefore has to outlive the thread.
  std::thread writer([&seen, receiver = std::move(receiver)]() mutable {
    while (auto message = receiver.receive()) {
      if (auto* event = std::get_if<EventMessage>(&*message)) {
        seen.push_back(event->event->type);
      } else {
        seen.push_back("shutdown");
        // The manager's destructor waits for this answer for at most 5 s and then joins the
        // thread, so the writer has to return soon after acknowledging.
        std::get<ShutdownMessage>(*message).ack.try_send(Ack{});
        return;
      }
    }
  });
  {
    base::FakeClock clock;
    HistoryManager manager(HistoryConfig{"p", "linux", "", true},
                           std::make_shared<FakeKeys>(key_bytes(0)), std::make_shared<FakeTools>(),
                           nullptr, clock);
    manager.attach_writer(WriterHandle(std::move(sender), std::move(writer)));
    manager.session_event("a", true);
    manager.session_event("a", false);
  }
  // The shutdown message uses the same channel as the events and so arrives behind them; both
  // session events are handled before the writer stops.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kSessionStartedType),
                                            std::string(kSessionEndedType), "shutdown"}));
}

TEST(HistoryValidation, EachRuleRefusesTheEventThatBreaksIt) {
  // The unchanged event has to pass first. Otherwise every case below would be refused for a
  // reason other than its own change.
  ASSERT_TRUE(validate_event(valid_event())) << validate_event(valid_event()).error();
  using Change = void (*)(HistoryEvent&);
  const std::vector<std::pair<const char*, Change>> cases = {
      {"specversion", [](HistoryEvent& e) { e.format_version = "1.1"; }},
      {"content type", [](HistoryEvent& e) { e.datacontenttype = "text/plain"; }},
      {"schema", [](HistoryEvent& e) { e.dataschema += "x"; }},
      {"source digits", [](HistoryEvent& e) { e.source.pop_back(); }},
      {"source prefix", [](HistoryEvent& e) { e.source[4] = 'x'; }},
      {"source not hex", [](HistoryEvent& e) { e.source.back() = 'g'; }},
      {"type", [](HistoryEvent& e) { e.type = "qor-driver.history.other.v0"; }},
      {"id length", [](HistoryEvent& e) { e.id.pop_back(); }},
      {"subject", [](HistoryEvent& e) { e.subject = std::string(161, 's'); }},
      {"sequence 0", [](HistoryEvent& e) { e.data.sequence = 0; }},
      {"platform", [](HistoryEvent& e) { e.data.platform = "ios"; }},
      {"process model", [](HistoryEvent& e) { e.data.process_model = "in_process"; }},
      {"caller", [](HistoryEvent& e) { e.data.caller_category = "host"; }},
      {"session id", [](HistoryEvent& e) { e.data.session_id = "work"; }},
      {"action id", [](HistoryEvent& e) { e.data.action_id = std::string(33, 'a'); }},
      {"empty capability", [](HistoryEvent& e) { e.data.capability = ""; }},
      {"long capability", [](HistoryEvent& e) { e.data.capability = std::string(129, 'c'); }},
      {"capability line", [](HistoryEvent& e) { e.data.capability = "a\nb"; }},
      {"capability not UTF-8", [](HistoryEvent& e) { e.data.capability = "a\xff"; }},
      {"bundle id",
       [](HistoryEvent& e) {
         // One byte over the 160 that the accepted event further down uses.
         e.data.application = ApplicationIdentity{std::string(161, 'b'), std::nullopt};
       }},
      {"display name",
       [](HistoryEvent& e) {
         e.data.application = ApplicationIdentity{std::nullopt, "a\rb"};
       }},
      {"payload kind", [](HistoryEvent& e) { e.data.payload = ActionStartedPayload{}; }},
      {"effect",
       [](HistoryEvent& e) { std::get<ActionCompletedPayload>(e.data.payload).effect = "done"; }},
      {"route",
       [](HistoryEvent& e) { std::get<ActionCompletedPayload>(e.data.payload).route = "mouse"; }},
      {"delivery",
       [](HistoryEvent& e) {
         std::get<ActionCompletedPayload>(e.data.payload).delivery = "later";
       }},
      {"evidence kind",
       [](HistoryEvent& e) {
         std::get<ActionCompletedPayload>(e.data.payload).evidence_kinds = {"pixels"};
       }},
      {"evidence kind that never leaves the record",
       [](HistoryEvent& e) {
         std::get<ActionCompletedPayload>(e.data.payload).evidence_kinds = {"event_receipt"};
       }},
      {"17 evidence kinds",
       [](HistoryEvent& e) {
         // One more than the 16 entries accepted below.
         std::get<ActionCompletedPayload>(e.data.payload).evidence_kinds =
             std::vector<std::string>(17, "window_change");
       }},
      {"escalation",
       [](HistoryEvent& e) {
         std::get<ActionCompletedPayload>(e.data.payload).escalation_kind = "retry";
       }},
      {"session phase",
       [](HistoryEvent& e) {
         // The type is changed along with the payload, so that the mismatch between a started type
         // and an ended phase is what gets refused, not the kind of payload.
         e.type = std::string(kSessionStartedType);
         e.data.payload = SessionPayload{"ended"};
       }},
      {"access operation",
       [](HistoryEvent& e) {
         // Type and payload agree here, which leaves the operation as the reason; agent_query
         // under the same type is accepted below.
         e.type = std::string(kAccessType);
         e.data.payload = AccessPayload{"export", 1};
       }},
      {"long string", [](HistoryEvent& e) { e.time = std::string(257, '1'); }},
  };
  for (const auto& [name, change] : cases) {
    // Each case starts from a fresh event, so changes do not add up.
    HistoryEvent event = valid_event();
    change(event);
    EXPECT_FALSE(validate_event(event)) << name;
  }

  // The value sets' edges are accepted.
  HistoryEvent upper = valid_event();
  // Upper-case hexadecimal digits are accepted in an id, although the ids the manager generates
  // are lower case.
  upper.id = std::string(32, 'B');
  // Sixteen entries are allowed even when they repeat the same kind; the list is not required to
  // hold distinct values.
  std::get<ActionCompletedPayload>(upper.data.payload).evidence_kinds =
      std::vector<std::string>(16, "accessibility_readback");
  upper.data.capability = std::string(128, 'c');
  // The longest accepted names: 160 bytes for the first and 120 for the second.
  upper.data.application = ApplicationIdentity{std::string(160, 'b'), std::string(120, 'd')};
  EXPECT_TRUE(validate_event(upper));
  HistoryEvent access = valid_event();
  access.type = std::string(kAccessType);
  access.data.payload = AccessPayload{"agent_query", 3};
  EXPECT_TRUE(validate_event(access));
}

TEST(HistoryValidation, ForbiddenMemberNamesAndLongStringsAreFoundAtAnyDepth) {
  using Ordered = base::json::Ordered;
  // The flag tells whether the value is allowed. Names are compared without regard to case, and a
  // forbidden word also counts after an underscore, as in user_password, but not inside a longer
  // word (xtoken) or at the front (token_count). Strings may have 256 bytes, not 257.
  const std::vector<std::pair<Ordered, bool>> cases = {
      {Ordered{{"session_id", "x"}, {"bundle_id", "y"}}, true},
      {Ordered{{"args", 1}}, false},
      {Ordered{{"Token", 1}}, false},
      {Ordered{{"user_password", 1}}, false},
      {Ordered{{"window_TITLE", 1}}, false},
      {Ordered{{"xtoken", 1}}, true},
      {Ordered{{"token_count", 1}}, true},
      {Ordered{{"a", Ordered::array({Ordered{{"b", Ordered{{"screenshot", 1}}}}})}}, false},
      {Ordered{{"a", Ordered::array({std::string(256, 'x')})}}, true},
      {Ordered{{"a", Ordered::array({std::string(257, 'x')})}}, false},
  };
  for (const auto& [value, allowed] : cases) {
    EXPECT_EQ(check_privacy(value).has_value(), allowed) << value.dump();
  }
}

TEST(HistoryValidation, TimesAreRfc3339InUtc) {
  EXPECT_EQ(rfc3339_utc(1'700'000'000'250), "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00.000Z");
  // Times before the epoch round down to the earlier second, so -1 ms becomes second 59 with 999
  // ms rather than a negative fraction.
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59.999Z");
  // A time too large for a calendar date yields the epoch without a fraction, which sets it apart
  // from a real time of 0 with its ".000".
  EXPECT_EQ(rfc3339_utc(std::numeric_limits<std::int64_t>::max()), "1970-01-01T00:00:00Z");
  // The expected text is the first 16 bytes of the SHA-256 of "hello" in hexadecimal. No key is
  // involved, unlike in session ids.
  EXPECT_EQ(opaque_id("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e");
}

}  // namespace
}  // namespace qor::core::history
