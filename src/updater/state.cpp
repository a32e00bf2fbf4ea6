// The updater's starting state.
#include "src/updater/state.h"

#include <utility>

namespace veldro::updater::state {

base::json::Value to_json(const Status& status) {
  auto optional = [](const auto& value) -> base::json::Value {
    if (!value) return nullptr;
    return *value;
  };
  base::json::Value out = base::json::Value::object();
  out["phase"] = status.phase;
  out["current_version"] = status.current_version;
  out["version"] = optional(status.version);
  out["percent"] = status.percent ? base::json::Value(static_cast<unsigned>(*status.percent))
                                  : base::json::Value(nullptr);
  out["code"] = optional(status.code);
  out["notes"] = optional(status.notes);
  return out;
}

State State::create(std::string version, bool trusted, bool supported, std::int64_t start_ms,
                    std::uint64_t seed) {
  State state;
  state.status.current_version = std::move(version);
  if (!trusted) {
    state.status.phase = "disabled";
    state.status.code = "trust_unconfigured";
  } else if (!supported) {
    state.status.phase = "unsupported";
    state.status.code = "unsupported_package";
  } else {
    state.status.phase = "idle";
  }
  state.next_check_ms = start_ms + 30'000 + static_cast<std::int64_t>(seed % 31) * 1000;
  state.jitter_ms = static_cast<std::int64_t>(seed % 3600) * 1000;
  return state;
}

}  // namespace veldro::updater::state
