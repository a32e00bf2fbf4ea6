// The embedded host: the phase machine over one daemon child, its start-up (spawn, readiness
// polling, metadata proof), stop, the notice of a child that ended by itself, and the host's end.
#include "driver/sdk/embedded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "driver/core/daemon.h"
#include "driver/core/socket_io.h"
#include "driver/sdk/metadata.h"

namespace qor::sdk {
namespace {

using base::UniqueFd;

EmbeddedDriverError error_of(EmbeddedDriverErrorKind kind, std::string message = {}) {
  return EmbeddedDriverError{.kind = kind, .message = std::move(message)};
}

// A value as a debug rendering shows an optional text: None, or Some("value").
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + base::json::write(base::json::Value(*value)) + ")";
}

std::optional<std::string> metadata_mismatch(const core::daemon::DaemonMetadata& metadata,
                                             pid_t spawned, const std::string& bundle_id) {
  if (metadata.pid != static_cast<std::uint32_t>(spawned)) {
    return "endpoint pid " + std::to_string(metadata.pid) + " does not match spawned pid " +
           std::to_string(spawned);
  }
  if (!metadata.embedded) return "daemon did not confirm embedded mode";
  if (metadata.host_bundle_id != bundle_id) {
    return "daemon host bundle id " + debug_optional(metadata.host_bundle_id) + " does not match " +
           bundle_id;
  }
  return version_mismatch(metadata);
}

// The probe's wrong-peer text without its "connect to <path>: " prefix.
std::string peer_text(const std::string& message) {
  const std::size_t at = message.find("socket served by");
  return at == std::string::npos ? message : message.substr(at);
}

EmbeddedExit exit_record(const std::string& instance_id, const ExitStatus& status) {
  return EmbeddedExit{instance_id, status.code(), status.success()};
}

}  // namespace

std::string EmbeddedDriverError::text() const {
  switch (kind) {
    case EmbeddedDriverErrorKind::kInvalidOptions:
      return "invalid embedded driver options: " + message;
    case EmbeddedDriverErrorKind::kEndpoint:
      return "embedded driver endpoint " + socket_path + ": " + message;
    case EmbeddedDriverErrorKind::kSpawn:
      return "spawn " + binary_path + ": " + message;
    case EmbeddedDriverErrorKind::kStartupCancelled:
      return "embedded driver startup cancelled";
    case EmbeddedDriverErrorKind::kStartupTimeout:
      return "embedded driver not ready within " + std::to_string(startup_timeout_ms) + "ms";
    case EmbeddedDriverErrorKind::kExitedDuringStartup:
      return "embedded driver exited during startup" +
             (exit_code ? " with code " + std::to_string(*exit_code) : std::string(" by a signal"));
    case EmbeddedDriverErrorKind::kMetadata:
      return "embedded driver metadata: " + message;
    case EmbeddedDriverErrorKind::kIo:
      return "embedded driver: " + message;
  }
  return message;
}

struct EmbeddedQorDriverHost::RunningProcess {
  SocketFolder folder;  // first: removed last, once the socket is gone
  ChildProcess child;
  UniqueFd liveness;  // the write end of the child's standard input
  EndpointIdentity identity;
  EmbeddedDriverConnection connection;

  // Ends a child the host gives up on: no shutdown cue honoured, its socket removed.
  void kill_and_clean_up() {
    (void)liveness.close();
    (void)child.kill();
    cleanup_owned_endpoint(connection.socket_path, identity);
  }
};

namespace {

// A failed start's socket, removed once the child is reaped: a child that crashed or was given up
// on before its socket was proven its own leaves nothing behind in the folder made for it.
class FailedStartSocket {
 public:
  FailedStartSocket() = default;
  FailedStartSocket(const FailedStartSocket&) = delete;
  FailedStartSocket& operator=(const FailedStartSocket&) = delete;
  ~FailedStartSocket() {
    if (!path_.empty()) remove_left_socket(path_);
  }
  void watch(std::string path) { path_ = std::move(path); }
  void disarm() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// Held by a start attempt: released still armed (the attempt failed), it returns the phase to
// Idle if it is still this attempt's, and wakes every waiter.
class EmbeddedQorDriverHost::StartupGuard {
 public:
  StartupGuard(EmbeddedQorDriverHost& host, std::string instance_id)
      : host_(host), instance_id_(std::move(instance_id)) {}
  ~StartupGuard() {
    if (!armed_) return;
    {
      std::lock_guard lock(host_.mutex_);
      const auto* starting = std::get_if<Starting>(&host_.phase_);
      if (starting != nullptr && starting->instance_id == instance_id_) host_.phase_ = Idle{};
    }
    host_.changed_.notify_all();
  }
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  EmbeddedQorDriverHost& host_;
  std::string instance_id_;
  bool armed_ = true;
};

// Held while a stop shuts the child down: released still holding the process (the stop was
// abandoned halfway), it kills the child, removes its socket and returns the phase to Idle.
class EmbeddedQorDriverHost::StopGuard {
 public:
  StopGuard(EmbeddedQorDriverHost& host, std::unique_ptr<RunningProcess> process)
      : host_(host), process_(std::move(process)) {}
  ~StopGuard() {
    if (!process_) return;
    process_->kill_and_clean_up();
    const std::string id = process_->connection.instance_id;
    process_.reset();
    {
      std::lock_guard lock(host_.mutex_);
      const auto* stopping = std::get_if<Stopping>(&host_.phase_);
      if (stopping != nullptr && stopping->instance_id == id) host_.phase_ = Idle{};
    }
    host_.changed_.notify_all();
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;
  RunningProcess& running() { return *process_; }
  std::unique_ptr<RunningProcess> disarm() { return std::move(process_); }

 private:
  EmbeddedQorDriverHost& host_;
  std::unique_ptr<RunningProcess> process_;
};

std::expected<std::shared_ptr<EmbeddedQorDriverHost>, EmbeddedDriverError>
EmbeddedQorDriverHost::with_options(EmbeddedDriverHostOptions options, HostTiming timing) {
  auto validated = validate_options(std::move(options));
  if (!validated) {
    return std::unexpected(error_of(EmbeddedDriverErrorKind::kInvalidOptions, validated.error()));
  }
  return std::shared_ptr<EmbeddedQorDriverHost>(
      new EmbeddedQorDriverHost(std::move(*validated), timing));
}

EmbeddedQorDriverHost::EmbeddedQorDriverHost(ValidatedOptions options, HostTiming timing)
    : options_(std::move(options)), timing_(timing), phase_(Idle{}) {}

EmbeddedQorDriverHost::~EmbeddedQorDriverHost() {
  std::lock_guard lock(mutex_);
  if (auto* starting = std::get_if<Starting>(&phase_)) {
    starting->cancelled->store(true, std::memory_order_release);
  } else if (auto* running = std::get_if<Running>(&phase_)) {
    running->process->kill_and_clean_up();
    // Releasing the process reaps the killed child: no zombie outlives the host.
    running->process.reset();
  }
  phase_ = Idle{};
}

const base::Clock& EmbeddedQorDriverHost::clock() const {
  return timing_.clock != nullptr ? *timing_.clock : base::real_clock();
}

base::Sleeper& EmbeddedQorDriverHost::sleeper() const {
  return timing_.sleeper != nullptr ? *timing_.sleeper : base::real_sleeper();
}

std::vector<std::string> EmbeddedQorDriverHost::serve_args(std::string_view socket_path) const {
  return sdk::serve_args(options_, socket_path);
}

EmbeddedMcpConfiguration EmbeddedQorDriverHost::mcp_configuration(
    std::string_view socket_path) const {
  return sdk::mcp_configuration(options_, socket_path);
}

std::optional<EmbeddedExit> EmbeddedQorDriverHost::last_exit() const {
  std::lock_guard lock(mutex_);
  return last_exit_;
}

void EmbeddedQorDriverHost::refresh_exit_locked() {
  auto* running = std::get_if<Running>(&phase_);
  if (running == nullptr) return;
  RunningProcess& process = *running->process;
  auto exited = process.child.try_wait();
  // A child that cannot be inspected counts as still running.
  if (!exited || !*exited) return;
  cleanup_owned_endpoint(process.connection.socket_path, process.identity);
  last_exit_ = exit_record(process.connection.instance_id, **exited);
  phase_ = Idle{};
}

bool EmbeddedQorDriverHost::running() {
  std::lock_guard lock(mutex_);
  refresh_exit_locked();
  return std::holds_alternative<Running>(phase_);
}

std::expected<std::optional<ExitStatus>, std::string> EmbeddedQorDriverHost::wait_for_exit(
    ChildProcess& child, std::int64_t limit_ms) {
  const std::int64_t deadline = base::deadline_after(clock().monotonic_ms(), limit_ms);
  for (;;) {
    auto exited = child.try_wait();
    if (!exited || *exited) return exited;
    const std::int64_t left = deadline - clock().monotonic_ms();
    if (left <= 0) return std::optional<ExitStatus>();
    sleeper().sleep_for(std::min(left, timing_.exit_poll_ms));
  }
}

void EmbeddedQorDriverHost::terminate_startup_child(ChildProcess& child) {
  auto exited = wait_for_exit(child, timing_.startup_grace_ms);
  if (exited && *exited) return;
  (void)child.kill();
  (void)child.wait();
}

std::expected<EmbeddedDriverConnection, EmbeddedDriverError> EmbeddedQorDriverHost::start(
    int executable_fd) {
  // The attempt keeps the host alive whatever its other owners do meanwhile.
  const auto self = shared_from_this();
  std::unique_lock lock(mutex_);
  for (;;) {
    refresh_exit_locked();
    if (const auto* running = std::get_if<Running>(&phase_)) return running->process->connection;
    if (!std::holds_alternative<Idle>(phase_)) {
      changed_.wait(lock);
      continue;
    }
    const std::string instance_id = base::uuid_v4();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    phase_ = Starting{instance_id, cancelled};
    lock.unlock();
    return perform_start(instance_id, cancelled, executable_fd);
  }
}

std::expected<EmbeddedDriverConnection, EmbeddedDriverError> EmbeddedQorDriverHost::perform_start(
    const std::string& instance_id, const std::shared_ptr<std::atomic<bool>>& cancelled,
    int executable_fd) {
  StartupGuard guard(*this, instance_id);
  std::string socket_path;
  SocketFolder folder;
  // Declared before the child, so it acts once the child is reaped, and before the folder is
  // removed.
  FailedStartSocket left_socket;
  if (options_.socket_path) {
    socket_path = *options_.socket_path;
  } else {
    auto chosen = default_socket_path(instance_id);
    if (!chosen) {
      return std::unexpected(EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kEndpoint,
                                                 .message = std::move(chosen.error())});
    }
    socket_path = std::move(chosen->path);
    folder = std::move(chosen->folder);
  }
  if (auto prepared = prepare_endpoint(socket_path); !prepared) {
    if (prepared.error().invalid_path) {
      return std::unexpected(
          error_of(EmbeddedDriverErrorKind::kInvalidOptions, prepared.error().message));
    }
    return std::unexpected(EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kEndpoint,
                                               .message = prepared.error().message,
                                               .socket_path = socket_path});
  }

  const auto spawn_error = [&](std::string message) {
    return std::unexpected(EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kSpawn,
                                               .message = std::move(message),
                                               .binary_path = options_.binary_path});
  };
  int liveness[2];
  if (::pipe2(liveness, O_CLOEXEC) != 0) {
    return spawn_error("failed to create parent-liveness stdin pipe");
  }
  UniqueFd liveness_read(liveness[0]);
  UniqueFd liveness_write(liveness[1]);
  std::vector<std::string> environment;
  for (const auto& variable : safe_environment(options_.environment)) {
    environment.push_back(variable.name + "=" + variable.value);
  }
  environment.push_back("QOR_DRIVER_EMBEDDED_HOST_PID=" + std::to_string(::getpid()));
  auto spawned = ChildProcess::spawn(SpawnRequest{.program = options_.binary_path,
                                                  .executable_fd = executable_fd,
                                                  .args = serve_args(socket_path),
                                                  .environment = std::move(environment),
                                                  .stdin_fd = liveness_read.get(),
                                                  .stdout_fd = -1,
                                                  .inherit_stderr = options_.inherit_stderr});
  if (!spawned) return spawn_error(std::move(spawned.error()));
  ChildProcess child = std::move(*spawned);
  (void)liveness_read.close();
  // A path the caller named is only ever removed when proven the child's; one chosen here lies
  // in a folder nobody else may enter, under a name of this attempt.
  if (!options_.socket_path) left_socket.watch(socket_path);
  if (child.pid() <= 0) return spawn_error("spawned process has no pid");

  const std::int64_t startup_ms = options_.startup_timeout.count();
  const auto timed_out = [&] {
    return std::unexpected(
        EmbeddedDriverError{.kind = EmbeddedDriverErrorKind::kStartupTimeout,
                            .startup_timeout_ms = static_cast<std::uint64_t>(startup_ms)});
  };
  const auto cancelled_error = [] {
    return std::unexpected(error_of(EmbeddedDriverErrorKind::kStartupCancelled));
  };
  const core::daemon::ExchangeLimits probe_limits{
      .write_timeout_ms = timing_.probe_io_timeout_ms,
      .read_timeout_ms = timing_.probe_io_timeout_ms,
      .write_deadline_ms = timing_.probe_wait_ms,
      .read_deadline_ms = timing_.probe_wait_ms,
      .whole_ms = timing_.probe_wait_ms,
      .clock = &clock(),
      .peer = core::socket_io::Peer{static_cast<std::uint32_t>(::geteuid()),
                                    static_cast<std::int32_t>(child.pid())}};
  const std::int64_t deadline = base::deadline_after(clock().monotonic_ms(), startup_ms);
  std::optional<core::daemon::DaemonMetadata> metadata;
  while (!metadata) {
    if (cancelled->load(std::memory_order_acquire)) {
      terminate_startup_child(child);
      return cancelled_error();
    }
    auto exited = child.try_wait();
    if (!exited) {
      return std::unexpected(
          error_of(EmbeddedDriverErrorKind::kIo, "inspect startup child: " + exited.error()));
    }
    if (*exited) {
      return std::unexpected(EmbeddedDriverError{
          .kind = EmbeddedDriverErrorKind::kExitedDuringStartup, .exit_code = (*exited)->code()});
    }
    if (clock().monotonic_ms() >= deadline) {
      terminate_startup_child(child);
      return timed_out();
    }
    if (!endpoint_may_be_ready(socket_path)) {
      sleeper().sleep_for(timing_.poll_interval_ms);
      continue;
    }
    // The probe is bounded by its own deadlines, so it never outlives this attempt.
    auto probe = core::daemon::request_daemon_metadata(socket_path, probe_limits);
    if (probe) {
      metadata = std::move(*probe);
    } else if (probe.error().kind == core::daemon::ErrorKind::kTimedOut) {
      terminate_startup_child(child);
      return timed_out();
    } else if (probe.error().kind == core::daemon::ErrorKind::kPeer) {
      // Another process answers on the child's socket: no retry can make it the child. Its
      // socket is not the child's to remove.
      terminate_startup_child(child);
      return std::unexpected(error_of(EmbeddedDriverErrorKind::kMetadata,
                                      "endpoint " + peer_text(probe.error().message)));
    } else {
      sleeper().sleep_for(timing_.poll_interval_ms);
    }
  }

  auto identity = capture_endpoint_identity(socket_path);
  if (!identity) {
    terminate_startup_child(child);
    return std::unexpected(error_of(EmbeddedDriverErrorKind::kIo, identity.error()));
  }
  if (auto mismatch = metadata_mismatch(*metadata, child.pid(), options_.host_bundle_id)) {
    terminate_startup_child(child);
    cleanup_owned_endpoint(socket_path, *identity);
    return std::unexpected(error_of(EmbeddedDriverErrorKind::kMetadata, *mismatch));
  }
  EmbeddedDriverConnection connection{socket_path,
                                      instance_id,
                                      metadata->driver_version,
                                      metadata->contract_version,
                                      metadata->mcp_protocol_version,
                                      mcp_configuration(socket_path),
                                      static_cast<std::uint32_t>(child.pid())};
  const auto abandon = [&] {
    terminate_startup_child(child);
    cleanup_owned_endpoint(socket_path, *identity);
    return cancelled_error();
  };
  if (cancelled->load(std::memory_order_acquire)) return abandon();

  std::unique_lock lock(mutex_);
  const auto* starting = std::get_if<Starting>(&phase_);
  if (starting == nullptr || starting->instance_id != instance_id) {
    lock.unlock();
    return abandon();
  }
  phase_ = Running{std::make_unique<RunningProcess>(RunningProcess{
      std::move(folder), std::move(child), std::move(liveness_write), *identity, connection})};
  left_socket.disarm();
  guard.disarm();
  lock.unlock();
  changed_.notify_all();
  return connection;
}

std::expected<void, EmbeddedDriverError> EmbeddedQorDriverHost::stop() {
  std::unique_lock lock(mutex_);
  std::unique_ptr<RunningProcess> taken;
  while (!taken) {
    refresh_exit_locked();
    if (std::holds_alternative<Idle>(phase_)) return {};
    if (auto* starting = std::get_if<Starting>(&phase_)) {
      starting->cancelled->store(true, std::memory_order_release);
      changed_.wait(lock);
      continue;
    }
    if (auto* running = std::get_if<Running>(&phase_)) {
      taken = std::move(running->process);
      phase_ = Stopping{taken->connection.instance_id};
      continue;
    }
    changed_.wait(lock);  // another stop is under way
  }
  lock.unlock();

  StopGuard guard(*this, std::move(taken));
  RunningProcess& process = guard.running();
  (void)process.liveness.close();  // the child's cue to shut down
  std::expected<void, EmbeddedDriverError> result;
  std::optional<ExitStatus> status;
  auto exited = wait_for_exit(process.child, options_.shutdown_timeout.count());
  if (!exited) {
    result = std::unexpected(
        error_of(EmbeddedDriverErrorKind::kIo, "wait for embedded daemon: " + exited.error()));
  } else if (*exited) {
    status = **exited;
  } else if (auto killed = process.child.kill(); !killed) {
    result = std::unexpected(
        error_of(EmbeddedDriverErrorKind::kIo, "force-kill embedded daemon: " + killed.error()));
  } else if (auto reaped = process.child.wait(); !reaped) {
    result = std::unexpected(error_of(EmbeddedDriverErrorKind::kIo,
                                      "reap force-killed embedded daemon: " + reaped.error()));
  } else {
    status = *reaped;
  }

  std::unique_ptr<RunningProcess> stopped = guard.disarm();
  cleanup_owned_endpoint(stopped->connection.socket_path, stopped->identity);
  const std::string instance_id = stopped->connection.instance_id;
  stopped.reset();
  lock.lock();
  phase_ = Idle{};
  if (status) last_exit_ = exit_record(instance_id, *status);
  lock.unlock();
  changed_.notify_all();
  return result;
}

}  // namespace qor::sdk
