// Shared by the session tests: fresh runtime session keys (the tables are process-wide), the
// process's recording observer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "driver/core/session/session_hooks.h"

namespace qor::core::session::testing_support {

// "__qor_runtime_" + a fresh scope + ":" .
inline std::string fresh_prefix() { return "__qor_runtime_" + base::random_hex32() + ":"; }

struct Ended {
  std::string label;
  SessionEndReason reason;
  std::optional<CursorOutcomeObservation> outcome;
};

class RecordingObserver final : public SessionObserver {
 public:
  void session_ended(const std::string& label, SessionEndReason reason,
                     const std::optional<CursorOutcomeObservation>& outcome) override {
    std::lock_guard lock(mutex_);
    ended_.push_back({label, reason, outcome});
  }
  // What was reported for this label.
  std::vector<Ended> for_label(const std::string& label) const {
    std::lock_guard lock(mutex_);
    std::vector<Ended> found;
    for (const Ended& e : ended_) {
      if (e.label == label) found.push_back(e);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ended> ended_;
};

// Installed once for the whole test process.
inline RecordingObserver& observer() {
  static const std::shared_ptr<RecordingObserver> instance = [] {
    auto made = std::make_shared<RecordingObserver>();
    install_session_observer(made);
    return made;
  }();
  return *instance;
}

}  // namespace qor::core::session::testing_support
