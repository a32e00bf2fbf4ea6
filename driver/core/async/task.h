// The task model of the driver runtime: a task is a C++20 coroutine (asio::awaitable) on an
// executor; it suspends only where it co_awaits, and a cancelled task stops at its next
// suspension point by unwinding, which releases whatever its guards hold.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qor::core::async {

using Executor = asio::any_io_executor;

// One asynchronous operation of the runtime. Tasks call tasks with co_await; values that every
// piece of a call reads travel in the coroutine frames (as parameters or a TaskContext), never in
// thread-local storage: a task may resume on any thread of its executor.
template <class T = void>
using Task = asio::awaitable<T, Executor>;

// How a spawned task ended when it did not return a value.
struct TaskEnd {
  enum class Kind {
    kCancelled,  // stopped at a suspension point after a cancellation
    kFailed,     // an exception left the task (an internal failure)
  };
  Kind kind;
  std::string message;
  std::exception_ptr exception;  // what left the task
};

template <class T>
using TaskResult = std::expected<T, TaskEnd>;

namespace detail {

struct TaskControl {
  explicit TaskControl(asio::strand<Executor> s) : strand(std::move(s)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
};

TaskEnd task_end(std::exception_ptr error);

// Runs what it is given at once, on the calling thread. The completion of a spawned task is bound
// to it: co_spawn posts the completion of a task that never suspended back to the task's strand,
// although it already runs there and is about to end, and that post wakes another worker for a
// second trip through the scheduler. A task that did suspend has its completion dispatched, which
// runs it at once on the strand too; so in both cases `done` runs on the task's strand, after
// the task's last statement (and never inside `spawn`, which only queues the task).
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  // co_spawn asks for a non-blocking executor before it posts; here the post runs in place.
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

// co_spawn needs a default-constructible result; an optional makes every T one.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// A spawned task, to cancel it from any thread. Copies share the task; dropping every copy
// neither cancels nor detaches anything (the task runs on).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control)
      : control_(std::move(control)) {}

  // Asks the task to stop: its current wait (a lock, a sleep, a child) ends at once and the task
  // unwinds from there; a task that has finished is not affected.
  void cancel() const;

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// Starts `task` on a strand of its own over `executor` (so its resumptions never overlap) and
// calls `done(TaskResult<T>)` on that strand when it ends. The task is queued, never started
// inside `spawn`, so `done` never runs inside `spawn` either.
template <class T, class Done>
TaskHandle spawn(const Executor& executor, Task<T> task, Done done) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(executor));
  // Started from a handler of the strand: co_spawn called on a thread of the executor runs the
  // task at once, which would run it (and its completion) inside `spawn`.
  asio::post(control->strand, [control, task = std::move(task), done = std::move(done)]() mutable {
    auto slot = control->signal.slot();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(
          control->strand, std::move(task),
          asio::bind_cancellation_slot(
              slot, asio::bind_executor(
                        detail::InlineExecutor{},
                        [control, done = std::move(done)](std::exception_ptr error) mutable {
                          if (error) {
                            done(TaskResult<void>(std::unexpected(detail::task_end(error))));
                          } else {
                            done(TaskResult<void>());
                          }
                        })));
    } else {
      asio::co_spawn(
          control->strand, detail::as_optional(std::move(task)),
          asio::bind_cancellation_slot(
              slot,
              asio::bind_executor(detail::InlineExecutor{},
                                  [control, done = std::move(done)](
                                      std::exception_ptr error, std::optional<T> value) mutable {
                                    if (error) {
                                      done(TaskResult<T>(std::unexpected(detail::task_end(error))));
                                    } else {
                                      done(TaskResult<T>(std::move(*value)));
                                    }
                                  })));
    }
  });
  return TaskHandle(std::move(control));
}

}  // namespace qor::core::async
