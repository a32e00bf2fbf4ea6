// The driver running inside its host: every tool call passes a shut-down check and a shared gate,
// is reported to the host's activity sink, and ends the recording of a session it ends;
// `RuntimeSession` forces the calls made through one trusted session onto that session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "driver/core/async/lock.h"
#include "driver/core/async/task.h"
#include "driver/core/policy/session_authorization.h"
#include "driver/sdk/dispatch/tool_registry.h"

namespace qor::runtime {

using core::session_authorization::ActionConnection;
using core::session_authorization::SessionAuthorizationRegistry;
using core::session_authorization::TrustedHostLease;

// What the host's activity sink is told about a call or a session.
struct RuntimeActivityEvent {
  std::string tool;
  std::vector<std::string> enforcement_adapters;  // empty for lifecycle events
  std::string risk;                               // "r0" for lifecycle events
  std::optional<std::string> session;
  std::optional<std::string> refusal_code;
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds; 0 before 1970
  std::uint8_t kind = 0;

  friend bool operator==(const RuntimeActivityEvent&, const RuntimeActivityEvent&) = default;
};

// Kinds of activity events.
inline constexpr std::uint8_t kActivityCallSucceeded = 0;
inline constexpr std::uint8_t kActivityCallRefused = 1;
inline constexpr std::uint8_t kActivityCallFailed = 2;
inline constexpr std::uint8_t kActivityExistingBrowserProfile = 3;
inline constexpr std::uint8_t kActivitySessionEnding = 4;
inline constexpr std::uint8_t kActivitySessionStarted = 5;
inline constexpr std::uint8_t kActivitySessionEnded = 6;

// Receives events on the calling task; must not block.
class RuntimeActivitySink {
 public:
  virtual ~RuntimeActivitySink() = default;
  virtual void on_activity(const RuntimeActivityEvent& event) = 0;
};

// An event with empty adapters, risk "r0", no refusal code and the clock's current time.
RuntimeActivityEvent activity_lifecycle_event(std::uint8_t kind, std::string tool,
                                              std::optional<std::string> session,
                                              const base::Clock& clock = base::real_clock());

// The host's periodic upkeep, run on the runtime's maintenance thread between waits for the
// stop message. An empty `tick` only waits.
struct LifecycleMaintenanceWork {
  std::chrono::milliseconds interval{1000};
  std::function<void()> tick;
};

// What a runtime is built from. Everything but the activity sink must be present.
struct DriverRuntimeParts {
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<SessionAuthorizationRegistry> authorizations;
  SharedContext base_context;  // its runtime scope key names the runtime's scope
  std::shared_ptr<RuntimeActivitySink> activity_sink;
  LifecycleMaintenanceWork maintenance;
  const base::Clock* clock = &base::real_clock();
};

class DriverRuntime : public std::enable_shared_from_this<DriverRuntime> {
 public:
  // Builds the runtime and starts its lifecycle maintenance thread.
  static std::shared_ptr<DriverRuntime> create(DriverRuntimeParts parts);
  // Shuts down and revokes what the runtime's scope left in the process-wide tables.
  ~DriverRuntime();
  DriverRuntime(const DriverRuntime&) = delete;
  DriverRuntime& operator=(const DriverRuntime&) = delete;

  // One call under the gate; none when the runtime is shut down. `stop` is the call's cancel,
  // which ends its policy decision under way; `arguments_text`, the JSON text the arguments were
  // parsed from when the caller kept it, gives the policy the digits of their numbers.
  core::async::Task<std::optional<ToolResult>> invoke_with_context_and_evidence(
      Json arguments, std::string tool, SharedContext context, TrustedInvocationEvidence evidence,
      std::stop_token stop = {}, std::shared_ptr<const std::string> arguments_text = {});
  // The same without caller evidence.
  core::async::Task<std::optional<ToolResult>> invoke_with_context(
      Json arguments, std::string tool, SharedContext context, std::stop_token stop = {},
      std::shared_ptr<const std::string> arguments_text = {});

  // Refuses every later call, then waits until the calls already running have finished.
  core::async::Task<void> shut_down();
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  // Stops and joins the maintenance thread; called on that thread, it lets the thread go.
  void stop_lifecycle_maintenance();

  // Unix seconds of the latest call's start.
  std::uint64_t last_activity() const { return last_activity_.load(std::memory_order_relaxed); }
  const std::shared_ptr<SessionAuthorizationRegistry>& authorizations() const {
    return authorizations_;
  }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
  const SharedContext& base_context() const { return base_context_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  explicit DriverRuntime(DriverRuntimeParts parts);

  // The unit-message channel that stops the maintenance thread.
  struct StopChannel {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
  };
  struct LifecycleMaintenance {
    std::shared_ptr<StopChannel> stop;
    std::thread thread;
  };

  void start_lifecycle_maintenance(LifecycleMaintenanceWork work);
  void emit(const RuntimeActivityEvent& event) const;

  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<SessionAuthorizationRegistry> authorizations_;
  SharedContext base_context_;
  std::shared_ptr<RuntimeActivitySink> activity_sink_;
  const base::Clock* clock_;
  std::atomic<std::uint64_t> last_activity_{0};
  core::async::AsyncRwGate gate_;
  std::mutex maintenance_mutex_;
  std::optional<LifecycleMaintenance> maintenance_;
  std::atomic<bool> shut_down_{false};
};

// One trusted session of the runtime, opened through the C interface. Its authorization binding
// is revoked when its last reference goes, so after every call made through it.
class RuntimeSession : public std::enable_shared_from_this<RuntimeSession> {
 public:
  RuntimeSession(std::string public_session, std::shared_ptr<DriverRuntime> runtime,
                 SharedContext context, TrustedHostLease lease, ActionConnection connection);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  // A call bound to the session's public session; none when the runtime is shut down. The
  // session must stay alive until the task ends.
  core::async::Task<std::optional<ToolResult>> invoke(
      Json arguments, std::string tool, std::stop_token stop = {},
      std::shared_ptr<const std::string> arguments_text = {});

  const std::string& public_session() const { return public_session_; }
  const SharedContext& context() const { return context_; }
  const std::shared_ptr<DriverRuntime>& runtime() const { return runtime_; }

 private:
  std::string public_session_;
  std::shared_ptr<DriverRuntime> runtime_;
  std::shared_ptr<SessionAuthorizationRegistry> authorizations_;
  SharedContext context_;
  TrustedHostLease lease_;
  ActionConnection connection_;
};

}  // namespace qor::runtime
