// The delivery notices of the current connection: enabling, disabling, the ledger's reservations,
// the permission query and the post through the main thread, clicks, and the delivery check.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "src/access/connection_state.h"
#include "src/notch/display.h"
#include "src/notch/window.h"
#include "src/notifications/notification_state.h"
#include "src/notifications/one_shot.h"
#include "src/notifications/system.h"

namespace veldro {

namespace wv = ::platform::webview;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. kUnavailable shares the final return, which also answers for a value outside the
// enumeration.
std::string_view authorization_text(Authorization authorization) {
  switch (authorization) {
    case Authorization::kNotDetermined:
      return "not_determined";
    case Authorization::kDenied:
      return "denied";
    case Authorization::kAuthorized:
      return "authorized";
    case Authorization::kUnavailable:
      break;
  }
  return "unavailable";
}

std::string_view outcome_text(OfferOutcome outcome) {
  return outcome == OfferOutcome::kSubmitted ? "submitted" : "ignored";
}

namespace notifications {
namespace {

// Whole milliseconds since the record started; a clock that went back reads as 0.
std::uint64_t elapsed_ms(const NotificationState& state, const NotificationState::Connected& c) {
  // The comparison comes before the cast because a negative difference turned unsigned would be a
  // huge gap and would pass the ledger's rate limit at once. With a start of 5'000, a reading of
  // 15'000 gives 10'000 and one of 4'000 gives 0.
  const std::int64_t now = state.services.clock->monotonic_ms();
  return now > c.started_ms ? static_cast<std::uint64_t>(now - c.started_ms) : 0;
}

// Falls back to the real clock when the services were built with a null one, so the bounded waits
// and a new record's start time can be read in either case.
const base::Clock& clock_of(const NotificationState& state) {
  return state.services.clock != nullptr ? *state.services.clock : base::real_clock();
}

// Takes the record out (of `generation` only, when one is given) and withdraws its notices.
void drop_connected(const wv::App& app, std::optional<std::uint64_t> generation) {
  auto state = app.state<NotificationState>();
  if (!state) return;
  // The epoch goes up before the mutex is taken and even when no record matches. An enable running
  // at the same time therefore either sees the new epoch under the mutex and refuses, or has
  // already installed its record, which is then taken out below. Raising it afterwards would let
  // an enable slip in between.
  state->epoch.fetch_add(1);
  std::optional<NotificationState::Connected> taken;
  {
    std::lock_guard lock(state->mutex);
    if (state->connected && (!generation || state->connected->context.generation == *generation)) {
      taken = std::move(state->connected);
      // Moving out of an optional leaves it engaged with a moved-from value, so it has to be
      // emptied explicitly or later calls would still find a record.
      state->connected.reset();
    }
  }
  // The notices are withdrawn from the local copy after the mutex is released, so the call into
  // the centre does not run under it.
  if (taken) platform::remove(app, taken->ledger.identifiers());
}

// Returns a reference into the given object, or to a shared null when the value is no object or
// lacks the key. Lookups can thus be chained without checks in between, but a missing member and
// an explicit null look the same to the caller, and the object must outlive the reference.
const base::json::Value& member(const base::json::Value& object, const char* key) {
  static const base::json::Value kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The type is tested first because get_ref on a value of another type is an error; a number or
// null simply counts as unequal.
bool string_equal(const base::json::Value& value, const std::string& expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Unicode scalar values of well-formed UTF-8 (the parser lets nothing else into a string).
std::size_t scalar_count(std::string_view text) {
  // Counts the bytes that are not continuation bytes (binary 10xxxxxx), since each character has
  // exactly one such leading byte. "é" is C3 A9 and counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Measured in characters, not bytes, and inclusive: a result of exactly this length still passes.
constexpr std::size_t kResultLimit = 32'000;

}  // namespace

// A UUID has 36 characters, four of them hyphens, which leaves the 32 digits that follow the
// prefix.
std::string new_identifier() {
  std::string uuid = base::uuid_v4();
  std::erase(uuid, '-');
  return std::string(kIdentifierPrefix) + uuid;
}

// The comparison is exact, so "ES" or "es-MX" gets the English text.
std::string_view notice_body(std::string_view language, bool failed) {
  if (language == "es") return failed ? "Una tarea necesita revisión" : "Tu entrega está lista";
  return failed ? "A task needs review" : "Your delivery is ready";
}

// The ordered object writes members in the order they are first assigned, so moving these
// assignments changes the reply's text.
base::json::Ordered status_json(bool enabled, Authorization authorization) {
  base::json::Ordered out = base::json::Ordered::object();
  out["supported"] = true;
  out["enabled"] = enabled;
  out["authorization"] = std::string(authorization_text(authorization));
  return out;
}

base::json::Ordered review_json(const std::string& nonce, const DeliveryRef& reference) {
  base::json::Ordered out = base::json::Ordered::object();
  out["nonce"] = nonce;
  out["worker_id"] = reference.worker_id;
  out["session_id"] = reference.session_id;
  out["task_id"] = reference.task_id;
  return out;
}

// Checks only the shape. Whether the three strings are well-formed ids is left to valid_reference,
// which the delivery check applies, and to the ledger's reserve.
std::optional<DeliveryRef> read_delivery_ref(const base::json::Value& value) {
  if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
        !value[2].is_string()) {
      return std::nullopt;
    }
    return DeliveryRef{value[0].get<std::string>(), value[1].get<std::string>(),
                       value[2].get<std::string>()};
  }
  // Exactly three members, together with the three named ones being found below, means that no
  // other member can be present. An object with a fourth member is refused even if the three are
  // right.
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  auto worker = base::json::get_string(value, "worker_id");
  auto session = base::json::get_string(value, "session_id");
  auto task = base::json::get_string(value, "task_id");
  if (!worker || !session || !task) return std::nullopt;
  return DeliveryRef{std::move(*worker), std::move(*session), std::move(*task)};
}

// Two results are nested: the gate's, which is empty when the generation is not active and the
// body did not run, and the body's own. They lead to different sentences, kConnectionCancelled and
// whatever the body returned.
std::expected<void, std::string> enable(const wv::App& app, NoticeContext context,
                                        std::uint64_t epoch) {
  auto state = app.state<NotificationState>();
  auto gate = app.state<ConnectionState>();
  if (!state || !gate) return std::unexpected(std::string(kEnableFailed));
  const std::uint64_t generation = context.generation;
  auto done = gate->with_active(generation, [&]() -> std::expected<void, std::string> {
    // The state mutex is taken inside the gate, as in show. Code that already holds the mutex must
    // not enter the gate, or the two orders could deadlock.
    std::lock_guard lock(state->mutex);
    // Compared under the mutex, which is what makes it exclusive with drop_connected: a disable or
    // detach that began earlier has already raised the value.
    if (state->epoch.load() != epoch) return std::unexpected(std::string(kRequestCancelled));
    if (state->connected && state->connected->context.generation == generation &&
        state->connected->context.worker_id == context.worker_id) {
      // Only the context is replaced. The ledger and started_ms stay together, because the
      // ledger's times count from that start; a new start with the old ledger would put the next
      // offers behind the last reservation.
      state->connected->context = std::move(context);
      return {};
    }
    // A record that was there goes without withdrawing its notices.
    state->connected.emplace(NotificationState::Connected{NoticeLedger{}, std::move(context),
                                                          clock_of(*state).monotonic_ms()});
    return {};
  });
  if (!done) return std::unexpected(std::string(kConnectionCancelled));
  return *done;
}

void disable(const wv::App& app, std::uint64_t generation) { drop_connected(app, generation); }

void detach(const wv::App& app) { drop_connected(app, std::nullopt); }

// Answers from the record alone and does not ask the gate whether the connection is still active;
// active_id does both.
bool enabled(const wv::App& app, std::uint64_t generation, std::string_view worker_id) {
  auto state = app.state<NotificationState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->connected && state->connected->context.generation == generation &&
         state->connected->context.worker_id == worker_id;
}

// Returns a copy, so the caller can go on using it after the mutex is released, and the record may
// change meanwhile.
std::optional<NoticeContext> current(const wv::App& app, std::uint64_t generation,
                                     const DeliveryRef& reference) {
  auto state = app.state<NotificationState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  if (!state->connected || state->connected->context.generation != generation ||
      state->connected->context.worker_id != reference.worker_id) {
    return std::nullopt;
  }
  return state->connected->context;
}

bool is_current(const wv::App& app, const NoticeContext& context) {
  auto state = app.state<NotificationState>();
  // The live epoch is compared as well as the record's, since a disable raises it before it takes
  // the record out. In that short interval the record still matches but its notices are already
  // off.
  if (!state || state->epoch.load() != context.epoch) return false;
  std::lock_guard lock(state->mutex);
  if (!state->connected) return false;
  const NoticeContext& held = state->connected->context;
  return held.generation == context.generation && held.nonce == context.nonce &&
         held.worker_id == context.worker_id && held.company_id == context.company_id &&
         held.epoch == context.epoch;
}

// A successful call spends the offer: the task is remembered and the rate limit starts again. A
// mismatch of generation or worker returns before the ledger is touched and spends nothing.
bool reserve(const wv::App& app, std::uint64_t generation, const DeliveryRef& reference) {
  auto state = app.state<NotificationState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  auto& connected = state->connected;
  if (!connected || connected->context.generation != generation ||
      connected->context.worker_id != reference.worker_id) {
    return false;
  }
  // The clock is read under the mutex, so the times handed to the ledger follow the order in which
  // the calls get the lock.
  return connected->ledger.reserve(reference, elapsed_ms(*state, *connected));
}

// The caller's thread posts a step to the main thread and sleeps on a one-shot channel until the
// system's answer arrives. On the main thread the step could not run while this waits, and the
// call would end at its bound.
std::expected<Authorization, std::string> permission(const wv::App& app, std::uint64_t generation,
                                                     std::optional<std::uint64_t> epoch,
                                                     bool request) {
  auto state = app.state<NotificationState>();
  auto gate = app.state<ConnectionState>();
  if (!state || !gate) return std::unexpected(std::string(kPermissionNotAsked));
  // Without an epoch only the gate is asked. The states are captured by value, so the test can run
  // on either thread, in the step and again after the wait.
  auto moved = [state, gate, generation, epoch] {
    return (epoch && *epoch != state->epoch.load()) || !gate->is_active(generation);
  };
  using Answer = std::expected<Authorization, std::string>;
  OneShot<Answer> channel;
  // Everything is captured by copy because the wait can end at its bound before the step runs,
  // when this call's locals are gone.
  auto posted = app.post([app, moved, generation, request, sender = channel.sender()] {
    if (moved()) {
      sender.send(std::unexpected(std::string(kConnectionCancelled)));
      return;
    }
    platform::permission(app, generation, request,
                         [sender](Answer answer) { sender.send(std::move(answer)); });
  });
  if (!posted) return std::unexpected(std::string(kPermissionNotAsked));
  auto answer = channel.wait(kPermissionBound, clock_of(*state), state->services.block);
  if (!answer) return std::unexpected(std::string(kPermissionUnconfirmed));
  // Checked again because the connection or epoch may have changed while the system was answering.
  // It also replaces the step's kConnectionCancelled, so a caller whose epoch moved reads
  // kRequestCancelled.
  if (moved()) return std::unexpected(std::string(kRequestCancelled));
  return *answer;
}

// Each path through the posted step ends in one reply: a refusal sent from here, or the system's
// answer through the callback given to platform::show. A path added without one would leave the
// caller waiting the full 15 s.
std::expected<void, std::string> show(const wv::App& app, const NoticeContext& context,
                                      const DeliveryRef& reference, std::string_view language,
                                      bool failed) {
  auto state = app.state<NotificationState>();
  if (!state) return std::unexpected(std::string(kShowNotPrepared));
  const std::string identifier = new_identifier();
  using Answer = std::expected<void, std::string>;
  OneShot<Answer> channel;
  // The language is copied into a string because the view may point to text that is gone by the
  // time the step runs.
  auto step = [app, state, context, reference, identifier, language = std::string(language), failed,
               sender = channel.sender()] {
    auto reply = [sender](Answer answer) { sender.send(std::move(answer)); };
    // is_current ties the context to the enabled notices; current also requires the reference to
    // name their worker, which the context alone does not show.
    if (!is_current(app, context) || !current(app, context.generation, reference)) {
      reply(std::unexpected(std::string(kConnectionCancelled)));
      return;
    }
    auto gate = app.state<ConnectionState>();
    const bool ran = gate && gate->with_active(context.generation, [&] {
      std::optional<std::string> evicted;
      {
        std::lock_guard lock(state->mutex);
        // The record may have been replaced between the check above and this lock, so nonce and
        // epoch are compared again before the ledger is changed.
        if (!state->connected || state->connected->context.nonce != context.nonce ||
            state->connected->context.epoch != context.epoch) {
          reply(std::unexpected(std::string(kConnectionCancelled)));
          return;
        }
        // Tracked before the system is asked, so that its answer and a click can find the
        // identifier. Were it added afterwards, a quick answer would reach completed with an
        // unknown notice, which would be withdrawn.
        evicted = state->connected->ledger.track(identifier, reference);
      }
      // The ledger holds 32 notices; tracking a 33rd drops the oldest, which could no longer lead
      // anywhere when clicked, so it is taken off the screen too.
      if (evicted) platform::remove(app, {*evicted});
      platform::show(app, context.generation, identifier, language, failed, reply);
    });
    // False means that there is no gate or the generation is not active; the body did not run and
    // has sent no reply.
    if (!ran) reply(std::unexpected(std::string(kConnectionCancelled)));
  };
  if (!app.post(std::move(step))) return std::unexpected(std::string(kShowNotPrepared));
  auto answer = channel.wait(kShowBound, clock_of(*state), state->services.block);
  if (!answer) return std::unexpected(std::string(kShowUnconfirmed));
  return *answer;
}

// The mutex is released before the gate is asked, which keeps to the order of enable and show,
// where the gate comes first.
bool active_id(const wv::App& app, std::uint64_t generation, std::string_view identifier) {
  auto state = app.state<NotificationState>();
  if (!state) return false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->connected || state->connected->context.generation != generation ||
        !state->connected->ledger.tracks(identifier)) {
      return false;
    }
  }
  auto gate = app.state<ConnectionState>();
  return gate && gate->is_active(generation);
}

void completed(const wv::App& app, std::uint64_t generation, const std::string& identifier,
               bool posted) {
  if (posted && active_id(app, generation, identifier)) return;
  if (auto state = app.state<NotificationState>()) {
    std::lock_guard lock(state->mutex);
    // The generation is compared so that a late answer does not touch the ledger of a newer
    // connection. The notice itself is withdrawn below in either case.
    if (state->connected && state->connected->context.generation == generation) {
      (void)state->connected->ledger.take(identifier);
    }
  }
  platform::remove(app, {identifier});
}

void activate(const wv::App& app, const std::string& identifier) {
  auto state = app.state<NotificationState>();
  if (!state) return;
  std::optional<std::pair<NoticeContext, DeliveryRef>> found;
  {
    std::lock_guard lock(state->mutex);
    if (state->connected) {
      // Taking the reference out makes a click count once: a second click on the same notice finds
      // nothing. The context is copied under the same lock, so the two belong together.
      if (auto reference = state->connected->ledger.take(identifier)) {
        found.emplace(state->connected->context, std::move(*reference));
      }
    }
  }
  if (!found) return;  // not ours (any more): the notice stays where it is
  platform::remove(app, {identifier});
  // The lookups may wait on the console for long: on the blocking pool, never on a worker.
  (void)app.spawn_blocking([weak = wv::WeakApp(app), found = std::move(*found)](std::stop_token) {
    // The job holds only a weak reference, so a lookup still queued does not keep the application
    // alive.
    auto app = weak.lock();
    if (!app) return;
    auto state = app->state<NotificationState>();
    if (!state || !state->services.delivery) return;
    const auto& [context, reference] = found;
    // Only success matters here. Whether the task failed or was completed, the page is sent the
    // same review message.
    if (!state->services.delivery(*app, context, reference)) return;
    (void)app->post([weak, context, reference] {
      auto app = weak.lock();
      if (!app) return;
      auto notch_window = app->window(notch::kNotchLabel);
      // The lookup may have taken long and the step waited its turn, so the context is tested
      // again: notices disabled meanwhile send nothing.
      if (!is_current(*app, context)) return;
      auto gate = app->state<ConnectionState>();
      if (!gate) return;
      gate->with_active(context.generation, [&] {
        // The page is told first; if the message cannot be sent, the window is neither shown nor
        // focused.
        if (!context.review.send(review_json(context.nonce, reference))) return;
        if (!notch_window) return;
        (void)notch::set_visible(*notch_window, true);
        (void)notch_window->focus();
      });
    });
  });
}

// Compares three console replies with the reference and with each other. Every mismatch gives the
// same kDeliveryGone, so a caller cannot tell which check failed.
std::expected<bool, std::string> verified_delivery(const DeliveryRef& reference,
                                                   const base::json::Value& me,
                                                   const base::json::Value& session,
                                                   const base::json::Value& task_page) {
  const auto gone = std::unexpected(std::string(kDeliveryGone));
  if (!valid_reference(reference)) return gone;

  // This company id is what the session and the task's identity are compared with. It must be a
  // non-empty string, because a missing member reads as null and two missing ids would otherwise
  // compare equal.
  const auto& company = member(me, "company_id");
  if (!string_equal(member(me, "role"), "worker") ||
      !string_equal(member(me, "subject_id"), reference.worker_id) || !company.is_string() ||
      company.get_ref<const std::string&>().empty()) {
    return gone;
  }

  const auto& session_record = member(session, "session");
  if (member(session, "company_id") != company ||
      !string_equal(member(session_record, "id"), reference.session_id) ||
      !string_equal(member(session_record, "worker_id"), reference.worker_id)) {
    return gone;
  }

  const auto& items = member(task_page, "items");
  // More than one item is refused as well, since the page is expected to hold just the referenced
  // task.
  if (!items.is_array() || items.size() != 1) return gone;
  const auto& identity = member(items[0], "identity");
  const auto& task = member(items[0], "task");

  if (member(identity, "company_id") != company ||
      !string_equal(member(identity, "worker_id"), reference.worker_id) ||
      !string_equal(member(identity, "session_id"), reference.session_id) ||
      !string_equal(member(identity, "task_id"), reference.task_id)) {
    return gone;
  }
  if (!string_equal(member(task, "id"), reference.task_id) ||
      !string_equal(member(task, "worker_id"), reference.worker_id) ||
      !string_equal(member(task, "session_id"), reference.session_id)) {
    return gone;
  }
  // Both sides must carry the runtime, null included.
  if (!identity.is_object() || !task.is_object() || !identity.contains("runtime_id") ||
      !task.contains("runtime_id") || identity.at("runtime_id") != task.at("runtime_id")) {
    return gone;
  }

  // The returned flag says whether the task failed. A failed task needs no result, while a
  // completed one must have a result with visible text; any other state, such as "running", is
  // gone.
  const auto& state = member(task, "state");
  if (string_equal(state, "failed")) return true;
  if (!string_equal(state, "completed")) return gone;
  const auto& result = member(task, "result");
  if (!result.is_string()) return gone;
  const auto& text = result.get_ref<const std::string&>();
  // 32'000 times "é" takes 64'000 bytes and still passes; 32'001 times "a" does not.
  if (base::text::is_blank(text) || scalar_count(text) > kResultLimit) return gone;
  return false;
}

}  // namespace notifications
}  // namespace veldro
