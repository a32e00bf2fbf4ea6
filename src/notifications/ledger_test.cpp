// Tests of the notice ledger and the typed id check: the rate limit at its boundary, the memory
// of offered tasks and of tracked notices at their limits.
#include "src/notifications/ledger.h"

#include <gtest/gtest.h>

#include <string>

#include "src/notifications/test_ids.h"

namespace veldro {
namespace {

using namespace notices_testing;  // NOLINT: the shared test ids

TEST(NoticeIdentifierTest, TypedIds) {
  const std::string good = hex(0xabcdef);
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"wk-" + good, true},
      {"wk-" + std::string(32, 'f'), true},
      {"wk-" + std::string(32, 'F'), false},  // upper case
      {"wk-" + good.substr(1), false},        // 31 digits
      {"wk-" + good + "0", false},            // 33 digits
      {"wk-" + good.substr(1) + "g", false},
      {"ss-" + good, false},  // another prefix
      {"wk" + good, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifications::identifier(c.text, "wk-"), c.valid) << c.text;
  }
  EXPECT_TRUE(notifications::valid_reference(task(7)));
  DeliveryRef swapped = task(7);
  std::swap(swapped.session_id, swapped.task_id);
  EXPECT_FALSE(notifications::valid_reference(swapped));
}

TEST(NoticeLedgerTest, RateLimitCountsFromTheLastReservation) {
  NoticeLedger ledger;
  EXPECT_TRUE(ledger.reserve(task(1), 5'000));
  EXPECT_FALSE(ledger.reserve(task(2), 5'000 + 9'999));
  EXPECT_TRUE(ledger.reserve(task(2), 5'000 + 10'000));
  // A refused offer does not move the last reservation; a clock behind it counts as no gap.
  EXPECT_FALSE(ledger.reserve(task(3), 1'000));
  EXPECT_TRUE(ledger.reserve(task(3), 25'000));
}

TEST(NoticeLedgerTest, ATaskIsOfferedOnce) {
  NoticeLedger ledger;
  EXPECT_TRUE(ledger.reserve(task(1), 0));
  EXPECT_FALSE(ledger.reserve(task(1), 60'000));
  DeliveryRef bad = task(2);
  bad.worker_id[3] = 'A';
  EXPECT_FALSE(ledger.reserve(bad, 120'000));
  // A refused reference spends nothing: the next good one is not held back by it.
  EXPECT_TRUE(ledger.reserve(task(2), 120'000));
}

TEST(NoticeLedgerTest, ForgetsTheOldestTaskPast2048) {
  NoticeLedger ledger;
  std::uint64_t now = 0;
  for (unsigned n = 1; n <= 2048; ++n, now += 10'000) ASSERT_TRUE(ledger.reserve(task(n), now));
  EXPECT_FALSE(ledger.reserve(task(1), now));  // still remembered at 2048
  EXPECT_TRUE(ledger.reserve(task(2049), now));
  now += 10'000;
  EXPECT_TRUE(ledger.reserve(task(1), now));  // forgotten once the 2049th came
  now += 10'000;
  EXPECT_TRUE(ledger.reserve(task(2), now));
  now += 10'000;
  EXPECT_FALSE(ledger.reserve(task(4), now));  // 2 and 1 pushed out 3, not 4
  EXPECT_TRUE(ledger.reserve(task(3), now));
}

TEST(NoticeLedgerTest, TracksAtMost32Notices) {
  NoticeLedger ledger;
  for (unsigned n = 1; n <= 32; ++n) {
    EXPECT_EQ(ledger.track("n-" + std::to_string(n), task(n)), std::nullopt);
  }
  EXPECT_EQ(ledger.track("n-33", task(33)), "n-1");
  EXPECT_FALSE(ledger.tracks("n-1"));
  EXPECT_EQ(ledger.take("n-1"), std::nullopt);
  EXPECT_EQ(ledger.take("n-2"), task(2));
  EXPECT_EQ(ledger.take("n-2"), std::nullopt);
  EXPECT_EQ(ledger.identifiers().size(), 31u);
  EXPECT_EQ(ledger.identifiers().front(), "n-3");
  // With room again nothing is evicted.
  EXPECT_EQ(ledger.track("n-34", task(34)), std::nullopt);
}

}  // namespace
}  // namespace veldro
