// The error of every driver client operation, its transports and its result normalisation, and
// the completion state that tells whether a failed request was carried out.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::sdk {

enum class ActionCompletion { kNotStarted, kCompleted, kUnknown };

std::string_view to_string(ActionCompletion completion);
// From a JSON string ("not_started", "completed", "unknown") or an object holding one of them as
// its single key with a null value.
std::expected<ActionCompletion, std::string> read_action_completion(const base::json::Value& value);

enum class DriverErrorKind {
  kInvalidInput,
  kInvalidArguments,
  kConnection,
  kProtocol,
  kToolFailed,
  kClosed,
  kNativeStatus,
  kWorkerTransport,
  kRemoteTransport,
  kOutcomeUnknown,
};

// The fields a kind does not carry stay empty.
struct DriverError {
  DriverErrorKind kind = DriverErrorKind::kProtocol;
  std::string message{};
  std::string tool{};       // kInvalidArguments, kToolFailed
  std::string endpoint{};   // kConnection: the socket path
  std::string exit_code{};  // kToolFailed: decimal, or empty when the peer gave none
  ActionCompletion completion = ActionCompletion::kUnknown;  // kOutcomeUnknown

  static DriverError invalid_input(std::string message);
  static DriverError invalid_arguments(std::string tool, std::string message);
  static DriverError connection(std::string endpoint, std::string message);
  static DriverError protocol(std::string message);
  static DriverError tool_failed(std::string tool, std::string message, std::string exit_code);
  static DriverError closed();
  static DriverError native_status();
  static DriverError worker_transport(std::string message);
  static DriverError remote_transport(std::string message);
  static DriverError outcome_unknown(std::string message, ActionCompletion completion);

  // One line for people reading a log or a failed test; the fields above are the contract.
  std::string text() const;

  bool operator==(const DriverError&) const = default;
};

// Writes text(), for test failure messages.
std::ostream& operator<<(std::ostream& out, const DriverError& error);

}  // namespace qor::sdk
