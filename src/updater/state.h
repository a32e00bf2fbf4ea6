// The updater's state: the status shown in the notch and the schedule of automatic checks, as
// they stand when the program starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace veldro::updater::state {

// What the notch page shows of the updater.
struct Status {
  std::string phase;            // "idle", "disabled", "unsupported", ...
  std::string current_version;  // the running version
  std::optional<std::string> version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> code;  // "trust_unconfigured", "unsupported_package", ...
  std::optional<std::string> notes;

  friend bool operator==(const Status&, const Status&) = default;
};

// The six members, null where absent.
base::json::Value to_json(const Status& status);

// The page's last activity report.
struct Activity {
  std::int64_t at_ms = 0;  // monotonic
  bool busy = false;
};

struct State {
  Status status;
  std::int64_t next_check_ms = 0;  // monotonic instant of the first automatic check
  std::int64_t jitter_ms = 0;      // added to every later automatic check
  std::string saved_phase = "idle";
  std::optional<std::string> saved_code;
  bool automatic = false;
  std::optional<Activity> activity;
  std::string nonce;  // the connection's window nonce; empty while none is attached

  // The state at start: disabled without a usable key, unsupported where packages cannot be
  // installed, else idle; the first automatic check 30 to 60 s after `start_ms`, spread by the
  // seed, and a per-install jitter of seed mod 3600 s.
  static State create(std::string version, bool trusted, bool supported, std::int64_t start_ms,
                      std::uint64_t seed);
};

}  // namespace veldro::updater::state
