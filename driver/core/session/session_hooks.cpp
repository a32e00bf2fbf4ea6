// Session end hooks with their resumable cleanup, revive hooks, cursor-outcome and
// recording-state readers, and the session observer.
#include "driver/core/session/session_hooks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "driver/core/capture_scope.h"
#include "driver/core/session/tables.h"

namespace qor::core::session {

namespace {

struct RegisteredSessionEndHook {
  std::string name;
  std::shared_ptr<const SessionEndHook> callback;
};

struct SessionCleanupProgress {
  std::vector<std::pair<std::uint64_t, RegisteredSessionEndHook>> hooks;  // ascending numbers
  std::set<std::uint64_t> completed;
  std::vector<SessionCleanupFailure> failures;  // of the latest finished attempt
  bool running = false;
};

// One registry: entries by registration number (so copies come out in number order).
template <class Entry>
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;

  std::vector<std::pair<std::uint64_t, Entry>> copy() {
    std::lock_guard lock(mutex);
    return {entries.begin(), entries.end()};
  }
};

struct HookTables {
  std::atomic<std::uint64_t> next_number{1};
  Registry<RegisteredSessionEndHook> end_hooks;
  Registry<std::shared_ptr<const SessionReviveHook>> revive_hooks;
  Registry<std::shared_ptr<const CursorOutcomeReader>> cursor_readers;
  Registry<std::shared_ptr<const RecordingStateReader>> recording_readers;
  std::mutex cleanup_mutex;
  std::map<std::string, SessionCleanupProgress, std::less<>> cleanups;
  std::mutex observer_mutex;
  std::shared_ptr<SessionObserver> observer;  // set once
};

HookTables& hooks() {
  static HookTables instance;
  return instance;
}

template <class Entry>
std::uint64_t add(Registry<Entry>& registry, Entry entry) {
  const std::uint64_t number = hooks().next_number.fetch_add(1);
  std::lock_guard lock(registry.mutex);
  registry.entries.emplace(number, std::move(entry));
  return number;
}

template <class Entry>
void remove(Registry<Entry>& registry, std::uint64_t number) {
  std::lock_guard lock(registry.mutex);
  registry.entries.erase(number);
}

// Calls a host's hook; what it throws is its failure.
std::expected<void, std::string> run_hook(const SessionEndHook& hook, const std::string& key) {
  try {
    return hook(key);
  } catch (...) {
    return std::unexpected(std::string("cleanup hook panicked"));
  }
}

}  // namespace

template <RegistryKind Kind>
void Registration<Kind>::reset() {
  if (number_ == 0) {
    return;
  }
  const std::uint64_t number = std::exchange(number_, 0);
  auto& h = hooks();
  if constexpr (Kind == RegistryKind::kEndHooks) {
    remove(h.end_hooks, number);
  } else if constexpr (Kind == RegistryKind::kReviveHooks) {
    remove(h.revive_hooks, number);
  } else if constexpr (Kind == RegistryKind::kCursorOutcomeReaders) {
    remove(h.cursor_readers, number);
  } else {
    remove(h.recording_readers, number);
  }
}

template class Registration<RegistryKind::kEndHooks>;
template class Registration<RegistryKind::kReviveHooks>;
template class Registration<RegistryKind::kCursorOutcomeReaders>;
template class Registration<RegistryKind::kRecordingStateReaders>;

SessionEndHookRegistration register_session_end_hook(std::string name, SessionEndHook hook) {
  return SessionEndHookRegistration(
      add(hooks().end_hooks,
          RegisteredSessionEndHook{std::move(name),
                                   std::make_shared<const SessionEndHook>(std::move(hook))}));
}

SessionReviveHookRegistration register_session_revive_hook(SessionReviveHook hook) {
  return SessionReviveHookRegistration(
      add(hooks().revive_hooks, std::make_shared<const SessionReviveHook>(std::move(hook))));
}

CursorOutcomeReaderRegistration register_cursor_outcome_reader(CursorOutcomeReader reader) {
  return CursorOutcomeReaderRegistration(
      add(hooks().cursor_readers, std::make_shared<const CursorOutcomeReader>(std::move(reader))));
}

RecordingStateReaderRegistration register_recording_state_reader(RecordingStateReader reader) {
  return RecordingStateReaderRegistration(add(
      hooks().recording_readers, std::make_shared<const RecordingStateReader>(std::move(reader))));
}

std::vector<base::json::Value> read_recording_states(const std::string& key) {
  std::vector<base::json::Value> states;
  for (const auto& [number, reader] : hooks().recording_readers.copy()) {
    states.push_back((*reader)(key));
  }
  return states;
}

bool install_session_observer(std::shared_ptr<SessionObserver> observer) {
  auto& h = hooks();
  std::lock_guard lock(h.observer_mutex);
  if (h.observer || !observer) {
    return false;
  }
  h.observer = std::move(observer);
  return true;
}

void initialize_session_cleanup(const std::string& key) {
  capture_scope::clear_session(key);
  auto& h = hooks();
  SessionCleanupProgress progress;
  progress.hooks = h.end_hooks.copy();
  std::lock_guard lock(h.cleanup_mutex);
  h.cleanups.insert_or_assign(key, std::move(progress));
}

SessionCleanupStatus retry_session_cleanup(const std::string& key) {
  auto& h = hooks();
  std::vector<std::pair<std::uint64_t, RegisteredSessionEndHook>> pending;
  {
    std::lock_guard lock(h.cleanup_mutex);
    auto it = h.cleanups.find(key);
    if (it == h.cleanups.end()) {
      return {{}, true, false};
    }
    SessionCleanupProgress& progress = it->second;
    if (progress.running) {
      return {progress.failures, false, true};
    }
    progress.running = true;
    for (const auto& entry : progress.hooks) {
      if (!progress.completed.contains(entry.first)) {
        pending.push_back(entry);
      }
    }
  }

  std::vector<std::uint64_t> succeeded;
  std::vector<SessionCleanupFailure> failures;
  for (const auto& [number, hook] : pending) {
    if (auto done = run_hook(*hook.callback, key); done) {
      succeeded.push_back(number);
    } else {
      failures.push_back({hook.name, std::move(done.error())});
    }
  }

  std::lock_guard lock(h.cleanup_mutex);
  auto it = h.cleanups.find(key);
  if (it == h.cleanups.end()) {
    return {{}, true, false};  // forgotten meanwhile
  }
  SessionCleanupProgress& progress = it->second;
  progress.completed.insert(succeeded.begin(), succeeded.end());
  progress.failures = failures;
  progress.running = false;
  const bool complete = progress.completed.size() == progress.hooks.size();
  if (complete) {
    h.cleanups.erase(it);
  }
  return {std::move(failures), complete, false};
}

bool fire_session_revive_for_owner(const std::string& key, std::string_view owner) {
  const auto callbacks = hooks().revive_hooks.copy();
  auto& t = detail::tables();
  std::lock_guard ended(t.ended_mutex);
  if (t.ended.contains(key)) {
    return false;
  }
  {
    std::lock_guard lifecycle(t.lifecycle_mutex);
    auto it = t.lifecycle.find(key);
    if (it == t.lifecycle.end() || it->second.owner != owner || it->second.pending_end) {
      return false;
    }
  }
  for (const auto& [number, callback] : callbacks) {
    try {
      (*callback)(key);
    } catch (...) {
      // A host's failing hook must not undo an admission that already happened.
    }
  }
  return true;
}

std::optional<CursorOutcomeObservation> cursor_outcome_for(const std::string& key) {
  std::optional<CursorOutcomeObservation> first;
  for (const auto& [number, reader] : hooks().cursor_readers.copy()) {
    CursorOutcomeObservation observation;
    try {
      observation = (*reader)(key);
    } catch (...) {
      continue;  // a failing reader reports nothing
    }
    if (observation.conclusive) {
      return observation;
    }
    if (!first) {
      first = std::move(observation);
    }
  }
  return first;
}

namespace detail {

void forget_cleanups_with_prefix(std::string_view prefix) {
  auto& h = hooks();
  std::lock_guard lock(h.cleanup_mutex);
  erase_prefix(h.cleanups, prefix);
}

void notify_observer(const std::string& public_label, SessionEndReason reason,
                     const std::optional<CursorOutcomeObservation>& cursor_outcome) noexcept {
  std::shared_ptr<SessionObserver> observer;
  {
    auto& h = hooks();
    std::lock_guard lock(h.observer_mutex);
    observer = h.observer;
  }
  if (!observer) {
    return;
  }
  try {
    observer->session_ended(public_label, reason, cursor_outcome);
  } catch (...) {
    // The session has ended whatever the observer does.
  }
}

}  // namespace detail

}  // namespace qor::core::session
