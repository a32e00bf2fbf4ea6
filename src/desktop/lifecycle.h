// Runs a driver host under the authority lease of one scope: the host is started, and an action
// is run and its result given back, only while the lease is current before and after.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/desktop/action.h"
#include "src/desktop/authority.h"

namespace veldro::desktop {

// The helper a host started.
struct StartedHelper {
  std::string instance_id;
  std::uint32_t pid = 0;

  friend bool operator==(const StartedHelper&, const StartedHelper&) = default;
};

// A driver host. Every operation blocks its calling thread; callers run them off the async
// threads.
class DriverHost {
 public:
  virtual ~DriverHost() = default;
  virtual std::expected<StartedHelper, Refused> start(authority::Mode mode) = 0;
  // `arguments` is the JSON text of the tool's arguments; the result is the tool result's text.
  virtual std::expected<std::string, Refused> call(Action action, std::string_view arguments) = 0;
  virtual std::expected<void, Refused> stop() = 0;
  // Cuts off a call under way at once: it gives Refused, and the helper may or may not have acted.
  // Never waits, so a stop may call it from any thread.
  virtual void interrupt() {}
  // True once the helper this host started is gone for good (it ended, or its session can no
  // longer be resumed): no call can succeed before a new start.
  virtual bool gone() { return false; }
};

namespace lifecycle {

inline constexpr std::size_t kMaxArgumentsBytes = 1'048'576;
inline constexpr std::size_t kMaxResultBytes = 16'777'216;

// A freshly fetched authority and its lease clock.
struct Refreshed {
  Authority authority;
  std::uint64_t clock = 0;
};

// Fetches a new authority for the running request; gives a denied one when it cannot.
using Refresh = std::function<Refreshed()>;

struct State {
  Lease lease;
  std::optional<StartedHelper> started = std::nullopt;
  bool starting = false;
};

// Shared by whoever runs actions of the scope; its lock is held only for short steps, never
// across a host operation or a refresh.
class Runtime {
 public:
  Runtime(std::shared_ptr<DriverHost> host, Lease lease);

  // Starts the host in the lease's mode while the lease is current and nothing is started or
  // starting; keeps it only when the lease is still current after a refresh, else stops it.
  bool start(const Authority& authority, std::uint64_t clock, const Refresh& refresh);
  // Runs one action as a request of the lease: the result text, or nothing when the action was
  // refused, failed, or the lease did not hold right before and right after the call.
  std::optional<std::string> execute(std::string_view request_id, Action action,
                                     std::string_view arguments, const Authority& authority,
                                     std::uint64_t clock, const Refresh& refresh);
  // Revokes the lease and forgets the started helper; a running call's result will be dropped.
  void invalidate();
  // As invalidate, then stops the host (even one never started); its outcome.
  bool stop();
  // Cuts off the host call under way, if any; never waits.
  void interrupt() { host_->interrupt(); }
  // The helper this runtime started is gone for good: only a new runtime brings one back.
  bool host_gone();

 private:
  // Runs `step` on the state under the lock; nothing when the lock is broken, or when `step`
  // throws, which breaks it: whatever the step left half done must not be trusted again.
  template <class Step>
  auto locked(Step&& step) -> std::optional<decltype(step(std::declval<State&>()))>;
  // Revokes the lease and empties started; false on a broken lock.
  bool revoke();

  std::shared_ptr<DriverHost> host_;
  std::mutex mutex_;
  State state_;          // guarded by mutex_
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace lifecycle
}  // namespace veldro::desktop
