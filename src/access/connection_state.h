// The connection gate: one lock that every connected action passes through, holding the current
// connection attempt's generation and the handshake flags that `open_console` waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"

namespace veldro {

// Text every caller reports when it finds its generation stale.
inline constexpr const char* kConnectionCancelled = "La conexión fue cancelada.";

// A shared handle: every copy refers to the same gate. Each operation takes the gate's lock for
// its whole duration; the lock is not re-entrant, so work run by `with_owned` or `with_active`
// must not call the gate.
//
// Every change that ends an attempt (a new one begun, a cancel, a retirement, a time-out, giving
// up) tells the saved-access writes in flight once the lock is released, so that one whose attempt
// ended is noted on disk at once (AccessKeeper::attempts_changed).
//
// A run of `with_owned` or `with_active` whose work throws breaks the lock for the rest of the
// process (the exception still reaches the caller). A broken gate still counts with `begin`, but
// every other operation answers as for a stale generation.
class ConnectionState {
 public:
  enum class Flag { kConfirmed, kPresented };

  // How `wait` reads time and blocks. `block` waits on the condition variable (lock held on entry
  // and on return) for at most the given time and may return early; tests substitute a fake
  // clock and a block that advances it.
  struct Timing {
    const base::Clock* clock = nullptr;
    std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&,
                       std::chrono::milliseconds)>
        block;
  };

  ConnectionState();
  explicit ConnectionState(Timing timing);

  // Starts a new attempt: the next generation, active, both flags clear. Works on a broken lock.
  std::uint64_t begin();
  // Sets a handshake flag of the current, active attempt; false (and no change) otherwise.
  bool signal(std::uint64_t generation, Flag flag);
  // True once both flags are set while `generation` stays current and active. Running out of
  // time deactivates the attempt but keeps its generation current.
  bool wait(std::uint64_t generation, std::chrono::milliseconds timeout);
  // The console of the current, active attempt `generation` cannot be reached (it refused the
  // connection, its name did not resolve, TLS failed) before the page confirmed the access: the
  // attempt ends now as running out of time would end it (still current, no longer active), so
  // its `wait` answers false at once. False (and no change) otherwise, above all once confirmed.
  bool give_up(std::uint64_t generation);
  // `generation` is the current one (active or not).
  bool owns(std::uint64_t generation) const;
  // `generation` is the current one and active.
  bool is_active(std::uint64_t generation) const;
  // Some thread holds the gate's lock at this moment; never waits. For a look at an operation
  // under way (a test's).
  bool held_now() const;
  // Ends the current, active attempt `generation`; the new (inactive) generation, or nothing.
  std::optional<std::uint64_t> cancel_owned(std::uint64_t generation);
  // Ends whatever is current; the new (inactive) generation, or nothing on a broken lock.
  std::optional<std::uint64_t> retire_current();

  // Runs `work` under the lock when `generation` is current (and, for `with_active`, active);
  // otherwise discards it. Returns the work's result, or nothing when it did not run; work that
  // returns void gives a bool telling whether it ran.
  template <class Work>
  auto with_owned(std::uint64_t generation, Work&& work) {
    return run_under(generation, false, std::forward<Work>(work));
  }
  template <class Work>
  auto with_active(std::uint64_t generation, Work&& work) {
    return run_under(generation, true, std::forward<Work>(work));
  }

 private:
  struct Shared;

  template <class Work>
  auto run_under(std::uint64_t generation, bool need_active, Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
      return run_locked(generation, need_active, [&work] { std::invoke(work); });
    } else {
      std::optional<Result> out;
      run_locked(generation, need_active, [&work, &out] { out.emplace(std::invoke(work)); });
      return out;
    }
  }

  template <class Call>
  bool run_locked(std::uint64_t generation, bool need_active, Call&& call) {
    return run_locked_impl(
        generation, need_active,
        [](void* context) { (*static_cast<std::remove_reference_t<Call>*>(context))(); },
        static_cast<void*>(&call));
  }

  bool run_locked_impl(std::uint64_t generation, bool need_active, void (*call)(void*),
                       void* context);

  std::shared_ptr<Shared> shared_;
};

}  // namespace veldro
