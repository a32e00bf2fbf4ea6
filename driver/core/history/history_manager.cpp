// Building, checking and queueing history events.
#include "driver/core/history/history_manager.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "driver/core/call_args.h"

namespace qor::core::history {

namespace {

namespace args = qor::core::call_args;

// Turns tool calls and session changes into history events and offers them to a writer thread over
// a bounded channel. Starting an action or a session event first asks whether history admits it;
// the pending action handed back at the start is later passed to finish_action, which closes the
// pair. Events share one path that validates, numbers and queues them. An event lost there is
// counted and reported by a later health event, not returned as an error. One mutex guards the
// writer handle and another the derived session key, while flags and counters are atomic.
constexpr std::chrono::milliseconds kShutdownAckWait{5000};

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void zero(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

ActionCompletedPayload completed_payload(const std::optional<StableActionProjection>& projection,
                                         bool is_error) {
  ActionCompletedPayload payload;
  // Without a projection only the error flag is left to go by. With one, its effect is used and
  // is_error is ignored.
  if (!projection) {
    payload.effect = is_error ? "failed" : "unverifiable";
    payload.route = "unknown";
    return payload;
  }
  payload.effect = contract::to_string(projection->effect);
  payload.route = contract::to_string(projection->route);
  if (projection->delivery) {
    payload.delivery = contract::to_string(projection->delivery->mode);
    payload.delivered_count = projection->delivery->delivered_count;
  }
  if (projection->evidence) {
    for (const ActionEvidenceProjection& item : *projection->evidence) {
      payload.evidence_kinds.emplace_back(contract::to_string(item.kind));
    }
  }
  if (projection->escalation) {
    payload.escalation_kind = contract::to_string(projection->escalation->kind);
  }
  return payload;
}

}  // namespace

WriterHandle::WriterHandle(Sender<WriterMessage> sender, std::thread thread)
    : sender_(std::move(sender)), thread_(std::move(thread)) {}

// The exchange leaves the source with no sender. Moving the optional alone would leave it engaged
// around an emptied Sender, and the source's destructor would then try to send through it.
WriterHandle::WriterHandle(WriterHandle&& other) noexcept
    : sender_(std::exchange(other.sender_, std::nullopt)), thread_(std::move(other.thread_)) {}

WriterHandle::~WriterHandle() { shutdown(); }

SendStatus WriterHandle::try_send(WriterMessage message) {
  if (!sender_) {
    return SendStatus::kClosed;
  }
  return sender_->try_send(std::move(message));
}

// May run more than once: after the first call there is no sender and no joinable thread, so the
// destructor's call does nothing.
void WriterHandle::shutdown() {
  if (sender_) {
    auto [ack_sender, ack_receiver] = make_channel<Ack>(1);
    // A writer that is already gone drops the message, and with it the acknowledgement's sender,
    // which ends the wait at once.
    sender_->send(ShutdownMessage{std::move(ack_sender)});
    // The result is not looked at, since an acknowledgement, a vanished writer and a timeout all
    // lead to the same next step. The limit covers this wait only, not the join below.
    ack_receiver.receive_for(kShutdownAckWait);
    // Destroying the sender marks the channel as closed, so a writer still receiving gets nothing
    // more once the queue is empty. It has to happen before the join.
    sender_.reset();
  }
  if (thread_.joinable()) {
    // The writer's own thread may hold the last reference to the manager.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread that joins itself would deadlock or throw, and destroying a joinable std::thread
      // ends the program, so it is let go instead.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

HistoryManager::HistoryManager(HistoryConfig config, std::shared_ptr<KeyProvider> keys,
                               std::shared_ptr<const HistoryTools> tools,
                               std::shared_ptr<ApplicationIdentityProvider> applications,
                               const base::Clock& clock)
    : config_(std::move(config)),
      keys_(std::move(keys)),
      tools_(std::move(tools)),
      applications_(std::move(applications)),
      clock_(clock) {
  // The id becomes the end of each event's source, where validate_event accepts exactly 32
  // hexadecimal digits. A configured id of another shape would get every event refused and counted
  // as dropped.
  if (config_.source_id.empty()) {
    config_.source_id = base::random_hex32();
  }
}

HistoryManager::~HistoryManager() {
  std::optional<WriterHandle> writer;
  {
    std::lock_guard lock(writer_mutex_);
    if (writer_) {
      // Taken out under the lock but shut down after it is released, because the shutdown can wait
      // for the writer and join its thread.
      writer.emplace(std::move(*writer_));
      writer_.reset();
    }
  }
  if (writer) {
    writer->shutdown();
  }
  std::lock_guard lock(key_mutex_);
  if (session_key_) {
    zero(*session_key_);
  }
}

void HistoryManager::set_enabled(bool enabled) { enabled_.store(enabled); }
void HistoryManager::set_paused(bool paused) { paused_.store(paused); }
bool HistoryManager::enabled() const { return enabled_.load(); }
bool HistoryManager::paused() const { return paused_.load(); }

void HistoryManager::attach_writer(WriterHandle writer) {
  std::optional<WriterHandle> earlier;
  {
    std::lock_guard lock(writer_mutex_);
    if (writer_) {
      earlier.emplace(std::move(*writer_));
      writer_.reset();
    }
    // The new writer is in place before the earlier one is shut down, so events arriving during
    // that wait already go to the new one.
    writer_.emplace(std::move(writer));
  }
  if (earlier) {
    earlier->shutdown();
  }
}

bool HistoryManager::admits() const {
  return config_.history_enabled && enabled_.load() && !paused_.load();
}

// Gives a session name a pseudonym that is stable for one profile key: the first 16 bytes of an
// HMAC-SHA-256, as 32 hexadecimal digits. The HMAC key is derived on first use and kept. A failure
// is not remembered, so the next call asks the key provider again.
std::expected<std::string, std::string> HistoryManager::session_id(std::string_view session) {
  std::lock_guard lock(key_mutex_);
  if (!session_key_) {
    auto key = keys_ ? keys_->profile_key(config_.profile_id)
                     : std::expected<std::vector<std::uint8_t>, std::string>(
                           std::unexpected("no key provider"));
    if (!key) {
      return std::unexpected(key.error());
    }
    if (key->size() != kProfileKeyBytes) {
      zero(*key);
      return std::unexpected("the history profile key is not 32 bytes");
    }
    const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kSessionIdKeyInfo.data()),
                                kSessionIdKeyInfo.size());
    auto derived = base::hkdf_sha256(*key, {}, info, 32);
    // The profile key is wiped before the result is checked, so the failing path does not leave it
    // in memory either.
    zero(*key);
    if (!derived) {
      return std::unexpected("the session-id key could not be derived");
    }
    session_key_.emplace();
    std::copy(derived->begin(), derived->end(), session_key_->begin());
    zero(*derived);
  }
  const auto data =
      std::span(reinterpret_cast<const std::uint8_t*>(session.data()), session.size());
  base::Sha256Digest mac = base::hmac_sha256(*session_key_, data);
  std::string id = base::hex_encode(std::span<const std::uint8_t>(mac.data(), 16));
  zero(mac);
  return id;
}

// A string "session" member in the arguments wins over the session passed in; a member of another
// type is ignored. When no key is available the event goes out without a session id instead of
// being dropped.
std::optional<std::string> HistoryManager::session_id_or_none(
    const base::json::Value* arguments, std::optional<std::string_view> session) {
  std::optional<std::string_view> text = session;
  if (const auto* named = arguments ? args::member(*arguments, "session") : nullptr;
      named != nullptr && named->is_string()) {
    text = named->get_ref<const std::string&>();
  }
  if (!text) {
    return std::nullopt;
  }
  auto id = session_id(*text);
  return id ? std::optional<std::string>(std::move(*id)) : std::nullopt;
}

HistoryEvent HistoryManager::event(std::string_view type, std::string subject,
                                   std::optional<std::string> session_id,
                                   std::optional<std::string> action_id,
                                   std::optional<std::string> capability,
                                   HistoryPayload payload) const {
  HistoryEvent out;
  out.id = fresh_opaque_id();
  out.source = std::string(kSourcePrefix) + config_.source_id;
  out.type = std::string(type);
  out.subject = std::move(subject);
  out.time = rfc3339_utc(clock_.wall_ms());
  out.data.session_id = std::move(session_id);
  out.data.action_id = std::move(action_id);
  // Checked as it stands now; the number it is queued under is given when it is handed over.
  out.data.sequence = sequence_.load();
  out.data.platform = config_.platform;
  out.data.capability = std::move(capability);
  out.data.payload = std::move(payload);
  return out;
}

void HistoryManager::count_drop() {
  // The total keeps growing, while the unreported count is taken back to 0 each time a health
  // event carries it.
  dropped_total_.fetch_add(1);
  dropped_unreported_.fetch_add(1);
}

void HistoryManager::try_send_with_application_pid(HistoryEvent event,
                                                   std::optional<std::int64_t> pid,
                                                   std::optional<std::uint64_t> window_id) {
  if (!validate_event(event)) {
    count_drop();
    return;
  }
  // Only tries the lock, so a tool call does not wait behind another sender or a writer being
  // replaced. The price is that the event is counted as dropped when the lock is taken.
  std::unique_lock lock(writer_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !writer_) {
    count_drop();
    return;
  }
  // The exchange takes the count in one step, so drops that other threads add meanwhile wait for
  // the next report. With 3 unreported and the counter at 41, the health event gets 41 and the
  // event itself 42.
  if (const std::uint64_t unreported = dropped_unreported_.exchange(0); unreported > 0) {
    HistoryEvent health =
        this->event(kHealthType, "writer", std::nullopt, std::nullopt, std::nullopt,
                    HealthPayload{HealthCategory::kEventsDropped, unreported});
    health.data.sequence = sequence_.fetch_add(1);
    if (writer_->try_send(EventMessage{std::nullopt, std::nullopt,
                                       std::make_unique<HistoryEvent>(std::move(health))}) !=
        SendStatus::kSent) {
      // The report did not get through, so its count is put back by adding, which keeps drops
      // counted since the exchange.
      dropped_unreported_.fetch_add(unreported);
    }
  }
  // Numbered while the lock is held, so queue order and number order agree. An event that then
  // finds the queue full has used up its number and leaves a gap.
  event.data.sequence = sequence_.fetch_add(1);
  if (writer_->try_send(EventMessage{
          pid, window_id, std::make_unique<HistoryEvent>(std::move(event))}) != SendStatus::kSent) {
    count_drop();
  }
}

std::optional<PendingHistoryAction> HistoryManager::begin_action(
    std::string_view tool, const base::json::Value& public_arguments,
    std::optional<std::string_view> session) {
  if (!admits() || !tools_->is_action_result_tool(tool)) {
    return std::nullopt;
  }
  PendingHistoryAction pending;
  pending.action_id = fresh_opaque_id();
  pending.session_id = session_id_or_none(&public_arguments, session);
  const std::vector<std::string> capabilities = tools_->default_capabilities_for(tool);
  // For a tool "click" without capabilities this gives "tool.click".
  pending.capability = capabilities.empty() ? "tool." + std::string(tool) : capabilities.front();
  // A pid below 1 is treated as absent.
  if (auto pid = args::as_i64(args::member(public_arguments, "pid")); pid && *pid >= 1) {
    pending.pid = pid;
  }
  pending.window_id = args::as_u64(args::member(public_arguments, "window_id"));

  // The pending fields are copied, not moved, because the same ids go back to the caller for the
  // completion event.
  try_send_with_application_pid(
      event(kActionStartedType, "action/" + pending.action_id, pending.session_id,
            pending.action_id, pending.capability, ActionStartedPayload{}),
      pending.pid, pending.window_id);
  return pending;
}

void HistoryManager::finish_action(PendingHistoryAction pending,
                                   const std::optional<StableActionProjection>& projection,
                                   bool is_error) {
  // Looks at the enabled flag alone, so an action begun before a pause still gets its completion
  // event.
  if (!enabled_.load()) {
    return;
  }
  try_send_with_application_pid(
      event(kActionCompletedType, "action/" + pending.action_id, std::move(pending.session_id),
            pending.action_id, std::move(pending.capability),
            completed_payload(projection, is_error)),
      pending.pid, pending.window_id);
}

void HistoryManager::session_event(std::optional<std::string_view> session, bool started) {
  if (!admits()) {
    return;
  }
  // There are no tool arguments here, so the session passed in is the only source of the id.
  std::optional<std::string> id = session_id_or_none(nullptr, session);
  try_send_with_application_pid(
      event(started ? kSessionStartedType : kSessionEndedType, "session", std::move(id),
            std::nullopt, std::nullopt, SessionPayload{started ? "started" : "ended"}),
      std::nullopt, std::nullopt);
}

}  // namespace qor::core::history
