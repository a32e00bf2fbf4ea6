// The relay pump: the two loops of a running desktop session, the authority keep-alive and the
// poll loop with its pause after an idle cycle and its back-off after failures, both ending
// through one stop when the session is no longer wanted or its consent has expired.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "platform/webview/app.h"
#include "src/desktop/authority.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/services.h"
#include "src/desktop/wire.h"

namespace veldro::desktop::pump {

inline constexpr std::int64_t kKeepaliveMs = 1'000;
// An idle cycle quicker than this is followed by a pause as long, so an idle relay is asked once
// a second rather than in a busy loop.
inline constexpr std::int64_t kQuickCycleMs = 1'000;
inline constexpr std::int64_t kSliceMs = 250;

// What one relay cycle came to.
enum class Cycle {
  kIdle,    // nothing was done, or the relay did not accept the completion
  kDone,    // an action ran and the relay accepted its completion
  kFailed,  // the cycle failed: back off
};

// The part of a running session's relay consumer that the loops drive. Shared by both loops.
class Engine {
 public:
  virtual ~Engine() = default;
  // Set once the session was invalidated; never clears.
  virtual bool stopped() const = 0;
  // Sets the busy flag around one cycle: false when it was set already or its lock is broken.
  virtual bool claim() = 0;
  // Clears it again: false when its lock is broken.
  virtual bool release() = 0;
  // One relay cycle, run to completion.
  virtual Cycle poll_effect() = 0;
  // Refreshes the authority of the action that is running, if any; the reply is not used.
  virtual void keepalive() = 0;
  virtual void invalidate() = 0;
  // Ends the session: its helper and the relay's side. Its outcome.
  virtual bool stop() = 0;
};

// What the loops of one session see of the world.
struct Context {
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // A random 64-bit number for the back-off.
  std::function<std::uint64_t()> random;
  // Whether the session's generation is still current and approved.
  std::function<bool()> current;
  // Tells the desktop state that the session of this generation has ended.
  std::function<void()> finished;
  // Raised when the application shuts down: the loops end as if the session were withdrawn.
  std::stop_token cancel;
};

// Waits `ms` in slices of 250 ms, checking before each that the session is still wanted (and, given
// `engine`, that it has not stopped); never shortens a slice, so it may end up to 250 ms past the
// deadline.
void pause(const Context& context, std::int64_t ms, const Engine* engine = nullptr);

// Every second: the keep-alive, until the session is no longer wanted or the engine stopped.
void keepalive_loop(const Context& context, Engine& engine);

// Waits for `local_end_ms` on the monotonic clock and then ends the session as a stop does: the
// call under way, if any, is cut off and nothing is posted for it, the helper is ended and the
// relay told; the poll loop then reports the end. Returns sooner, doing nothing, once the session
// is no longer wanted or the engine stopped.
void end_when_due(const Context& context, Engine& engine, std::int64_t local_end_ms);

// Runs cycles until the session is no longer wanted, the engine stopped, the wall clock reaches
// `expires_at_ms` or the monotonic clock `local_end_ms`; then invalidates and stops the engine
// and reports the end.
void poll_loop(const Context& context, Engine& engine, std::uint64_t expires_at_ms,
               std::int64_t local_end_ms = std::numeric_limits<std::int64_t>::max());

// Starts the session of `consent` for `generation`: builds its relay consumer, hands it to the
// desktop state and starts the keep-alive, the poll loop and the wait for the session's end on the
// blocking pool. The session ends at `local_end_ms` on the services' monotonic clock at the
// latest, whatever the consent's times say, even while the helper holds an action. Gives TRUE WHEN
// NOTHING WAS STARTED (no resource folder, or the state refused the session: a stale generation, no
// approval, a session already running); false when both loops run.
bool start(const platform::webview::App& app, const Services& services, std::uint64_t generation,
           std::shared_ptr<const relay::Client> client, wire::Consent consent, authority::Mode mode,
           std::int64_t local_end_ms);

}  // namespace veldro::desktop::pump
