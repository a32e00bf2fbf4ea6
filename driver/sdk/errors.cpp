// Driver errors: builders, the completion reader and a readable rendering.
#include "driver/sdk/errors.h"

#include <ostream>
#include <utility>

namespace qor::sdk {

// read_action_completion matches its input against these spellings, so changing one here also
// changes what is accepted. The return after the switch covers a value outside the three
// enumerators, which a cast can produce, and reports it as unknown.
std::string_view to_string(ActionCompletion completion) {
  switch (completion) {
    case ActionCompletion::kNotStarted:
      return "not_started";
    case ActionCompletion::kCompleted:
      return "completed";
    case ActionCompletion::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::expected<ActionCompletion, std::string> read_action_completion(
    const base::json::Value& value) {
  std::string name;
  // An object's size is tested before begin() is used, so {} goes to the error branch and is never
  // dereferenced. {"completed":null} passes with its key as the name, while {"completed":1} is
  // refused.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(std::string("invalid type: expected enum ActionCompletion"));
  }
  // Comparing through to_string keeps one set of names for both directions. A new enumerator must
  // be added to this list as well as to the switch, or its name is refused. The match is exact, so
  // "Completed" fails.
  for (const auto completion :
       {ActionCompletion::kNotStarted, ActionCompletion::kCompleted, ActionCompletion::kUnknown}) {
    if (name == to_string(completion)) return completion;
  }
  // Writing the name as JSON quotes and escapes it, so a line break in the input cannot split the
  // message.
  return std::unexpected("unknown variant " + base::json::write(base::json::Value(name)) +
                         ", expected one of \"not_started\", \"completed\", \"unknown\"");
}

DriverError DriverError::invalid_input(std::string message) {
  return {.kind = DriverErrorKind::kInvalidInput, .message = std::move(message)};
}
DriverError DriverError::invalid_arguments(std::string tool, std::string message) {
  // Designated initialisers must follow the declaration order of the fields, so message comes
  // before tool although the parameters are the other way round.
  return {.kind = DriverErrorKind::kInvalidArguments,
          .message = std::move(message),
          .tool = std::move(tool)};
}
DriverError DriverError::connection(std::string endpoint, std::string message) {
  return {.kind = DriverErrorKind::kConnection,
          .message = std::move(message),
          .endpoint = std::move(endpoint)};
}
DriverError DriverError::protocol(std::string message) {
  return {.kind = DriverErrorKind::kProtocol, .message = std::move(message)};
}
DriverError DriverError::tool_failed(std::string tool, std::string message, std::string exit_code) {
  return {.kind = DriverErrorKind::kToolFailed,
          .message = std::move(message),
          .tool = std::move(tool),
          .exit_code = std::move(exit_code)};
}
// text() has a fixed phrase for this kind and for kNativeStatus, so neither builder takes a
// message.
DriverError DriverError::closed() { return {.kind = DriverErrorKind::kClosed}; }
DriverError DriverError::native_status() { return {.kind = DriverErrorKind::kNativeStatus}; }
DriverError DriverError::worker_transport(std::string message) {
  return {.kind = DriverErrorKind::kWorkerTransport, .message = std::move(message)};
}
DriverError DriverError::remote_transport(std::string message) {
  return {.kind = DriverErrorKind::kRemoteTransport, .message = std::move(message)};
}
DriverError DriverError::outcome_unknown(std::string message, ActionCompletion completion) {
  return {.kind = DriverErrorKind::kOutcomeUnknown,
          .message = std::move(message),
          .completion = completion};
}

std::string DriverError::text() const {
  switch (kind) {
    case DriverErrorKind::kInvalidInput:
      return "invalid input: " + message;
    case DriverErrorKind::kInvalidArguments:
      return "invalid arguments for " + tool + ": " + message;
    case DriverErrorKind::kConnection:
      return "driver connection " + endpoint + ": " + message;
    case DriverErrorKind::kProtocol:
      return "driver protocol error: " + message;
    case DriverErrorKind::kToolFailed:
      // The parentheses are needed because + binds tighter than ?:. With tool "click", message "no
      // window" and exit code "2" this gives "tool click failed: no window (exit code 2)".
      return "tool " + tool + " failed: " + message +
             (exit_code.empty() ? "" : " (exit code " + exit_code + ")");
    case DriverErrorKind::kClosed:
      return "driver session closed";
    case DriverErrorKind::kNativeStatus:
      return "in-process driver status";
    case DriverErrorKind::kWorkerTransport:
      return "private worker: " + message;
    case DriverErrorKind::kRemoteTransport:
      return "remote driver: " + message;
    case DriverErrorKind::kOutcomeUnknown:
      return "outcome " + std::string(to_string(completion)) + ": " + message;
  }
  // Reached only when kind holds a value outside the enumerators, as each case above returns.
  return message;
}

std::ostream& operator<<(std::ostream& out, const DriverError& error) {
  return out << error.text();
}

}  // namespace qor::sdk
