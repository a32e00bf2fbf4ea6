// The seven exported functions: checks at the border, statuses with owned error texts, session
// options and metadata documents, and calls run as tasks on the call executor whose completion
// (result, failure or cancellation) reaches the host's callback exactly once.
#include "driver/sdk/inproc/abi.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "driver/contract/catalogue.h"
#include "driver/core/policy/call_arguments.h"
#include "driver/core/policy/manifest.h"
#include "driver/core/policy/risk.h"

namespace qor::ffi {
namespace {

using core::session_authorization::DelegatedSessionRequest;
using core::session_authorization::SessionAuthorizationError;
using runtime::Json;

// These texts are constants, so reporting a failure needs no string built first; only the copy for
// the host can still run out of memory.
constexpr std::string_view kPanicked =
    "the native Qor Driver core panicked; no panic crossed the C ABI";
constexpr std::string_view kPanickedAsync =
    "the native Qor Driver core panicked during an async operation";
constexpr std::string_view kNullData = "non-empty input used a null data pointer";

// The status decides how text is read: guarded copies it to the error buffer on failure, and
// Completion sends it as the result or as the error. The default value means success with no text.
struct Outcome {
  std::uint32_t status = QOR_DRIVER_OK;
  std::string text;  // the error text, or the result of a successful call
};

Outcome fail(std::uint32_t status, std::string text) { return Outcome{status, std::move(text)}; }

// Owned bytes for the host; the empty text is the empty buffer.
QorDriverBuffer to_buffer(std::string_view text) {
  // Returning early also keeps malloc(0) out of the path: it may return null, which the check
  // below would take for a lack of memory.
  if (text.empty()) return QorDriverBuffer{nullptr, 0, 0};
  // The bytes come from malloc, so whoever releases them must use free, as Completion::deliver
  // does, and not delete.
  auto* data = static_cast<std::uint8_t*>(std::malloc(text.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, text.data(), text.size());
  return QorDriverBuffer{data, text.size(), text.size()};
}

void store_error(QorDriverBuffer* out_error, std::string_view text) noexcept {
  // A host may pass no error buffer. If copying the text fails, the buffer is left empty and the
  // caller still gets the status.
  if (out_error == nullptr) return;
  try {
    *out_error = to_buffer(text);
  } catch (...) {
    *out_error = QorDriverBuffer{nullptr, 0, 0};
  }
}

// Runs a status-returning body: clears the error buffer first, stores the failure's text, and
// turns anything thrown into status 7.
template <class Body>
std::uint32_t guarded(QorDriverBuffer* out_error, Body&& body) noexcept {
  // What the buffer held before is overwritten and not freed, so the host must have released it.
  // After a successful call the buffer is empty.
  if (out_error != nullptr) *out_error = QorDriverBuffer{nullptr, 0, 0};
  try {
    Outcome outcome = body();
    if (outcome.status != QOR_DRIVER_OK) store_error(out_error, outcome.text);
    return outcome.status;
  } catch (...) {
    store_error(out_error, kPanicked);
    return QOR_DRIVER_INTERNAL_FAILURE;
  }
}

// Takes the handle out of the caller's pointer and frees it (null-safe); nothing thrown on the
// way (a handle's last reference may run a teardown) leaves the library.
template <class Handle>
void free_handle(Handle** handle) noexcept {
  try {
    // The outer pointer is tested before it is read. The host's variable is null before the object
    // is destroyed, so a second call with the same variable does nothing; other copies of the
    // pointer are not cleared.
    if (handle == nullptr || *handle == nullptr) return;
    std::unique_ptr<Handle> owned(std::exchange(*handle, nullptr));
  } catch (...) {
  }
}

// The bytes as text; null data is allowed only with length 0.
std::optional<std::string_view> input_bytes(const std::uint8_t* data, std::size_t len) {
  // Length is tested first, so the pointer does not matter when it is 0: null with 0 gives empty
  // text, null with 5 gives none. The view borrows the host's bytes, so anything needed after the
  // exported function returns must be copied.
  if (len == 0) return std::string_view();
  if (data == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

// Where well-formed UTF-8 stops, or none when all of it is.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text) {
  std::size_t at = 0;
  // The loop ends only because next_code_point moves at forward on success. Empty text skips it
  // and counts as well formed.
  while (at < text.size()) {
    if (!base::text::next_code_point(text, at)) return at;
  }
  return std::nullopt;
}

// read_session_options overwrites public_session, mode and both lifetimes before it returns the
// struct, so their defaults here do not reach create_session. The three optional members may stay
// unset.
struct SessionOptions {
  std::string public_session;
  core::authorization::PermissionMode mode = core::authorization::PermissionMode::kStandard;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t idle_ttl_seconds = 0;
  std::optional<std::string> capability_manifest_path;
  std::optional<std::string> bounded_manifest_path;
  std::optional<std::string> transport_session;
};

// Reading stops at the first problem, so the error names one member even when several are wrong,
// and the order of the reads decides which.
std::expected<SessionOptions, std::string> read_session_options(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const Json& value = *parsed;
  if (!value.is_object()) return std::unexpected("expected an object");
  // Checked before any member is read, so a misspelt name such as "ttl_second" is reported as
  // itself and not as a missing ttl_seconds.
  if (auto only = base::json::only_members(
          value, {"public_session", "mode", "ttl_seconds", "idle_ttl_seconds",
                  "capability_manifest_path", "bounded_manifest_path", "transport_session"});
      !only) {
    return std::unexpected(only.error());
  }
  SessionOptions options;
  auto public_session = base::json::get_string(value, "public_session");
  if (!public_session) return std::unexpected(public_session.error());
  options.public_session = std::move(*public_session);
  auto mode_text = base::json::get_string(value, "mode");
  if (!mode_text) return std::unexpected(mode_text.error());
  auto mode = core::authorization::parse_permission_mode(*mode_text);
  // The mode parser sees only the text, so the member's name is added here.
  if (!mode) return std::unexpected("member \"mode\": " + mode.error());
  options.mode = *mode;
  auto ttl = base::json::get_u64(value, "ttl_seconds");
  if (!ttl) return std::unexpected(ttl.error());
  options.ttl_seconds = *ttl;
  auto idle = base::json::get_u64(value, "idle_ttl_seconds");
  if (!idle) return std::unexpected(idle.error());
  options.idle_ttl_seconds = *idle;
  auto capability = base::json::get_optional_string(value, "capability_manifest_path");
  if (!capability) return std::unexpected(capability.error());
  options.capability_manifest_path = std::move(*capability);
  auto bounded = base::json::get_optional_string(value, "bounded_manifest_path");
  if (!bounded) return std::unexpected(bounded.error());
  options.bounded_manifest_path = std::move(*bounded);
  auto transport = base::json::get_optional_string(value, "transport_session");
  if (!transport) return std::unexpected(transport.error());
  options.transport_session = std::move(*transport);
  return options;
}

// Everything that can be refused is refused before out_session is written, so on failure it keeps
// the null that the exported function stored there.
Outcome create_session(const QorDriverHandle& driver, std::string_view text,
                       QorDriverSession** out_session) {
  auto options = read_session_options(text);
  if (!options) {
    return fail(QOR_DRIVER_INVALID_INPUT,
                "invalid trusted session options JSON: " + options.error());
  }
  if (base::text::is_blank(options->public_session)) {
    return fail(QOR_DRIVER_INVALID_INPUT, "public_session must not be empty");
  }
  const auto& capability = options->capability_manifest_path;
  const auto& bounded = options->bounded_manifest_path;
  // Either member may be given, or both with the same path. The paths are compared as text, so
  // "a.json" and "./a.json" count as a conflict.
  if (capability && bounded && *capability != *bounded) {
    return fail(QOR_DRIVER_INVALID_INPUT,
                "capability manifest path conflicts with its deprecated bounded-manifest alias");
  }
  std::shared_ptr<const core::session_manifest::SessionManifest> manifest;
  // When both are set they are equal by now, so the choice does not matter. With neither set,
  // manifest stays null and the session is bound without one.
  if (const auto& path = capability ? capability : bounded) {
    auto loaded = core::session_manifest::load_manifest(*path, driver.runtime->clock());
    if (!loaded) {
      return fail(QOR_DRIVER_INVALID_INPUT, "invalid capability manifest: " + loaded.error());
    }
    manifest = std::move(*loaded);
  }
  // A blank name is treated like an absent one. The generated name differs for each session, so
  // two sessions created without a name do not share one.
  std::string transport =
      options->transport_session && !base::text::is_blank(*options->transport_session)
          ? *options->transport_session
          : "direct-" + base::uuid_v4();
  const auto& runtime = driver.runtime;
  // The runtime may still shut down after this check. The registry then refuses with
  // kRuntimeNotAcceptingSessions, which refused() turns into the same status, so the host sees one
  // answer for both timings.
  if (runtime->is_shut_down()) {
    return fail(QOR_DRIVER_SHUT_DOWN, "the owning runtime is not accepting new sessions");
  }
  auto refused = [](SessionAuthorizationError error) {
    const std::uint32_t status = error == SessionAuthorizationError::kRuntimeNotAcceptingSessions
                                     ? QOR_DRIVER_SHUT_DOWN
                                     : QOR_DRIVER_INVALID_INPUT;
    return fail(status, std::string(core::session_authorization::error_text(error)));
  };
  auto& registry = *runtime->authorizations();
  auto [lease, connection] = registry.trusted_in_process_binding();
  DelegatedSessionRequest request;
  // The public and transport names are copied and not moved because resolve_delegated needs both
  // again after the request has been given away.
  request.public_session = options->public_session;
  request.transport_session = transport;
  request.session_lifetime = core::Duration::seconds(options->ttl_seconds);
  request.idle_lifetime = core::Duration::seconds(options->idle_ttl_seconds);
  request.manifest = std::move(manifest);
  request.mode = options->mode;
  if (auto bound = registry.bind_delegated_session(lease, connection, std::move(request)); !bound) {
    return refused(bound.error());
  }
  // Must follow the binding and use the same connection and names, since it looks up the session
  // that was just bound. The resulting context is what the RuntimeSession works with.
  auto context = registry.resolve_delegated(connection, options->public_session, transport);
  if (!context) return refused(context.error());
  auto session = std::make_shared<runtime::RuntimeSession>(options->public_session, runtime,
                                                           std::move(*context), lease, connection);
  *out_session = new QorDriverSession{std::move(session)};
  return {};
}

std::string metadata_json() {
  // The ordered object keeps members in the order they are assigned, so the text starts with
  // driver_version.
  base::json::Ordered object = base::json::Ordered::object();
  object["driver_version"] = "0.34.0";
  object["contract_version"] = std::string(contract::kContractVersion);
  object["tools_list_schema_version"] = std::string(contract::kToolsListSchemaVersion);
  object["capability_version"] = std::string(contract::kCapabilityVersion);
  object["mcp_protocol_version"] = std::string(contract::kMcpProtocolVersion);
  // The library runs inside the host, so this is the host's own process id.
  object["pid"] = ::getpid();
  object["embedded"] = true;
  object["host_bundle_id"] = nullptr;
  return base::json::write_ordered(object);
}

// One started call: whichever of its end and its cancellation comes first decides what is
// delivered, once. A cancellation is delivered as soon as it is seen, before the aborted task
// unwinds and lets go of what it held (a mebibyte of arguments takes a while to free).
class Completion {
 public:
  // user_data is kept as a bare pointer and handed back untouched, so what it points to must live
  // until the callback has run.
  Completion(QorDriverCompletion callback, void* user_data, std::shared_ptr<OperationState> op,
             core::async::Executor executor)
      : callback_(callback),
        user_data_(user_data),
        op_(std::move(op)),
        executor_(std::move(executor)) {}

  // invoke gives the operation handle to the host only after this call. A cancel needs that
  // handle, so the watcher finds work_ set. finished() may run earlier, but it does not use work_.
  void set_work(core::async::TaskHandle work) { work_ = std::move(work); }

  // On the work task's strand when it ends: its outcome, unless the call was cancelled.
  void finished(core::async::TaskResult<Outcome> ended) noexcept {
    // The waiter holds this Completion, which holds op_, which holds the waiter. Dropping the
    // waiter here breaks that cycle; otherwise a call that is never cancelled would keep all three
    // alive.
    op_->forget_waiter();
    // A cancel that the work heard first (its decision ended by it) is a cancel too, even when
    // the cancellation watcher has not run yet.
    if (op_->cancelled()) {
      deliver_cancelled();
      return;
    }
    State expected = State::kRunning;
    // The watcher may be doing the same exchange on the other worker thread. Only one of them can
    // move the state out of kRunning, and only that one calls deliver.
    if (!state_.compare_exchange_strong(expected, State::kDelivered, std::memory_order_acq_rel)) {
      return;  // the cancellation was delivered
    }
    // A task that ended normally brings its own status, which may still be a failure such as a
    // shut-down runtime. A failed task gets a fixed text, and any other end passes on its message.
    if (ended) {
      Outcome& outcome = *ended;
      if (outcome.status == QOR_DRIVER_OK) {
        deliver(QOR_DRIVER_OK, outcome.text, {});
      } else {
        deliver(outcome.status, {}, outcome.text);
      }
    } else if (ended.error().kind == core::async::TaskEnd::Kind::kFailed) {
      deliver(QOR_DRIVER_INTERNAL_FAILURE, {}, kPanickedAsync);
    } else {
      deliver(QOR_DRIVER_TASK_FAILED, {},
              "native Qor Driver task failed: " + ended.error().message);
    }
  }

  // Waits for the operation's wake-up; on the executor, a cancelled operation that has not
  // ended is told so, then its work is aborted.
  static void watch_cancellation(const std::shared_ptr<Completion>& self) {
    // The waiter runs on the thread that calls cancel(). Posting to the executor keeps the host's
    // callback from running inside the host's own cancel call.
    self->op_->wait([self] {
      asio::post(self->executor_, [self]() noexcept {
        // A waiter is used up by one wake-up, so a wake-up without a cancellation has to arm a new
        // one, or a later cancel would reach nobody.
        if (!self->op_->cancelled()) {
          watch_cancellation(self);
          return;
        }
        // The work is aborted only if this delivery won. The aborted task still ends in
        // finished(), where deliver_cancelled() finds the state changed and returns false, so the
        // callback is not called again.
        if (self->deliver_cancelled()) self->work_.cancel();
      });
    });
  }

 private:
  // The state leaves kRunning once and never returns to it.
  enum class State { kRunning, kDelivered, kCancelled };

  // Delivers the cancellation unless something was delivered already; true when it did.
  bool deliver_cancelled() noexcept {
    State expected = State::kRunning;
    if (!state_.compare_exchange_strong(expected, State::kCancelled, std::memory_order_acq_rel)) {
      return false;
    }
    deliver(QOR_DRIVER_CANCELLED, {}, "Qor Driver operation was cancelled");
    return true;
  }

  // Callers pass at least one of the two texts empty, so the host never receives a result together
  // with an error.
  void deliver(std::uint32_t status, std::string_view result, std::string_view error) noexcept {
    QorDriverBuffer result_buffer{nullptr, 0, 0};
    QorDriverBuffer error_buffer{nullptr, 0, 0};
    try {
      result_buffer = to_buffer(result);
      error_buffer = to_buffer(error);
    } catch (...) {
      // free accepts null, so this is right whichever copy failed. The host then gets the internal
      // failure status with two empty buffers, even if the call itself succeeded.
      std::free(result_buffer.data);
      result_buffer = QorDriverBuffer{nullptr, 0, 0};
      status = QOR_DRIVER_INTERNAL_FAILURE;
    }
    // The two buffer structs are locals, so the callback must copy them before it returns. Their
    // bytes are not freed here and belong to the host from then on. As this method is noexcept, an
    // exception thrown by the callback ends the process.
    callback_(user_data_, status, &result_buffer, &error_buffer);
  }

  QorDriverCompletion callback_;
  void* user_data_;
  std::shared_ptr<OperationState> op_;
  core::async::Executor executor_;
  core::async::TaskHandle work_;
  std::atomic<State> state_{State::kRunning};
};

// Parameters are taken by value because the coroutine goes on after invoke has returned. Its own
// reference to the session keeps that alive even if the host destroys the session handle during
// the call.
core::async::Task<Outcome> run_call(std::shared_ptr<runtime::RuntimeSession> session,
                                    std::string tool, Json arguments, std::stop_token stop,
                                    std::shared_ptr<const std::string> arguments_text) {
  std::optional<runtime::ToolResult> result = co_await session->invoke(
      std::move(arguments), std::move(tool), std::move(stop), std::move(arguments_text));
  // No result is taken to mean that the runtime has been shut down.
  if (!result) {
    co_return fail(QOR_DRIVER_SHUT_DOWN, "the owning Qor Driver runtime has been shut down");
  }
  // Any ToolResult is delivered with the OK status; what it says about the tool's own success is
  // in the JSON.
  co_return Outcome{QOR_DRIVER_OK, result->to_json()};
}

Outcome invoke(const QorDriverSession& session, std::string_view tool_bytes,
               const std::uint8_t* argument_data, std::size_t argument_len,
               QorDriverCompletion callback, void* user_data, QorDriverOperation** out_operation) {
  // The checks from here to the executor come before the call starts, so a refusal is reported by
  // the returned status and error text alone and the callback is not called.
  if (auto bad = invalid_utf8_offset(tool_bytes)) {
    return fail(QOR_DRIVER_INVALID_INPUT,
                "tool name must be UTF-8: invalid UTF-8 at byte " + std::to_string(*bad));
  }
  if (tool_bytes.empty()) return fail(QOR_DRIVER_INVALID_INPUT, "tool name must not be empty");
  auto argument_bytes = input_bytes(argument_data, argument_len);
  if (!argument_bytes) return fail(QOR_DRIVER_NULL_POINTER, std::string(kNullData));
  // The text goes with the call where the policy must read its numbers from it too.
  auto arguments = core::policy::read_call_arguments(*argument_bytes);
  if (!arguments) {
    return fail(QOR_DRIVER_INVALID_INPUT,
                "invalid tool arguments JSON: " + arguments.error().text());
  }
  // Arguments such as [] or 5 are valid JSON and get past the parser, so they need this check of
  // their own.
  if (!arguments->value.is_object()) {
    return fail(QOR_DRIVER_INVALID_INPUT, "tool arguments must be a JSON object");
  }
  auto executor = abi_executor();
  if (!executor) {
    return fail(QOR_DRIVER_EXECUTOR_UNAVAILABLE,
                "create Qor Driver ABI executor: " + executor.error());
  }
  auto op = std::make_shared<OperationState>();
  // Allocated before the call starts, so running out of memory here cannot leave a running call
  // without a handle. Completion shares op, so the state outlives the handle if the host releases
  // it early.
  auto operation = std::make_unique<QorDriverOperation>(QorDriverOperation{op});
  auto completion = std::make_shared<Completion>(callback, user_data, op, *executor);
  // Armed first: nothing that can fail comes after the call has started.
  Completion::watch_cancellation(completion);
  core::async::Task<Outcome> work =
      run_call(session.session, std::string(tool_bytes), std::move(arguments->value), op->stop(),
               std::move(arguments->text));
  // The work runs on another thread, so it may end and the host's callback may run before this
  // function returns and before out_operation is filled in. The lambda's reference keeps the
  // Completion alive until then.
  completion->set_work(core::async::spawn(*executor, std::move(work),
                                          [completion](core::async::TaskResult<Outcome> ended) {
                                            completion->finished(std::move(ended));
                                          }));
  *out_operation = operation.release();
  return {};
}

// The pointers are bare on purpose of lifetime: destroying the static holder at process exit frees
// neither the context nor the guard, so detached workers can go on using them.
struct ExecutorHolder {
  asio::io_context* io = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type>* keep_running = nullptr;
  std::expected<core::async::Executor, std::string> executor =
      std::unexpected(std::string("not built"));
};

ExecutorHolder build_executor() {
  ExecutorHolder holder;
  try {
    // Kept for the life of the process: its threads never see it destroyed.
    holder.io = new asio::io_context(2);
    // Without this guard run() would return as soon as no work was queued, and both workers would
    // end before the first call arrived.
    holder.keep_running =
        new asio::executor_work_guard<asio::io_context::executor_type>(holder.io->get_executor());
    for (int i = 0; i < 2; ++i) {
      // The context pointer is captured by value, since holder is a local that is gone when the
      // worker runs.
      std::thread worker([io = holder.io] {
        while (true) {
          try {
            // run() returns normally only when the context is stopped or out of work, and then the
            // thread ends. After an exception it may simply be called again, without a restart.
            io->run();
            return;
          } catch (...) {
            // A handler that failed is gone; the worker goes on serving the others.
          }
        }
      });
      // Has to come before detach(), after which the thread object no longer has a handle. Linux
      // allows 15 characters in a thread name, and this one has 14.
      pthread_setname_np(worker.native_handle(), "qor-driver-abi");
      worker.detach();
    }
    // Set last, so a failure to start a thread leaves the holder with an error and not with a
    // half-built executor.
    holder.executor = core::async::Executor(holder.io->get_executor());
  } catch (const std::exception& e) {
    holder.executor = std::unexpected(std::string(e.what()));
  }
  return holder;
}

}  // namespace

void OperationState::cancel() {
  // The flag is set before the stop request and the wake-up. Work that ends because of the stop
  // then finds it in finished(), and the watcher does not take the wake-up for an empty one and
  // wait again.
  cancelled_.store(true, std::memory_order_release);
  stop_.request_stop();
  std::function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    // With no waiter in place the wake-up is remembered, and the next wait() runs its waiter at
    // once, so a cancel that comes between two waits is not lost.
    if (!waiter_) {
      woken_ = true;
      return;
    }
    // Taken out under the lock but called after it is released, so a waiter is free to call wait()
    // again.
    waiter.swap(waiter_);
  }
  waiter();
}

void OperationState::wait(std::function<void()> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!woken_) {
      // There is room for one waiter; a second wait() replaces the first.
      waiter_ = std::move(waiter);
      return;
    }
    // A remembered wake-up serves one wait() only.
    woken_ = false;
  }
  waiter();
}

void OperationState::forget_waiter() {
  // Declared before the lock so that it is destroyed after the unlock. Dropping the waiter may
  // release the objects it captured, and that should not happen while the mutex is held.
  std::function<void()> waiter;
  std::lock_guard lock(mutex_);
  waiter.swap(waiter_);
}

QorDriverHandle* make_handle(std::shared_ptr<runtime::DriverRuntime> runtime) {
  // The caller owns the returned handle, and qor_driver_destroy_v1 is what frees it. The handle
  // keeps its own shared reference to the runtime.
  return new QorDriverHandle{std::move(runtime)};
}

std::expected<core::async::Executor, std::string> abi_executor() {
  // Built on the first call; other threads that arrive meanwhile wait for it. A failed build is
  // kept too, so later calls return the same error without trying again.
  static const ExecutorHolder holder = build_executor();
  return holder.executor;
}

}  // namespace qor::ffi

using qor::ffi::fail;
using qor::ffi::free_handle;
using qor::ffi::guarded;
using qor::ffi::input_bytes;
using qor::ffi::kNullData;
using qor::ffi::Outcome;

extern "C" {

QOR_DRIVER_API void qor_driver_destroy_v1(QorDriverHandle** driver) { free_handle(driver); }

QOR_DRIVER_API uint32_t qor_driver_metadata_json_v1(const QorDriverHandle* driver,
                                                    QorDriverBuffer* out_json,
                                                    QorDriverBuffer* out_error) {
  return guarded(out_error, [&]() -> Outcome {
    if (driver == nullptr) return fail(QOR_DRIVER_NULL_POINTER, "driver handle must not be null");
    // Tested before out_json, so a shut-down driver with a null out_json reports the shutdown.
    // out_json is written only on success, and the host must not read it after any other status.
    if (driver->runtime->is_shut_down()) {
      return fail(QOR_DRIVER_SHUT_DOWN, "the Qor Driver SDK has been shut down");
    }
    if (out_json == nullptr) return fail(QOR_DRIVER_NULL_POINTER, "out_json must not be null");
    *out_json = qor::ffi::to_buffer(qor::ffi::metadata_json());
    return {};
  });
}

QOR_DRIVER_API uint32_t qor_driver_session_create_v1(const QorDriverHandle* driver,
                                                     const uint8_t* options, size_t options_len,
                                                     QorDriverSession** out_session,
                                                     QorDriverBuffer* out_error) {
  return guarded(out_error, [&]() -> Outcome {
    // A null driver returns before out_session is touched. From the next checks on, out_session is
    // cleared first, so later failures leave null there and not an old handle.
    if (driver == nullptr) return fail(QOR_DRIVER_NULL_POINTER, "driver handle must not be null");
    if (out_session == nullptr) {
      return fail(QOR_DRIVER_NULL_POINTER, "out_session must not be null");
    }
    *out_session = nullptr;
    auto text = input_bytes(options, options_len);
    if (!text) return fail(QOR_DRIVER_NULL_POINTER, std::string(kNullData));
    return qor::ffi::create_session(*driver, *text, out_session);
  });
}

QOR_DRIVER_API void qor_driver_session_destroy_v1(QorDriverSession** session) {
  free_handle(session);
}

QOR_DRIVER_API uint32_t qor_driver_session_invoke_v1(const QorDriverSession* session,
                                                     const uint8_t* tool, size_t tool_len,
                                                     const uint8_t* arguments, size_t arguments_len,
                                                     QorDriverCompletion callback, void* user_data,
                                                     QorDriverOperation** out_operation,
                                                     QorDriverBuffer* out_error) {
  return guarded(out_error, [&]() -> Outcome {
    if (session == nullptr) return fail(QOR_DRIVER_NULL_POINTER, "session handle must not be null");
    if (callback == nullptr) {
      return fail(QOR_DRIVER_NULL_POINTER, "completion callback must not be null");
    }
    if (out_operation == nullptr) {
      return fail(QOR_DRIVER_NULL_POINTER, "out_operation must not be null");
    }
    *out_operation = nullptr;
    // Only the tool name is checked here; invoke checks the argument bytes itself, after the name
    // has passed.
    auto tool_text = input_bytes(tool, tool_len);
    if (!tool_text) return fail(QOR_DRIVER_NULL_POINTER, std::string(kNullData));
    return qor::ffi::invoke(*session, *tool_text, arguments, arguments_len, callback, user_data,
                            out_operation);
  });
}

QOR_DRIVER_API void qor_driver_operation_cancel_v1(const QorDriverOperation* operation) {
  try {
    // Returns without waiting for the call to end and leaves the handle valid, so it must still be
    // released. A repeated cancel changes nothing for the host, as the state lets one delivery
    // through.
    if (operation != nullptr) operation->state->cancel();
  } catch (...) {
  }
}

QOR_DRIVER_API void qor_driver_operation_release_v1(QorDriverOperation** operation) {
  free_handle(operation);
}

}  // extern "C"
