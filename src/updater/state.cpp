// The updater's state and its rules.
#include "src/updater/state.h"

#include <utility>

namespace veldro::updater::state {

std::string_view code_text(Failure failure) {
  switch (failure) {
    case Failure::kTrustUnconfigured:
      return "trust_unconfigured";
    case Failure::kInvalidRelease:
      return "invalid_release";
    case Failure::kSignature:
      return "signature";
    case Failure::kNetwork:
      return "network";
    case Failure::kBusy:
      return "busy";
    case Failure::kActivityUnknown:
      return "activity_unknown";
    case Failure::kInstallFailed:
      return "install_failed";
    case Failure::kUnsupportedPackage:
      return "unsupported_package";
  }
  return "invalid_release";
}

base::json::Ordered to_json(const Status& status) {
  auto optional = [](const auto& value) -> base::json::Ordered {
    if (!value) return nullptr;
    return *value;
  };
  base::json::Ordered out = base::json::Ordered::object();
  out["phase"] = status.phase;
  out["current_version"] = status.current_version;
  out["version"] = optional(status.version);
  out["percent"] = status.percent ? base::json::Ordered(static_cast<unsigned>(*status.percent))
                                  : base::json::Ordered(nullptr);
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
    state.status.code = std::string(code_text(Failure::kTrustUnconfigured));
  } else if (!supported) {
    state.status.phase = "unsupported";
    state.status.code = std::string(code_text(Failure::kUnsupportedPackage));
  } else {
    state.status.phase = "idle";
  }
  state.next_check_ms = start_ms + kFirstCheckMs + static_cast<std::int64_t>(seed % 31) * 1000;
  state.jitter_ms = static_cast<std::int64_t>(seed % 3600) * 1000;
  return state;
}

bool State::activity_fresh(std::int64_t now_ms) const {
  return activity && now_ms - activity->at_ms <= kActivityFreshMs;
}

bool State::checking(std::int64_t now_ms, bool manual) {
  const std::string& phase = status.phase;
  if (phase == "ready" || phase == "disabled" || phase == "checking" || phase == "installing" ||
      phase == "unsupported" || phase == "downloading") {
    return false;
  }
  if (!activity_fresh(now_ms)) return false;
  if (!manual &&
      (now_ms < next_check_ms || !(phase == "idle" || phase == "up-to-date" || phase == "error"))) {
    return false;
  }
  saved_phase = status.phase;
  saved_code = status.code;
  automatic = !manual;
  status.phase = "checking";
  status.code.reset();
  status.percent.reset();
  next_check_ms = now_ms + kCheckIntervalMs + jitter_ms;
  return true;
}

void State::fail(Failure failure) {
  status.phase =
      failure == Failure::kBusy || failure == Failure::kActivityUnknown ? "blocked" : "error";
  status.code = std::string(code_text(failure));
  status.percent.reset();
}

bool State::lift_block() {
  if (status.phase != "blocked") return false;
  if (payload) {
    status.phase = "ready";
    status.percent = 100;
  } else if (pending) {
    status.phase = "available";
  } else {
    status.phase = "idle";
  }
  status.code.reset();
  return true;
}

}  // namespace veldro::updater::state
