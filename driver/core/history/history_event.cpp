// Writing and checking history events.
#include "driver/core/history/history_event.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/encoding.h"
#include "driver/core/action_record.h"

namespace qor::core::history {

namespace {

using Ordered = base::json::Ordered;

// Checks a history event against fixed rules and writes it as ordered JSON. Validation goes from
// the envelope's constants through ids and bounded strings to the payload, then builds the written
// form and ends with a privacy walk over it. It stops at the first broken rule and returns the
// reason as text. The id helpers produce the same 32-digit shape that validation demands, so the
// two must change together. Nothing here keeps state between calls.
constexpr std::size_t kMaxSubjectBytes = 160;
constexpr std::size_t kMaxCapabilityBytes = 128;
constexpr std::size_t kMaxBundleIdBytes = 160;
constexpr std::size_t kMaxDisplayNameBytes = 120;
// Applies to member names as well as string values in the written event. The error messages below
// spell these limits out as numbers, so a changed limit needs its message changed too.
constexpr std::size_t kMaxStringBytes = 256;
constexpr std::size_t kMaxEvidenceKinds = 16;

// Written in lower case because is_forbidden_name lowers the candidate before comparing. An entry
// added here also applies to the envelope's own members: a match with one that to_json writes
// would make validate_event refuse the events carrying it.
constexpr std::array<std::string_view, 18> kForbiddenNames = {
    "args",     "arguments", "result",    "content",    "text",       "clipboard",
    "path",     "url",       "title",     "screenshot", "image",      "tree",
    "selector", "detail",    "keystroke", "password",   "credential", "token"};

// Takes digits of either case, although opaque_id writes lower case only. An empty text fails on
// its length.
bool is_hex32(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// 1 to `max` bytes without carriage return or line feed.
bool is_bounded_line(std::string_view text, std::size_t max) {
  // Lengths count bytes, not characters. An empty text is refused, so a value that is not known
  // has to be left absent rather than set to an empty string.
  return !text.empty() && text.size() <= max && text.find_first_of("\r\n") == std::string::npos;
}

// The value an enumeration's wire name stands for.
template <contract::Enumeration E>
std::optional<E> named(std::string_view value) {
  // The position of the name is cast straight to the enumeration, which holds only while kNames
  // lists the names in enumerator order with values running from 0. A name at index 2 becomes the
  // enumerator with value 2.
  const auto& names = contract::EnumTraits<E>::kNames;
  const auto found = std::ranges::find(names, value);
  if (found == names.end()) return std::nullopt;
  return static_cast<E>(found - names.begin());
}

std::expected<void, std::string> validate_completed(const ActionCompletedPayload& payload) {
  // "failed" here and "unknown" for the route lie outside the contract's names. They are let
  // through because completed_payload in the manager writes them when an action has no projection.
  if (payload.effect != "failed" && !named<contract::ActionEffect>(payload.effect)) {
    return std::unexpected("effect is not in its value set");
  }
  if (payload.route != "unknown" && !named<contract::ActionRoute>(payload.route)) {
    return std::unexpected("route is not in its value set");
  }
  if (payload.delivery && !named<contract::ActionDeliveryMode>(*payload.delivery)) {
    return std::unexpected("delivery is not in its value set");
  }
  if (payload.evidence_kinds.size() > kMaxEvidenceKinds) {
    return std::unexpected("more than 16 evidence kinds");
  }
  for (const std::string& kind : payload.evidence_kinds) {
    const auto known = named<ExecutionEvidenceKind>(kind);
    // A known name is not enough: the kind must also count as stable, and both failures give the
    // same message.
    if (!known || !is_stable_evidence(*known)) {
      return std::unexpected("evidence kind is not in its value set");
    }
  }
  if (payload.escalation_kind && !named<ExecutionEscalationKind>(*payload.escalation_kind)) {
    return std::unexpected("escalation kind is not in its value set");
  }
  return {};
}

std::expected<void, std::string> validate_payload(std::string_view type,
                                                  const HistoryPayload& payload) {
  // Stays false for a type that matches no branch, so a type added to validate_event but not here
  // is refused instead of passing unchecked.
  bool fits = false;
  if (type == kActionStartedType) {
    fits = std::holds_alternative<ActionStartedPayload>(payload);
  } else if (type == kActionCompletedType) {
    const auto* completed = std::get_if<ActionCompletedPayload>(&payload);
    if (completed == nullptr) {
      return std::unexpected("payload does not fit the type");
    }
    // Returns directly so that the caller sees which field broke its value set, not the general
    // message at the end.
    return validate_completed(*completed);
  } else if (type == kSessionStartedType || type == kSessionEndedType) {
    const auto* session = std::get_if<SessionPayload>(&payload);
    // The phase has to agree with the type: a payload saying "ended" under the session-started
    // type is refused even though it is the right variant.
    fits =
        session != nullptr && session->phase == (type == kSessionStartedType ? "started" : "ended");
  } else if (type == kAccessType) {
    const auto* access = std::get_if<AccessPayload>(&payload);
    fits = access != nullptr &&
           (access->operation == "local_cli" || access->operation == "agent_query");
  } else if (type == kHealthType) {
    fits = std::holds_alternative<HealthPayload>(payload);
  } else if (type == kControlType) {
    fits = std::holds_alternative<ControlPayload>(payload);
  }
  if (!fits) {
    return std::unexpected("payload does not fit the type");
  }
  return {};
}

// Matches a whole name or its last part after an underscore, ignoring ASCII case. "user_password"
// has 13 bytes and "password" 8, so the byte at index 4 is looked at; it is an underscore and the
// name is forbidden. "context" ends with "text", but the byte before that is "n", so it passes.
bool is_forbidden_name(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::ranges::any_of(kForbiddenNames, [&lower](std::string_view forbidden) {
    if (lower == forbidden) {
      return true;
    }
    // The size test comes first because the index below would wrap around for a name no longer
    // than the forbidden one.
    return lower.size() > forbidden.size() && lower.ends_with(forbidden) &&
           lower[lower.size() - forbidden.size() - 1] == '_';
  });
}

// The privacy rules over the written value: no forbidden member name, no long string.
std::expected<void, std::string> check_written(const Ordered& value) {
  // Walks objects and arrays depth first and hands the first failure up unchanged. Numbers,
  // booleans and null carry no text and pass.
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (is_forbidden_name(name)) {
        return std::unexpected("forbidden member name \"" + name + "\"");
      }
      if (name.size() > kMaxStringBytes) {
        return std::unexpected("a member name is longer than 256 bytes");
      }
      if (auto checked = check_written(member); !checked) {
        return checked;
      }
    }
  } else if (value.is_array()) {
    for (const Ordered& element : value) {
      if (auto checked = check_written(element); !checked) {
        return checked;
      }
    }
  } else if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxStringBytes) {
    return std::unexpected("a string is longer than 256 bytes");
  }
  return {};
}

// Writes the variant under a "kind" member that names it. Absent optionals are left out, while
// evidence_kinds is written even when empty. A new alternative needs its own branch here: without
// one it would compile and come out as an empty object.
Ordered payload_json(const HistoryPayload& payload) {
  Ordered out = Ordered::object();
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, ControlPayload>) {
          out["kind"] = "control";
          out["operation"] = text(variant.operation);
        } else if constexpr (std::is_same_v<T, ActionStartedPayload>) {
          out["kind"] = "action_started";
        } else if constexpr (std::is_same_v<T, ActionCompletedPayload>) {
          out["kind"] = "action_completed";
          out["effect"] = variant.effect;
          out["route"] = variant.route;
          if (variant.delivery) {
            out["delivery"] = *variant.delivery;
          }
          if (variant.delivered_count) {
            // Written on its own condition, so a count can appear in the JSON without a delivery
            // mode if a caller sets it that way.
            out["delivered_count"] = *variant.delivered_count;
          }
          out["evidence_kinds"] = variant.evidence_kinds;
          if (variant.escalation_kind) {
            out["escalation_kind"] = *variant.escalation_kind;
          }
        } else if constexpr (std::is_same_v<T, SessionPayload>) {
          out["kind"] = "session";
          out["phase"] = variant.phase;
        } else if constexpr (std::is_same_v<T, AccessPayload>) {
          out["kind"] = "access";
          out["operation"] = variant.operation;
          out["returned_events"] = variant.returned_events;
        } else if constexpr (std::is_same_v<T, HealthPayload>) {
          out["kind"] = "health";
          out["category"] = text(variant.category);
          out["count"] = variant.count;
        }
      },
      payload);
  return out;
}

}  // namespace

std::string_view text(ControlOperation operation) {
  switch (operation) {
    case ControlOperation::kEnable:
      return "enable";
    case ControlOperation::kDisable:
      return "disable";
    case ControlOperation::kPause:
      return "pause";
    case ControlOperation::kResume:
      return "resume";
    case ControlOperation::kFlush:
      return "flush";
    case ControlOperation::kDelete:
      return "delete";
  }
  // Only a value outside the enumerators gets here; it would be written as an empty operation.
  return "";
}

// These texts become the "category" of a health event, so renaming one changes what readers of
// stored events see.
std::string_view text(HealthCategory category) {
  switch (category) {
    case HealthCategory::kReady:
      return "ready";
    case HealthCategory::kDisabled:
      return "disabled";
    case HealthCategory::kPaused:
      return "paused";
    case HealthCategory::kNotAdmitted:
      return "not_admitted";
    case HealthCategory::kKeyUnavailable:
      return "key_unavailable";
    case HealthCategory::kKeyLocked:
      return "key_locked";
    case HealthCategory::kKeyCorrupt:
      return "key_corrupt";
    case HealthCategory::kKeyDestroyFailed:
      return "key_destroy_failed";
    case HealthCategory::kStorageUnavailable:
      return "storage_unavailable";
    case HealthCategory::kStorageCorrupt:
      return "storage_corrupt";
    case HealthCategory::kQuotaReached:
      return "quota_reached";
    case HealthCategory::kEventsDropped:
      return "events_dropped";
    case HealthCategory::kWriterStopped:
      return "writer_stopped";
  }
  return "";
}

// Members come out in the order they are assigned, so moving a line here changes the written
// event. The field format_version appears under the name "specversion".
Ordered HistoryEvent::to_json() const {
  Ordered out = Ordered::object();
  out["specversion"] = format_version;
  out["id"] = id;
  out["source"] = source;
  out["type"] = type;
  out["subject"] = subject;
  out["time"] = time;
  out["datacontenttype"] = datacontenttype;
  out["dataschema"] = dataschema;
  Ordered body = Ordered::object();
  if (data.session_id) {
    body["session_id"] = *data.session_id;
  }
  if (data.action_id) {
    body["action_id"] = *data.action_id;
  }
  body["sequence"] = data.sequence;
  body["platform"] = data.platform;
  body["process_model"] = data.process_model;
  if (data.capability) {
    body["capability"] = *data.capability;
  }
  body["caller_category"] = data.caller_category;
  if (data.application) {
    // The object is written whenever an application is set, so one with neither identity comes out
    // as an empty object.
    Ordered application = Ordered::object();
    if (data.application->bundle_id) {
      application["bundle_id"] = *data.application->bundle_id;
    }
    if (data.application->display_name) {
      application["display_name"] = *data.application->display_name;
    }
    body["application"] = std::move(application);
  }
  body["payload"] = payload_json(data.payload);
  out["data"] = std::move(body);
  return out;
}

// No key goes into the digest, so equal texts give equal ids everywhere. Session names therefore
// do not pass through here; HistoryManager::session_id uses a keyed digest for them.
std::string opaque_id(std::string_view text) {
  const base::Sha256Digest digest = base::sha256(text);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// A UUID's text has 36 characters with dashes and would fail is_hex32; hashing it gives the 32
// digits an id needs.
std::string fresh_opaque_id() { return opaque_id(base::uuid_v4()); }

std::string rfc3339_utc(std::int64_t unix_ms) {
  constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -250 the
  // quotient is 0 and the remainder -250; the correction gives 750 and second -1, written as
  // 1969-12-31T23:59:59.750Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // The format has four digits for the year, so a year outside 0 to 9999, or a time gmtime_r
  // cannot convert, falls back to the epoch text, which has no milliseconds.
  if (gmtime_r(&when, &parts) == nullptr || parts.tm_year + 1900 < 0 ||
      parts.tm_year + 1900 > 9999) {
    return std::string(kEpoch);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::expected<void, std::string> validate_event(const HistoryEvent& event) {
  if (event.format_version != kEventFormatVersion || event.datacontenttype != kDataContentType ||
      event.dataschema != kDataSchema) {
    return std::unexpected("envelope constants do not match");
  }
  // The prefix test has to come first: substr throws when its start lies beyond the end of a
  // shorter source.
  if (!event.source.starts_with(kSourcePrefix) ||
      !is_hex32(std::string_view(event.source).substr(kSourcePrefix.size()))) {
    return std::unexpected("source is not the history URN with 32 hexadecimal digits");
  }
  constexpr std::array<std::string_view, 7> kTypes = {
      kActionStartedType, kActionCompletedType, kSessionStartedType, kSessionEndedType,
      kAccessType,        kHealthType,          kControlType};
  if (std::ranges::find(kTypes, event.type) == kTypes.end()) {
    return std::unexpected("unknown event type");
  }
  if (!is_hex32(event.id)) {
    return std::unexpected("id is not 32 hexadecimal digits");
  }
  if (event.subject.size() > kMaxSubjectBytes) {
    return std::unexpected("subject is longer than 160 bytes");
  }
  const HistoryEventData& data = event.data;
  // Zero is what a default-built event holds, so this catches an event that was never given a
  // number.
  if (data.sequence == 0) {
    return std::unexpected("sequence is 0");
  }
  if (data.platform != "macos" && data.platform != "windows" && data.platform != "linux") {
    return std::unexpected("unknown platform");
  }
  if (data.process_model != kProcessModel || data.caller_category != kCallerCategory) {
    return std::unexpected("process model or caller category do not match");
  }
  if ((data.session_id && !is_hex32(*data.session_id)) ||
      (data.action_id && !is_hex32(*data.action_id))) {
    return std::unexpected("session or action id is not 32 hexadecimal digits");
  }
  if (data.capability && !is_bounded_line(*data.capability, kMaxCapabilityBytes)) {
    return std::unexpected("capability is not 1 to 128 bytes on one line");
  }
  if (data.application &&
      ((data.application->bundle_id &&
        !is_bounded_line(*data.application->bundle_id, kMaxBundleIdBytes)) ||
       (data.application->display_name &&
        !is_bounded_line(*data.application->display_name, kMaxDisplayNameBytes)))) {
    return std::unexpected("application identity out of bounds");
  }
  if (auto fits = validate_payload(event.type, data.payload); !fits) {
    return fits;
  }
  // The remaining checks need the JSON form, because they judge the member names and strings as
  // they will be written. They cover the whole envelope, not just the payload.
  const Ordered written = event.to_json();
  if (auto serialised = base::json::write_ordered_checked(written); !serialised) {
    return std::unexpected("event does not serialise: " + serialised.error());
  }
  return check_privacy(written);
}

// Gives callers that already hold a written event the same walk that validate_event ends with.
std::expected<void, std::string> check_privacy(const Ordered& written) {
  return check_written(written);
}

}  // namespace qor::core::history
