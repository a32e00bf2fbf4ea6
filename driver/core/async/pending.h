// The common part of the awaitable primitives: a suspended wait whose completion is posted to
// the waiting task's own executor, and the hook that ends a wait when its task is cancelled.
// Suspended waits belong to their executor's execution context, as asio's own operations do:
// shutting the context down destroys them, which unwinds the tasks waiting there even when a
// task holds the very primitive it waits on.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/core/async/task.h"

namespace qor::core::async::detail {

// A handler taken away from a wait at shutdown; destroying it unwinds the waiting task.
class Abandoned {
 public:
  virtual ~Abandoned() = default;
};

class PendingBase {
 public:
  virtual ~PendingBase() = default;
  // Moves the handler out (called once, by the shutdown, with the registry's lock held).
  virtual std::unique_ptr<Abandoned> take_handler() = 0;
};

// The waits of one execution context that are still pending. Whoever removes a wait from
// `live` owns its handler: its completion, or the shutdown.
struct PendingRegistry {
  std::mutex mutex;
  bool shut_down = false;
  std::unordered_set<PendingBase*> live;
};

class PendingService final : public asio::execution_context::service {
 public:
  using key_type = PendingService;
  static asio::execution_context::id id;

  explicit PendingService(asio::execution_context& context);
  const std::shared_ptr<PendingRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override;
  std::shared_ptr<PendingRegistry> registry_ = std::make_shared<PendingRegistry>();
};

// Where a handler without an executor of its own is completed (the system's thread pool); the
// tasks' handlers always carry theirs.
Executor fallback_executor();

// One suspended wait. `complete` consumes it; a wait destroyed without completion destroys its
// handler, which unwinds the waiting task.
template <class R>
class Pending : public PendingBase {
 public:
  virtual void complete(std::error_code error, R result) = 0;
};

template <class R, class Handler>
class PendingHandler final : public Pending<R> {
 public:
  explicit PendingHandler(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler, fallback_executor()),
                           asio::execution::outstanding_work.tracked)),
        registry_(asio::use_service<PendingService>(asio::query(work_, asio::execution::context))
                      .registry()),
        handler_(std::move(handler)) {
    std::lock_guard lock(registry_->mutex);
    // A context already shut down never runs the handler: it goes when this wait goes.
    if (!registry_->shut_down) {
      registry_->live.insert(this);
    }
  }

  ~PendingHandler() override {
    std::lock_guard lock(registry_->mutex);
    registry_->live.erase(this);
  }

  void complete(std::error_code error, R result) override {
    {
      std::lock_guard lock(registry_->mutex);
      if (registry_->live.erase(this) == 0) {
        return;  // the shutdown has it
      }
    }
    // Never resume the waiter inside the caller (which may hold locks or be another task).
    asio::post(work_,
               [handler = std::move(*handler_), error, result = std::move(result)]() mutable {
                 std::move(handler)(error, std::move(result));
               });
    handler_.reset();
  }

  std::unique_ptr<Abandoned> take_handler() override {
    struct Holder final : Abandoned {
      explicit Holder(Handler h) : handler(std::move(h)) {}
      Handler handler;
    };
    auto holder = std::make_unique<Holder>(std::move(*handler_));
    handler_.reset();
    return holder;
  }

 private:
  Executor work_;  // keeps the waiter's executor busy while the wait is pending
  std::shared_ptr<PendingRegistry> registry_;
  std::optional<Handler> handler_;
};

template <class R, class Handler>
std::unique_ptr<Pending<R>> make_pending(Handler handler) {
  return std::make_unique<PendingHandler<R, std::decay_t<Handler>>>(std::move(handler));
}

// Calls `on_cancel` when the waiting task is cancelled while the wait is pending. The slot is
// emitted on the task's own strand and cleared by the task when the wait completes.
template <class Handler, class OnCancel>
void on_cancellation(Handler& handler, OnCancel on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type != asio::cancellation_type::none) {
        on_cancel();
      }
    });
  }
}

}  // namespace qor::core::async::detail
