// The C++ side of the exported C interface: what its opaque handles hold, how an embedding host
// turns a runtime into a driver handle, and the process's call executor.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "driver/core/async/task.h"
#include "driver/sdk/inproc/driver_runtime.h"
#include "driver/sdk/qor_driver_abi.h"

struct QorDriverHandle {
  std::shared_ptr<qor::runtime::DriverRuntime> runtime;
};

struct QorDriverSession {
  std::shared_ptr<qor::runtime::RuntimeSession> session;
};

namespace qor::ffi {

using Handle = ::QorDriverHandle;
using Session = ::QorDriverSession;

// The shared state of one started call: a cancelled flag and a wake-up for the one waiter, the
// call's completion. A wake-up given before anyone waits is kept for the next waiter. The call's
// own work reads the cancel through `stop`, where it cannot wait for the task to be aborted (a
// policy decision runs without suspending).
class OperationState {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::stop_token stop() const { return stop_.get_token(); }
  // Calls `waiter` at the next wake-up (at once when one is stored).
  void wait(std::function<void()> waiter);
  // Forgets a waiter that was not woken.
  void forget_waiter();

 private:
  std::atomic<bool> cancelled_{false};
  std::stop_source stop_;
  std::mutex mutex_;
  bool woken_ = false;
  std::function<void()> waiter_;
};

}  // namespace qor::ffi

struct QorDriverOperation {
  std::shared_ptr<qor::ffi::OperationState> state;
};

namespace qor::ffi {

// A driver handle holding one reference to `runtime`, for the host that embeds the runtime;
// released with qor_driver_destroy_v1.
QorDriverHandle* make_handle(std::shared_ptr<runtime::DriverRuntime> runtime);

// The call executor: built on first use with two worker threads named "qor-driver-abi" and kept
// for the life of the process; a failure to build it is kept too and never retried.
std::expected<core::async::Executor, std::string> abi_executor();

}  // namespace qor::ffi
