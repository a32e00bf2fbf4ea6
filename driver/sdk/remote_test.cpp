// Tests of the remote transport against a scripted carrier: version and cancellation terms, the
// outcome of each response, and the cancel sent when an exchange ends without a response.
#include "driver/sdk/remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "driver/sdk/driver.h"

namespace qor::sdk {
namespace {

using base::json::Value;

// A carrier whose terms and answers are set by the test, and which records what reaches it. The
// mutex guards the three records, because cancels and closes arrive on detached threads while the
// test reads them.
class ScriptedCarrier final : public DriverEnvelopeChannel {
 public:
  CarrierTerms terms{1, 1, true};
  // When set, negotiation fails with this text and `terms` is not looked at.
  std::optional<std::string> negotiate_error;
  // Answers a sent envelope; the default echoes its id with the given outcome.
  std::function<std::expected<DriverResponseEnvelope, std::string>(const DriverRequestEnvelope&,
                                                                   std::stop_token)>
      respond = [](const DriverRequestEnvelope& sent, std::stop_token) {
        // The version keeps its default, which is the one `exchange` expects, and no result is
        // given, so the exchange yields JSON null.
        return DriverResponseEnvelope{.request_id = sent.request_id, .completed = true, .ok = true};
      };

  std::expected<CarrierTerms, std::string> negotiate() override {
    if (negotiate_error) return std::unexpected(*negotiate_error);
    return terms;
  }
  std::expected<DriverResponseEnvelope, std::string> send(DriverRequestEnvelope envelope,
                                                          std::stop_token stop) override {
    {
      // Recorded before the answer is worked out, so a test can see a request that is still
      // pending.
      std::lock_guard lock(mutex_);
      sent_.push_back(envelope);
    }
    // Called without the lock, because a scripted answer may block. Holding the mutex here would
    // also block `sent()`, which a test polls before it lets the answer go on.
    return respond(envelope, stop);
  }
  std::expected<void, std::string> close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    changed_.notify_all();
    return {};
  }
  std::expected<void, std::string> cancel(const std::string& request_id) override {
    std::lock_guard lock(mutex_);
    cancels_.push_back(request_id);
    changed_.notify_all();
    return {};
  }

  std::vector<DriverRequestEnvelope> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (bounded) until `count` cancels arrived; gives those seen.
  std::vector<std::string> cancels(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so a count of 0 returns at once. After five
    // seconds the list comes back as it is, and a missing cancel shows as a failed expectation
    // instead of a hang.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return cancels_.size() >= count; });
    return cancels_;
  }
  int closes(int count) {
    std::unique_lock lock(mutex_);
    // Gives the total at that moment, which may exceed `count`, so a test can tell one close from
    // two.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closes_ >= count; });
    return closes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DriverRequestEnvelope> sent_;
  std::vector<std::string> cancels_;
  int closes_ = 0;
};

TEST(RemoteExchange, CarrierTermsAreCheckedBeforeSending) {
  // Each case pairs the carrier's terms with the protocol error expected, or nullopt where the
  // request should go through.
  const struct {
    CarrierTerms terms;
    std::optional<std::string> error;
  } cases[] = {
      {{1, 1, true}, std::nullopt},
      {{0, 3, true}, std::nullopt},
      {{2, 3, true}, "remote Driver envelope version 1 is outside carrier range 2..=3"},
      {{0, 0, true}, "remote Driver envelope version 1 is outside carrier range 0..=0"},
      {{1, 1, false}, "remote Driver carrier does not support request cancellation"},
  };
  for (const auto& c : cases) {
    auto carrier = std::make_shared<ScriptedCarrier>();
    carrier->terms = c.terms;
    // The namespace is spelled out because the shared_ptr argument also brings in std::exchange,
    // which would match these two arguments more closely.
    const auto result = sdk::exchange(carrier, "metadata");
    if (c.error) {
      EXPECT_EQ(result.error(), DriverError::protocol(*c.error));
      EXPECT_TRUE(carrier->sent().empty());
    } else {
      // The default answer is ok without a result, which `exchange` turns into null.
      EXPECT_EQ(result, Value(nullptr));
    }
  }
  auto failing = std::make_shared<ScriptedCarrier>();
  failing->negotiate_error = "carrier down";
  // Even for a "call" this is a transport error and not an unknown outcome, since the failure came
  // before anything was sent.
  EXPECT_EQ(sdk::exchange(failing, "call", "click").error(),
            DriverError::remote_transport("carrier down"));
}

TEST(RemoteExchange, EnvelopeCarriesIdOperationAndDeadline) {
  auto carrier = std::make_shared<ScriptedCarrier>();
  // The clock is read on both sides of the exchange to bracket the deadline. With readings of
  // 1,000 and 1,005 it must lie between 121,000 and 121,005.
  const std::uint64_t before = now_unix_ms();
  ASSERT_TRUE(sdk::exchange(carrier, "call", "click", Value{{"x", 1}}));
  const auto sent = carrier->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope_version, 1u);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(sent[0].request_id.size(), 36u);
  EXPECT_EQ(sent[0].operation, "call");
  EXPECT_EQ(sent[0].name, "click");
  EXPECT_EQ(sent[0].arguments, (Value{{"x", 1}}));
  EXPECT_GE(sent[0].deadline_unix_ms, before + 120'000);
  EXPECT_LE(sent[0].deadline_unix_ms, now_unix_ms() + 120'000);
}

TEST(RemoteExchange, ResponseOutcomes) {
  using Respond = std::function<DriverResponseEnvelope(const std::string& id)>;
  // `respond` is given the id because each exchange draws a fresh one, which an answer must echo
  // to be accepted. `name` only labels a failed expectation.
  const struct {
    const char* name;
    const char* operation;
    Respond respond;
    std::expected<Value, DriverError> outcome;
  } cases[] = {
      {"ok with result", "call",
       [](const std::string& id) {
         return DriverResponseEnvelope{
             .request_id = id, .completed = true, .ok = true, .result = Value(3)};
       },
       Value(3)},
      {"not completed though ok", "call",
       [](const std::string& id) {
         // `ok` is set on purpose, to show that it counts for nothing while `completed` is false.
         return DriverResponseEnvelope{.request_id = id, .completed = false, .ok = true};
       },
       std::unexpected(DriverError::outcome_unknown("remote completion is unknown",
                                                    ActionCompletion::kUnknown))},
      {"not completed with error", "call",
       [](const std::string& id) {
         return DriverResponseEnvelope{.request_id = id, .completed = false, .error = "lost"};
       },
       std::unexpected(DriverError::outcome_unknown("lost", ActionCompletion::kUnknown))},
      {"failed call without texts", "call",
       [](const std::string& id) {
         // `ok` stays false and both texts are absent, so the default message and an empty error
         // code are expected.
         return DriverResponseEnvelope{.request_id = id, .completed = true};
       },
       std::unexpected(DriverError::tool_failed("click", "remote Driver request failed", ""))},
      {"failed metadata names the operation", "metadata",
       [](const std::string& id) {
         return DriverResponseEnvelope{
             .request_id = id, .completed = true, .error = "busy", .error_code = "E42"};
       },
       std::unexpected(DriverError::tool_failed("metadata", "busy", "E42"))},
      {"another request's id", "call",
       [](const std::string&) {
         // Completed and ok, yet refused, because the identity check comes before the outcome is
         // read.
         return DriverResponseEnvelope{.request_id = "other", .completed = true, .ok = true};
       },
       std::unexpected(DriverError::protocol("remote Driver response identity mismatch"))},
      {"another envelope version", "call",
       [](const std::string& id) {
         // The id is right here, so the version alone causes the mismatch.
         return DriverResponseEnvelope{
             .envelope_version = 2, .request_id = id, .completed = true, .ok = true};
       },
       std::unexpected(DriverError::protocol("remote Driver response identity mismatch"))},
  };
  for (const auto& c : cases) {
    auto carrier = std::make_shared<ScriptedCarrier>();
    // Capturing by reference is enough, as `exchange` calls this on the test's own thread and
    // returns before `c` goes out of scope.
    carrier->respond = [&](const DriverRequestEnvelope& sent, std::stop_token) {
      return c.respond(sent.request_id);
    };
    // Only a call passes a tool name; "metadata" goes without one, so its failure must carry the
    // operation's name.
    const bool call = std::string_view(c.operation) == "call";
    auto result = sdk::exchange(carrier, c.operation,
                                call ? std::optional<std::string>("click") : std::nullopt);
    EXPECT_EQ(result, c.outcome) << c.name;
  }
}

TEST(RemoteExchange, FailedSendIsCancelledAtTheCarrier) {
  // The same lost link gives a different error for each operation, but both must lead to a cancel.
  for (const char* operation : {"call", "metadata"}) {
    auto carrier = std::make_shared<ScriptedCarrier>();
    carrier->respond = [](const DriverRequestEnvelope&, std::stop_token) {
      return std::expected<DriverResponseEnvelope, std::string>(std::unexpected("link lost"));
    };
    auto result = sdk::exchange(carrier, operation);
    EXPECT_EQ(result.error(),
              std::string_view(operation) == "call"
                  ? DriverError::outcome_unknown("link lost", ActionCompletion::kUnknown)
                  : DriverError::remote_transport("link lost"));
    // The cancel runs on a detached thread and may arrive after `exchange` has returned, so the
    // test waits for it.
    const auto cancels = carrier->cancels(1);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0], carrier->sent()[0].request_id);
  }
}

TEST(RemoteExchange, AbandonedExchangeIsCancelledAndAnsweredOneIsNot) {
  auto carrier = std::make_shared<ScriptedCarrier>();
  carrier->respond = [](const DriverRequestEnvelope&, std::stop_token stop) {
    // Pending until the caller gives up.
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::expected<DriverResponseEnvelope, std::string>(std::unexpected("given up"));
  };
  std::stop_source give_up;
  // The exchange blocks inside `send` until the stop is requested, so it needs a thread of its
  // own.
  std::thread caller(
      [&] { (void)sdk::exchange(carrier, "call", "click", Value::object(), give_up.get_token()); });
  while (carrier->sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Requested only after the envelope was recorded, which shows that the exchange is inside `send`
  // with its guard armed.
  give_up.request_stop();
  caller.join();
  EXPECT_EQ(carrier->cancels(1), std::vector<std::string>{carrier->sent()[0].request_id});

  auto mismatched = std::make_shared<ScriptedCarrier>();
  mismatched->respond = [](const DriverRequestEnvelope&, std::stop_token) {
    return DriverResponseEnvelope{.request_id = "other", .completed = true, .ok = true};
  };
  // This exchange fails too, but a response did arrive, so the guard was disarmed before the
  // mismatch was found.
  EXPECT_FALSE(sdk::exchange(mismatched, "call", "click"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong cancel to show
  EXPECT_TRUE(mismatched->cancels(0).empty());
}

TEST(RemoteBoundSessionClose, OneCloseFromConcurrentCallersThenClosed) {
  auto carrier = std::make_shared<ScriptedCarrier>();
  auto session = std::make_shared<RemoteBoundSession>(carrier);
  std::thread a([&] { session->close(); });
  std::thread b([&] { session->close(); });
  // Once both threads are joined the closed flag is surely set, though the carrier's close may
  // still be on its way; hence the wait below.
  a.join();
  b.join();
  EXPECT_EQ(carrier->closes(1), 1);
  // Refused by the session's own flag, before negotiation, so the carrier records no request.
  EXPECT_EQ(session->invoke("click", Value::object()).error(), DriverError::closed());
  EXPECT_TRUE(carrier->sent().empty());
}

TEST(RemoteDriver, MetadataReadAndTrustedSessionsRefused) {
  auto carrier = std::make_shared<ScriptedCarrier>();
  // Metadata travels as an array read by position: the second element, "c", is the contract
  // version expected below.
  carrier->respond = [](const DriverRequestEnvelope& sent, std::stop_token) {
    return DriverResponseEnvelope{
        .request_id = sent.request_id,
        .completed = true,
        .ok = true,
        .result = *base::json::parse(R"(["d","c","t","k","m",3,false,null])")};
  };
  auto driver = QorDriver::over_remote(RemoteDriverClient{carrier});
  auto metadata = driver->metadata();
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata->contract_version, "c");  // no version check on this backend
  EXPECT_EQ(driver->create_trusted_session({}).error(),
            DriverError::invalid_input(
                "remote trusted sessions require create_remote_trusted_session so the "
                "authenticated carrier can bind a new logical channel"));

  // The driver shares this carrier, so the new answer applies to its next request. The exchange
  // itself succeeds with 1, and the error comes from reading that as metadata.
  carrier->respond = [](const DriverRequestEnvelope& sent, std::stop_token) {
    return DriverResponseEnvelope{
        .request_id = sent.request_id, .completed = true, .ok = true, .result = Value(1)};
  };
  const auto invalid = driver->metadata();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("remote Driver returned invalid metadata: "));
}

}  // namespace
}  // namespace qor::sdk
