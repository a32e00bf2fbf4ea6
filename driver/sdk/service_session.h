// The trusted service session: one long-lived connection to the driver helper's socket on which a
// trusted session is opened once and every tool call is then sent, one JSON line each way. A
// broken connection is replaced and re-bound with a resume credential the helper rotates.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/daemon.h"
#include "driver/core/socket_io.h"
#include "driver/sdk/errors.h"
#include "driver/sdk/session_options.h"

namespace qor::sdk {

// Time-outs and time sources of a service session; the defaults are the protocol's.
struct ServiceTiming {
  std::int64_t read_timeout_ms = 10'000;     // each read call
  std::int64_t write_timeout_ms = 5'000;     // each write call
  std::int64_t write_deadline_ms = 120'000;  // one request line
  std::int64_t read_deadline_ms = 120'000;   // one reply line
  std::int64_t resume_pause_ms = 10;         // between resume attempts the helper refused
  // The whole of `close`, a resume included: the protocol's shortest limit (the write time-out),
  // so a release never holds the session, or its caller, for minutes.
  std::int64_t close_ms = 5'000;
  std::size_t max_reply_bytes = core::socket_io::kMaxReplyLineBytes;
  std::size_t max_reply_values = core::daemon::kMaxReplyValues;
  const base::Clock* clock = nullptr;  // the real clock when null
  base::Sleeper* sleeper = nullptr;    // the real sleeper when null
  // The compatibility read on its own connection before a session is opened.
  core::daemon::ExchangeLimits metadata;
  // Who must serve the socket: every connection of the session (its compatibility read too) to
  // anyone else is refused before a byte is sent.
  std::optional<core::socket_io::Peer> peer = std::nullopt;
};

namespace service_session {

// A connection to the helper's socket with the session's per-call time-outs set; the connect
// itself waits at most `connect_timeout_ms` (the write time-out when 0).
std::expected<base::UniqueFd, DriverError> connect(std::string_view socket_path,
                                                   const ServiceTiming& timing = {},
                                                   std::int64_t connect_timeout_ms = 0);

}  // namespace service_session

class ServiceSessionClient {
 public:
  // Reads and checks the helper's metadata on a connection of its own, then connects and opens
  // the trusted session with "trusted_session_begin".
  static std::expected<std::shared_ptr<ServiceSessionClient>, DriverError> connect_and_bind(
      std::string socket_path, const TrustedSessionOptions& options,
      core::daemon::DaemonClientKind client_kind, const ServiceTiming& timing = {});

  ~ServiceSessionClient();
  ServiceSessionClient(const ServiceSessionClient&) = delete;
  ServiceSessionClient& operator=(const ServiceSessionClient&) = delete;

  // Why a successful reply's result cannot be the answer to the request just written; nothing
  // when it may be.
  using AnswerCheck = std::function<std::optional<std::string>(const base::json::Value& result)>;

  // One exchange, with the session's lock held for the whole write and read; resumes first when
  // the connection broke before. Gives the reply's result (null when absent).
  std::expected<base::json::Value, DriverError> request(const core::daemon::DaemonRequest& request);
  // A "trusted_session_call" of `tool`. Blocks; run it off any thread that must stay responsive.
  // No request id travels with a reply, so a result that `fits` refuses (a helper's answer to an
  // earlier call that came late) breaks the exchange as a malformed reply does rather than being
  // taken for this call's.
  std::expected<base::json::Value, DriverError> invoke(std::string tool,
                                                       base::json::Value arguments,
                                                       const AnswerCheck& fits = {});
  // Ends the session at the helper ("trusted_session_end"), resuming first if needed; reports
  // nothing. An exchange under way is not waited for: it is interrupted, and nothing more is
  // sent. Returns within the close bound.
  void close();
  // Ends the exchange under way at once (a blocked write or read returns; a call's outcome is
  // unknown) and refuses every later one: the session is over for this client. Never waits, so a
  // stop may call it from any thread.
  void interrupt();
  // Leaves the session without a word to the helper: the next exchange would resume.
  void abandon();

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Connection;
  ServiceSessionClient(std::string socket_path, ServiceTiming timing,
                       std::unique_ptr<Connection> connection);

  std::expected<base::json::Value, DriverError> exchange(const core::daemon::DaemonRequest& request,
                                                         const AnswerCheck& fits);
  // Reconnects and resumes; no step waits past `bound` (a monotonic instant).
  std::expected<void, DriverError> resume_locked(
      std::int64_t bound = std::numeric_limits<std::int64_t>::max());
  // A new connection in place of the old one, whose handles close; its connect does not wait past
  // `bound`. Refused once the session was interrupted.
  std::expected<void, DriverError> open_locked(std::string_view clone_failure, std::int64_t bound);
  bool interrupted();
  const base::Clock& clock() const;
  base::Sleeper& sleeper() const;

  std::string socket_path_;
  ServiceTiming timing_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_
  // The socket an exchange may be blocked on, reachable without the session's lock so that a
  // stop can shut it down. Its handle is only replaced or closed under this lock.
  std::mutex live_mutex_;
  int live_fd_ = -1;          // guarded by live_mutex_
  bool interrupted_ = false;  // guarded by live_mutex_
};

}  // namespace qor::sdk
