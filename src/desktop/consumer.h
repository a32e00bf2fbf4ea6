// The relay side of one desktop session: the consent, the paired relay client and the runtime
// that drives the driver helper; runs one relay exchange cycle at a time for the pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "src/desktop/authority.h"
#include "src/desktop/embedded.h"
#include "src/desktop/guarded.h"
#include "src/desktop/lifecycle.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/wire.h"

namespace veldro::desktop {

namespace consumer {

// The runtime of the scope whose first action started it.
struct Active {
  Scope scope;
  std::shared_ptr<lifecycle::Runtime> runtime;
};

// Results of one cycle.
inline constexpr int kIdle = 0;      // nothing done, or the relay did not accept the completion
inline constexpr int kAccepted = 1;  // an action ran and the relay accepted its completion
inline constexpr int kFailed = 2;    // the cycle failed: the pump backs off

// A session runs at most this many requests.
inline constexpr std::size_t kMaxSeenRequests = 4'096;

// The session's end on this computer's monotonic clock, set from the employee's choice: past it
// no offer is taken on, and no helper session is opened to outlast it, whatever times the relay
// sends.
struct LocalEnd {
  const base::Clock* clock = nullptr;  // none: only the relay's times count
  std::int64_t at_ms = std::numeric_limits<std::int64_t>::max();

  // What is left of the session now; the largest value when it has no local end.
  std::int64_t left_ms() const;
};

}  // namespace consumer

class Consumer {
 public:
  Consumer(wire::Consent consent, std::shared_ptr<const relay::Client> client,
           embedded::HostFactory host_factory, authority::Mode mode,
           consumer::LocalEnd local_end = {});

  // One relay cycle: poll, check the offer, start it, open or reuse the scope's runtime and run
  // the action, post the completion. consumer::kIdle, kAccepted or kFailed. A stop requested on
  // `cancel` abandons the relay exchange under way.
  int poll_effect(std::stop_token cancel = {});
  // Refreshes the authority of the request now running, if any; the reply is not used.
  void keepalive(std::stop_token cancel = {});
  // A fresh authority for `request_id` and its lease clock; the denied form of `previous` when
  // the consumer is stopped or the refresh fails.
  lifecycle::Refreshed fresh_or_denied(std::string_view request_id, const Authority& previous);
  // For good: stopped, a new generation (cycles under the old one post nothing), the active
  // runtime's lease revoked, and relay exchanges under way abandoned.
  void invalidate();
  // invalidate, then the active runtime stopped and the relay session stopped (posted by the
  // first call only); false when either failed (or the active lock was broken, and nothing was
  // posted).
  bool stop(std::stop_token cancel = {});

  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  const wire::Consent& consent() const { return consent_; }
  const std::shared_ptr<const relay::Client>& client() const { return client_; }
  authority::Mode mode() const { return mode_; }

  // The pump's busy flag around each poll_effect: false when the flag was already set or its
  // lock is broken.
  bool begin_busy();
  // False when the lock is broken.
  bool end_busy();

  // Tests: the request being started or run, the scope of the active runtime.
  std::optional<std::string> current_request();
  std::optional<Scope> active_scope();

 private:
  // Runs a cycle whose generation was g0; the caller clears the current request afterwards.
  int cycle(std::uint64_t g0, std::stop_token cancel);
  // Takes the active runtime out and stops it; nothing there is success.
  bool retire_active();
  // Takes `runtime` out if it is still the active one, and stops it.
  void retire(const std::shared_ptr<lifecycle::Runtime>& runtime);
  lifecycle::Refreshed denied(const Authority& previous) const;

  const wire::Consent consent_;
  const std::shared_ptr<const relay::Client> client_;
  const embedded::HostFactory host_factory_;
  const authority::Mode mode_;
  const consumer::LocalEnd local_end_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> relay_told_{false};  // the relay session's stop was posted
  std::stop_source cancel_;              // tripped by invalidate
  Guarded<std::optional<consumer::Active>> active_;
  Guarded<std::set<std::string, std::less<>>> seen_;
  Guarded<bool> busy_;
  Guarded<std::optional<std::string>> current_;
};

}  // namespace veldro::desktop
