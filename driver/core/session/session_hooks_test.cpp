// Session end hooks and their resumable cleanup, revive hooks, readers and the observer.
#include "driver/core/session/session_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/core/session/session_test_support.h"

namespace qor::core::session {
namespace {

using testing_support::fresh_prefix;
using testing_support::observer;
using Result = std::expected<void, std::string>;

// End hooks that note their name in `ran` and fail while their name is in `failing`.
struct HookBench {
  std::vector<std::string> ran;
  std::set<std::string> failing;
  std::vector<SessionEndHookRegistration> registrations;

  void add(const std::string& name) {
    registrations.push_back(register_session_end_hook(name, [this, name](const std::string&) {
      ran.push_back(name);
      return failing.contains(name) ? Result(std::unexpected(name + " failed")) : Result();
    }));
  }
};

TEST(SessionCleanup, HooksRunInRegistrationOrder) {
  HookBench bench;
  std::vector<SessionEndHookRegistration> others;
  // Nine registrations; only the 2nd, 5th and 9th stay, named against their order.
  for (int i = 1; i <= 9; ++i) {
    if (i == 2) {
      bench.add("zeta");
    } else if (i == 5) {
      bench.add("alpha");
    } else if (i == 9) {
      bench.add("mu");
    } else {
      others.push_back(register_session_end_hook("gone", [](const std::string&) {
        ADD_FAILURE() << "an unregistered hook ran";
        return Result();
      }));
    }
  }
  others.clear();
  const std::string key = fresh_prefix() + "s";
  initialize_session_cleanup(key);
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
  EXPECT_EQ(bench.ran, (std::vector<std::string>{"zeta", "alpha", "mu"}));
}

TEST(SessionCleanup, AFailedHookIsRetriedAloneUntilItSucceeds) {
  HookBench bench;
  bench.add("first");
  bench.add("second");
  bench.add("third");
  bench.failing = {"second"};
  const std::string key = fresh_prefix() + "s";
  initialize_session_cleanup(key);

  EXPECT_EQ(retry_session_cleanup(key),
            (SessionCleanupStatus{{{"second", "second failed"}}, false, false}));
  EXPECT_EQ(bench.ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(retry_session_cleanup(key),
            (SessionCleanupStatus{{{"second", "second failed"}}, false, false}));
  bench.failing.clear();
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
  EXPECT_EQ(bench.ran, (std::vector<std::string>{"first", "second", "third", "second", "second"}));
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
  EXPECT_EQ(bench.ran.size(), 5u);
}

TEST(SessionCleanup, AThrowingHookIsReportedAndTheOthersStillRun) {
  HookBench bench;
  bench.add("before");
  auto thrower = register_session_end_hook(
      "thrower", [](const std::string&) -> Result { throw std::runtime_error("boom"); });
  bench.add("after");
  const std::string key = fresh_prefix() + "s";
  initialize_session_cleanup(key);
  EXPECT_EQ(retry_session_cleanup(key),
            (SessionCleanupStatus{{{"thrower", "cleanup hook panicked"}}, false, false}));
  EXPECT_EQ(bench.ran, (std::vector<std::string>{"before", "after"}));
}

TEST(SessionCleanup, TheHookListIsFixedWhenTheCleanupStarts) {
  HookBench early;
  early.add("early");
  early.failing = {"early"};
  const std::string key = fresh_prefix() + "s";
  initialize_session_cleanup(key);
  HookBench late;
  late.add("late");
  retry_session_cleanup(key);
  // The registration goes, the hook still runs for the session that ended before.
  early.failing.clear();
  SessionEndHookRegistration gone = std::move(early.registrations.front());
  gone.reset();
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
  EXPECT_EQ(early.ran, (std::vector<std::string>{"early", "early"}));
  EXPECT_TRUE(late.ran.empty());
  EXPECT_EQ(retry_session_cleanup(fresh_prefix() + "never-ended"),
            (SessionCleanupStatus{{}, true, false}));
}

TEST(SessionCleanup, AnAttemptDuringAnotherReturnsInProgress) {
  const std::string key = fresh_prefix() + "s";
  bool fail = true;
  std::optional<SessionCleanupStatus> nested;
  auto hook = register_session_end_hook("reentrant", [&](const std::string& k) -> Result {
    if (!fail) {
      nested = retry_session_cleanup(k);
      return {};
    }
    return std::unexpected("not yet");
  });
  initialize_session_cleanup(key);
  retry_session_cleanup(key);
  fail = false;
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (SessionCleanupStatus{{{"reentrant", "not yet"}}, false, true}));
}

TEST(SessionEnd, TheObserverHearsTheFirstConclusiveCursorOutcome) {
  observer();
  auto first = register_cursor_outcome_reader([](const std::string&) {
    return CursorOutcomeObservation{false, "moving"};
  });
  auto second = register_cursor_outcome_reader([](const std::string&) {
    return CursorOutcomeObservation{true, "settled"};
  });
  const std::string prefix = fresh_prefix();
  end_session_with_reason(prefix + "one", 5);
  auto heard = observer().for_label("one");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].reason, 5);
  EXPECT_EQ(heard[0].outcome, (CursorOutcomeObservation{true, "settled"}));

  second.reset();
  end_session_with_reason(prefix + "two", 0);
  heard = observer().for_label("two");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].outcome, (CursorOutcomeObservation{false, "moving"}));

  first.reset();
  end_session_with_reason(prefix + "three", 0);
  heard = observer().for_label("three");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].outcome, std::nullopt);
  EXPECT_FALSE(install_session_observer(std::make_shared<testing_support::RecordingObserver>()));
}

TEST(SessionEnd, RevivalNeedsALiveRecordOfTheSameOwner) {
  int revived = 0;
  auto hook = register_session_revive_hook([&](const std::string&) { ++revived; });
  const std::string key = fresh_prefix() + "s";
  EXPECT_FALSE(fire_session_revive_for_owner(key, "owner"));  // no record
  auto admitted = begin_session_dispatch(key, std::nullopt, "owner", false, {});
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(fire_session_revive_for_owner(key, "other"));
  EXPECT_TRUE(fire_session_revive_for_owner(key, "owner"));
  EXPECT_EQ(revived, 1);
  end_session_with_reason(key, 0);  // pending while the call runs
  EXPECT_FALSE(fire_session_revive_for_owner(key, "owner"));
  { auto released = std::move(*admitted); }
  EXPECT_FALSE(fire_session_revive_for_owner(key, "owner"));  // ended
  EXPECT_EQ(revived, 1);
}

TEST(SessionEnd, RecordingStateReadersAnswerInRegistrationOrderUntilUnregistered) {
  auto a =
      register_recording_state_reader([](const std::string& k) { return base::json::Value(k); });
  auto b = register_recording_state_reader([](const std::string&) { return base::json::Value(2); });
  EXPECT_EQ(read_recording_states("s"), (std::vector<base::json::Value>{"s", 2}));
  a.reset();
  EXPECT_EQ(read_recording_states("s"), (std::vector<base::json::Value>{2}));
}

}  // namespace
}  // namespace qor::core::session
