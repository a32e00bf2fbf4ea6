// What the driver client needs of the in-process driver behind the exported C interface: its
// metadata, session creation, one call on a session and closing it. A build without that
// interface answers every operation with `unavailable_native_error()`.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "driver/sdk/errors.h"
#include "driver/sdk/metadata.h"

namespace qor::sdk {

class NativeSession {
 public:
  virtual ~NativeSession() = default;
  // Runs `tool` with its argument object written as JSON text; gives the result's JSON value.
  // Closed once the session was closed.
  virtual std::expected<base::json::Value, DriverError> invoke(std::string_view tool,
                                                               std::string_view arguments_json) = 0;
  virtual void close() = 0;
};

class NativeDriver {
 public:
  virtual ~NativeDriver() = default;
  virtual std::expected<DriverMetadata, DriverError> metadata() = 0;
  // `options` is the six-member session object the client builds from its trusted session options.
  virtual std::expected<std::shared_ptr<NativeSession>, DriverError> create_session(
      const base::json::Value& options) = 0;
};

// Protocol "in-process driver is not available in this build".
DriverError unavailable_native_error();
// The in-process driver of a build without the C interface.
std::shared_ptr<NativeDriver> unavailable_native_driver();

}  // namespace qor::sdk
