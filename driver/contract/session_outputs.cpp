// Readers, the one writer and the schemas of the session tools' results.
#include "driver/contract/session_outputs.h"

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// The order of the entries is the order of the array form, so it must follow the declaration order
// of the struct. It also settles which absent member is named first: {"session": "s"} fails on
// `capture_scope`. The two escalation members may be left out of an object, but an array still
// needs null in their positions.
constexpr std::array kSessionStateFields = {
    field<&SessionStateOutput::session>("session"),
    field<&SessionStateOutput::capture_scope>("capture_scope"),
    field<&SessionStateOutput::effective_scope>("effective_scope"),
    field<&SessionStateOutput::desktop_capture_authorized>("desktop_capture_authorized"),
    field<&SessionStateOutput::desktop_unlocked>("desktop_unlocked"),
    field<&SessionStateOutput::escalation_reason>("escalation_reason"),
    field<&SessionStateOutput::escalation_detail>("escalation_detail"),
};
// The name given here appears in error texts such as "expected struct SessionStateOutput with 7
// elements".
constexpr RecordLayout<SessionStateOutput> kSessionStateLayout{"SessionStateOutput",
                                                               kSessionStateFields};

// The state as start_session's result carries it, flat among its own members: there the capture
// scope and the escalation reason may also be given by their position, the scope in force not.
Read<std::optional<EscalationReason>> merged_reason(const Json& value) {
  // Null is taken before the enum reader and gives a success holding an empty optional, which
  // differs from the error returned below. Otherwise a name or a position is read: 4 gives kOther,
  // while 5 is out of range for the five reasons.
  if (value.is_null()) return std::optional<EscalationReason>{};
  auto reason = read_enum_or_position<EscalationReason>(value);
  if (!reason) return std::unexpected(std::move(reason.error()));
  return std::optional<EscalationReason>{*reason};
}
// These are the members of kSessionStateFields with other readers for two of them. A member added
// to one table has to be added to the other too, or start_session's result would not read it.
constexpr std::array kMergedStateFields = {
    field<&SessionStateOutput::session>("session"),
    field<&SessionStateOutput::capture_scope, &read_enum_or_position<CaptureScope>>(
        "capture_scope"),
    field<&SessionStateOutput::effective_scope>("effective_scope"),
    field<&SessionStateOutput::desktop_capture_authorized>("desktop_capture_authorized"),
    field<&SessionStateOutput::desktop_unlocked>("desktop_unlocked"),
    field<&SessionStateOutput::escalation_reason, &merged_reason>("escalation_reason"),
    field<&SessionStateOutput::escalation_detail>("escalation_detail"),
};
// Only StartSessionOutput::read uses this layout, and it passes an object each time, so the array
// form does not arise here.
constexpr RecordLayout<SessionStateOutput> kMergedStateLayout{"SessionStateOutput",
                                                              kMergedStateFields};

// Reading accepts either boolean for "active"; the rule that it must be false is checked
// afterwards by validate().
constexpr std::array kEndFields = {
    field<&EndSessionOutput::session>("session"),
    field<&EndSessionOutput::active>("active"),
};
constexpr RecordLayout<EndSessionOutput> kEndLayout{"EndSessionOutput", kEndFields};

// "session" is the one member that an object may leave out. In an array its position must still
// hold null, or each later value would land one member too early.
constexpr std::array kSessionFields = {
    field<&SessionOutput::session>("session"),
    field<&SessionOutput::implicit>("implicit"),
    field<&SessionOutput::state>("state"),
    field<&SessionOutput::client_kind>("client_kind"),
    field<&SessionOutput::transport>("transport"),
    field<&SessionOutput::cursor_visible>("cursor_visible"),
    field<&SessionOutput::recording_active>("recording_active"),
    field<&SessionOutput::idle_seconds>("idle_seconds"),
    field<&SessionOutput::expires_in_seconds>("expires_in_seconds"),
};
constexpr RecordLayout<SessionOutput> kSessionLayout{"SessionOutput", kSessionFields};

constexpr std::array kListFields = {
    field<&ListSessionsOutput::sessions>("sessions"),
    field<&ListSessionsOutput::next_cursor>("next_cursor"),
};
constexpr RecordLayout<ListSessionsOutput> kListLayout{"ListSessionsOutput", kListFields};

// Adds the seven state members and returns the same builder, so a caller can chain its own members
// after them. The escalation members are required although the readers accept their absence,
// because to_json() writes them as null. The reason is spelled as "anyOf" by hand; nullable()
// would instead have added null to its "type" and "enum".
ObjectSchema& with_state_members(ObjectSchema& schema) {
  return schema.required("session", string_schema())
      .required("capture_scope", capture_scope_schema())
      .required("effective_scope", enum_schema<EffectiveScope>())
      .required("desktop_capture_authorized", boolean_schema())
      .required("desktop_unlocked", boolean_schema())
      .required("escalation_reason",
                {{"anyOf", Json::array({enum_schema<EscalationReason>(), {{"type", "null"}}})}})
      .required("escalation_detail", nullable_string_schema());
}

// Narrower than a boolean schema, so the published schema states the same rule as
// EndSessionOutput::validate().
Json inactive_schema() { return const_schema(false); }

}  // namespace

Read<SessionStateOutput> SessionStateOutput::read(const Json& value) {
  return read_record(kSessionStateLayout, value);
}

// The state sits flat among the record's own members, so the object is split by hand. "active",
// "revived" and "cursor_motion" are read in the loop, and everything else is gathered in `rest`
// and read as the state at the end.
Read<StartSessionOutput> StartSessionOutput::read(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(read_error::invalid_type(value, "struct StartSessionOutput"));
  }
  StartSessionOutput output;
  // Both flags default to false in the output, so these record presence; without them an absent
  // member would pass for a false one.
  bool has_active = false;
  bool has_revived = false;
  Json rest = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "active" || key == "revived") {
      auto flag = read_bool(it.value());
      if (!flag) return std::unexpected(std::move(flag.error()));
      (key == "active" ? output.active : output.revived) = *flag;
      (key == "active" ? has_active : has_revived) = true;
    } else if (key == "cursor_motion") {
      // A faulty value here ends the read, and so does an unknown member inside the selection,
      // although unknown members beside it are ignored.
      auto motion = Codec<std::optional<CursorMotionSelection>>::read(it.value());
      if (!motion) return std::unexpected(std::move(motion.error()));
      output.cursor_motion = std::move(*motion);
    } else {
      // Nothing is judged yet: a wrongly typed state member or an unknown one is only copied, and
      // the state reader below refuses the first and ignores the second.
      rest[key] = it.value();
    }
  }
  // These checks come before the state is read, which fixes the error reported when several things
  // are wrong: {"session": 5, "revived": true} gives "missing field `active`" and not a type error
  // for the session.
  if (!has_active) return std::unexpected(read_error::missing_field("active"));
  if (!has_revived) return std::unexpected(read_error::missing_field("revived"));
  if (auto state = read_object_into(output.state, kMergedStateLayout, rest); !state) {
    return std::unexpected(std::move(state.error()));
  }
  return output;
}

Read<EndSessionOutput> EndSessionOutput::read(const Json& value) {
  return read_record(kEndLayout, value);
}

Read<SessionOutput> SessionOutput::read(const Json& value) {
  return read_record(kSessionLayout, value);
}

Read<ListSessionsOutput> ListSessionsOutput::read(const Json& value) {
  return read_record(kListLayout, value);
}

Json SessionStateOutput::to_json() const {
  // The qualified calls are needed because an unqualified to_json inside this member function
  // would find the member itself, which takes no argument.
  return {
      {"session", session},
      {"capture_scope", qor::contract::to_json(capture_scope)},
      {"effective_scope", qor::contract::to_json(effective_scope)},
      {"desktop_capture_authorized", desktop_capture_authorized},
      {"desktop_unlocked", desktop_unlocked},
      {"escalation_reason",
       escalation_reason ? qor::contract::to_json(*escalation_reason) : Json(nullptr)},
      {"escalation_detail", escalation_detail ? Json(*escalation_detail) : Json(nullptr)},
  };
}

std::expected<void, std::string> EndSessionOutput::validate() const {
  if (active) return std::unexpected("active must be false");
  return {};
}

Json SessionStateOutput::record_schema() {
  // with_state_members takes a non-const reference, which a temporary cannot bind to, so the
  // builder needs a name.
  ObjectSchema schema;
  return with_state_members(schema).build();
}

Json StartSessionOutput::record_schema() {
  ObjectSchema schema;
  // The required list comes to nine names, the seven of the state and then "active" and "revived".
  // "cursor_motion" stays out of it, and nullable() lets it be null as well as absent.
  with_state_members(schema)
      .required("active", boolean_schema())
      .required("revived", boolean_schema())
      .optional("cursor_motion", nullable(CursorMotionSelection::record_schema()));
  return schema.build();
}

Json EndSessionOutput::record_schema() {
  return ObjectSchema()
      .required("session", string_schema())
      .required("active", inactive_schema())
      .build();
}

Json SessionOutput::record_schema() {
  return ObjectSchema()
      .required("session", nullable_string_schema())
      .required("implicit", boolean_schema())
      .required("state", enum_schema<SessionLifecycleState>())
      .required("client_kind", enum_schema<SessionClientKindOutput>())
      .required("transport", enum_schema<SessionTransportOutput>())
      .required("cursor_visible", boolean_schema())
      .required("recording_active", boolean_schema())
      .required("idle_seconds", uint64_schema())
      .required("expires_in_seconds", uint64_schema())
      .build();
}

// The items use the record schema and not SessionOutput::output_schema(), so they carry no
// "additionalProperties" of their own; only the root of the list document is opened.
Json ListSessionsOutput::record_schema() {
  return ObjectSchema()
      .required("sessions", array_schema(SessionOutput::record_schema()))
      .required("next_cursor", nullable_string_schema())
      .build();
}

// True leaves the root open to further members, in line with the reader, which ignores names it
// does not know. The other four results do the same.
Json SessionStateOutput::output_schema() {
  return output_schema_with_additional_properties<SessionStateOutput>(true);
}
Json StartSessionOutput::output_schema() {
  return output_schema_with_additional_properties<StartSessionOutput>(true);
}
Json EndSessionOutput::output_schema() {
  return output_schema_with_additional_properties<EndSessionOutput>(true);
}
Json SessionOutput::output_schema() {
  return output_schema_with_additional_properties<SessionOutput>(true);
}
Json ListSessionsOutput::output_schema() {
  return output_schema_with_additional_properties<ListSessionsOutput>(true);
}

}  // namespace qor::contract
