// Spawned tasks: cancellation and the classification of how a task ended.
#include "driver/core/async/task.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/system_executor.hpp>

#include "driver/core/async/pending.h"

namespace qor::core::async {

namespace detail {

Executor fallback_executor() { return asio::system_executor(); }

asio::execution_context::id PendingService::id;

PendingService::PendingService(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void PendingService::shutdown() {
  std::vector<std::unique_ptr<Abandoned>> handlers;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->shut_down = true;
    for (PendingBase* pending : registry_->live) {
      handlers.push_back(pending->take_handler());
    }
    registry_->live.clear();
  }
  // Destroyed without the lock: unwinding tasks release locks, which completes other waits.
}

TaskEnd task_end(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      return {TaskEnd::Kind::kCancelled, "cancelled", error};
    }
    return {TaskEnd::Kind::kFailed, e.what(), error};
  } catch (const std::exception& e) {
    return {TaskEnd::Kind::kFailed, e.what(), error};
  } catch (...) {
    return {TaskEnd::Kind::kFailed, "unknown failure", error};
  }
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (!control_) {
    return;
  }
  // The signal is not thread-safe: emit it where the task runs.
  asio::post(control_->strand,
             [control = control_] { control->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace qor::core::async
