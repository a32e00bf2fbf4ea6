// The authority lease: its creation checks, the currency rule's boundaries, and the tickets.
#include "src/desktop/authority.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/desktop/test_scope.h"

namespace veldro::desktop {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;
constexpr std::uint64_t kEnd = kStart + 3'600'000;
constexpr std::uint64_t kNow = kStart + 60'000;

Scope scope() { return test_scope(); }

const std::string kLabel = "dl-0123456789abcdef0123456789abcdef";

Authority authority() { return test_authority(kNow); }

Lease lease(bool permitted = true) {
  auto made = Lease::create(scope(), kLabel, authority::Mode::kStandard, kStart, kEnd, permitted);
  EXPECT_TRUE(made);
  return std::move(*made);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LeaseCreate, Checks) {
  struct Case {
    std::string name;
    std::function<void(Scope&, std::string&, std::uint64_t&, std::uint64_t&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as given", [](auto&, auto&, auto&, auto&) {}, true},
      {"exactly 24 h", [](auto&, auto&, auto& s, auto& e) { e = s + 86'400'000; }, true},
      {"24 h and 1 ms", [](auto&, auto&, auto& s, auto& e) { e = s + 86'400'001; }, false},
      {"1 ms", [](auto&, auto&, auto& s, auto& e) { e = s + 1; }, true},
      {"0 ms", [](auto&, auto&, auto& s, auto& e) { e = s; }, false},
      {"ends before it starts", [](auto&, auto&, auto& s, auto& e) { e = s - 1; }, false},
      {"company of 120 characters in 240 bytes",
       [](Scope& sc, auto&, auto&, auto&) { sc.company = repeat("é", 120); }, true},
      {"company of 121 characters",
       [](Scope& sc, auto&, auto&, auto&) { sc.company = repeat("a", 121); }, false},
      {"company empty", [](Scope& sc, auto&, auto&, auto&) { sc.company.clear(); }, false},
      {"company with a tab", [](Scope& sc, auto&, auto&, auto&) { sc.company = "Ac\tme"; }, false},
      {"company with U+0085", [](Scope& sc, auto&, auto&, auto&) { sc.company = "Ac\u0085me"; },
       false},
      {"company with DEL", [](Scope& sc, auto&, auto&, auto&) { sc.company = "Ac\x7fme"; }, false},
      {"company not UTF-8", [](Scope& sc, auto&, auto&, auto&) { sc.company = "Ac\xffme"; }, false},
      {"origin over http", [](Scope& sc, auto&, auto&, auto&) { sc.origin = "http://relay.test"; },
       false},
      {"origin with a space",
       [](Scope& sc, auto&, auto&, auto&) { sc.origin = "https://relay .test"; }, false},
      {"origin with DEL",
       [](Scope& sc, auto&, auto&, auto&) { sc.origin = "https://relay\x7f.test"; }, false},
      {"origin of 8 bytes", [](Scope& sc, auto&, auto&, auto&) { sc.origin = "https://"; }, true},
      {"origin of 2049 bytes",
       [](Scope& sc, auto&, auto&, auto&) { sc.origin = "https://" + repeat("a", 2041); }, false},
      {"label of 128 bytes", [](auto&, std::string& l, auto&, auto&) { l = repeat("a", 128); },
       true},
      {"label of 129 bytes", [](auto&, std::string& l, auto&, auto&) { l = repeat("a", 129); },
       false},
      {"label starting with _", [](auto&, std::string& l, auto&, auto&) { l = "_dl"; }, false},
      {"label with a dot", [](auto&, std::string& l, auto&, auto&) { l = "dl.1"; }, false},
      {"worker empty", [](Scope& sc, auto&, auto&, auto&) { sc.worker.clear(); }, false},
      {"device with a slash", [](Scope& sc, auto&, auto&, auto&) { sc.device = "dc/1"; }, false},
      {"session starting with -", [](Scope& sc, auto&, auto&, auto&) { sc.session = "-ss"; },
       false},
      {"task with a space", [](Scope& sc, auto&, auto&, auto&) { sc.task = "tk 1"; }, false},
      {"runtime of 129 bytes",
       [](Scope& sc, auto&, auto&, auto&) { sc.runtime = repeat("r", 129); }, false},
  };
  for (const auto& c : cases) {
    Scope sc = scope();
    std::string label = kLabel;
    std::uint64_t start = kStart;
    std::uint64_t end = kEnd;
    c.change(sc, label, start, end);
    EXPECT_EQ(Lease::create(sc, label, authority::Mode::kStandard, start, end, true).has_value(),
              c.accepted)
        << c.name;
  }
}

TEST(LeaseCurrent, Boundaries) {
  struct Case {
    std::string name;
    std::function<void(Authority&, std::uint64_t&)> change;
    bool current;
  };
  const Case cases[] = {
      {"as given", [](auto&, auto&) {}, true},
      {"window of exactly 5000 ms",
       [](Authority& a, auto&) { a.valid_until_ms = a.checked_at_ms + 5'000; }, true},
      {"window of 5001 ms with the clock inside",
       [](Authority& a, auto&) { a.valid_until_ms = a.checked_at_ms + 5'001; }, false},
      {"clock equal to valid_until", [](Authority& a, auto& c) { c = a.valid_until_ms; }, false},
      {"clock one before valid_until", [](Authority& a, auto& c) { c = a.valid_until_ms - 1; },
       true},
      {"clock equal to checked_at", [](Authority& a, auto& c) { c = a.checked_at_ms; }, true},
      {"clock before checked_at", [](Authority& a, auto& c) { c = a.checked_at_ms - 1; }, false},
      {"clock equal to the lease's start",
       [](Authority& a, auto& c) {
         a.checked_at_ms = kStart;
         a.valid_until_ms = kStart + 5'000;
         c = kStart;
       },
       true},
      {"clock before the lease's start",
       [](Authority& a, auto& c) {
         a.checked_at_ms = kStart - 1;
         a.valid_until_ms = kStart + 4'000;
         c = kStart - 1;
       },
       false},
      {"clock equal to the lease's end",
       [](Authority& a, auto& c) {
         a.checked_at_ms = kEnd - 1'000;
         a.valid_until_ms = kEnd + 1'000;
         c = kEnd;
       },
       false},
      {"denied", [](Authority& a, auto&) { a.permitted = false; }, false},
      {"task not running", [](Authority& a, auto&) { a.task_running = false; }, false},
      {"device offline", [](Authority& a, auto&) { a.device_online = false; }, false},
      {"another runtime", [](Authority& a, auto&) { a.scope.runtime.back() = '0'; }, false},
      {"another origin", [](Authority& a, auto&) { a.scope.origin += "x"; }, false},
  };
  const Lease held = lease();
  for (const auto& c : cases) {
    Authority a = authority();
    std::uint64_t clock = kNow;
    c.change(a, clock);
    EXPECT_EQ(held.current(a, clock), c.current) << c.name;
  }
  EXPECT_FALSE(lease(false).current(authority(), kNow)) << "a lease created unpermitted";
}

TEST(LeaseTickets, OneAtATimeAndEachIdOnce) {
  Lease held = lease();
  auto first = held.begin("dx-1", authority(), kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, kLabel);
  EXPECT_EQ(first->request_id, "dx-1");
  EXPECT_FALSE(held.begin("dx-2", authority(), kNow)) << "a ticket is open";

  Ticket other = *first;
  other.request_id = "dx-2";
  EXPECT_EQ(held.finish(other, authority(), kNow), 2);
  EXPECT_FALSE(held.begin("dx-2", authority(), kNow)) << "a mismatched finish closes nothing";

  EXPECT_EQ(held.finish(*first, authority(), kNow), 1);
  EXPECT_EQ(held.finish(*first, authority(), kNow), 2) << "already closed";
  EXPECT_FALSE(held.begin("dx-1", authority(), kNow)) << "the id was used";
  EXPECT_TRUE(held.begin("dx-2", authority(), kNow));
}

TEST(LeaseTickets, BeginRefusals) {
  Lease held = lease();
  Authority denied = authority();
  denied.permitted = false;
  EXPECT_FALSE(held.begin("dx-1", denied, kNow));
  EXPECT_TRUE(held.begin("dx-1", authority(), kNow)) << "a refused begin leaves the id unused";

  Lease fresh = lease();
  EXPECT_FALSE(fresh.begin("", authority(), kNow));
  EXPECT_FALSE(fresh.begin("dx 1", authority(), kNow));
  EXPECT_FALSE(fresh.begin(repeat("d", 129), authority(), kNow));
}

TEST(LeaseTickets, FinishWithAStaleAuthorityClosesTheTicket) {
  Lease held = lease();
  auto ticket = held.begin("dx-1", authority(), kNow);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(held.finish(*ticket, authority(), authority().valid_until_ms), 0);
  EXPECT_TRUE(held.begin("dx-2", authority(), kNow));
}

TEST(LeaseTickets, RevocationDropsTheRunningRequest) {
  Lease held = lease();
  auto ticket = held.begin("dx-1", authority(), kNow);
  ASSERT_TRUE(ticket);
  held.revoke();
  EXPECT_EQ(held.finish(*ticket, authority(), kNow), 0);
  EXPECT_FALSE(held.current(authority(), kNow));
  EXPECT_FALSE(held.begin("dx-2", authority(), kNow));
}

TEST(LeaseTickets, At4096UsedIdsNoMoreRequestsRun) {
  Lease held = lease();
  for (std::size_t i = 0; i < Lease::kMaxRequests; ++i) {
    auto ticket = held.begin("dx-" + std::to_string(i), authority(), kNow);
    ASSERT_TRUE(ticket) << i;
    ASSERT_EQ(held.finish(*ticket, authority(), kNow), 1);
  }
  EXPECT_FALSE(held.begin("dx-new", authority(), kNow));
}

TEST(LeaseSecondsLeft, WholeSecondsFromOneUp) {
  const Lease held = lease();
  EXPECT_EQ(held.seconds_left(kEnd - 999), std::nullopt);
  EXPECT_EQ(held.seconds_left(kEnd - 1'000), 1u);
  EXPECT_EQ(held.seconds_left(kEnd - 1'999), 1u);
  EXPECT_EQ(held.seconds_left(kEnd), std::nullopt);
  EXPECT_EQ(held.seconds_left(kEnd + 1), std::nullopt);
  EXPECT_EQ(held.seconds_left(kStart), 3'600u);
}

}  // namespace
}  // namespace veldro::desktop
