// What one run of the soak does, derived from its seed alone: a flow, a fault and the point of
// the flow where the fault strikes. Points are counted in the flow's own steps (the page's steps,
// the exchanges with each peer, the writes of kept files), so a seed always reproduces its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

enum class Flow {
  kFirstConnection,
  kSignOutAndAgain,
  kDeviceLinking,
  kDesktop,
  kSharedFolder,
  kUpdate,
  kWorkspace,
  kSaveAndShare,
};
inline constexpr std::size_t kFlows = 8;

enum class Fault {
  kPeerKilled,
  kPeerStalled,
  kReplyCutShort,
  kReplyMalformed,
  kReplyOversized,
  kReplyDripped,
  kConnectionReset,
  kCancel,
  kSignOut,
  kStopDesktop,
  kQuit,
  kNotchDestroyed,
  kConsentDestroyed,
  kDiskFull,
  kPermissionDenied,
  kClockJump,
  kKeyringStalled,
  kHelperAnswersTwice,
  kConsentEnds,
};
inline constexpr std::size_t kFaults = 19;

// Who is at the other end of an exchange.
enum class Peer { kConsole, kRelay, kUpdateHost, kHelper };

// One point of a flow. An exchange is named by its peer, its route (a console path with its
// method, a relay path, an update host path, or a helper method with its tool) and which of the
// flow's exchanges on that route it is; a page step by its name; a write by its place among the
// flow's writes of kept files (the keyring item counts as one).
struct Point {
  enum class Kind { kExchange, kPage, kWrite };
  Kind kind = Kind::kPage;
  Peer peer = Peer::kConsole;
  std::string route;
  int ordinal = 1;

  std::string label() const;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Plan {
  std::uint64_t seed = 0;
  Flow flow = Flow::kFirstConnection;
  Fault fault = Fault::kPeerKilled;
  Point point;
  // The clock jump's size, and whether a failed write is the open of the file or a write to it.
  std::int64_t jump_ms = 0;
  bool fail_open = false;
  // Oversized replies: announced by their length, or sent until they pass the cap.
  bool announced = false;
  // A killed peer of the desktop flow: the helper dies between actions instead, before the relay
  // offers the action whose call the point names (the second: the first starts the helper).
  bool between = false;
  // The shared-folder flow's first save of local-folders.json fails in the faulted play, besides
  // its fault (at its open, or at its write); the person then adds the folder again, which must
  // take the pairing the first add held aside once the relay has confirmed it.
  bool store_fails = false;
  bool store_fails_open = false;
};

std::string_view flow_name(Flow flow);
std::string_view fault_name(Fault fault);
std::string_view peer_name(Peer peer);

bool is_peer_fault(Fault fault);
bool is_file_fault(Fault fault);
// The employee's stops that end a running desktop session.
bool is_desktop_stop(Fault fault);
// A stop, or the consent's end, that strikes while the helper holds an action, which it goes on
// holding: the stop must end the helper, not wait for it.
bool stops_a_held_action(const Plan& plan);
// The helper dies between two actions: the one before ran on it, the next finds it gone.
bool dies_between_actions(const Plan& plan);
// Faults that only some flows have a point for: the keyring's writes, the helper's exchanges and
// the actions it runs.
bool is_narrow_fault(Fault fault);

// The flow's points in order, and those at which `fault` can strike.
std::span<const Point> points(Flow flow);
std::vector<Point> points_for(Flow flow, Fault fault);

// splitmix64: every bit of `x` moves every bit of the result.
std::uint64_t mix(std::uint64_t x);

// The run of `seed`: seeds 1 to kFlows * kFaults take every flow and fault pair once, flow by
// flow, a pair whose flow has no point for its fault taking a flow that has one instead; the
// point and the fault's details come from a mix of the seed.
Plan plan(std::uint64_t seed);

// "<flow> / <fault> at <point>".
std::string describe(const Plan& plan);

}  // namespace soak
