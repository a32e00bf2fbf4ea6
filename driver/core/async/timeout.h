// Waiting for a child task at most a given time, without waiting for a child that does not
// listen to cancellation.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "driver/core/async/oneshot.h"
#include "driver/core/async/sleeper.h"
#include "driver/core/async/task.h"

namespace qor::core::async {

// Runs `task` as a child of the calling task and waits for it at most `limit_ms` on `sleeper`
// (which must outlive the wait). Nothing when the limit passed first. Whatever ends the wait
// (the result, the limit, or the caller's own cancellation) cancels the child and the timer; a
// child that answers late is dropped. An exception that leaves the child is rethrown here.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, AsyncSleeper& sleeper, std::uint64_t limit_ms) {
  struct TimedOut {};
  using Outcome = std::variant<TimedOut, T, std::exception_ptr>;
  const Executor executor = co_await asio::this_coro::executor;
  Oneshot<Outcome> first;

  struct CancelOnExit {
    TaskHandle child;
    TaskHandle timer;
    ~CancelOnExit() {
      child.cancel();
      timer.cancel();
    }
  } children;
  children.child = spawn(executor, std::move(task), [first](TaskResult<T> result) {
    if (result) {
      first.set(Outcome(std::in_place_index<1>, std::move(*result)));
    } else {
      first.set(Outcome(std::in_place_index<2>, result.error().exception));
    }
  });
  children.timer = spawn(executor, sleeper.sleep_for(limit_ms), [first](TaskResult<void> result) {
    if (result) {
      first.set(Outcome(std::in_place_index<0>));
    }
  });

  Outcome outcome = co_await first.wait();
  if (auto* error = std::get_if<2>(&outcome)) {
    std::rethrow_exception(*error);
  }
  if (auto* value = std::get_if<1>(&outcome)) {
    co_return std::optional<T>(std::move(*value));
  }
  co_return std::nullopt;
}

}  // namespace qor::core::async
