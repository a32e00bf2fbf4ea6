// A reply channel with room for one value: the senders (copies share it) offer the value
// without waiting; the one waiter waits a bounded time. Once the waiter has given up, or the
// value was taken, sends fail; once every sender is gone without sending, the wait ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace veldro::notifications {

using Block = std::function<void(std::condition_variable&, std::unique_lock<std::mutex>&,
                                 std::chrono::milliseconds)>;

template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool done = false;    // the waiter has returned; nothing more is taken
    bool closed = false;  // every sender is gone
  };
  // Owned by the senders: its end closes the channel.
  struct Link {
    explicit Link(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~Link() {
      {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
      }
      shared->changed.notify_all();
    }
    std::shared_ptr<Shared> shared;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    // False when the value cannot be delivered any more (or one was sent already).
    bool send(T value) const {
      Shared& shared = *link_->shared;
      {
        std::lock_guard lock(shared.mutex);
        if (shared.done || shared.value) return false;
        shared.value.emplace(std::move(value));
      }
      shared.changed.notify_all();
      return true;
    }

   private:
    std::shared_ptr<Link> link_;
  };

  OneShot() : shared_(std::make_shared<Shared>()) {}

  // Make the senders before the first wait; the last one to go closes the channel.
  Sender sender() {
    if (auto link = link_.lock()) return Sender(link);
    auto link = std::make_shared<Link>(shared_);
    link_ = link;
    return Sender(link);
  }

  // The value, or nothing once `bound` has passed on `clock` or every sender is gone.
  std::optional<T> wait(std::chrono::milliseconds bound, const base::Clock& clock,
                        const Block& block) {
    std::unique_lock lock(shared_->mutex);
    const std::int64_t deadline = clock.monotonic_ms() + bound.count();
    for (;;) {
      if (shared_->value || shared_->closed) break;
      const std::int64_t left = deadline - clock.monotonic_ms();
      if (left <= 0) break;
      if (block) {
        block(shared_->changed, lock, std::chrono::milliseconds(left));
      } else {
        shared_->changed.wait_for(lock, std::chrono::milliseconds(left));
      }
    }
    shared_->done = true;
    return std::exchange(shared_->value, std::nullopt);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::weak_ptr<Link> link_;
};

}  // namespace veldro::notifications
