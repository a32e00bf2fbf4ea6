// The embedded driver host: start with its identity checks, one call with its limits and the
// screenshot re-encoding, and stop.
#include "src/desktop/embedded.h"

#include <unistd.h>

#include <algorithm>

#include "base/json.h"
#include "src/desktop/capture.h"

namespace veldro::desktop {
namespace {

bool reencodes_captures(Action action) {
  return action == Action::kGetWindowState || action == Action::kGetDesktopState ||
         action == Action::kZoom;
}

}  // namespace

std::expected<std::shared_ptr<EmbeddedHost>, Refused> EmbeddedHost::create(PinnedHelper helper,
                                                                           authority::Mode mode,
                                                                           const Scope& scope,
                                                                           std::uint64_t seconds,
                                                                           Timing timing) {
  if (seconds < 1 || seconds > kMaxSessionSeconds) return std::unexpected(Refused{});
  std::string path = helper.path().string();
  if (!base::json::is_valid_utf8(path)) return std::unexpected(Refused{});

  const bool unrestricted = mode == authority::Mode::kUnrestricted;
  const auto permission = unrestricted ? qor::sdk::SessionPermissionMode::kUnrestricted
                                       : qor::sdk::SessionPermissionMode::kStandard;
  qor::sdk::EmbeddedDriverHostOptions options{
      .startup_timeout_ms = 10'000,
      .shutdown_timeout_ms = 2'000,
      .binary_path = std::move(path),
      .host_bundle_id = std::string(kHostBundleId),
      .environment = {{"QOR_DRIVER_RS_TELEMETRY_ENABLED", "false"},
                      {"QOR_TELEMETRY_ENABLED", "false"}},
      .dangerously_bypass_approvals = unrestricted,
      .permission_mode = permission,
  };
  auto host = qor::sdk::EmbeddedQorDriverHost::with_options(std::move(options), timing.host);
  if (!host) return std::unexpected(Refused{});

  qor::sdk::TrustedSessionOptions session{
      .public_session = scope.task,
      .mode = permission,
      .ttl_seconds = seconds,
      .idle_ttl_seconds = std::min(seconds, kMaxIdleSeconds),
  };
  return std::shared_ptr<EmbeddedHost>(new EmbeddedHost(std::move(helper), mode, std::move(session),
                                                        std::move(*host), std::move(timing)));
}

std::expected<StartedHelper, Refused> EmbeddedHost::start(authority::Mode mode) {
  if (mode != mode_) return std::unexpected(Refused{});
  // The helper runs from the descriptor its check read, so it cannot be swapped in between.
  const auto checked = helper_.verify();
  if (!checked) return std::unexpected(Refused{});
  if (timing_.after_check) timing_.after_check();
  auto connection = host_->start(checked->get());
  if (!connection) return std::unexpected(Refused{});
  if (connection->driver_version != kRequiredDriverVersion || connection->pid == 0) {
    (void)host_->stop();
    return std::unexpected(Refused{});
  }
  // From here a failure to talk to the helper leaves it running: the next start reuses it. Only
  // the child launched may answer on its socket, on every connection the client makes.
  qor::sdk::DriverTiming driver_timing = timing_.driver;
  driver_timing.peer = qor::core::socket_io::Peer{static_cast<std::uint32_t>(::geteuid()),
                                                  static_cast<std::int32_t>(connection->pid)};
  auto driver = qor::sdk::QorDriver::connect(connection->socket_path, std::move(driver_timing));
  if (!driver) return std::unexpected(Refused{});
  auto metadata = (*driver)->metadata();
  if (!metadata) return std::unexpected(Refused{});
  if (!metadata->embedded || metadata->pid != connection->pid ||
      metadata->host_bundle_id != kHostBundleId) {
    (void)host_->stop();
    return std::unexpected(Refused{});
  }
  auto session = (*driver)->create_trusted_session(session_options_);
  if (!session) return std::unexpected(Refused{});
  std::shared_ptr<qor::sdk::QorDriverSession> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(session_, std::move(*session));
    session_lost_ = false;
  }
  return StartedHelper{connection->instance_id, connection->pid};
}

std::expected<std::string, Refused> EmbeddedHost::call(Action action, std::string_view arguments) {
  if (arguments.size() > lifecycle::kMaxArgumentsBytes) return std::unexpected(Refused{});
  const auto parsed = base::json::parse(arguments);
  if (!parsed || !parsed->is_object()) return std::unexpected(Refused{});
  std::shared_ptr<qor::sdk::QorDriverSession> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session) return std::unexpected(Refused{});

  auto result = session->invoke(tool_name(action), *parsed);
  if (!result) note_failure(session, result.error());
  if (!result || result->raw_json.size() > lifecycle::kMaxResultBytes) {
    return std::unexpected(Refused{});
  }
  if (!reencodes_captures(action)) return std::move(result->raw_json);
  return capture::jpeg_captures(result->raw_json);
}

void EmbeddedHost::note_failure(const std::shared_ptr<qor::sdk::QorDriverSession>& session,
                                const qor::sdk::DriverError& error) {
  using Kind = qor::sdk::DriverErrorKind;
  // The resume before the call failed: the helper refused the session's credential, or nobody
  // serves its socket any more. A closed session was refused for good earlier (or a stop cut it
  // off, and took the session away).
  if (error.kind == Kind::kClosed || error.kind == Kind::kConnection) {
    std::lock_guard lock(mutex_);
    if (session_ == session) session_lost_ = true;
    return;
  }
  if (error.kind != Kind::kOutcomeUnknown) return;
  {
    // A stop took the session away: it ends the helper itself.
    std::lock_guard lock(mutex_);
    if (session_ != session) return;
  }
  // The connection broke: a helper that died closes its socket a moment before it can be reaped.
  // Once it is, `gone` tells.
  const base::Clock& clock =
      timing_.host.clock != nullptr ? *timing_.host.clock : base::real_clock();
  base::Sleeper& sleeper =
      timing_.host.sleeper != nullptr ? *timing_.host.sleeper : base::real_sleeper();
  const std::int64_t deadline = base::deadline_after(clock.monotonic_ms(), kHelperGoneWaitMs);
  while (host_->running()) {
    const std::int64_t left = deadline - clock.monotonic_ms();
    if (left <= 0) return;
    sleeper.sleep_for(std::min(left, timing_.host.exit_poll_ms));
  }
}

std::expected<void, Refused> EmbeddedHost::stop() {
  std::shared_ptr<qor::sdk::QorDriverSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::exchange(session_, nullptr);
    session_lost_ = false;
  }
  // A stop does not wait for the helper: a call under way is cut off, the helper is ended (killed
  // when it outlives its grace), and only then is the session closed, which no longer waits.
  if (session) session->interrupt();
  const bool stopped = host_->stop().has_value();
  if (session) session->close();
  if (!stopped) return std::unexpected(Refused{});
  return {};
}

void EmbeddedHost::interrupt() {
  std::shared_ptr<qor::sdk::QorDriverSession> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (session) session->interrupt();
}

bool EmbeddedHost::gone() {
  {
    std::lock_guard lock(mutex_);
    if (session_lost_) return true;
  }
  return !host_->running();
}

namespace embedded {

HostFactory host_factory(std::filesystem::path resources, HelperTrust trust,
                         EmbeddedHost::Timing timing) {
  return [resources = std::move(resources), trust = std::move(trust), timing = std::move(timing)](
             const Scope& scope, authority::Mode mode,
             std::uint64_t seconds) -> std::expected<std::shared_ptr<DriverHost>, Refused> {
    auto helper = PinnedHelper::in_resources(resources, trust);
    if (!helper) return std::unexpected(Refused{});
    auto host = EmbeddedHost::create(std::move(*helper), mode, scope, seconds, timing);
    if (!host) return std::unexpected(Refused{});
    return std::move(*host);
  };
}

HostFactory host_factory(std::filesystem::path resources) {
  auto trust = HelperTrust::of_build();
  if (!trust) {
    return [](const Scope&, authority::Mode,
              std::uint64_t) -> std::expected<std::shared_ptr<DriverHost>, Refused> {
      return std::unexpected(Refused{});
    };
  }
  return host_factory(std::move(resources), std::move(*trust));
}

}  // namespace embedded
}  // namespace veldro::desktop
