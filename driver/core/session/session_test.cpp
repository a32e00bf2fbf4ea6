// The session lifecycle tables: admission and its four refusals, ending with calls in flight,
// idle-ended implicit sessions recreated after their cleanup, revocation and forgetting by
// prefix, suspended scopes, labels and transport metadata.
#include "driver/core/session/session.h"

#include <gtest/gtest.h>

#include "driver/core/capture_scope.h"
#include "driver/core/session/session_hooks.h"
#include "driver/core/session/session_test_support.h"

namespace qor::core::session {
namespace {

using testing_support::fresh_prefix;
using testing_support::observer;

constexpr TransportMetadata kUnmarked{1, 1};

// Admits a call of `owner` (an implicit session when the owner is the key).
std::expected<SessionDispatchGuard, std::string> admit(const std::string& key,
                                                       const std::string& owner) {
  const bool implicit = key == owner;
  return begin_session_dispatch(key, implicit ? std::nullopt : std::optional<std::string>("work"),
                                owner, implicit, infer_transport_metadata(owner));
}

std::string refusal(const std::expected<SessionDispatchGuard, std::string>& admitted) {
  return admitted ? "admitted" : admitted.error();
}

TEST(SessionLifecycle, TheDefaultAndEmptyKeysAreAlwaysEnded) {
  EXPECT_EQ(refusal(admit("default", "owner")), "session has ended");
  EXPECT_EQ(refusal(admit("", "owner")), "session has ended");
  end_session_with_reason("default", 0);
  EXPECT_FALSE(is_session_ended("default"));
}

TEST(SessionLifecycle, OnlyTheOwnerUsesASession) {
  const std::string key = fresh_prefix() + "work";
  auto first = admit(key, "client:mcp-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(refusal(admit(key, "client:http-2")), "session is not available to this transport");
  EXPECT_EQ(refusal(admit(key, "client:mcp-1")), "admitted");
}

TEST(SessionLifecycle, AnEndWithCallsInFlightWaitsForTheLastOne) {
  observer();  // installed before anything ends
  const std::string key = fresh_prefix() + "work";
  auto a = admit(key, "owner");
  auto b = admit(key, "owner");
  ASSERT_TRUE(a && b);
  end_session_with_reason(key, 7);
  end_session_with_reason(key, 9);  // the first reason wins
  EXPECT_EQ(refusal(admit(key, "owner")), "session is ending");
  EXPECT_FALSE(is_session_ended(key));

  { auto released = std::move(*a); }
  EXPECT_FALSE(is_session_ended(key));
  { auto released = std::move(*b); }
  EXPECT_TRUE(is_session_ended(key));
  EXPECT_EQ(refusal(admit(key, "owner")), "session has ended");

  const auto ended = observer().for_label("work");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().reason, 7);
  // Ending it again reports nothing new.
  end_session_with_reason(key, 3);
  EXPECT_EQ(observer().for_label("work").size(), ended.size());
}

TEST(SessionLifecycle, AnIdleEndedImplicitSessionComesBackForItsOwnerOnceCleanedUp) {
  const std::string key = fresh_prefix() + "implicit-direct";
  bool fail_cleanup = true;
  auto hook = register_session_end_hook("flaky", [&](const std::string&) {
    return fail_cleanup ? std::expected<void, std::string>(std::unexpected("busy"))
                        : std::expected<void, std::string>();
  });
  std::vector<std::string> revived;
  auto revive = register_session_revive_hook([&](const std::string& k) { revived.push_back(k); });

  { ASSERT_TRUE(admit(key, key)); }
  end_session_with_reason(key, kEndedByIdleness);
  EXPECT_TRUE(is_session_ended(key));
  EXPECT_TRUE(recreates_on_next_call(key, key));
  EXPECT_FALSE(recreates_on_next_call(key, "someone-else"));

  EXPECT_EQ(refusal(admit(key, key)), "session cleanup is incomplete; retry the call");
  EXPECT_EQ(refusal(admit(key, "someone-else")), "session has ended");
  EXPECT_TRUE(revived.empty());

  fail_cleanup = false;
  auto again = admit(key, key);
  EXPECT_EQ(refusal(again), "admitted");
  EXPECT_FALSE(is_session_ended(key));
  EXPECT_EQ(revived, (std::vector<std::string>{key}));
}

TEST(SessionLifecycle, OtherEndsAreFinal) {
  const std::string revoked = fresh_prefix() + "a";
  { ASSERT_TRUE(admit(revoked, revoked)); }
  end_session_with_reason(revoked, kEndedByRevocation);
  EXPECT_FALSE(recreates_on_next_call(revoked, revoked));
  EXPECT_EQ(refusal(admit(revoked, revoked)), "session has ended");

  // A later non-idle end takes back the recreation an idle end allowed.
  const std::string idle = fresh_prefix() + "b";
  { ASSERT_TRUE(admit(idle, idle)); }
  end_session_with_reason(idle, kEndedByIdleness);
  EXPECT_TRUE(recreates_on_next_call(idle, idle));
  end_session_with_reason(idle, 4);
  EXPECT_FALSE(recreates_on_next_call(idle, idle));

  // A labelled session is not implicit, even when its owner is its key.
  const std::string labelled = fresh_prefix() + "c";
  { ASSERT_TRUE(begin_session_dispatch(labelled, "c", labelled, false, kUnmarked)); }
  end_session_with_reason(labelled, kEndedByIdleness);
  EXPECT_FALSE(recreates_on_next_call(labelled, labelled));
}

TEST(SessionLifecycle, ARuntimeRevokesAndForgetsItsOwnSessionsOnly) {
  const std::string mine = fresh_prefix();
  const std::string other = fresh_prefix();
  // Capture scopes of the sessions and of a label no session has.
  for (const std::string& label : {mine + "a", mine + "b", mine + "unused", other + "a"}) {
    capture_scope::set_session(label, SessionCaptureScope{});
  }
  { ASSERT_TRUE(admit(mine + "a", "o")); }
  auto busy = admit(mine + "b", "o");
  ASSERT_TRUE(busy);
  { ASSERT_TRUE(admit(other + "a", "o")); }

  EXPECT_EQ(revoke_sessions_with_prefix(mine), 2u);
  EXPECT_TRUE(is_session_ended(mine + "a"));
  EXPECT_FALSE(is_session_ended(mine + "b"));  // ends when its call leaves
  EXPECT_FALSE(is_session_ended(other + "a"));
  { auto released = std::move(*busy); }
  EXPECT_TRUE(is_session_ended(mine + "b"));
  // Ending a session clears its capture scope.
  EXPECT_FALSE(capture_scope::get_session(mine + "a"));
  EXPECT_FALSE(capture_scope::get_session(mine + "b"));
  EXPECT_TRUE(capture_scope::get_session(mine + "unused"));

  EXPECT_EQ(forget_ended_sessions_with_prefix(mine), 2u);
  EXPECT_FALSE(is_session_ended(mine + "a"));
  EXPECT_EQ(refusal(admit(mine + "a", "o")), "admitted");
  EXPECT_EQ(forget_ended_sessions_with_prefix(mine), 0u);
  // Forgetting clears every capture scope under the runtime's prefix, and only those.
  EXPECT_FALSE(capture_scope::get_session(mine + "unused"));
  EXPECT_TRUE(capture_scope::get_session(other + "a"));
}

TEST(SessionLifecycle, ForgettingDropsTheCleanupOfAnEndedSession) {
  const std::string prefix = fresh_prefix();
  const std::string key = prefix + "implicit";
  auto hook = register_session_end_hook("never",
                                        [](const std::string&) -> std::expected<void, std::string> {
                                          return std::unexpected("stuck");
                                        });
  { ASSERT_TRUE(admit(key, key)); }
  end_session_with_reason(key, kEndedByIdleness);
  EXPECT_FALSE(retry_session_cleanup(key).complete);
  forget_ended_sessions_with_prefix(prefix);
  EXPECT_EQ(retry_session_cleanup(key), (SessionCleanupStatus{{}, true, false}));
}

TEST(SessionLifecycle, SuspendedScopesAreRememberedUntilForgotten) {
  const std::string scope = base::random_hex32();
  EXPECT_FALSE(is_runtime_scope_suspended(scope));
  suspend_runtime_scope(scope);
  EXPECT_TRUE(is_runtime_scope_suspended(scope));
  EXPECT_TRUE(forget_suspended_runtime_scope(scope));
  EXPECT_FALSE(is_runtime_scope_suspended(scope));
  EXPECT_FALSE(forget_suspended_runtime_scope(scope));
}

TEST(SessionLifecycle, ThePublicLabelIsTheNameAfterTheRuntimeScope) {
  const std::string hex = "0123456789abcdefABCDEF0123456789";
  const std::pair<std::string, std::string> cases[] = {
      {"__qor_runtime_" + hex + ":work", "work"},
      {"__qor_runtime_" + hex + ":a:b", "a:b"},
      {"__qor_runtime_" + hex + ":", ""},
      {"__qor_runtime_" + hex.substr(1) + ":work", "__qor_runtime_" + hex.substr(1) + ":work"},
      {"__qor_runtime_" + hex + "0:work", "__qor_runtime_" + hex + "0:work"},
      {"__qor_runtime_" + hex.substr(0, 31) + "g:work",
       "__qor_runtime_" + hex.substr(0, 31) + "g:work"},
      {"plain-session", "plain-session"},
  };
  for (const auto& [key, label] : cases) {
    EXPECT_EQ(public_session_label(key), label) << key;
  }
}

TEST(SessionLifecycle, TransportMetadataFollowsTheFirstMarkerInPrecedence) {
  const std::pair<std::string, TransportMetadata> cases[] = {
      {"host:http-1", {3, 2}}, {"host:mcp-1", {2, 2}},     {"host:cli-1", {0, 0}},
      {"host:other", {1, 1}},  {"x:mcp-1:http-2", {3, 2}}, {"x:cli-1:mcp-2", {2, 2}},
      {"http-1", {1, 1}},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(infer_transport_metadata(id), expected) << id;
  }
}

}  // namespace
}  // namespace qor::core::session
