// The updater's state: the status shown in the notch, the offer and package it holds, the page's
// activity and the schedule of automatic checks, with the rules that change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/url.h"

namespace veldro::updater::state {

// Why a check, download or install did not go through; the number is the code's index.
enum class Failure : std::uint8_t {
  kTrustUnconfigured = 0,
  kInvalidRelease = 1,
  kSignature = 2,
  kNetwork = 3,
  kBusy = 4,
  kActivityUnknown = 5,
  kInstallFailed = 6,
  kUnsupportedPackage = 7,
};

// "trust_unconfigured", "invalid_release", ... as the status carries it.
std::string_view code_text(Failure failure);

inline constexpr std::int64_t kActivityFreshMs = 10'000;      // a report counts this long
inline constexpr std::int64_t kCheckIntervalMs = 14'400'000;  // 4 h between automatic checks
inline constexpr std::int64_t kNetworkRetryMs = 1'800'000;    // after an unreachable host
inline constexpr std::int64_t kFirstCheckMs = 30'000;         // + (seed mod 31) s after start

// What the notch page shows of the updater.
struct Status {
  std::string phase;            // "idle", "checking", "available", ... (see the phase table)
  std::string current_version;  // the running version
  std::optional<std::string> version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> code;  // code_text of the last failure, or of why it is off
  std::optional<std::string> notes;

  friend bool operator==(const Status&, const Status&) = default;
};

// The six members in their fixed order, null where absent.
base::json::Ordered to_json(const Status& status);

// An update offered by the update host's manifest.
struct Offer {
  std::string version;          // the offered version
  std::string current_version;  // the running version it was compared with
  std::optional<std::string> notes;
  base::Url url;          // the package address, parsed
  std::string signature;  // base64 of the package's signature text
  base::json::Value raw;  // the whole manifest
};

// What the manifest promises of the package for this platform.
struct Artifact {
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t length = 0;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The page's last activity report.
struct Activity {
  std::int64_t at_ms = 0;  // monotonic
  bool busy = false;
};

struct State {
  Status status;
  std::optional<Offer> pending;
  std::optional<Artifact> artifact;
  std::optional<std::string> payload;  // the downloaded, verified package
  std::int64_t next_check_ms = 0;      // monotonic instant of the next automatic check
  std::int64_t jitter_ms = 0;          // added to every later automatic check
  std::string saved_phase = "idle";
  std::optional<std::string> saved_code;
  bool automatic = false;
  std::optional<Activity> activity;
  std::string nonce;  // the connection's window nonce; empty while none is attached
  // A check, download or install is running. Only one runs at a time: the phase alone does not
  // keep a second download from starting after a refused install turned a running one "blocked".
  bool task_running = false;

  // The state at start: disabled without a usable key, unsupported where packages cannot be
  // installed, else idle; the first automatic check 30 to 60 s after `start_ms`, spread by the
  // seed, and a per-install jitter of seed mod 3600 s.
  static State create(std::string version, bool trusted, bool supported, std::int64_t start_ms,
                      std::uint64_t seed);

  // Whether a check starts now (manual: asked by the employee); when it does, the status turns
  // "checking", the status before it is saved and the next automatic check is scheduled.
  bool checking(std::int64_t now_ms, bool manual);

  // An activity report no more than 10 s old.
  bool activity_fresh(std::int64_t now_ms) const;

  // "blocked" for a busy or unknown page, "error" otherwise, with the failure's code.
  void fail(Failure failure);

  // An "idle" report lifts a block: "ready" with a package, else "available" with an offer, else
  // "idle". False when nothing was blocked.
  bool lift_block();
};

}  // namespace veldro::updater::state
