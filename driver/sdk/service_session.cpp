// The trusted service session: bind, one exchange at a time under the session's lock, resume on a
// new connection with the rotated credential, close and abandon.
#include "driver/sdk/service_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "driver/sdk/metadata.h"

namespace qor::sdk {
namespace {

using base::UniqueFd;
using base::json::Value;
using core::daemon::DaemonRequest;
using core::socket_io::LineReader;

constexpr std::size_t kReaderBytes = 8192;
constexpr int kLastResumeAttempt = 20;
constexpr std::string_view kResumeRetryMarker = "unavailable or already used";

// Why a reply line could not be had: a broken or silent transport, or a line the protocol
// cannot hold (too long), which counts as a malformed reply.
struct LineFailure {
  bool malformed = false;
  std::string message;
};

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How often a close that cut an exchange off looks whether it has let go of the session.
constexpr std::int64_t kCloseLockPollMs = 2;

// One reply line without its "\n"; nothing when the helper closed without a byte. The read ends
// at the reply deadline, or at `bound` when that comes first.
std::expected<std::optional<std::string>, LineFailure> read_response_line(
    LineReader& reader, const ServiceTiming& timing, const base::Clock& clock,
    std::int64_t bound = kNever) {
  auto line = reader.read_line(
      std::min(base::deadline_after(clock.monotonic_ms(), timing.read_deadline_ms), bound), clock);
  if (!line) {
    switch (line.error().failure) {
      case core::socket_io::ReadLineFailure::kTimedOut:
        return std::unexpected(
            LineFailure{false, "timed out after " +
                                   core::socket_io::describe_duration(timing.read_deadline_ms) +
                                   " waiting for trusted service response"});
      case core::socket_io::ReadLineFailure::kTooLong:
        return std::unexpected(LineFailure{
            true, "reply line exceeds " + std::to_string(timing.max_reply_bytes) + " bytes"});
      case core::socket_io::ReadLineFailure::kIo:
        break;
    }
    return std::unexpected(LineFailure{false, line.error().io.message});
  }
  if (*line && !base::json::is_valid_utf8(**line)) {
    return std::unexpected(LineFailure{false, "stream did not contain valid UTF-8"});
  }
  return std::move(*line);
}

std::optional<std::string> non_empty_credential(const Value& result) {
  if (!result.is_object()) return std::nullopt;
  const auto found = result.find("resume_credential");
  if (found == result.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

struct ServiceSessionClient::Connection {
  std::string resume_credential;
  UniqueFd socket;  // read through `reader`
  UniqueFd writer;  // a duplicate of `socket`
  std::unique_ptr<LineReader> reader;
  bool needs_resume = false;

  // One request line, within the write deadline or `bound` when that comes first.
  std::expected<void, core::socket_io::IoError> write(const DaemonRequest& request,
                                                      const ServiceTiming& timing,
                                                      const base::Clock& clock,
                                                      std::int64_t bound = kNever) {
    std::string line = core::daemon::write_request(request);
    line += '\n';
    return core::socket_io::write_all_with_retry(
        writer.get(), line,
        std::min(base::deadline_after(clock.monotonic_ms(), timing.write_deadline_ms), bound),
        clock);
  }
};

namespace service_session {

std::expected<UniqueFd, DriverError> connect(std::string_view socket_path,
                                             const ServiceTiming& timing,
                                             std::int64_t connect_timeout_ms) {
  auto socket = core::socket_io::connect_unix(
      socket_path, connect_timeout_ms > 0 ? connect_timeout_ms : timing.write_timeout_ms,
      timing.peer);
  if (!socket) {
    return std::unexpected(DriverError::connection(
        std::string(socket_path), "connect trusted service session: " + socket.error().message));
  }
  if (auto set = core::socket_io::set_timeouts(socket->get(), timing.write_timeout_ms,
                                               timing.read_timeout_ms);
      !set) {
    return std::unexpected(DriverError::connection(
        std::string(socket_path),
        "configure trusted service session timeout: " + set.error().message));
  }
  return std::move(*socket);
}

}  // namespace service_session

std::expected<void, DriverError> ServiceSessionClient::open_locked(std::string_view clone_failure,
                                                                   std::int64_t bound) {
  if (interrupted()) return std::unexpected(DriverError::closed());
  auto new_socket = service_session::connect(
      socket_path_, timing_,
      core::socket_io::call_timeout_within(timing_.write_timeout_ms, bound, clock()));
  if (!new_socket) return std::unexpected(new_socket.error());
  auto new_writer = core::socket_io::duplicate(new_socket->get());
  if (!new_writer) {
    return std::unexpected(DriverError::connection(
        socket_path_, std::string(clone_failure) + new_writer.error().message));
  }
  Connection& connection = *connection_;
  std::lock_guard live(live_mutex_);
  // An interrupt that came while this connection was being made refuses it too.
  if (interrupted_) return std::unexpected(DriverError::closed());
  connection.socket = std::move(*new_socket);
  connection.writer = std::move(*new_writer);
  connection.reader = std::make_unique<LineReader>(
      connection.socket.get(), kReaderBytes, timing_.max_reply_bytes, timing_.read_timeout_ms);
  live_fd_ = connection.socket.get();
  return {};
}

bool ServiceSessionClient::interrupted() {
  std::lock_guard live(live_mutex_);
  return interrupted_;
}

ServiceSessionClient::ServiceSessionClient(std::string socket_path, ServiceTiming timing,
                                           std::unique_ptr<Connection> connection)
    : socket_path_(std::move(socket_path)),
      timing_(std::move(timing)),
      connection_(std::move(connection)) {}

ServiceSessionClient::~ServiceSessionClient() {
  // As abandon: nothing is said to the helper; the handles close with the connection.
  std::lock_guard lock(mutex_);
  connection_->needs_resume = true;
}

const base::Clock& ServiceSessionClient::clock() const {
  return timing_.clock != nullptr ? *timing_.clock : base::real_clock();
}

base::Sleeper& ServiceSessionClient::sleeper() const {
  return timing_.sleeper != nullptr ? *timing_.sleeper : base::real_sleeper();
}

std::expected<std::shared_ptr<ServiceSessionClient>, DriverError>
ServiceSessionClient::connect_and_bind(std::string socket_path,
                                       const TrustedSessionOptions& options,
                                       core::daemon::DaemonClientKind client_kind,
                                       const ServiceTiming& timing) {
  core::daemon::ExchangeLimits metadata_limits = timing.metadata;
  if (timing.peer) metadata_limits.peer = timing.peer;
  auto metadata = core::daemon::request_daemon_metadata(socket_path, metadata_limits);
  if (!metadata) {
    return std::unexpected(DriverError::connection(
        socket_path, "read service compatibility metadata: " + metadata.error().message));
  }
  if (auto compatible = validate_daemon_metadata(*metadata); !compatible) {
    return std::unexpected(compatible.error());
  }
  std::shared_ptr<ServiceSessionClient> client(
      new ServiceSessionClient(socket_path, timing, std::make_unique<Connection>()));
  {
    std::lock_guard lock(client->mutex_);
    if (auto opened = client->open_locked("clone trusted service connection: ", kNever); !opened) {
      return std::unexpected(opened.error());
    }
  }

  auto bound = client->request(DaemonRequest{
      .method = "trusted_session_begin", .args = options.to_json(), .client_kind = client_kind});
  if (!bound) return std::unexpected(bound.error());
  auto credential = non_empty_credential(*bound);
  if (!credential) {
    return std::unexpected(DriverError::protocol("trusted service bind omitted resume credential"));
  }
  std::lock_guard lock(client->mutex_);
  client->connection_->resume_credential = std::move(*credential);
  return client;
}

std::expected<Value, DriverError> ServiceSessionClient::request(const DaemonRequest& request) {
  return exchange(request, {});
}

std::expected<Value, DriverError> ServiceSessionClient::exchange(const DaemonRequest& request,
                                                                 const AnswerCheck& fits) {
  std::lock_guard lock(mutex_);
  Connection& connection = *connection_;
  if (interrupted()) return std::unexpected(DriverError::closed());
  if (connection.needs_resume) {
    if (auto resumed = resume_locked(); !resumed) return std::unexpected(resumed.error());
  }
  const bool is_call = request.method == "trusted_session_call";
  // A broken exchange: the next one reconnects. For a tool call nobody can tell whether the
  // helper acted, so the outcome is unknown.
  const auto broken = [&](std::string message, bool parse_step) {
    connection.needs_resume = true;
    if (is_call) {
      return std::unexpected(
          DriverError::outcome_unknown(std::move(message), ActionCompletion::kUnknown));
    }
    return std::unexpected(parse_step ? DriverError::protocol(std::move(message))
                                      : DriverError::connection(socket_path_, std::move(message)));
  };

  // One request, one line: anything already waiting is an answer nobody asked for (a helper
  // that answered twice), and read now it would pass for this request's answer.
  if (connection.reader->unasked_bytes()) {
    return broken("read trusted service response: helper sent a reply no request asked for", false);
  }
  if (auto written = connection.write(request, timing_, clock()); !written) {
    return broken("write trusted service request: " + written.error().message, false);
  }
  auto reply = read_response_line(*connection.reader, timing_, clock());
  if (!reply) {
    if (reply.error().malformed) {
      return broken("parse trusted service response: " + reply.error().message, true);
    }
    return broken("read trusted service response: " + reply.error().message, false);
  }
  if (!*reply) return broken("trusted service connection closed", false);
  auto response = core::daemon::read_response_line(**reply, timing_.max_reply_values);
  if (!response) return broken("parse trusted service response: " + response.error(), true);

  if (response->ok) {
    Value result = response->result.value_or(Value(nullptr));
    if (fits) {
      if (auto misfit = fits(result)) {
        return broken("parse trusted service response: not this request's answer: " + *misfit,
                      true);
      }
    }
    return result;
  }
  return std::unexpected(DriverError::tool_failed(
      request.name.value_or(request.method),
      response->error.value_or("trusted service request failed"),
      response->exit_code ? std::to_string(*response->exit_code) : std::string()));
}

std::expected<Value, DriverError> ServiceSessionClient::invoke(std::string tool, Value arguments,
                                                               const AnswerCheck& fits) {
  return exchange(
      DaemonRequest{
          .method = "trusted_session_call", .name = std::move(tool), .args = std::move(arguments)},
      fits);
}

std::expected<void, DriverError> ServiceSessionClient::resume_locked(std::int64_t bound) {
  Connection& connection = *connection_;
  if (connection.resume_credential.empty()) return std::unexpected(DriverError::closed());
  for (int attempt = 0;; ++attempt) {
    if (auto opened = open_locked("clone resumed trusted service connection: ", bound); !opened) {
      return std::unexpected(opened.error());
    }

    if (auto written = connection.write(
            DaemonRequest{.method = "trusted_session_resume",
                          .args = Value{{"resume_credential", connection.resume_credential}}},
            timing_, clock(), bound);
        !written) {
      return std::unexpected(DriverError::connection(
          socket_path_, "write trusted session resume: " + written.error().message));
    }
    auto reply = read_response_line(*connection.reader, timing_, clock(), bound);
    if (!reply) {
      if (reply.error().malformed) {
        return std::unexpected(DriverError::protocol("parse trusted session resume response: " +
                                                     reply.error().message));
      }
      return std::unexpected(DriverError::connection(
          socket_path_, "read trusted session resume: " + reply.error().message));
    }
    if (!*reply) {
      return std::unexpected(
          DriverError::connection(socket_path_, "trusted service closed during resume"));
    }
    auto response = core::daemon::read_response_line(**reply, timing_.max_reply_values);
    if (!response) {
      return std::unexpected(
          DriverError::protocol("parse trusted session resume response: " + response.error()));
    }
    if (response->ok) {
      auto credential = non_empty_credential(response->result.value_or(Value(nullptr)));
      if (!credential) {
        return std::unexpected(
            DriverError::protocol("trusted session resume omitted rotated credential"));
      }
      connection.resume_credential = std::move(*credential);
      connection.needs_resume = false;
      return {};
    }
    std::string refusal = response->error.value_or("trusted session resume failed");
    if (refusal.find(kResumeRetryMarker) != std::string::npos && attempt != kLastResumeAttempt) {
      sleeper().sleep_for(timing_.resume_pause_ms);
      continue;
    }
    connection.resume_credential.clear();
    return std::unexpected(DriverError::connection(socket_path_, std::move(refusal)));
  }
}

void ServiceSessionClient::close() {
  const std::int64_t bound = base::deadline_after(clock().monotonic_ms(), timing_.close_ms);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // An exchange holds the session, for as long as its helper takes: it is cut off rather than
    // waited for, and it lets go of the lock as soon as its read or write returns.
    interrupt();
    while (!lock.try_lock()) {
      const std::int64_t left = bound - clock().monotonic_ms();
      if (left <= 0) return;
      sleeper().sleep_for(std::min<std::int64_t>(left, kCloseLockPollMs));
    }
    connection_->needs_resume = true;
    return;
  }
  Connection& connection = *connection_;
  if (interrupted()) {
    connection.needs_resume = true;
    return;
  }
  if (connection.needs_resume && !resume_locked(bound)) return;
  // Neither a failed write nor the helper's answer or silence changes anything: the session is
  // over for this client.
  (void)connection.write(DaemonRequest{.method = "trusted_session_end"}, timing_, clock(), bound);
  (void)read_response_line(*connection.reader, timing_, clock(), bound);
  connection.needs_resume = true;
}

void ServiceSessionClient::interrupt() {
  std::lock_guard live(live_mutex_);
  interrupted_ = true;
  if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
}

void ServiceSessionClient::abandon() {
  std::lock_guard lock(mutex_);
  connection_->needs_resume = true;
}

}  // namespace qor::sdk
