// Locks that suspend the calling task, never its thread: AsyncMutex (one holder) and AsyncRwGate
// (many shared holders or one exclusive holder). Waiters are served first come, first served; a
// waiter whose task is cancelled leaves the queue without taking anything, and a holder whose
// task unwinds releases through its guard, so a lock is never left held by a task that is gone.
#pragma once

#include <asio/async_result.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/core/async/pending.h"
#include "driver/core/async/task.h"

namespace qor::core::async {

namespace detail {
class GateState;
}

enum class LockMode { kExclusive, kShared };

// A held lock; releases it when destroyed or on `unlock`. Move-only; an empty guard holds nothing.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::shared_ptr<detail::GateState> state, LockMode mode)
      : state_(std::move(state)), mode_(mode) {}
  LockGuard(LockGuard&& other) noexcept = default;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  bool owns_lock() const { return state_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void unlock();

 private:
  std::shared_ptr<detail::GateState> state_;
  LockMode mode_ = LockMode::kExclusive;
};

namespace detail {

// The holders and the queue of waiters of one lock. Internal: reached through AsyncMutex and
// AsyncRwGate. Its own std::mutex is held only for bookkeeping, never across a wait.
// Waiters never outlive the state: a waiter queues only behind a holder, and every holder's
// guard keeps the state alive until its release grants the queue.
class GateState : public std::enable_shared_from_this<GateState> {
 public:
  std::uint64_t new_wait_id();
  // Takes the lock at once when the mode is compatible with the holders and nobody waits.
  std::optional<LockGuard> try_acquire(LockMode mode);
  // Completes `pending` when the lock is granted to it (perhaps at once).
  void acquire(std::uint64_t id, LockMode mode, std::unique_ptr<Pending<LockGuard>> pending);
  // Ends the wait `id` with operation_aborted if it is still queued.
  void cancel(std::uint64_t id);
  void release(LockMode mode);

  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id;
    LockMode mode;
    std::unique_ptr<Pending<LockGuard>> pending;
  };
  using Grants = std::vector<Waiter>;

  bool compatible(LockMode mode) const;  // with mutex_ held
  void take(LockMode mode);              // with mutex_ held
  Grants grant_queued();                 // with mutex_ held
  void complete(Grants grants);          // without mutex_

  mutable std::mutex mutex_;
  std::size_t shared_holders_ = 0;
  bool exclusive_holder_ = false;
  std::deque<Waiter> queue_;
  std::uint64_t next_id_ = 0;
};

template <class Token>
auto async_acquire(std::shared_ptr<GateState> state, LockMode mode, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, LockGuard)>(
      [](auto handler, std::shared_ptr<GateState> gate, LockMode lock_mode) {
        const std::uint64_t id = gate->new_wait_id();
        on_cancellation(handler, [weak = std::weak_ptr<GateState>(gate), id] {
          if (auto held = weak.lock()) {
            held->cancel(id);
          }
        });
        gate->acquire(id, lock_mode, make_pending<LockGuard>(std::move(handler)));
      },
      token, std::move(state), mode);
}

}  // namespace detail

// A mutex for tasks: `co_await mutex.lock()` suspends the task until it holds the mutex.
class AsyncMutex {
 public:
  AsyncMutex();

  // The guard; taken without suspending when the mutex is free and nobody waits.
  Task<LockGuard> lock();
  // The guard when the mutex is free and nobody waits; nothing otherwise.
  std::optional<LockGuard> try_lock();
  // Tasks waiting for the mutex (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::GateState> state_;
};

// A read-write gate for tasks: many shared holders or one exclusive holder. A waiting exclusive
// holder keeps later shared holders out, so it cannot be starved.
class AsyncRwGate {
 public:
  AsyncRwGate();

  Task<LockGuard> lock_shared();
  Task<LockGuard> lock_exclusive();
  std::optional<LockGuard> try_lock_shared();
  std::optional<LockGuard> try_lock_exclusive();
  std::size_t waiting() const;

 private:
  Task<LockGuard> lock(LockMode mode);
  std::shared_ptr<detail::GateState> state_;
};

}  // namespace qor::core::async
