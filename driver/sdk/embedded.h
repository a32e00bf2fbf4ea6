// The supervised driver helper: at most one daemon child at a time, launched with its command
// line and cleaned environment on a private socket, accepted only once its metadata proves it is
// the very child spawned, stopped through its liveness pipe (killed when it does not go), noticed
// when it ends by itself, and killed when the host goes. Every child is reaped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "driver/sdk/child_process.h"
#include "driver/sdk/embedded_endpoint.h"
#include "driver/sdk/embedded_options.h"

namespace qor::sdk {

enum class EmbeddedDriverErrorKind {
  kInvalidOptions,
  kEndpoint,
  kSpawn,
  kStartupCancelled,
  kStartupTimeout,
  kExitedDuringStartup,
  kMetadata,
  kIo,
};

struct EmbeddedDriverError {
  EmbeddedDriverErrorKind kind = EmbeddedDriverErrorKind::kIo;
  std::string message{};                 // kInvalidOptions, kEndpoint, kSpawn, kMetadata, kIo
  std::string socket_path{};             // kEndpoint
  std::string binary_path{};             // kSpawn
  std::uint64_t startup_timeout_ms = 0;  // kStartupTimeout
  std::optional<int> exit_code = std::nullopt;  // kExitedDuringStartup; none after a signal

  std::string text() const;
  bool operator==(const EmbeddedDriverError&) const = default;
};

struct EmbeddedDriverConnection {
  std::string socket_path;
  std::string instance_id;  // the start attempt's version-4 UUID
  std::string driver_version;
  std::string contract_version;
  std::string mcp_protocol_version;
  EmbeddedMcpConfiguration mcp;
  std::uint32_t pid = 0;
  bool operator==(const EmbeddedDriverConnection&) const = default;
};

// The last daemon child that ended.
struct EmbeddedExit {
  std::string instance_id;
  std::optional<int> exit_code;  // none when a signal ended it
  bool success = false;
};

// Time sources of the host and the bound of its start-up metadata probe. Tests shorten the
// probe's per-call socket time-out so that an injected clock decides when it gives up.
struct HostTiming {
  const base::Clock* clock = nullptr;  // the real clock when null
  base::Sleeper* sleeper = nullptr;    // the real sleeper when null
  std::int64_t poll_interval_ms = 50;
  std::int64_t probe_wait_ms = 500;        // the whole probe, connect to reply
  std::int64_t probe_io_timeout_ms = 500;  // each probe read or write call
  std::int64_t startup_grace_ms = 250;     // a failed start's child before the kill
  std::int64_t exit_poll_ms = 10;          // while waiting for a child to end
};

class EmbeddedQorDriverHost : public std::enable_shared_from_this<EmbeddedQorDriverHost> {
 public:
  // Checks the options (nothing is touched) and builds an idle host.
  static std::expected<std::shared_ptr<EmbeddedQorDriverHost>, EmbeddedDriverError> with_options(
      EmbeddedDriverHostOptions options, HostTiming timing = {});

  // The running child's connection, starting one if none runs. Concurrent calls share one start.
  // Blocks until the child is ready or the start failed. A child started here runs the file open
  // on `executable_fd` when one is given (the file the caller checked), else `binary_path`.
  std::expected<EmbeddedDriverConnection, EmbeddedDriverError> start(int executable_fd = -1);
  // Ends the running child (a start in progress is cancelled); the error is Io.
  std::expected<void, EmbeddedDriverError> stop();
  // True while a child started here runs; one that ended by itself is noticed (and its socket
  // removed) here.
  bool running();

  std::vector<std::string> serve_args(std::string_view socket_path) const;
  EmbeddedMcpConfiguration mcp_configuration(std::string_view socket_path) const;

  const ValidatedOptions& options() const { return options_; }
  std::optional<EmbeddedExit> last_exit() const;

  // Kills a running child and cancels a start in progress; never waits for a stop.
  ~EmbeddedQorDriverHost();
  EmbeddedQorDriverHost(const EmbeddedQorDriverHost&) = delete;
  EmbeddedQorDriverHost& operator=(const EmbeddedQorDriverHost&) = delete;

 private:
  struct RunningProcess;
  struct Idle {};
  struct Starting {
    std::string instance_id;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Running {
    std::unique_ptr<RunningProcess> process;
  };
  struct Stopping {
    std::string instance_id;
  };
  using Phase = std::variant<Idle, Starting, Running, Stopping>;
  class StartupGuard;
  class StopGuard;

  EmbeddedQorDriverHost(ValidatedOptions options, HostTiming timing);

  std::expected<EmbeddedDriverConnection, EmbeddedDriverError> perform_start(
      const std::string& instance_id, const std::shared_ptr<std::atomic<bool>>& cancelled,
      int executable_fd);
  void refresh_exit_locked();
  void terminate_startup_child(ChildProcess& child);
  // Waits up to `limit_ms` for the child to end; nothing when it still runs.
  std::expected<std::optional<ExitStatus>, std::string> wait_for_exit(ChildProcess& child,
                                                                      std::int64_t limit_ms);
  const base::Clock& clock() const;
  base::Sleeper& sleeper() const;

  ValidatedOptions options_;
  HostTiming timing_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_;                            // guarded by mutex_
  std::optional<EmbeddedExit> last_exit_;  // guarded by mutex_
};

}  // namespace qor::sdk
