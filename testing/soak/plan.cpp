// The flows' points and the derivation of a run from its seed.
#include "testing/soak/plan.h"

#include <array>
#include <vector>

namespace soak {
namespace {

using Kind = Point::Kind;

// The peer and the ordinal are fillers here: Run::page_point() matches a page step by its name
// alone. Where a flow passes the same step twice, the two points are equal and the fault strikes
// at the first passage.
Point page(std::string name) { return {Kind::kPage, Peer::kConsole, std::move(name), 1}; }
// The route is compared as a whole string with the one Run::on_request() receives, so it must be
// spelled just as the handlers in Run::make_peers() spell it. A helper's route is its method, then
// a space and the tool if there is one; Run::write_helper_scenario() splits it at the first space.
// Ordinals count from 1 for each peer and route.
Point exchange(Peer peer, std::string route, int ordinal = 1) {
  return {Kind::kExchange, peer, std::move(route), ordinal};
}
// The name is the file's last path component as Run::file_fault() sees it, with two exceptions:
// "delivery" stands for the file chosen in the save panel, and "keyring" is counted by the secret
// store's hook in Run::execute().
Point write(std::string file, int ordinal = 1) {
  return {Kind::kWrite, Peer::kConsole, std::move(file), ordinal};
}

// The steps of a connection as the setup panel and the notch page take them: the panel asks,
// the page confirms the access, the notch reports its layout, the page asks who it is.
void connect(std::vector<Point>& out, int ordinal = 1) {
  out.push_back(page("open"));
  out.push_back(page("confirm"));
  out.push_back(page("present"));
  // Only this exchange carries the ordinal: a second connect(out, 2) yields "console GET
  // /hosted/me #2", while its three page steps equal those of the first.
  out.push_back(exchange(Peer::kConsole, "GET /hosted/me", ordinal));
}

// The order of the points matters beyond reading: plan() picks by index into the filtered list, so
// adding, removing or moving a point changes what existing seeds draw for that flow.
std::vector<Point> build(Flow flow) {
  std::vector<Point> out;
  switch (flow) {
    case Flow::kFirstConnection:
      connect(out);
      out.push_back(exchange(Peer::kConsole, "GET /hosted/compatibility"));
      out.push_back(write("keyring"));
      out.push_back(write("console-url"));
      break;
    case Flow::kSignOutAndAgain:
      connect(out);
      out.push_back(page("sign-out"));
      connect(out, 2);
      // The hook counts each secret-store operation other than a find, so these ordinals are
      // places in that count: a fault planned at #3 lets two operations through first.
      out.push_back(write("keyring"));
      out.push_back(write("keyring", 2));
      out.push_back(write("keyring", 3));
      out.push_back(write("console-url"));
      out.push_back(write("console-url", 2));
      break;
    case Flow::kDeviceLinking:
      out.push_back(page("link"));
      out.push_back(exchange(Peer::kConsole, "POST /hosted/auth/device/start"));
      out.push_back(exchange(Peer::kConsole, "POST /hosted/auth/device/token"));
      // The token route is asked twice in this flow, and each answer is a point of its own, so a
      // fault can strike the second after the first went well.
      out.push_back(exchange(Peer::kConsole, "POST /hosted/auth/device/token", 2));
      connect(out);
      out.push_back(write("keyring"));
      out.push_back(write("console-url"));
      break;
    case Flow::kDesktop:
      connect(out);
      out.push_back(page("pair"));
      out.push_back(exchange(Peer::kRelay, "pair"));
      out.push_back(page("consent"));
      out.push_back(exchange(Peer::kRelay, "consent"));
      for (int action = 1; action <= 3; ++action) {
        out.push_back(exchange(Peer::kRelay, "poll", action));
        out.push_back(exchange(Peer::kRelay, "started", action));
        // The session is set up once, within the first action; the later actions go from "started"
        // straight to the helper's call.
        if (action == 1) {
          out.push_back(exchange(Peer::kRelay, "authority"));
          out.push_back(exchange(Peer::kHelper, "metadata"));
          out.push_back(exchange(Peer::kHelper, "trusted_session_begin"));
        }
        static constexpr std::array<const char*, 3> kTools = {"get_desktop_state", "click",
                                                              "type_text"};
        // Each tool is called once in the flow, so these points keep ordinal 1 although they stand
        // in a loop. The three routes must stay equal to kCalls in plan(), which builds points
        // that have to be found in this list.
        out.push_back(
            exchange(Peer::kHelper, std::string("trusted_session_call ") + kTools[action - 1]));
        out.push_back(exchange(Peer::kRelay, "completed", action));
      }
      out.push_back(page("stop"));
      out.push_back(exchange(Peer::kRelay, "stop"));
      out.push_back(write("console-url"));
      out.push_back(write("desktop-install-id"));
      break;
    case Flow::kSharedFolder:
      connect(out);
      out.push_back(page("add"));
      out.push_back(exchange(Peer::kRelay, "files/pair"));
      for (int request = 1; request <= 3; ++request) {
        out.push_back(exchange(Peer::kRelay, "files/poll", request));
        out.push_back(exchange(Peer::kRelay, "files/completed", request));
      }
      out.push_back(write("console-url"));
      // The first save always fails (Plan::store_fails); the second is the add made again.
      out.push_back(write("local-folders.json"));
      out.push_back(write("local-folders.json", 2));
      break;
    case Flow::kUpdate:
      connect(out);
      out.push_back(page("idle"));
      out.push_back(page("check"));
      out.push_back(exchange(Peer::kUpdateHost, "manifest"));
      out.push_back(page("download"));
      out.push_back(exchange(Peer::kUpdateHost, "package"));
      out.push_back(page("install"));
      out.push_back(write("console-url"));
      // This must equal the file name of appimage_ in Run::make_folders(), or a fault planned here
      // would never strike.
      out.push_back(write("VeldroBot.AppImage"));
      break;
    case Flow::kWorkspace:
      connect(out);
      out.push_back(exchange(Peer::kConsole, "GET /hosted/tasks"));
      // The literal {id} is part of the route: the handlers in Run::make_peers() replace the
      // attachment's own id by it before they count the exchange.
      out.push_back(exchange(Peer::kConsole, "GET /hosted/attachments/{id}/source"));
      out.push_back(exchange(Peer::kConsole, "POST /hosted/tasks"));
      out.push_back(write("console-url"));
      break;
    case Flow::kSaveAndShare:
      connect(out);
      out.push_back(exchange(Peer::kConsole, "GET /hosted/attachments/{id}/source"));
      out.push_back(page("save"));
      out.push_back(page("save-chosen"));
      out.push_back(page("share"));
      out.push_back(page("share-chosen"));
      out.push_back(write("console-url"));
      out.push_back(write("delivery"));
      break;
  }
  return out;
}

const std::array<std::vector<Point>, kFlows>& all_points() {
  // The table is built at the first call and lives to the program's end. Initialization of a local
  // static is thread-safe in C++, and that lifetime is what lets points() hand out spans. The cast
  // from the index needs Flow's enumerators to run from 0 to kFlows - 1 without a gap.
  static const std::array<std::vector<Point>, kFlows> table = [] {
    std::array<std::vector<Point>, kFlows> built;
    for (std::size_t i = 0; i < kFlows; ++i) built[i] = build(static_cast<Flow>(i));
    return built;
  }();
  return table;
}

}  // namespace

std::uint64_t mix(std::uint64_t x) {
  // Adding before the mixing keeps 0 from mapping to 0, which the shifts and multiplications alone
  // would do. The arithmetic is unsigned and wraps, so a seed gives the same value on every
  // platform; changing a constant would redraw every seed's point.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The forms are "page open", "write keyring #2" and "relay poll #3". An exchange leaves the switch
// and is put together below, the only form that names the peer. The tests compare these texts and
// prefixes of them.
std::string Point::label() const {
  switch (kind) {
    case Kind::kPage:
      return "page " + route;
    case Kind::kWrite:
      return "write " + route + " #" + std::to_string(ordinal);
    case Kind::kExchange:
      break;
  }
  return std::string(peer_name(peer)) + " " + route + " #" + std::to_string(ordinal);
}

std::string_view flow_name(Flow flow) {
  // The names stand in the enumerators' order. One too many does not compile, but raising kFlows
  // without adding a name leaves an empty one at the end.
  static constexpr std::array<std::string_view, kFlows> kNames = {
      "first connection", "sign-out and connect again",
      "device linking",   "desktop",
      "shared folder",    "update",
      "workspace",        "save and share"};
  return kNames[static_cast<std::size_t>(flow)];
}

std::string_view fault_name(Fault fault) {
  // Indexed by the enumerator's value: kDiskFull, for instance, is 13 and finds "disk full". A
  // fault inserted in the enum needs its name at the same place here.
  static constexpr std::array<std::string_view, kFaults> kNames = {"peer killed",
                                                                   "peer stalled",
                                                                   "reply cut short",
                                                                   "reply malformed",
                                                                   "reply oversized",
                                                                   "reply dripped",
                                                                   "connection reset",
                                                                   "cancel",
                                                                   "sign-out",
                                                                   "desktop stop",
                                                                   "quit",
                                                                   "notch destroyed",
                                                                   "consent view destroyed",
                                                                   "disk full",
                                                                   "permission denied",
                                                                   "clock jump",
                                                                   "keyring stalled",
                                                                   "helper answered twice",
                                                                   "consent ended"};
  return kNames[static_cast<std::size_t>(fault)];
}

std::string_view peer_name(Peer peer) {
  switch (peer) {
    case Peer::kConsole:
      return "console";
    case Peer::kRelay:
      return "relay";
    case Peer::kUpdateHost:
      return "update host";
    case Peer::kHelper:
      return "helper";
  }
  return "console";
}

// This rests on the order of the enum: the seven faults from kPeerKilled to kConnectionReset come
// first. A new peer fault has to be placed before kConnectionReset, or points_for() would also
// offer it page steps.
bool is_peer_fault(Fault fault) { return fault <= Fault::kConnectionReset; }

bool is_desktop_stop(Fault fault) {
  return fault == Fault::kCancel || fault == Fault::kSignOut || fault == Fault::kStopDesktop;
}

namespace {

bool at_helper_call(const Point& point) {
  // The space at the end of the prefix keeps the match to calls that name a tool;
  // "trusted_session_begin" and "metadata" do not pass.
  return point.kind == Point::Kind::kExchange && point.peer == Peer::kHelper &&
         point.route.starts_with("trusted_session_call ");
}

}  // namespace

// Run::service() asks this to decide whether a held helper is let go. A cancel at the click call
// gives true and the helper keeps holding; a quit at the same point gives false, and the helper is
// released after the strike.
bool stops_a_held_action(const Plan& plan) {
  return (is_desktop_stop(plan.fault) || plan.fault == Fault::kConsentEnds) &&
         at_helper_call(plan.point);
}

bool dies_between_actions(const Plan& plan) { return plan.between; }
bool is_file_fault(Fault fault) {
  return fault == Fault::kDiskFull || fault == Fault::kPermissionDenied;
}

bool is_narrow_fault(Fault fault) {
  return fault == Fault::kKeyringStalled || fault == Fault::kHelperAnswersTwice ||
         fault == Fault::kConsentEnds;
}

// The span points into the static table, so it stays valid however long the caller keeps it.
std::span<const Point> points(Flow flow) { return all_points()[static_cast<std::size_t>(flow)]; }

// The three special faults are tested first because they are neither peer nor file faults: without
// their branches they would fall into the last case and be offered any page step or exchange. The
// result keeps the flow's order and may be empty, as for kConsentEnds in any flow but the desktop
// one, which has three such points.
std::vector<Point> points_for(Flow flow, Fault fault) {
  std::vector<Point> out;
  for (const Point& point : points(flow)) {
    bool fits = false;
    if (fault == Fault::kKeyringStalled) {
      fits = point.kind == Kind::kWrite && point.route == "keyring";
    } else if (fault == Fault::kConsentEnds) {
      // The consent's end comes while the helper holds one of the actions.
      fits = at_helper_call(point);
    } else if (fault == Fault::kHelperAnswersTwice) {
      // The metadata exchange has a connection of its own, which ends with its one answer.
      fits =
          point.kind == Kind::kExchange && point.peer == Peer::kHelper && point.route != "metadata";
    } else {
      // Peer faults take any exchange, the helper's included; file faults take any write, the
      // keyring's included; the rest, such as a cancel, a quit or a clock jump, take page steps
      // and exchanges.
      fits = is_peer_fault(fault)   ? point.kind == Kind::kExchange
             : is_file_fault(fault) ? point.kind == Kind::kWrite
                                    : point.kind != Kind::kWrite;
    }
    if (fits) out.push_back(point);
  }
  return out;
}

Plan plan(std::uint64_t seed) {
  constexpr std::uint64_t kPairs = kFlows * kFaults;
  // Adding kPairs before subtracting 1 keeps seed 0 from wrapping below zero. With 8 * 19 = 152
  // pairs, seed 1 gives pair 0, seed 152 gives 151, and seeds 0 and 153 give 151 and 0. Seed 65
  // gives pair 64: 64 / 19 = 3 is the desktop flow, 64 % 19 = 7 the cancel.
  const std::uint64_t pair = (seed + kPairs - 1) % kPairs;
  Plan out;
  out.seed = seed;
  out.flow = static_cast<Flow>(pair / kFaults);
  out.fault = static_cast<Fault>(pair % kFaults);
  const std::uint64_t m = mix(seed);
  std::vector<Point> candidates = points_for(out.flow, out.fault);
  // Seed 19, for example, pairs the first connection with kConsentEnds, which has no point there;
  // the desktop flow is the only able one and takes its place. The fault itself is kept. Each
  // fault needs a point in at least one flow, since the choice below divides by the number of able
  // flows.
  if (candidates.empty()) {
    std::vector<Flow> able;
    for (std::size_t f = 0; f < kFlows; ++f) {
      if (!points_for(static_cast<Flow>(f), out.fault).empty())
        able.push_back(static_cast<Flow>(f));
    }
    out.flow = able[(m >> 32) % able.size()];
    candidates = points_for(out.flow, out.fault);
  }
  out.point = candidates[m % candidates.size()];
  // In milliseconds: 90 seconds, 2 hours and 40 days. This and the flags below are drawn for every
  // plan from their own bits of m, whether or not the fault uses them, so they do not depend on
  // the branches taken.
  static constexpr std::array<std::int64_t, 3> kJumps = {90'000, 2 * 3'600'000LL,
                                                         40 * 86'400'000LL};
  out.jump_ms = kJumps[(m >> 16) % kJumps.size()];
  out.fail_open = ((m >> 24) & 1) != 0;
  out.announced = ((m >> 25) & 1) != 0;
  // Half the desktop flow's killed peers are its helper, dying between the first two actions, and
  // half its stops strike while the helper holds an action: among so many points, a helper's call
  // would rarely be drawn.
  static constexpr std::array<const char*, 3> kCalls = {"trusted_session_call get_desktop_state",
                                                        "trusted_session_call click",
                                                        "trusted_session_call type_text"};
  // This must follow the replacement of the flow above, as it is the flow finally played that
  // counts.
  out.store_fails = out.flow == Flow::kSharedFolder;
  out.store_fails_open = ((m >> 28) & 1) != 0;
  const bool helper_bit = ((m >> 26) & 1) != 0;
  if (out.flow == Flow::kDesktop && out.fault == Fault::kPeerKilled && helper_bit) {
    out.between = true;
    // The call named is the second action's, because the first is the one that starts the helper:
    // before it there would be nothing to kill. Run::on_request() reads the action back from the
    // route's " click".
    out.point = exchange(Peer::kHelper, kCalls[1]);
  } else if (out.flow == Flow::kDesktop && is_desktop_stop(out.fault) && helper_bit) {
    // This overrides the point drawn earlier. It is still one that points_for() lists for the flow
    // and fault, which the tests require of each plan.
    out.point = exchange(Peer::kHelper, kCalls[(m >> 27) % kCalls.size()]);
  }
  return out;
}

std::string describe(const Plan& plan) {
  std::string out(flow_name(plan.flow));
  out += " / ";
  out += fault_name(plan.fault);
  if (plan.fault == Fault::kClockJump) {
    out += " +" + std::to_string(plan.jump_ms / 1000) + " s";
  }
  // An example of the whole text is "desktop / cancel, the action held at helper
  // trusted_session_call click #1". The clause on the failing save has to stay last, as the tests
  // look for it at the end.
  if (dies_between_actions(plan)) out += " between actions";
  if (stops_a_held_action(plan)) out += ", the action held";
  out += " at ";
  out += plan.point.label();
  if (plan.store_fails) out += ", the first save of local-folders.json failing";
  return out;
}

}  // namespace soak
