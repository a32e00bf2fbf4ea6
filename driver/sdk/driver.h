// The driver client: `QorDriver`, a client of one computer-use driver, and `QorDriverSession`, one
// trusted session on it, each over one of four backends (the helper's daemon socket, the
// in-process driver, a private worker, a remote carrier). The application builds only the daemon
// backend, through `QorDriver::connect`. Every operation blocks its calling thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "driver/core/daemon.h"
#include "driver/sdk/errors.h"
#include "driver/sdk/metadata.h"
#include "driver/sdk/native.h"
#include "driver/sdk/normalize.h"
#include "driver/sdk/remote.h"
#include "driver/sdk/service_session.h"
#include "driver/sdk/session_options.h"
#include "driver/sdk/worker.h"

namespace qor::sdk {

// Time-outs of the daemon backend; the defaults are the protocol's.
struct DriverTiming {
  core::daemon::ExchangeLimits exchange;  // metadata and the goodbye line
  ServiceTiming service;                  // trusted sessions
  // Who must serve the socket (the helper that was launched): every connection the driver makes,
  // metadata, sessions and the goodbye, is refused with anyone else before a byte is sent.
  std::optional<core::socket_io::Peer> peer = std::nullopt;
};

class QorDriverSession;

class QorDriver {
 public:
  // A driver over the helper's daemon socket (the default socket of the namespace "qor-driver"
  // when none is given). Touches nothing: the socket is first used by `metadata` or a session.
  static std::expected<std::shared_ptr<QorDriver>, DriverError> connect(
      std::optional<std::string> socket_path = std::nullopt, DriverTiming timing = {});
  // Drivers over the other backends, for hosts of the client.
  static std::shared_ptr<QorDriver> over_native(std::shared_ptr<NativeDriver> native);
  static std::shared_ptr<QorDriver> over_worker(std::shared_ptr<PrivateWorkerClient> worker);
  static std::shared_ptr<QorDriver> over_remote(RemoteDriverClient remote);

  // The driver's metadata; for the daemon backend also checked for compatibility.
  std::expected<DriverMetadata, DriverError> metadata();
  std::expected<std::shared_ptr<QorDriverSession>, DriverError> create_trusted_session(
      const TrustedSessionOptions& options);

  // The "sdk-" identity a daemon-backed driver says goodbye with; empty for other backends.
  std::string daemon_session_id() const;

 private:
  // The daemon backend; its release sends "session_end" with the driver's identity.
  struct DaemonBackend {
    DaemonBackend(std::string path, std::string id, DriverTiming given)
        : socket_path(std::move(path)), session_id(std::move(id)), timing(std::move(given)) {}
    ~DaemonBackend();
    DaemonBackend(const DaemonBackend&) = delete;
    DaemonBackend& operator=(const DaemonBackend&) = delete;

    std::string socket_path;
    std::string session_id;
    DriverTiming timing;
  };
  using Backend = std::variant<std::shared_ptr<NativeDriver>, std::shared_ptr<DaemonBackend>,
                               std::shared_ptr<PrivateWorkerClient>, RemoteDriverClient>;

  explicit QorDriver(Backend backend) : backend_(std::move(backend)) {}

  Backend backend_;
  core::daemon::DaemonClientKind client_kind_ = core::daemon::DaemonClientKind::kUnknown;
};

class QorDriverSession {
 public:
  struct NativeArm {
    std::shared_ptr<NativeSession> session;
  };
  struct WorkerArm {
    std::string handle;
    std::shared_ptr<PrivateWorkerClient> client;
  };
  struct ServiceArm {
    std::shared_ptr<ServiceSessionClient> client;
  };
  struct RemoteArm {
    std::shared_ptr<RemoteBoundSession> session;
  };
  using Backend = std::variant<NativeArm, WorkerArm, ServiceArm, RemoteArm>;

  explicit QorDriverSession(Backend backend) : backend_(std::move(backend)) {}
  // A session dropped without `close`: a service session is abandoned (nothing sent), a worker
  // session is closed at the worker from a thread of its own, the others are closed.
  ~QorDriverSession();
  QorDriverSession(const QorDriverSession&) = delete;
  QorDriverSession& operator=(const QorDriverSession&) = delete;

  // Calls `tool` with an argument object and normalises its result.
  std::expected<ToolCallResult, DriverError> invoke(std::string_view tool,
                                                    const base::json::Value& arguments);
  // As invoke, with the arguments as JSON text. The in-process backend receives this very text,
  // so that its policy reads the numbers as written here.
  std::expected<ToolCallResult, DriverError> call_tool(std::string_view tool,
                                                       std::string_view arguments);
  // Ends the session; later calls give Closed. Only the first close reaches the driver.
  void close();
  // Cuts off the exchange under way on a helper's socket at once (its outcome is unknown) and
  // refuses later calls; never waits. The other backends have no such exchange to cut off.
  void interrupt();

 private:
  // `text`, when not empty, is the JSON text `arguments` were parsed from.
  std::expected<base::json::Value, DriverError> call(std::string_view tool,
                                                     const base::json::Value& arguments,
                                                     std::string_view text = {});
  std::expected<ToolCallResult, DriverError> invoke(std::string_view tool,
                                                    const base::json::Value& arguments,
                                                    std::string_view text);

  Backend backend_;
  std::atomic<bool> closed_{false};  // the worker and service arms
};

}  // namespace qor::sdk
