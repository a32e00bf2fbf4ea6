// The in-process backend of the driver client over the exported C interface: blocking calls
// whose completion arrives through the interface's callback on a one-shot channel.
#include "driver/sdk/native_abi.h"

#include <bit>
#include <cstdlib>
#include <future>
#include <utility>

#include "base/encoding.h"
#include "driver/sdk/metadata.h"

namespace qor::sdk {
namespace abi {
namespace {

// Turns the callback-style C interface into blocking C++ calls. A session call puts a promise on
// the heap, hands its address to the interface as user data, and waits on the matching future
// until native_completion() takes the promise back and fills it. Texts coming out pass through
// take_text(), which also frees their buffers, and failing statuses become driver errors in
// map_status(). A mutex guards the raw handle in both the session and the driver.
struct CallbackResult {
  std::string result;
  std::uint32_t status = 0;
  std::string error;
};

// The completion callback's user data: the sending end of the call's one-shot channel.
struct CallbackContext {
  std::promise<CallbackResult> sender;
};

// Takes back the context that invoke() released, so it must run at most once per call. Both
// buffers are emptied before the result is sent.
void native_completion(void* user_data, std::uint32_t status, QorDriverBuffer* result,
                       QorDriverBuffer* error) {
  std::unique_ptr<CallbackContext> context(static_cast<CallbackContext*>(user_data));
  CallbackResult delivered;
  delivered.status = status;
  delivered.result = take_text(*result);
  delivered.error = take_text(*error);
  try {
    context->sender.set_value(std::move(delivered));
  } catch (const std::future_error&) {
  }
}

}  // namespace

// Copies the text out and leaves the buffer empty, so taking it twice gives an empty string
// instead of a second free.
std::string take_text(QorDriverBuffer& buffer) {
  std::string text;
  if (buffer.data != nullptr && buffer.len > 0) {
    text =
        base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer.data), buffer.len));
  }
  // A zero capacity means there is no allocation to free, though `len` bytes may still have been
  // copied.
  if (buffer.capacity != 0) std::free(buffer.data);
  buffer = QorDriverBuffer{nullptr, 0, 0};
  return text;
}

DriverError map_status(std::uint32_t status, std::string message, std::string_view context) {
  switch (status) {
    case QOR_DRIVER_INVALID_INPUT:
    case QOR_DRIVER_NULL_POINTER:
      return DriverError::invalid_input(std::move(message));
    case QOR_DRIVER_SHUT_DOWN:
      return DriverError::closed();
    default:
      break;
  }
  // A lone bit from 8 up, such as 32, drops both message and context; 10 (8 + 2) has two bits and
  // keeps them.
  if (status >= 8 && std::has_single_bit(status)) return DriverError::native_status();
  return DriverError::protocol(std::string(context) + ": " + message);
}

std::expected<void, DriverError> status_result(std::uint32_t status, QorDriverBuffer& error,
                                               std::string_view context) {
  // Taken before the status is looked at, so the buffer is freed on success too.
  std::string message = take_text(error);
  if (status == QOR_DRIVER_OK) return {};
  return std::unexpected(map_status(status, std::move(message), context));
}

OperationGuard::~OperationGuard() {
  // Cancelling needs the operation, so it comes before the release. After complete() the cancel is
  // skipped.
  if (!completed_) qor_driver_operation_cancel_v1(operation_);
  qor_driver_operation_release_v1(&operation_);
}

void OperationGuard::complete() {
  completed_ = true;
  qor_driver_operation_release_v1(&operation_);
}

}  // namespace abi

std::expected<base::json::Value, DriverError> NativeAbiSession::invoke(
    std::string_view tool, std::string_view arguments_json) {
  auto context = std::make_unique<abi::CallbackContext>();
  // Fetched before the call starts, because the callback may run at once and delete the context
  // with its promise.
  std::future<abi::CallbackResult> receiver = context->sender.get_future();
  QorDriverOperation* operation = nullptr;
  {
    // Held only while the call starts: close() cannot destroy the handle in between, yet need not
    // wait for a running call.
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) return std::unexpected(DriverError::closed());
    QorDriverBuffer error{nullptr, 0, 0};
    const std::uint32_t status = qor_driver_session_invoke_v1(
        handle_, reinterpret_cast<const std::uint8_t*>(tool.data()), tool.size(),
        reinterpret_cast<const std::uint8_t*>(arguments_json.data()), arguments_json.size(),
        abi::native_completion, context.get(), &operation, &error);
    // On a failed start `context` still owns the promise and frees it, which relies on the
    // callback not being run for such a call.
    if (auto started = abi::status_result(status, error, "start " + std::string(tool)); !started) {
      return std::unexpected(started.error());
    }
    // The callback may already have run and freed the context; release() only forgets the pointer.
    context.release();  // the callback owns it now
  }
  abi::OperationGuard guard(operation);
  abi::CallbackResult completed;
  try {
    // Waits without a timeout for as long as the tool runs. If the promise is destroyed unset,
    // get() throws, and the return below lets the guard cancel the operation.
    completed = receiver.get();
  } catch (const std::future_error&) {
    return std::unexpected(
        DriverError::protocol(std::string(tool) + " session ABI completion callback was dropped"));
  }
  // A call that failed is finished too, so this comes before the status check; otherwise the guard
  // would cancel it.
  guard.complete();
  if (completed.status != QOR_DRIVER_OK) {
    return std::unexpected(
        abi::map_status(completed.status, std::move(completed.error), std::string(tool)));
  }
  auto value = base::json::parse(completed.result);
  if (!value) {
    return std::unexpected(DriverError::protocol(
        std::string(tool) + " returned invalid session JSON: " + value.error().text()));
  }
  return std::move(*value);
}

void NativeAbiSession::close() {
  std::lock_guard lock(mutex_);
  qor_driver_session_destroy_v1(&handle_);
}

NativeAbiDriver::~NativeAbiDriver() {
  std::lock_guard lock(mutex_);
  qor_driver_destroy_v1(&handle_);
}

QorDriverHandle* NativeAbiDriver::raw_handle() {
  std::lock_guard lock(mutex_);
  return handle_;
}

std::expected<std::string, DriverError> NativeAbiDriver::read_json(
    const std::function<std::uint32_t(const QorDriverHandle*, QorDriverBuffer*, QorDriverBuffer*)>&
        read,
    std::string_view context) {
  QorDriverBuffer output{nullptr, 0, 0};
  QorDriverBuffer error{nullptr, 0, 0};
  const std::uint32_t status = read(raw_handle(), &output, &error);
  // Taken whatever the status is, so the output buffer is freed on failure as well.
  std::string text = abi::take_text(output);
  if (auto done = abi::status_result(status, error, context); !done) {
    return std::unexpected(done.error());
  }
  return text;
}

std::expected<DriverMetadata, DriverError> NativeAbiDriver::metadata() {
  auto text = read_json(qor_driver_metadata_json_v1, "read driver metadata");
  if (!text) return std::unexpected(text.error());
  // The explicit view selects the overload that parses text; a std::string could also convert to a
  // JSON value.
  auto metadata = read_driver_metadata(std::string_view(*text));
  if (!metadata) {
    return std::unexpected(
        DriverError::protocol("invalid native metadata JSON: " + metadata.error()));
  }
  return std::move(*metadata);
}

std::expected<std::shared_ptr<NativeSession>, DriverError> NativeAbiDriver::create_session(
    const base::json::Value& options) {
  const std::string text = base::json::write(options);
  ::QorDriverSession* session = nullptr;
  QorDriverBuffer error{nullptr, 0, 0};
  const std::uint32_t status =
      qor_driver_session_create_v1(raw_handle(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size(), &session, &error);
  if (auto created = abi::status_result(status, error, "create trusted session"); !created) {
    return std::unexpected(created.error());
  }
  return std::make_shared<NativeAbiSession>(session);
}

}  // namespace qor::sdk
