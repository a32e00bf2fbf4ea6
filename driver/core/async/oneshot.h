// A value set once and awaited by tasks: the hand-over point between a task and what it waits
// for (a child's result, a timer, a person's answer).
#pragma once

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/core/async/pending.h"
#include "driver/core/async/task.h"

namespace qor::core::async {

// Copies share one cell. The first `set` wins; every waiter, present or later, receives a copy.
template <class T>
class Oneshot {
 public:
  Oneshot() : state_(std::make_shared<State>()) {}

  // False when a value was already set (this one is dropped).
  bool set(T value) const {
    std::map<std::uint64_t, std::unique_ptr<detail::Pending<std::optional<T>>>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        return false;
      }
      state_->value.emplace(std::move(value));
      waiters.swap(state_->waiters);
    }
    for (auto& [id, pending] : waiters) {
      pending->complete({}, *state_->value);
    }
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // The value, at once when it is set; otherwise the task suspends until it is.
  Task<T> wait() const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        co_return *state_->value;
      }
    }
    std::optional<T> value = co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&,
                                                           void(std::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> state) {
          std::uint64_t id = 0;
          {
            std::lock_guard lock(state->mutex);
            id = state->next_id++;
          }
          detail::on_cancellation(handler, [weak = std::weak_ptr<State>(state), id] {
            if (auto held = weak.lock()) {
              held->cancel(id);
            }
          });
          auto pending = detail::make_pending<std::optional<T>>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->value) {
            lock.unlock();
            pending->complete({}, *state->value);
            return;
          }
          state->waiters.emplace(id, std::move(pending));
        },
        asio::use_awaitable_t<Executor>{}, state_);
    co_return std::move(*value);
  }

 private:
  struct State {
    ~State() {
      for (auto& [id, pending] : waiters) {
        pending->complete(asio::error::operation_aborted, std::nullopt);
      }
    }
    void cancel(std::uint64_t id) {
      std::unique_ptr<detail::Pending<std::optional<T>>> pending;
      {
        std::lock_guard lock(mutex);
        auto it = waiters.find(id);
        if (it == waiters.end()) {
          return;
        }
        pending = std::move(it->second);
        waiters.erase(it);
      }
      pending->complete(asio::error::operation_aborted, std::nullopt);
    }

    std::mutex mutex;
    std::optional<T> value;
    std::map<std::uint64_t, std::unique_ptr<detail::Pending<std::optional<T>>>> waiters;
    std::uint64_t next_id = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qor::core::async
