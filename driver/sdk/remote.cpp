// The remote transport: exchange, cancellation of abandoned requests, bound sessions.
#include "driver/sdk/remote.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"

namespace qor::sdk {
namespace {

// Runs `work` on a detached thread; when no thread can be started the work is dropped, as a
// cancel or close that cannot be sent is never reported anyway.
template <class Work>
void in_background(Work work) {
  // Starting a thread throws std::system_error when the system has none to give. It is caught here
  // because the guard's destructor calls this function, and an exception leaving a destructor ends
  // the program.
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

RemoteCancellationGuard::RemoteCancellationGuard(std::string request_id,
                                                 std::shared_ptr<DriverEnvelopeChannel> carrier)
    : request_id_(std::move(request_id)), carrier_(std::move(carrier)) {}

RemoteCancellationGuard::~RemoteCancellationGuard() {
  // Taking the id out leaves the guard disarmed, and an empty id means that a response arrived and
  // there is nothing to cancel.
  auto id = std::exchange(request_id_, std::nullopt);
  if (!id) return;
  // The lambda owns the id and a share of the carrier, so both outlive the guard and the caller
  // until the cancel returns.
  in_background([carrier = carrier_, id = std::move(*id)] { (void)carrier->cancel(id); });
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::expected<base::json::Value, DriverError> exchange(
    const std::shared_ptr<DriverEnvelopeChannel>& carrier, const std::string& operation,
    std::optional<std::string> name, std::optional<base::json::Value> arguments,
    std::stop_token stop) {
  auto terms = carrier->negotiate();
  if (!terms) return std::unexpected(DriverError::remote_transport(std::move(terms.error())));
  // Both ends of the range are included: version 1 fits 0..=3, but neither 2..=3 nor 0..=0.
  if (terms->min_envelope_version > kEnvelopeVersion ||
      terms->max_envelope_version < kEnvelopeVersion) {
    return std::unexpected(DriverError::protocol(
        "remote Driver envelope version " + std::to_string(kEnvelopeVersion) +
        " is outside carrier range " + std::to_string(terms->min_envelope_version) +
        "..=" + std::to_string(terms->max_envelope_version)));
  }
  if (!terms->supports_cancellation) {
    return std::unexpected(
        DriverError::protocol("remote Driver carrier does not support request cancellation"));
  }
  const std::string request_id = base::uuid_v4();
  // Armed before the send, so that a failed send or an exception on the way out also cancels. The
  // returns above come earlier, since nothing has been sent by then.
  RemoteCancellationGuard guard(request_id, carrier);
  // Copied before `name` is moved into the envelope. Without a name the operation stands in, so a
  // failed "metadata" request is reported as "metadata".
  const std::string tool = name.value_or(operation);
  auto response =
      carrier->send(DriverRequestEnvelope{.envelope_version = kEnvelopeVersion,
                                          .request_id = request_id,
                                          .operation = operation,
                                          .name = std::move(name),
                                          .arguments = std::move(arguments),
                                          .deadline_unix_ms = now_unix_ms() + kRemoteDeadlineMs},
                    std::move(stop));
  if (!response) {
    // The guard stays armed: leaving cancels the request at the carrier.
    if (operation == "call") {
      // The tool may have acted before the link failed, so a call reports an unknown outcome,
      // while other operations report a plain transport error.
      return std::unexpected(
          DriverError::outcome_unknown(std::move(response.error()), ActionCompletion::kUnknown));
    }
    return std::unexpected(DriverError::remote_transport(std::move(response.error())));
  }
  // Any response ends the need to cancel, even one that the checks below turn into an error.
  guard.disarm();
  if (response->envelope_version != kEnvelopeVersion || response->request_id != request_id) {
    return std::unexpected(DriverError::protocol("remote Driver response identity mismatch"));
  }
  // Tested before `ok`, so a response with `ok` true but `completed` false still counts as
  // unknown.
  if (!response->completed) {
    return std::unexpected(DriverError::outcome_unknown(
        response->error.value_or("remote completion is unknown"), ActionCompletion::kUnknown));
  }
  if (response->ok) return response->result.value_or(base::json::Value(nullptr));
  return std::unexpected(
      DriverError::tool_failed(tool, response->error.value_or("remote Driver request failed"),
                               response->error_code.value_or("")));
}

RemoteBoundSession::RemoteBoundSession(std::shared_ptr<DriverEnvelopeChannel> carrier)
    : carrier_(std::move(carrier)) {}

std::expected<base::json::Value, DriverError> RemoteBoundSession::invoke(
    const std::string& tool, base::json::Value arguments, std::stop_token stop) {
  if (closed_.load()) return std::unexpected(DriverError::closed());
  return sdk::exchange(carrier_, "call", tool, std::move(arguments), std::move(stop));
}

void RemoteBoundSession::close() {
  // The atomic exchange lets one caller through. The flag is set before the carrier hears of the
  // close, so a later `invoke` is refused at once.
  if (closed_.exchange(true)) return;
  in_background([carrier = carrier_] { (void)carrier->close(); });
}

}  // namespace qor::sdk
