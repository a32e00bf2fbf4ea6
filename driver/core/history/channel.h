// A bounded channel between threads with one sending and one receiving end: the hand-over from
// tool calls to the history writer, where the event path only offers and never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::core::history {

enum class SendStatus {
  kSent,
  kFull,    // no room now; the value was dropped
  kClosed,  // the receiving end is gone; the value was dropped
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t room) : capacity(room == 0 ? 1 : room) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Hands the value over when there is room now; never waits.
  SendStatus try_send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) {
      return SendStatus::kClosed;
    }
    if (state_->queue.size() >= state_->capacity) {
      return SendStatus::kFull;
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->changed.notify_all();
    return SendStatus::kSent;
  }

  // Waits for room; false (the value dropped) when the receiving end is or goes away.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(
        lock, [this] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
    if (state_->receiver_gone) {
      return false;
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->changed.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) {
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_->changed.notify_all();
  }

  // The next value; waits for one. Nothing once the sending end is gone and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return !state_->queue.empty() || state_->sender_gone; });
    return take(lock);
  }

  // As `receive`, waiting at most `limit`.
  std::optional<T> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit,
                             [this] { return !state_->queue.empty() || state_->sender_gone; });
    return take(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->changed.notify_all();  // room for a waiting sender
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qor::core::history
