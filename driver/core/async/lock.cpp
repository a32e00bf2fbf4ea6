// Task locks: the holder counts, the first-come-first-served queue and its cancellation.
#include "driver/core/async/lock.h"

#include <algorithm>
#include <asio/error.hpp>

namespace qor::core::async {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    mode_ = other.mode_;
  }
  return *this;
}

void LockGuard::unlock() {
  if (auto state = std::move(state_)) {
    state_.reset();
    state->release(mode_);
  }
}

namespace detail {

std::uint64_t GateState::new_wait_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

bool GateState::compatible(LockMode mode) const {
  if (exclusive_holder_) {
    return false;
  }
  return mode == LockMode::kShared || shared_holders_ == 0;
}

void GateState::take(LockMode mode) {
  if (mode == LockMode::kExclusive) {
    exclusive_holder_ = true;
  } else {
    ++shared_holders_;
  }
}

std::optional<LockGuard> GateState::try_acquire(LockMode mode) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !compatible(mode)) {
      return std::nullopt;
    }
    take(mode);
  }
  return LockGuard(shared_from_this(), mode);
}

void GateState::acquire(std::uint64_t id, LockMode mode,
                        std::unique_ptr<Pending<LockGuard>> pending) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !compatible(mode)) {
      queue_.push_back({id, mode, std::move(pending)});
      return;
    }
    take(mode);
  }
  pending->complete({}, LockGuard(shared_from_this(), mode));
}

GateState::Grants GateState::grant_queued() {
  Grants grants;
  while (!queue_.empty() && compatible(queue_.front().mode)) {
    take(queue_.front().mode);
    grants.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return grants;
}

void GateState::complete(Grants grants) {
  for (auto& waiter : grants) {
    waiter.pending->complete({}, LockGuard(shared_from_this(), waiter.mode));
  }
}

void GateState::cancel(std::uint64_t id) {
  std::unique_ptr<Pending<LockGuard>> cancelled;
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [id](const Waiter& waiter) { return waiter.id == id; });
    if (it == queue_.end()) {
      return;  // already granted: the task resumes holding the lock and unwinds from there
    }
    cancelled = std::move(it->pending);
    queue_.erase(it);
    // A waiting exclusive holder may have been all that kept shared waiters behind it out.
    grants = grant_queued();
  }
  cancelled->complete(asio::error::operation_aborted, LockGuard());
  complete(std::move(grants));
}

void GateState::release(LockMode mode) {
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    if (mode == LockMode::kExclusive) {
      exclusive_holder_ = false;
    } else {
      --shared_holders_;
    }
    grants = grant_queued();
  }
  complete(std::move(grants));
}

std::size_t GateState::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::GateState>()) {}

Task<LockGuard> AsyncMutex::lock() {
  if (auto held = state_->try_acquire(LockMode::kExclusive)) {
    co_return std::move(*held);
  }
  co_return co_await detail::async_acquire(state_, LockMode::kExclusive, asio::use_awaitable);
}

std::optional<LockGuard> AsyncMutex::try_lock() {
  return state_->try_acquire(LockMode::kExclusive);
}

std::size_t AsyncMutex::waiting() const { return state_->waiting(); }

AsyncRwGate::AsyncRwGate() : state_(std::make_shared<detail::GateState>()) {}

Task<LockGuard> AsyncRwGate::lock(LockMode mode) {
  if (auto held = state_->try_acquire(mode)) {
    co_return std::move(*held);
  }
  co_return co_await detail::async_acquire(state_, mode, asio::use_awaitable);
}

Task<LockGuard> AsyncRwGate::lock_shared() { return lock(LockMode::kShared); }
Task<LockGuard> AsyncRwGate::lock_exclusive() { return lock(LockMode::kExclusive); }

std::optional<LockGuard> AsyncRwGate::try_lock_shared() {
  return state_->try_acquire(LockMode::kShared);
}

std::optional<LockGuard> AsyncRwGate::try_lock_exclusive() {
  return state_->try_acquire(LockMode::kExclusive);
}

std::size_t AsyncRwGate::waiting() const { return state_->waiting(); }

}  // namespace qor::core::async
