// What runs when a driver session ends or is recreated: process-wide registries of session-end
// hooks (run as a resumable cleanup), revive hooks, cursor-outcome and recording-state readers,
// and the session observer. Registrations are guards that remove their entry when destroyed.
// Each registry and the cleanup table has its own lock, held only to copy or update; callbacks
// run with none held, except revive hooks, which run under the ended-sessions lock and so must
// not call the operations of session.h or of this file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/session/session.h"

namespace qor::core::session {

// Releases one session's state; a failure text is recorded and the hook retried later.
using SessionEndHook = std::function<std::expected<void, std::string>(const std::string& key)>;
using SessionReviveHook = std::function<void(const std::string& key)>;

// What a cursor component reports about a session's cursor at its end. Only `conclusive` is
// read here; the detail belongs to the component.
struct CursorOutcomeObservation {
  bool conclusive = false;
  base::json::Value detail;
  friend bool operator==(const CursorOutcomeObservation&,
                         const CursorOutcomeObservation&) = default;
};
using CursorOutcomeReader = std::function<CursorOutcomeObservation(const std::string& key)>;
// The recording state of a session, in the form its recorder chooses.
using RecordingStateReader = std::function<base::json::Value(const std::string& key)>;

enum class RegistryKind { kEndHooks, kReviveHooks, kCursorOutcomeReaders, kRecordingStateReaders };

// Holds one registration number; destroying it removes the entry (a missing one is no error).
template <RegistryKind Kind>
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::uint64_t number) : number_(number) {}
  Registration(Registration&& other) noexcept : number_(other.number_) { other.number_ = 0; }
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      number_ = other.number_;
      other.number_ = 0;
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  std::uint64_t number() const { return number_; }
  void reset();

 private:
  std::uint64_t number_ = 0;  // 0: nothing registered
};

using SessionEndHookRegistration = Registration<RegistryKind::kEndHooks>;
using SessionReviveHookRegistration = Registration<RegistryKind::kReviveHooks>;
using CursorOutcomeReaderRegistration = Registration<RegistryKind::kCursorOutcomeReaders>;
using RecordingStateReaderRegistration = Registration<RegistryKind::kRecordingStateReaders>;

// Each registration takes a fresh number above every earlier one; end hooks and readers run in
// number order.
SessionEndHookRegistration register_session_end_hook(std::string name, SessionEndHook hook);
SessionReviveHookRegistration register_session_revive_hook(SessionReviveHook hook);
CursorOutcomeReaderRegistration register_cursor_outcome_reader(CursorOutcomeReader reader);
RecordingStateReaderRegistration register_recording_state_reader(RecordingStateReader reader);

// The recording states of a session, one per reader in number order.
std::vector<base::json::Value> read_recording_states(const std::string& key);

// Told when a session ends (the session-end sequence, once per newly ended session).
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void session_ended(const std::string& public_label, SessionEndReason reason,
                             const std::optional<CursorOutcomeObservation>& cursor_outcome) = 0;
};

// Installs the process's observer; false (and nothing changes) when one is installed already.
bool install_session_observer(std::shared_ptr<SessionObserver> observer);

struct SessionCleanupFailure {
  std::string hook_name;
  std::string message;
  friend bool operator==(const SessionCleanupFailure&, const SessionCleanupFailure&) = default;
};

struct SessionCleanupStatus {
  std::vector<SessionCleanupFailure> failures;
  bool complete = false;
  bool in_progress = false;
  friend bool operator==(const SessionCleanupStatus&, const SessionCleanupStatus&) = default;
};

// Clears the session's capture scope and fixes the end hooks its cleanup will run (those
// registered now, in number order), replacing an earlier cleanup of the key.
void initialize_session_cleanup(const std::string& key);
// Runs the hooks that have not yet succeeded, one after another; a throwing hook is recorded as
// "cleanup hook panicked" and the others still run. An attempt already running elsewhere
// returns at once, in progress.
SessionCleanupStatus retry_session_cleanup(const std::string& key);
// Runs the revive hooks for a recreated session: only when it is not ended and its record
// belongs to `owner` with no pending end. Whether they ran.
bool fire_session_revive_for_owner(const std::string& key, std::string_view owner);
// The first conclusive observation of the readers in number order, else the first one.
std::optional<CursorOutcomeObservation> cursor_outcome_for(const std::string& key);

}  // namespace qor::core::session
