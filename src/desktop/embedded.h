// The desktop bridge's driver host: the pinned helper executable launched and supervised through
// the driver SDK, its identity double-checked, one trusted session bounded by the consent's time
// left, and relay actions forwarded on it as the driver tools of the same name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/sdk/driver.h"
#include "driver/sdk/embedded.h"
#include "src/desktop/authority.h"
#include "src/desktop/helper.h"
#include "src/desktop/lifecycle.h"

namespace veldro::desktop {

// The application's own bundle identifier (app.json): what the helper is launched with and must
// report back in its metadata.
inline constexpr std::string_view kHostBundleId = "com.veldro.ruvo";
inline constexpr std::string_view kRequiredDriverVersion = "0.34.0";
inline constexpr std::uint64_t kMaxSessionSeconds = 86'400;
inline constexpr std::uint64_t kMaxIdleSeconds = 300;
// How long a call whose connection broke waits to see whether its helper ended: a helper that dies
// closes its socket a moment before it can be reaped.
inline constexpr std::int64_t kHelperGoneWaitMs = 500;

class EmbeddedHost final : public DriverHost {
 public:
  // Time sources and bounds of the helper host and the driver client; the defaults are the real
  // clock and the protocol's limits.
  struct Timing {
    qor::sdk::HostTiming host;
    qor::sdk::DriverTiming driver;
    // Tests: runs once the helper file has passed its check, just before it is launched.
    std::function<void()> after_check;
  };

  // A host for `scope` in `mode` whose session lives at most `seconds` (1 to 86400); nothing is
  // launched yet.
  static std::expected<std::shared_ptr<EmbeddedHost>, Refused> create(PinnedHelper helper,
                                                                      authority::Mode mode,
                                                                      const Scope& scope,
                                                                      std::uint64_t seconds,
                                                                      Timing timing = {});

  // Checks the helper file again, launches it (or reuses the running one), checks its identity
  // and opens a new trusted session, replacing an earlier one.
  std::expected<StartedHelper, Refused> start(authority::Mode mode) override;
  // Runs the action's tool on the session; the tool result as the helper gave it, with the
  // screenshots of the capture tools re-encoded as JPEG.
  std::expected<std::string, Refused> call(Action action, std::string_view arguments) override;
  // Ends the helper without waiting for a call under way (that call is cut off), then closes the
  // session; the host may be started again.
  std::expected<void, Refused> stop() override;
  void interrupt() override;
  bool gone() override;

  const qor::sdk::TrustedSessionOptions& session_options() const { return session_options_; }
  const qor::sdk::EmbeddedQorDriverHost& helper_host() const { return *host_; }

 private:
  EmbeddedHost(PinnedHelper helper, authority::Mode mode,
               qor::sdk::TrustedSessionOptions session_options,
               std::shared_ptr<qor::sdk::EmbeddedQorDriverHost> host, Timing timing)
      : helper_(std::move(helper)),
        mode_(mode),
        session_options_(std::move(session_options)),
        host_(std::move(host)),
        timing_(std::move(timing)) {}

  // Learns from a failed call of `session` whether the helper is gone for good: the session is
  // lost when it could not be taken back on a new connection; when the connection broke, a short
  // wait lets a helper that died be reaped, which `gone` then sees.
  void note_failure(const std::shared_ptr<qor::sdk::QorDriverSession>& session,
                    const qor::sdk::DriverError& error);

  PinnedHelper helper_;
  authority::Mode mode_;
  qor::sdk::TrustedSessionOptions session_options_;
  std::shared_ptr<qor::sdk::EmbeddedQorDriverHost> host_;
  Timing timing_;
  std::mutex mutex_;
  std::shared_ptr<qor::sdk::QorDriverSession> session_;  // guarded by mutex_
  bool session_lost_ = false;  // guarded by mutex_: the session cannot be resumed
};

namespace embedded {

// Builds the driver host of one scope: (scope, control mode, the consent's whole seconds left).
using HostFactory = std::function<std::expected<std::shared_ptr<DriverHost>, Refused>(
    const Scope&, authority::Mode, std::uint64_t)>;

// The factory the relay consumer uses: the helper in `resources` checked against `trust`, then an
// EmbeddedHost over it.
HostFactory host_factory(std::filesystem::path resources, HelperTrust trust,
                         EmbeddedHost::Timing timing = {});
// The same against the helper this build pins; refuses every scope when it pins none.
HostFactory host_factory(std::filesystem::path resources);

}  // namespace embedded
}  // namespace veldro::desktop
