// Strict readers of the relay's reply records and the checks that guard their use.
#include "src/desktop/wire.h"

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace veldro::wire {
namespace {

using base::json::Value;

// Turns parsed JSON replies into typed records and decides whether those records may be used. A
// record's `read` names its members in a static table and pulls them by index through a
// `RecordReader`, which keeps the first error until `finish`. Nested records go through their own
// `read`, so an inner failure fails the outer record too. Reading settles only shape and type.
// Identifiers, origins, company names and time spans are judged afterwards by `validate` and
// `checked`, against the `Pair` or `Consent` the record must belong to.
struct Member {
  std::string_view name;
  // Consulted only for an array that stops short. In an object, absence is judged by the accessor
  // used, so a member marked optional here must also be read through an `optional_` accessor.
  bool optional = false;
};

// Reads one record's members from its object or array form. The first failure sticks: later
// reads give defaults, and `finish` hands back that failure instead of the record.
class RecordReader {
 public:
  // The order of `members` is both the array form's element order and the index each accessor
  // takes, so table and `read` must change together. `value` and `members` are held by reference,
  // not copied, and must outlive the reader.
  RecordReader(std::string_view record, const Value& value, std::span<const Member> members)
      : record_(record), value_(value), members_(members) {
    if (value.is_object()) {
      for (const auto& [name, _] : value.items()) {
        bool known = false;
        for (const auto& member : members) known = known || member.name == name;
        if (!known) {
          fail("unknown member \"" + name + "\"");
          return;
        }
      }
    } else if (value.is_array()) {
      if (value.size() > members.size()) {
        fail("array of " + std::to_string(value.size()) + " elements, at most " +
             std::to_string(members.size()) + " expected");
        return;
      }
      // A short array may leave out only members marked optional. For `Pair`, five elements leave
      // index 5 (`standing`) to check and pass; four fail at index 4, `worker_id`.
      for (std::size_t i = value.size(); i < members.size(); ++i) {
        if (!members[i].optional) {
          fail("array of " + std::to_string(value.size()) + " elements lacks member \"" +
               std::string(members[i].name) + "\"");
          return;
        }
      }
    } else {
      fail(std::string("expected an object or an array, got ") + value.type_name());
    }
  }

  std::string text(std::size_t index) {
    const Value* value = required(index);
    if (value == nullptr) return {};
    if (!value->is_string()) return wrong_type(index, "a string"), std::string();
    return value->get<std::string>();
  }

  // Accepts the full unsigned range. A non-negative integer stored as signed, as when a `Value` is
  // built from a C++ `int`, also passes; negatives and floating-point values such as 1.0 are
  // refused rather than converted.
  std::uint64_t u64(std::size_t index) {
    const Value* value = required(index);
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    wrong_type(index, "an unsigned 64-bit integer");
    return 0;
  }

  bool boolean(std::size_t index) {
    const Value* value = required(index);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return wrong_type(index, "a boolean"), false;
    return value->get<bool>();
  }

  // Absent and null both give nullopt without an error; a value of another type still fails the
  // record.
  std::optional<bool> optional_boolean(std::size_t index) {
    const Value* value = present(index);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) return wrong_type(index, "a boolean"), std::nullopt;
    return value->get<bool>();
  }

  // The default record returned after a failure is only a placeholder: the error is already
  // stored, so `finish` never lets it out.
  template <class Record>
  Record record(std::size_t index) {
    const Value* value = required(index);
    if (value == nullptr) return {};
    return nested<Record>(index, *value).value_or(Record{});
  }

  // Nullopt has two meanings here, absent or malformed. Only the second sets the error, so the
  // caller can't tell them apart until `finish`.
  template <class Record>
  std::optional<Record> optional_record(std::size_t index) {
    const Value* value = present(index);
    if (value == nullptr) return std::nullopt;
    return nested<Record>(index, *value);
  }

  // Must be the last call of a `read`, since the accessors report failure only through the stored
  // error.
  template <class Record>
  Read<Record> finish(Record record) {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  // The member's value; nullptr when it is absent or null (or after a failure).
  const Value* present(std::size_t index) {
    // Also keeps the lookups below from running on a scalar, because the constructor has already
    // failed for anything but an object or an array.
    if (error_) return nullptr;
    const Value* value = nullptr;
    if (value_.is_object()) {
      auto it = value_.find(std::string(members_[index].name));
      if (it != value_.end()) value = &*it;
    } else if (index < value_.size()) {
      value = &value_[index];
    }
    return value == nullptr || value->is_null() ? nullptr : value;
  }

  const Value* required(std::size_t index) {
    const Value* value = present(index);
    // After an earlier failure `present` gives nullptr for any member, so "missing" is reported
    // only while no error is stored.
    if (value == nullptr && !error_) fail_member(index, "missing");
    return value;
  }

  template <class Record>
  std::optional<Record> nested(std::size_t index, const Value& value) {
    auto read = Record::read(value);
    if (!read) {
      // Inner text is appended to the outer, building a path: an offer whose scope is `["o"]`
      // gives `Offer: member "authority": WireAuthority: member "scope": WireScope: array of 1
      // elements lacks member "company"`.
      fail_member(index, read.error());
      return std::nullopt;
    }
    return std::move(*read);
  }

  void wrong_type(std::size_t index, std::string_view expected) {
    fail_member(index, "expected " + std::string(expected));
  }

  void fail_member(std::size_t index, std::string_view what) {
    fail("member \"" + std::string(members_[index].name) + "\": " + std::string(what));
  }

  void fail(std::string what) {
    // Keeps the first error, the one nearest the cause; later ones would only follow from it.
    if (!error_) error_ = std::string(record_) + ": " + what;
  }

  std::string_view record_;
  const Value& value_;
  std::span<const Member> members_;
  std::optional<std::string> error_;
};

// Compares exact bytes, so an origin with a trailing slash doesn't match one without. A standing
// consent waives the session comparison and nothing else; task and runtime have no counterpart in
// a consent and are left to the caller.
bool scope_matches(const WireScope& scope, const Consent& consent) {
  return scope.origin == consent.origin && scope.company == consent.company &&
         scope.worker == consent.worker && scope.device == consent.device &&
         (consent.standing || scope.session == consent.session);
}

// Decodes the code points of valid UTF-8; nullopt when it is not.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  // The decoding below relies on this check: it reads continuation bytes without a bounds test and
  // takes each lead byte at its word.
  if (!base::json::is_valid_utf8(text)) return std::nullopt;
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, then (3 << 6) | 0x29 =
      // 233, which is U+00E9.
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

// Names are matched exactly and only at the top level of the arguments, so `Session` or a nested
// `file_path` is not caught by this list.
constexpr std::array<std::string_view, 8> kReservedArguments{
    "session",    "screenshot_out_file",   "debug_image_out",      "file_path",
    "image_path", "webkit_inspector_port", "additional_arguments", "cursor_id",
};

// 24 × 60 × 60 × 1000 ms, one day, inclusive.
constexpr std::uint64_t kMaxConsentSpanMs = 86'400'000;

}  // namespace

bool id(std::string_view value, std::string_view prefix) {
  // 3 + 32 = 35 bytes. The size test comes before `substr(3)`, which would throw on a value
  // shorter than three bytes.
  return prefix.size() == 3 && value.size() == 35 && value.starts_with(prefix) &&
         base::is_lower_hex(value.substr(3), 32);
}

bool token_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool company_ok(std::string_view company) {
  // Bounds the work before decoding. It never cuts off a name within the character limit, as 120
  // characters of four bytes make 480 bytes.
  if (company.empty() || company.size() > 512) return false;
  const auto points = code_points(company);
  // Counts code points, not bytes or what a reader sees as one character; a letter plus a
  // combining accent counts as two.
  if (!points || points->size() > 120) return false;
  for (char32_t point : *points) {
    if (base::text::is_hidden_control(point)) return false;
  }
  return true;
}

// ---- readers ----

Read<Consent> Consent::read(const Value& value) {
  static constexpr Member kMembers[] = {
      {"consent_id"},   {"session_id"},    {"generation"},     {"origin"},
      {"company"},      {"worker"},        {"device"},         {"session"},
      {"issued_at_ms"}, {"expires_at_ms"}, {"standing", true},
  };
  RecordReader r("Consent", value, kMembers);
  Consent c;
  c.consent_id = r.text(0);
  c.session_id = r.text(1);
  c.generation = r.u64(2);
  c.origin = r.text(3);
  c.company = r.text(4);
  c.worker = r.text(5);
  c.device = r.text(6);
  c.session = r.text(7);
  c.issued_at_ms = r.u64(8);
  c.expires_at_ms = r.u64(9);
  // Absent or null means not standing, so the wider session rule needs an explicit true.
  c.standing = r.optional_boolean(10).value_or(false);
  return r.finish(std::move(c));
}

Read<Pair> Pair::read(const Value& value) {
  static constexpr Member kMembers[] = {
      {"device_id"},  {"device_token"}, {"origin"},
      {"company_id"}, {"worker_id"},    {"standing", true},
  };
  RecordReader r("Pair", value, kMembers);
  Pair p;
  p.device_id = r.text(0);
  p.device_token = r.text(1);
  p.origin = r.text(2);
  p.company_id = r.text(3);
  p.worker_id = r.text(4);
  // A malformed consent here fails the whole pair instead of reading as no consent.
  p.standing = r.optional_record<Consent>(5);
  return r.finish(std::move(p));
}

Read<WireScope> WireScope::read(const Value& value) {
  static constexpr Member kMembers[] = {
      {"origin"}, {"company"}, {"worker"}, {"device"}, {"session"}, {"task"}, {"runtime"},
  };
  RecordReader r("WireScope", value, kMembers);
  WireScope s;
  s.origin = r.text(0);
  s.company = r.text(1);
  s.worker = r.text(2);
  s.device = r.text(3);
  s.session = r.text(4);
  s.task = r.text(5);
  s.runtime = r.text(6);
  return r.finish(std::move(s));
}

Read<WireAuthority> WireAuthority::read(const Value& value) {
  static constexpr Member kMembers[] = {
      {"scope"},         {"permitted"},     {"task_running"},
      {"device_online"}, {"checked_at_ms"}, {"valid_until_ms"},
  };
  RecordReader r("WireAuthority", value, kMembers);
  WireAuthority a;
  a.scope = r.record<WireScope>(0);
  a.permitted = r.boolean(1);
  a.task_running = r.boolean(2);
  a.device_online = r.boolean(3);
  a.checked_at_ms = r.u64(4);
  a.valid_until_ms = r.u64(5);
  return r.finish(std::move(a));
}

Read<Offer> Offer::read(const Value& value) {
  static constexpr Member kMembers[] = {
      {"id"}, {"action"}, {"arguments"}, {"authority"}, {"now_ms"},
  };
  RecordReader r("Offer", value, kMembers);
  Offer o;
  o.id = r.text(0);
  o.action = r.text(1);
  o.arguments = r.text(2);
  o.authority = r.record<WireAuthority>(3);
  o.now_ms = r.u64(4);
  return r.finish(std::move(o));
}

Read<Poll> Poll::read(const Value& value) {
  static constexpr Member kMembers[] = {{"request", true}, {"stopped"}};
  RecordReader r("Poll", value, kMembers);
  Poll p;
  p.request = r.optional_record<Offer>(0);
  p.stopped = r.boolean(1);
  return r.finish(std::move(p));
}

Read<Started> Started::read(const Value& value) {
  static constexpr Member kMembers[] = {{"authority"}, {"now_ms"}, {"allow_start"}};
  RecordReader r("Started", value, kMembers);
  Started s;
  s.authority = r.record<WireAuthority>(0);
  s.now_ms = r.u64(1);
  s.allow_start = r.boolean(2);
  return r.finish(std::move(s));
}

Read<Fresh> Fresh::read(const Value& value) {
  static constexpr Member kMembers[] = {{"authority"}, {"now_ms"}, {"allowed"}};
  RecordReader r("Fresh", value, kMembers);
  Fresh f;
  f.authority = r.record<WireAuthority>(0);
  f.now_ms = r.u64(1);
  f.allowed = r.boolean(2);
  return r.finish(std::move(f));
}

Read<Completed> Completed::read(const Value& value) {
  static constexpr Member kMembers[] = {{"accepted"}};
  RecordReader r("Completed", value, kMembers);
  Completed c;
  c.accepted = r.boolean(0);
  return r.finish(c);
}

Read<Stopped> Stopped::read(const Value& value) {
  static constexpr Member kMembers[] = {{"stopped"}};
  RecordReader r("Stopped", value, kMembers);
  Stopped s;
  s.stopped = r.boolean(0);
  return r.finish(s);
}

// ---- checks ----

bool Pair::validate(std::string_view expected_origin) const {
  // 51 is the three-byte prefix plus 48 characters. The prefix test comes first, so `substr(3)`
  // can't go out of range.
  return device_token.starts_with("dt-") && origin == expected_origin && id(device_id, "dc-") &&
         id(worker_id, "wk-") && company_ok(company_id) && device_token.size() == 51 &&
         token_text(std::string_view(device_token).substr(3));
}

// Both `session` and `session_id` must equal the expected session. `generation`, `standing` and
// the current time play no part here.
bool Consent::validate(const Pair& pair, std::string_view expected_session) const {
  return origin == pair.origin && company == pair.company_id && worker == pair.worker_id &&
         device == pair.device_id && session == expected_session &&
         session_id == expected_session && id(expected_session, "ss-") && id(consent_id, "dl-") &&
         expires_at_ms > issued_at_ms && expires_at_ms - issued_at_ms <= kMaxConsentSpanMs;
}

std::optional<desktop::Authority> WireAuthority::checked(const Consent& consent) const {
  if (!scope_matches(scope, consent) || !id(scope.task, "tk-") || !id(scope.runtime, "rt-")) {
    return std::nullopt;
  }
  // The scope is filled by position from seven strings, so two swapped entries would still
  // compile; the order must stay that of `desktop::Scope`.
  return desktop::Authority{
      .scope = {scope.origin, scope.company, scope.worker, scope.device, scope.session, scope.task,
                scope.runtime},
      .checked_at_ms = checked_at_ms,
      .valid_until_ms = valid_until_ms,
      .permitted = permitted,
      .task_running = task_running,
      .device_online = device_online,
  };
}

std::optional<CheckedOffer> Offer::checked(const Consent& consent) const {
  // Qualified because the member `id` hides the function inside this class.
  if (!wire::id(id, "dx-")) return std::nullopt;
  const auto action_value = desktop::action_from_name(action);
  if (!action_value) return std::nullopt;
  // The size bound comes first so an oversized text is never parsed.
  if (arguments.size() > kMaxArgumentsBytes) return std::nullopt;
  // A repeated key is not an error; the last value stands. The parsed object serves only these
  // checks and is then dropped: the result carries the action and authority, not the arguments.
  const auto parsed =
      base::json::parse(arguments, {.duplicates = base::json::Duplicates::kKeepLast});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (std::string_view reserved : kReservedArguments) {
    if (parsed->contains(std::string(reserved))) return std::nullopt;
  }
  auto checked_authority = authority.checked(consent);
  if (!checked_authority) return std::nullopt;
  return CheckedOffer{*action_value, std::move(*checked_authority)};
}

}  // namespace veldro::wire
