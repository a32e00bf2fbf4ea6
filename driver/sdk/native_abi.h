// The driver client's side of the exported C interface: an in-process driver reached through a
// driver handle and its sessions, with the mapping of the interface's statuses to driver errors.
// Whoever builds these links a library that defines the qor_driver_*_v1 functions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/sdk/errors.h"
#include "driver/sdk/native.h"
#include "driver/sdk/qor_driver_abi.h"

namespace qor::sdk::abi {

// The buffer's bytes as text (ill-formed UTF-8 replaced), the buffer freed and cleared.
std::string take_text(QorDriverBuffer& buffer);

// 1 and 2: InvalidInput with the message; 4: Closed; 8, 16, ... (a single flag): NativeStatus;
// anything else: Protocol "<context>: <message>".
DriverError map_status(std::uint32_t status, std::string message, std::string_view context);

// Status 0 is success (any text is dropped); otherwise the error buffer's text, mapped. The
// buffer is freed either way.
std::expected<void, DriverError> status_result(std::uint32_t status, QorDriverBuffer& error,
                                               std::string_view context);

// Owns the handle of one started call: `complete` releases it once the completion has arrived;
// a guard dropped before that cancels the call, then releases it.
class OperationGuard {
 public:
  explicit OperationGuard(QorDriverOperation* operation) : operation_(operation) {}
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();
  void complete();

 private:
  QorDriverOperation* operation_;
  bool completed_ = false;
};

}  // namespace qor::sdk::abi

namespace qor::sdk {

class NativeAbiSession final : public NativeSession {
 public:
  // Takes the session handle.
  explicit NativeAbiSession(::QorDriverSession* handle) : handle_(handle) {}
  ~NativeAbiSession() override { close(); }

  std::expected<base::json::Value, DriverError> invoke(std::string_view tool,
                                                       std::string_view arguments_json) override;
  // Destroys the handle; later calls find the session closed.
  void close() override;

 private:
  std::mutex mutex_;
  ::QorDriverSession* handle_;
};

class NativeAbiDriver final : public NativeDriver {
 public:
  // Takes the driver handle; destroyed with the driver.
  explicit NativeAbiDriver(QorDriverHandle* handle) : handle_(handle) {}
  ~NativeAbiDriver() override;

  std::expected<DriverMetadata, DriverError> metadata() override;
  std::expected<std::shared_ptr<NativeSession>, DriverError> create_session(
      const base::json::Value& options) override;

  QorDriverHandle* raw_handle();
  // Calls `read` with the handle, an output and an error buffer; the output as text.
  std::expected<std::string, DriverError> read_json(
      const std::function<std::uint32_t(const QorDriverHandle*, QorDriverBuffer*,
                                        QorDriverBuffer*)>& read,
      std::string_view context);

 private:
  std::mutex mutex_;
  QorDriverHandle* handle_;
};

}  // namespace qor::sdk
