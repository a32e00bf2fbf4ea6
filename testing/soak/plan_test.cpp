// What a seed makes of a run: the CI seeds take every flow and fault pair, a seed always gives the
// same run, and a fault strikes only at a point where it can.
#include "testing/soak/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace soak {
namespace {

constexpr std::uint64_t kPairs = kFlows * kFaults;

TEST(SoakPlan, TheFirstSeedsTakeEveryFlowAndFaultPairOnce) {
  // A pair whose flow has no point for its fault takes another flow that has one; every pair
  // that can strike is taken, the others' seeds go to those pairs.
  std::set<std::pair<Flow, Fault>> pairs;
  std::size_t elsewhere = 0;
  for (std::uint64_t seed = 1; seed <= kPairs; ++seed) {
    const Plan p = plan(seed);
    const auto pair = static_cast<std::size_t>(seed - 1);
    const auto planned =
        std::pair{static_cast<Flow>(pair / kFaults), static_cast<Fault>(pair % kFaults)};
    if (std::pair{p.flow, p.fault} == planned) {
      EXPECT_TRUE(pairs.emplace(p.flow, p.fault).second) << describe(p);
    } else {
      EXPECT_TRUE(points_for(planned.first, planned.second).empty()) << describe(p);
      EXPECT_EQ(p.fault, planned.second) << describe(p);
      ++elsewhere;
    }
  }
  EXPECT_EQ(pairs.size() + elsewhere, kPairs);
  for (std::size_t f = 0; f < kFlows; ++f) {
    for (std::size_t k = 0; k < kFaults; ++k) {
      const auto flow = static_cast<Flow>(f);
      const auto fault = static_cast<Fault>(k);
      EXPECT_EQ(pairs.contains({flow, fault}), !points_for(flow, fault).empty())
          << flow_name(flow) << " / " << fault_name(fault);
    }
  }
}

TEST(SoakPlan, ASeedAlwaysGivesTheSameRunAndLaterSeedsMoveThePoint) {
  std::set<std::string> points;
  for (std::uint64_t seed : {1u, 17u, 128u, 129u, 1000u}) {
    EXPECT_EQ(describe(plan(seed)), describe(plan(seed)));
  }
  // The pair comes back every kPairs seeds, at points of its own.
  for (std::uint64_t round = 0; round < 20; ++round) {
    const Plan p = plan(5 + round * kPairs);
    EXPECT_EQ(p.flow, plan(5).flow);
    EXPECT_EQ(p.fault, plan(5).fault);
    points.insert(p.point.label());
  }
  EXPECT_GT(points.size(), 1u);
}

TEST(SoakPlan, AFaultStrikesOnlyWhereItCan) {
  struct Case {
    Fault fault;
    Point::Kind kind;
    bool page_too;
  };
  const Case cases[] = {
      {Fault::kPeerKilled, Point::Kind::kExchange, false},
      {Fault::kReplyDripped, Point::Kind::kExchange, false},
      {Fault::kDiskFull, Point::Kind::kWrite, false},
      {Fault::kPermissionDenied, Point::Kind::kWrite, false},
      {Fault::kCancel, Point::Kind::kExchange, true},
      {Fault::kClockJump, Point::Kind::kExchange, true},
  };
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < kFlows; ++f) {
      const auto flow = static_cast<Flow>(f);
      const auto chosen = points_for(flow, c.fault);
      ASSERT_FALSE(chosen.empty()) << flow_name(flow) << " / " << fault_name(c.fault);
      for (const Point& point : chosen) {
        const bool fits = point.kind == c.kind || (c.page_too && point.kind == Point::Kind::kPage);
        EXPECT_TRUE(fits) << flow_name(flow) << " / " << fault_name(c.fault) << " at "
                          << point.label();
      }
    }
  }
  // The faults that only some flows have a point for.
  for (std::size_t f = 0; f < kFlows; ++f) {
    const auto flow = static_cast<Flow>(f);
    for (const Point& point : points_for(flow, Fault::kKeyringStalled)) {
      EXPECT_TRUE(point.kind == Point::Kind::kWrite && point.route == "keyring") << point.label();
    }
    for (const Point& point : points_for(flow, Fault::kHelperAnswersTwice)) {
      EXPECT_TRUE(point.kind == Point::Kind::kExchange && point.peer == Peer::kHelper &&
                  point.route != "metadata")
          << point.label();
    }
    for (const Point& point : points_for(flow, Fault::kConsentEnds)) {
      EXPECT_TRUE(point.label().starts_with("helper trusted_session_call ")) << point.label();
    }
  }
  EXPECT_EQ(points_for(Flow::kDesktop, Fault::kConsentEnds).size(), 3u);
  EXPECT_FALSE(points_for(Flow::kFirstConnection, Fault::kKeyringStalled).empty());
  EXPECT_FALSE(points_for(Flow::kDesktop, Fault::kHelperAnswersTwice).empty());
  for (std::uint64_t seed = 1; seed <= 3 * kPairs; ++seed) {
    const Plan p = plan(seed);
    const auto chosen = points_for(p.flow, p.fault);
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), p.point), chosen.end()) << describe(p);
  }
}

// The desktop flow's helper dies between its first two actions, or holds an action while the
// employee stops the session or the consent ends, often enough for the first thousand seeds to
// take both several times, and only there.
TEST(SoakPlan, TheHelperDiesBetweenActionsOrHoldsAnActionUnderAStop) {
  int between = 0;
  int held = 0;
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
    const Plan p = plan(seed);
    if (dies_between_actions(p)) {
      ++between;
      EXPECT_EQ(p.flow, Flow::kDesktop) << describe(p);
      EXPECT_EQ(p.fault, Fault::kPeerKilled) << describe(p);
      EXPECT_EQ(p.point.label(), "helper trusted_session_call click #1") << describe(p);
    }
    if (stops_a_held_action(p)) {
      ++held;
      EXPECT_EQ(p.flow, Flow::kDesktop) << describe(p);
      EXPECT_TRUE(is_desktop_stop(p.fault) || p.fault == Fault::kConsentEnds) << describe(p);
      EXPECT_TRUE(p.point.label().starts_with("helper trusted_session_call ")) << describe(p);
    }
  }
  EXPECT_GE(between, 3);
  EXPECT_GE(held, 10);
}

// Every shared-folder run fails the store's first save besides its own fault, so that each of
// them holds a pairing aside; file faults may strike the save of the add made again too. No
// other flow's run does.
TEST(SoakPlan, EverySharedFolderRunFailsTheStoresFirstSave) {
  bool open = false;
  bool write = false;
  for (std::uint64_t seed = 1; seed <= 2 * kPairs; ++seed) {
    const Plan p = plan(seed);
    EXPECT_EQ(p.store_fails, p.flow == Flow::kSharedFolder) << describe(p);
    EXPECT_EQ(describe(p).ends_with(", the first save of local-folders.json failing"),
              p.store_fails)
        << describe(p);
    if (p.store_fails) (p.store_fails_open ? open : write) = true;
  }
  EXPECT_TRUE(open && write);
  const auto writes = points_for(Flow::kSharedFolder, Fault::kDiskFull);
  EXPECT_NE(std::find(writes.begin(), writes.end(),
                      Point{Point::Kind::kWrite, Peer::kConsole, "local-folders.json", 2}),
            writes.end());
}

}  // namespace
}  // namespace soak
