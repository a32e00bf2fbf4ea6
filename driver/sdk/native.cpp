// The in-process driver of a build without the exported C interface.
#include "driver/sdk/native.h"

namespace qor::sdk {
namespace {

// Answers metadata and session creation with the same error, so a build without the C interface
// gives its callers an ordinary failure instead of a null driver.
class UnavailableNativeDriver final : public NativeDriver {
 public:
  std::expected<DriverMetadata, DriverError> metadata() override {
    return std::unexpected(unavailable_native_error());
  }
  std::expected<std::shared_ptr<NativeSession>, DriverError> create_session(
      const base::json::Value&) override {
    return std::unexpected(unavailable_native_error());
  }
};

}  // namespace

DriverError unavailable_native_error() {
  return DriverError::protocol("in-process driver is not available in this build");
}

std::shared_ptr<NativeDriver> unavailable_native_driver() {
  // The object has no state, so a new one per call behaves like a shared one.
  return std::make_shared<UnavailableNativeDriver>();
}

}  // namespace qor::sdk
