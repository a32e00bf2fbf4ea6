// Process fingerprints (JSON forms, same-instance rule) and the record of driver-owned processes.
#include "driver/core/policy/process_fingerprint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/core/policy/ownership.h"
#include "driver/core/policy/proc_fingerprint.h"

// Checks fingerprints as plain values first, then as the proof of ownership a store keeps under a
// session key. The value tests take literals through the JSON readers and the same-instance rule.
// The store tests mark a process and then reprove it; a failed reprove drops the record of that
// pid, so the order of the expectations within a test matters. The last test runs the same path
// with a fingerprint read from a spawned child.
extern char** environ;

namespace qor::core {
namespace {

using base::json::Value;

TEST(ProcessFingerprint, WritesEveryKeyAndReadsBack) {
  const ProcessFingerprint bare{4242, std::nullopt, std::nullopt};
  EXPECT_EQ(base::json::write(bare.to_json()),
            R"({"executable":null,"pid":4242,"start_time":null})");
  // This uses operator==, which is stricter than same_process_instance: an executable lost or
  // gained on the way would show.
  EXPECT_EQ(ProcessFingerprint::from_json(bare.to_json()), bare);

  // The start time is 2^64 - 1, the largest the field holds, and the negative pid shows that
  // from_json checks type and width, not whether a pid is plausible.
  const ProcessFingerprint full{-7, 18446744073709551615u, "/usr/bin/sleep"};
  EXPECT_EQ(ProcessFingerprint::from_json(full.to_json()), full);
  const auto text = ProcessFingerprint::from_json_text(base::json::write(full.to_json()));
  EXPECT_EQ(text, full);
}

TEST(ProcessFingerprint, ReadsTheObjectAndPositionalForms) {
  struct Case {
    std::string_view text;
    std::optional<ProcessFingerprint> expected;
  };
  const Case cases[] = {
      {R"({"pid":4242})", ProcessFingerprint{4242, std::nullopt, std::nullopt}},
      {R"({"pid":4242,"extra":1})", ProcessFingerprint{4242, std::nullopt, std::nullopt}},
      {R"({"pid":1,"start_time":null,"executable":null})", ProcessFingerprint{1, {}, {}}},
      {R"({"pid":1,"start_time":5,"executable":"/bin/x"})", ProcessFingerprint{1, 5, "/bin/x"}},
      {R"([4242, 99, "/bin/x"])", ProcessFingerprint{4242, 99, "/bin/x"}},
      {R"([4242, null, null])", ProcessFingerprint{4242, {}, {}}},
      {R"({"pid":9223372036854775807})", ProcessFingerprint{9223372036854775807, {}, {}}},
      // Refused: a pid that is text, missing, fractional or past 64 signed bits; wrong types;
      // a repeated key; positional forms of another length.
      {R"({"pid":"4242"})", std::nullopt},
      {R"({"start_time":5})", std::nullopt},
      {R"({"pid":1.0})", std::nullopt},
      {R"({"pid":9223372036854775808})", std::nullopt},
      {R"({"pid":1,"start_time":-1})", std::nullopt},
      {R"({"pid":1,"start_time":"5"})", std::nullopt},
      {R"({"pid":1,"executable":7})", std::nullopt},
      {R"({"pid":1,"pid":2})", std::nullopt},
      {R"([4242, 99])", std::nullopt},
      {R"([4242, 99, "/bin/x", 1])", std::nullopt},
      {R"(4242)", std::nullopt},
  };
  for (const Case& c : cases) {
    // A refusal compares equal to an expected nullopt, so one expectation serves both accepted and
    // refused texts.
    EXPECT_EQ(ProcessFingerprint::from_json_text(c.text), c.expected) << c.text;
  }
}

TEST(ProcessFingerprint, SameInstanceNeedsPidAndStartTimeAndAgreeingExecutables) {
  const ProcessFingerprint recorded{4242, 100, "/bin/e"};
  EXPECT_TRUE(same_process_instance(recorded, {4242, 100, std::nullopt}));
  // Swapped arguments give the same answer: the side that lacks the executable does not matter.
  EXPECT_TRUE(same_process_instance({4242, 100, std::nullopt}, recorded));
  EXPECT_FALSE(same_process_instance(recorded, {4242, 101, "/bin/e"}));
  EXPECT_FALSE(same_process_instance(recorded, {4243, 100, "/bin/e"}));
  EXPECT_FALSE(same_process_instance(recorded, {4242, 100, "/bin/other"}));
  // Unlike the executable, a start time missing on one side is a mismatch, even though everything
  // else agrees.
  EXPECT_FALSE(same_process_instance(recorded, {4242, std::nullopt, "/bin/e"}));
  EXPECT_TRUE(same_process_instance({4242, {}, {}}, {4242, {}, {}}));
}

TEST(OwnershipStore, ReproveFollowsTheSameInstanceRuleAndForgetsOnFailure) {
  consent::ProtectedResourceOwnershipStore store;
  const ProcessFingerprint launched{4242, 100, "/bin/e"};
  store.mark_driver_owned_process("session-a", launched);
  store.mark_driver_owned_process("session-a", {77, 5, std::nullopt});
  EXPECT_TRUE(store.is_driver_owned_pid("session-a", 4242));
  EXPECT_FALSE(store.is_driver_owned_pid("session-b", 4242));
  // The pid alone is enough for is_driver_owned_pid; reprove compares the instance.
  EXPECT_TRUE(store.reprove_driver_owned_process("session-a", {4242, 100, std::nullopt}));
  // The right fingerprint under the wrong key proves nothing, and the failure leaves session-a's
  // record in place, as the next line checks.
  EXPECT_FALSE(store.reprove_driver_owned_process("session-b", launched));
  EXPECT_TRUE(store.is_driver_owned_pid("session-a", 4242));
  // A reused pid: another start time fails once and is then forgotten for good.
  EXPECT_FALSE(store.reprove_driver_owned_process("session-a", {4242, 101, "/bin/e"}));
  EXPECT_FALSE(store.is_driver_owned_pid("session-a", 4242));
  // Even the fingerprint first recorded fails now, because the mismatch above removed what it
  // would be compared with.
  EXPECT_FALSE(store.reprove_driver_owned_process("session-a", launched));
  EXPECT_TRUE(store.is_driver_owned_pid("session-a", 77));
  // A pid never recorded under the key also fails, and leaves the others alone.
  EXPECT_FALSE(store.reprove_driver_owned_process("session-a", {5, 5, std::nullopt}));
  // Pid 77 was recorded without an executable, so any path agrees with it.
  EXPECT_TRUE(store.reprove_driver_owned_process("session-a", {77, 5, "/anything"}));
}

TEST(OwnershipStore, WithoutAStartTimeOnlyAFingerprintWithoutOneProves) {
  consent::ProtectedResourceOwnershipStore store;
  store.mark_driver_owned_process("k", {10, std::nullopt, std::nullopt});
  EXPECT_FALSE(store.reprove_driver_owned_process("k", {10, 1, std::nullopt}));
  // The failed reprove above dropped the record, so the pid is marked again; otherwise the next
  // expectation would fail for want of a record, whatever the rule says.
  store.mark_driver_owned_process("k", {10, std::nullopt, std::nullopt});
  EXPECT_TRUE(store.reprove_driver_owned_process("k", {10, std::nullopt, "/x"}));
}

TEST(OwnershipStore, MarkingAPidAgainKeepsOnlyTheLatestFingerprint) {
  consent::ProtectedResourceOwnershipStore store;
  store.mark_driver_owned_process("k", {10, 1, std::nullopt});
  store.mark_driver_owned_process("k", {10, 2, std::nullopt});
  // The matching fingerprint has to be tried first: the mismatch on the next line makes the store
  // forget the pid.
  EXPECT_TRUE(store.reprove_driver_owned_process("k", {10, 2, std::nullopt}));
  EXPECT_FALSE(store.reprove_driver_owned_process("k", {10, 1, std::nullopt}));
}

// A real child process, fingerprinted from /proc as a launching tool would.
TEST(OwnershipStore, RealChildProvesItselfAndNotAnotherInstance) {
  pid_t child = 0;
  // posix_spawn takes argv as pointers to non-const char, hence writable arrays instead of string
  // literals.
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  // Read while the child still sleeps, since its /proc entry is gone once it is killed and reaped.
  const auto fingerprint = testing::read_proc_fingerprint(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The assertions wait until the child is reaped, because a failing ASSERT returns from the test
  // at once and would leave it running.
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->pid, child);
  ASSERT_TRUE(fingerprint->start_time);
  ASSERT_TRUE(fingerprint->executable);
  // Only the ending is compared: /proc/PID/exe gives the resolved path, which can be
  // /usr/bin/sleep where /bin is a symbolic link.
  EXPECT_TRUE(fingerprint->executable->ends_with("sleep")) << *fingerprint->executable;

  consent::ProtectedResourceOwnershipStore store;
  store.mark_driver_owned_process("session", *fingerprint);
  // The child has already exited here, so this proves a match with the record, not that the
  // process is alive.
  EXPECT_TRUE(store.reprove_driver_owned_process("session", *fingerprint));
  ProcessFingerprint reused = *fingerprint;
  // Stands in for a later process that got the same pid and runs the same executable: one tick of
  // difference is enough to fail.
  reused.start_time = *fingerprint->start_time + 1;
  EXPECT_FALSE(store.reprove_driver_owned_process("session", reused));
  EXPECT_FALSE(store.is_driver_owned_pid("session", child));
}

}  // namespace
}  // namespace qor::core
