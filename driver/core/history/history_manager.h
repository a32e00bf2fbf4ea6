// The history of tool calls and driver sessions: builds events in the fixed envelope with
// pseudonymous identifiers and hands them to a writer thread without ever making a call wait;
// whatever cannot be handed over at once is dropped, counted and reported later.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/action_record.h"
#include "driver/core/history/channel.h"
#include "driver/core/history/history_event.h"

namespace qor::core::history {

// The info of the HKDF step that turns a profile key into the session-id key.
inline constexpr std::string_view kSessionIdKeyInfo =
    "qor-driver/history-profile/v1/session-id-key";
inline constexpr std::size_t kProfileKeyBytes = 32;

// Gives the key of a history profile (32 bytes). The manager zeroes its copy once derived.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual std::expected<std::vector<std::uint8_t>, std::string> profile_key(
      std::string_view profile_id) = 0;
};

// Names the application a process belongs to; the writer uses it, the manager only holds it.
class ApplicationIdentityProvider {
 public:
  virtual ~ApplicationIdentityProvider() = default;
  virtual std::optional<ApplicationIdentity> identity_for(std::int64_t pid) = 0;
};

// What history reads of the tool catalogue: the contract's list of action-result tools and the
// runtime's capability table, as the dispatch's history_tools() answers them.
class HistoryTools {
 public:
  virtual ~HistoryTools() = default;
  virtual bool is_action_result_tool(std::string_view tool) const = 0;
  virtual std::vector<std::string> default_capabilities_for(std::string_view tool) const = 0;
};

struct Ack {};

struct EventMessage {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::unique_ptr<HistoryEvent> event;
};
// Asks the writer to stop; it acknowledges on `ack` (or drops it) before its thread ends.
struct ShutdownMessage {
  Sender<Ack> ack;
};
using WriterMessage = std::variant<EventMessage, ShutdownMessage>;

// The sending end of the writer channel and the writer's thread. Destroying it shuts the writer
// down.
class WriterHandle {
 public:
  WriterHandle(Sender<WriterMessage> sender, std::thread thread);
  WriterHandle(WriterHandle&& other) noexcept;
  WriterHandle& operator=(WriterHandle&&) = delete;
  ~WriterHandle();

  SendStatus try_send(WriterMessage message);
  // Sends the shutdown message (waiting for room), waits at most 5 s for its acknowledgement,
  // then waits for the writer thread to end. Does nothing the second time.
  void shutdown();

 private:
  std::optional<Sender<WriterMessage>> sender_;
  std::thread thread_;
};

struct HistoryConfig {
  std::string profile_id;          // handed to the key provider
  std::string platform = "linux";  // the running system
  std::string source_id;           // 32 hexadecimal digits; a random one when empty
  bool history_enabled = true;     // the configuration switch
};

// What begin_action hands to finish_action.
struct PendingHistoryAction {
  std::string action_id;
  std::string capability;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
};

class HistoryManager {
 public:
  HistoryManager(HistoryConfig config, std::shared_ptr<KeyProvider> keys,
                 std::shared_ptr<const HistoryTools> tools,
                 std::shared_ptr<ApplicationIdentityProvider> applications = nullptr,
                 const base::Clock& clock = base::real_clock());
  HistoryManager(const HistoryManager&) = delete;
  HistoryManager& operator=(const HistoryManager&) = delete;
  // Shuts the attached writer down, and zeroes the session-id key.
  ~HistoryManager();

  // The control surface's flags; enabled and not paused at creation.
  void set_enabled(bool enabled);
  void set_paused(bool paused);
  bool enabled() const;
  bool paused() const;

  // Attaches the writer; an earlier one is shut down first.
  void attach_writer(WriterHandle writer);
  const std::shared_ptr<ApplicationIdentityProvider>& applications() const { return applications_; }

  // Before an action tool runs: queues "action_started" and returns what finish_action needs;
  // nothing when history is off or paused, or the tool's result is not the shared action result.
  std::optional<PendingHistoryAction> begin_action(std::string_view tool,
                                                   const base::json::Value& public_arguments,
                                                   std::optional<std::string_view> session);
  // After it ran: queues "action_completed" from the record's projection (none without a record
  // or for an invalid one), whenever history is still enabled.
  void finish_action(PendingHistoryAction pending,
                     const std::optional<StableActionProjection>& projection, bool is_error);
  // After a successful start_session or end_session.
  void session_event(std::optional<std::string_view> session, bool started);

  // The pseudonymous id of a session text: HMAC-SHA-256 under the session-id key, first 16 bytes.
  std::expected<std::string, std::string> session_id(std::string_view session);

  std::uint64_t dropped_total() const { return dropped_total_.load(); }
  std::uint64_t dropped_unreported() const { return dropped_unreported_.load(); }

 private:
  friend struct HistoryManagerTestAccess;

  bool admits() const;
  std::optional<std::string> session_id_or_none(const base::json::Value* arguments,
                                                std::optional<std::string_view> session);
  HistoryEvent event(std::string_view type, std::string subject,
                     std::optional<std::string> session_id, std::optional<std::string> action_id,
                     std::optional<std::string> capability, HistoryPayload payload) const;
  void try_send_with_application_pid(HistoryEvent event, std::optional<std::int64_t> pid,
                                     std::optional<std::uint64_t> window_id);
  void count_drop();

  HistoryConfig config_;
  std::shared_ptr<KeyProvider> keys_;
  std::shared_ptr<const HistoryTools> tools_;
  std::shared_ptr<ApplicationIdentityProvider> applications_;
  const base::Clock& clock_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> paused_{false};

  std::mutex key_mutex_;
  std::optional<std::array<std::uint8_t, 32>> session_key_;  // zeroed when replaced or released

  std::atomic<std::uint64_t> sequence_{1};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::atomic<std::uint64_t> dropped_unreported_{0};

  std::mutex writer_mutex_;  // only tried on the event path
  std::optional<WriterHandle> writer_;
};

}  // namespace qor::core::history
