// The driver client facade: one driver or session over the backend it was built with.
#include "driver/sdk/driver.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"

namespace qor::sdk {
namespace {

using base::json::Value;

// The goodbye's whole exchange: the protocol's shortest limit, its write time-out.
constexpr std::int64_t kGoodbyeBoundMs = 5'000;

// Inherits from each lambda and brings all their call operators into one overload set, so
// std::visit picks the arm by the type the variant holds. A new backend type without a matching
// arm fails to compile instead of being passed over at run time.
template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

// A backend's metadata answer read as the driver's metadata; `who` names the backend in the
// error ("private worker", "remote Driver").
std::expected<DriverMetadata, DriverError> metadata_from(std::expected<Value, DriverError> answer,
                                                         std::string_view who) {
  // The backend's own error passes through unchanged. An answer that arrives but can't be read
  // becomes a protocol error, which keeps the two cases apart for the caller.
  if (!answer) return std::unexpected(answer.error());
  auto metadata = read_driver_metadata(*answer);
  if (!metadata) {
    return std::unexpected(DriverError::protocol(
        std::string(who) + " returned invalid metadata: " + metadata.error()));
  }
  return std::move(*metadata);
}

}  // namespace

// Runs when the last shared_ptr to the backend goes. The exchange is made on that thread, also
// when the client never sent anything else, because connect does not contact the helper.
QorDriver::DaemonBackend::~DaemonBackend() {
  // The helper forgets this client's state; whatever it answers, or fails to, changes nothing.
  // Said from a release, it may hold the releasing thread for seconds, never minutes.
  core::daemon::ExchangeLimits limits = timing.exchange;
  // A limit of zero or less takes the full bound instead of passing through. So 0 gives 5000 ms,
  // 2000 stays 2000, and 60000 is cut to 5000.
  limits.whole_ms =
      limits.whole_ms > 0 ? std::min(limits.whole_ms, kGoodbyeBoundMs) : kGoodbyeBoundMs;
  (void)core::daemon::send_request(
      socket_path,
      core::daemon::DaemonRequest{
          .method = "session_end",
          .session_id = session_id,
          .observation_origin = core::daemon::ToolObservationOrigin::kDirect,
          .client_kind = core::daemon::DaemonClientKind::kUnknown},
      limits);
}

// Prepares the backend without an exchange, so a path nobody listens on still succeeds here. The
// failure shows in the first metadata() or create_trusted_session().
std::expected<std::shared_ptr<QorDriver>, DriverError> QorDriver::connect(
    std::optional<std::string> socket_path, DriverTiming timing) {
  std::string path =
      socket_path ? std::move(*socket_path) : core::daemon::socket_path_for_namespace("qor-driver");
  // Tests the default path as well as a given one, and refuses a path of nothing but whitespace
  // along with an empty one.
  if (base::text::is_blank(path)) {
    return std::unexpected(DriverError::invalid_input("socket_path must not be empty"));
  }
  // One peer setting is spread over both sets of limits: `exchange` serves metadata and the
  // goodbye, `service` the trusted sessions. When it is unset, whatever each already holds stays.
  if (timing.peer) {
    timing.exchange.peer = timing.peer;
    timing.service.peer = timing.peer;
  }
  // The fresh UUID gives this client a session id of its own, the one its destructor later names
  // in "session_end".
  auto backend =
      std::make_shared<DaemonBackend>(std::move(path), "sdk-" + base::uuid_v4(), std::move(timing));
  return std::shared_ptr<QorDriver>(new QorDriver(std::move(backend)));
}

std::shared_ptr<QorDriver> QorDriver::over_native(std::shared_ptr<NativeDriver> native) {
  return std::shared_ptr<QorDriver>(new QorDriver(std::move(native)));
}

// The worker client is shared, not taken over: each session made from this driver keeps its own
// reference, so sessions can outlive the driver.
std::shared_ptr<QorDriver> QorDriver::over_worker(std::shared_ptr<PrivateWorkerClient> worker) {
  return std::shared_ptr<QorDriver>(new QorDriver(std::move(worker)));
}

std::shared_ptr<QorDriver> QorDriver::over_remote(RemoteDriverClient remote) {
  return std::shared_ptr<QorDriver>(new QorDriver(std::move(remote)));
}

// Gives an empty string for the native, worker and remote backends, which have no daemon session
// id.
std::string QorDriver::daemon_session_id() const {
  const auto* daemon = std::get_if<std::shared_ptr<DaemonBackend>>(&backend_);
  return daemon != nullptr ? (*daemon)->session_id : std::string();
}

// Asks the backend anew on each call; nothing is cached in this class. The arms differ in what
// they receive: the daemon's typed answer is validated and converted, the native driver's is
// passed on as it is, and the worker's and remote's JSON goes through metadata_from.
std::expected<DriverMetadata, DriverError> QorDriver::metadata() {
  return std::visit(
      Overloaded{
          [](const std::shared_ptr<DaemonBackend>& daemon)
              -> std::expected<DriverMetadata, DriverError> {
            auto metadata =
                core::daemon::request_daemon_metadata(daemon->socket_path, daemon->timing.exchange);
            if (!metadata) {
              // Carries the socket path, so the caller can tell which daemon could not be reached.
              return std::unexpected(
                  DriverError::connection(daemon->socket_path, metadata.error().message));
            }
            // Comes before the conversion, so a daemon that fails validation yields its error and
            // no metadata.
            if (auto compatible = validate_daemon_metadata(*metadata); !compatible) {
              return std::unexpected(compatible.error());
            }
            return DriverMetadata::from_daemon(*metadata);
          },
          [](const std::shared_ptr<NativeDriver>& native) { return native->metadata(); },
          [](const std::shared_ptr<PrivateWorkerClient>& worker) {
            return metadata_from(worker->request_sync("metadata"), "private worker");
          },
          [](const RemoteDriverClient& remote) {
            return metadata_from(sdk::exchange(remote.carrier, "metadata"), "remote Driver");
          },
      },
      backend_);
}

// The arms name Result as their return type because std::visit needs one type from all of them,
// while the bare returns would give several. Each backend's failure is passed on unchanged, and a
// session object exists only once its backend has bound one.
std::expected<std::shared_ptr<QorDriverSession>, DriverError> QorDriver::create_trusted_session(
    const TrustedSessionOptions& options) {
  using Result = std::expected<std::shared_ptr<QorDriverSession>, DriverError>;
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<DaemonBackend>& daemon) -> Result {
            // Opens a client of its own for the session on the same socket path. The daemon
            // backend is not stored in the session, so dropping the driver says that backend's
            // goodbye even while the session lives.
            auto client = ServiceSessionClient::connect_and_bind(
                daemon->socket_path, options, client_kind_, daemon->timing.service);
            if (!client) return std::unexpected(client.error());
            return std::make_shared<QorDriverSession>(
                QorDriverSession::ServiceArm{std::move(*client)});
          },
          [&](const std::shared_ptr<NativeDriver>& native) -> Result {
            auto session = native->create_session(options.to_json());
            if (!session) return std::unexpected(session.error());
            return std::make_shared<QorDriverSession>(
                QorDriverSession::NativeArm{std::move(*session)});
          },
          [&](const std::shared_ptr<PrivateWorkerClient>& worker) -> Result {
            auto handle = worker->bind_session(options);
            if (!handle) return std::unexpected(handle.error());
            // The arm keeps the worker client beside the handle, because calls and the close go
            // through that client.
            return std::make_shared<QorDriverSession>(
                QorDriverSession::WorkerArm{std::move(*handle), worker});
          },
          [](const RemoteDriverClient&) -> Result {
            return std::unexpected(DriverError::invalid_input(
                "remote trusted sessions require create_remote_trusted_session so the "
                "authenticated carrier can bind a new logical channel"));
          },
      },
      backend_);
}

// closed_ is shared with close(): for the service and worker arms, whichever comes first does the
// ending and the other does nothing. The native and remote arms don't consult it, so their
// sessions get a second close() here after an explicit one.
QorDriverSession::~QorDriverSession() {
  std::visit(Overloaded{
                 [&](ServiceArm& arm) {
                   // exchange returns the earlier value, so the test and the mark are one atomic
                   // step. The release abandons the client, where an explicit close() closes it.
                   if (!closed_.exchange(true)) arm.client->abandon();
                 },
                 [&](WorkerArm& arm) {
                   if (closed_.exchange(true)) return;
                   // The release must not wait for the worker; a thread of its own closes the
                   // session there. Without one, nothing is sent and the worker keeps it until
                   // it stops.
                   try {
                     // Client and handle are captured by copy, since the arm is destroyed with
                     // this object while the thread may still be running. The copied shared_ptr
                     // keeps the worker client alive until the thread ends. It is detached because
                     // joining would bring back the wait.
                     std::thread([client = arm.client, handle = arm.handle] {
                       client->close_session(handle);
                     }).detach();
                   } catch (const std::system_error&) {
                   }
                 },
                 [](NativeArm& arm) { arm.session->close(); },
                 [](RemoteArm& arm) { arm.session->close(); },
             },
             backend_);
}

// Of the four arms, only the native one uses `text`; the others send the parsed arguments. closed_
// is tested for the service and worker arms, while native and remote calls go straight to their
// session objects.
std::expected<Value, DriverError> QorDriverSession::call(std::string_view tool,
                                                         const Value& arguments,
                                                         std::string_view text) {
  return std::visit(
      Overloaded{
          [&](ServiceArm& arm) -> std::expected<Value, DriverError> {
            if (closed_.load()) return std::unexpected(DriverError::closed());
            // Hands the client a check of the result against the tool that was called, on top of
            // the normalizing that invoke() does afterwards.
            return arm.client->invoke(std::string(tool), arguments, [&tool](const Value& result) {
              return answer_misfit(tool, result);
            });
          },
          [&](WorkerArm& arm) -> std::expected<Value, DriverError> {
            if (closed_.load()) return std::unexpected(DriverError::closed());
            // Sessions of one worker share its client, so the handle is what tells the worker
            // which session the call belongs to.
            return arm.client->request_sync("call", std::string(tool), arguments, arm.handle);
          },
          [&](RemoteArm& arm) { return arm.session->invoke(std::string(tool), arguments); },
          [&](NativeArm& arm) -> std::expected<Value, DriverError> {
            // The caller's own text where there is one: written again from the parsed value, a
            // number past what a double holds would reach the policy as that double only.
            if (!text.empty()) return arm.session->invoke(tool, text);
            // Reached when the caller gave values and no text. Arguments that can't be written end
            // the call here, before the native session sees them.
            auto written = base::json::write_checked(arguments);
            if (!written) {
              return std::unexpected(DriverError::protocol(
                  "serialize " + std::string(tool) + " session ABI arguments: " + written.error()));
            }
            return arm.session->invoke(tool, *written);
          },
      },
      backend_);
}

std::expected<ToolCallResult, DriverError> QorDriverSession::invoke(std::string_view tool,
                                                                    const Value& arguments) {
  // The empty text makes the native arm serialize the arguments itself.
  return invoke(tool, arguments, {});
}

// `text` must be the JSON that `arguments` was parsed from, or be empty. The two are not compared,
// and the native arm would run the text while the check below looks at the value.
std::expected<ToolCallResult, DriverError> QorDriverSession::invoke(std::string_view tool,
                                                                    const Value& arguments,
                                                                    std::string_view text) {
  // Done ahead of the backends so that all four refuse alike. On a closed session, arguments that
  // are not an object therefore report invalid arguments and not the closed state.
  if (!arguments.is_object()) {
    return std::unexpected(
        DriverError::invalid_arguments(std::string(tool), "arguments must be a JSON object"));
  }
  auto result = call(tool, arguments, text);
  if (!result) return std::unexpected(result.error());
  return normalize_result(tool, *result);
}

// Arguments that don't parse are refused before the session is touched, so that error too comes
// ahead of a closed one.
std::expected<ToolCallResult, DriverError> QorDriverSession::call_tool(std::string_view tool,
                                                                       std::string_view arguments) {
  auto parsed = parse_arguments(tool, arguments);
  if (!parsed) return std::unexpected(parsed.error());
  // Passes the original text along with the parsed value to keep its digits: 9007199254740993,
  // once held as a double, becomes 9007199254740992.
  return invoke(tool, *parsed, arguments);
}

// Acts on the service arm and does nothing for the others. closed_ stays as it was, so this class
// still accepts further calls.
void QorDriverSession::interrupt() {
  if (auto* arm = std::get_if<ServiceArm>(&backend_)) arm->client->interrupt();
}

// May be repeated: for the service and worker arms the second call finds closed_ set and does
// nothing. The flag is set before the client is told, so a call() starting meanwhile on those arms
// is answered with the closed error.
void QorDriverSession::close() {
  std::visit(Overloaded{
                 [&](ServiceArm& arm) {
                   if (!closed_.exchange(true)) arm.client->close();
                 },
                 [&](WorkerArm& arm) {
                   // Made on the calling thread, unlike the destructor's close, so an explicit
                   // close may wait for the worker.
                   if (!closed_.exchange(true)) arm.client->close_session(arm.handle);
                 },
                 [](NativeArm& arm) { arm.session->close(); },
                 [](RemoteArm& arm) { arm.session->close(); },
             },
             backend_);
}

}  // namespace qor::sdk
