// Readers and schemas of the agent-cursor tools' results.
#include "driver/contract/cursor_outputs.h"

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

constexpr std::array kPointFields = {
    field<&CursorPointOutput::x>("x"),
    field<&CursorPointOutput::y>("y"),
};
constexpr RecordLayout<CursorPointOutput> kPointLayout{"CursorPointOutput", kPointFields};

constexpr std::array kThemeFields = {
    field<&CursorThemeOutput::id>("id"),
    field<&CursorThemeOutput::version>("version"),
    field<&CursorThemeOutput::profile>("profile"),
    field<&CursorThemeOutput::reduced_motion>("reduced_motion"),
    field<&CursorThemeOutput::fallback>("fallback"),
};
constexpr RecordLayout<CursorThemeOutput> kThemeLayout{"CursorThemeOutput", kThemeFields};

constexpr std::array kVisualFields = {
    field<&CursorVisualOutput::requested_action>("requested_action"),
    field<&CursorVisualOutput::resolved_action>("resolved_action"),
    field<&CursorVisualOutput::modifiers>("modifiers"),
    field<&CursorVisualOutput::phase>("phase"),
    field<&CursorVisualOutput::frame>("frame"),
    field<&CursorVisualOutput::preempted_count>("preempted_count"),
};
constexpr RecordLayout<CursorVisualOutput> kVisualLayout{"CursorVisualOutput", kVisualFields};

constexpr std::array kMotionFields = {
    field<&CursorMotionOutput::start_handle>("start_handle"),
    field<&CursorMotionOutput::end_handle>("end_handle"),
    field<&CursorMotionOutput::arc_size>("arc_size"),
    field<&CursorMotionOutput::arc_flow>("arc_flow"),
    field<&CursorMotionOutput::spring>("spring"),
    field<&CursorMotionOutput::glide_duration_ms>("glide_duration_ms"),
    field<&CursorMotionOutput::dwell_after_click_ms>("dwell_after_click_ms"),
    field<&CursorMotionOutput::idle_hide_ms>("idle_hide_ms"),
    field<&CursorMotionOutput::turn_radius>("turn_radius"),
    field<&CursorMotionOutput::style>("style", Presence::kDefaulted),
    field<&CursorMotionOutput::timing>("timing", Presence::kDefaulted),
    field<&CursorMotionOutput::effects>("effects", Presence::kDefaulted),
};
constexpr RecordLayout<CursorMotionOutput> kMotionLayout{"CursorMotionOutput", kMotionFields};

constexpr std::array kEnabledFields = {
    field<&SetAgentCursorEnabledOutput::session>("session"),
    field<&SetAgentCursorEnabledOutput::enabled>("enabled"),
};
constexpr RecordLayout<SetAgentCursorEnabledOutput> kEnabledLayout{"SetAgentCursorEnabledOutput",
                                                                   kEnabledFields};

constexpr std::array kSetMotionFields = {
    field<&SetAgentCursorMotionOutput::session>("session"),
    field<&SetAgentCursorMotionOutput::motion>("motion"),
};
constexpr RecordLayout<SetAgentCursorMotionOutput> kSetMotionLayout{"SetAgentCursorMotionOutput",
                                                                    kSetMotionFields};

constexpr std::array kSetThemeFields = {
    field<&SetAgentCursorThemeOutput::session>("session"),
    field<&SetAgentCursorThemeOutput::theme>("theme"),
};
constexpr RecordLayout<SetAgentCursorThemeOutput> kSetThemeLayout{"SetAgentCursorThemeOutput",
                                                                  kSetThemeFields};

constexpr std::array kCursorStateFields = {
    field<&GetAgentCursorStateOutput::session>("session"),
    field<&GetAgentCursorStateOutput::enabled>("enabled"),
    field<&GetAgentCursorStateOutput::position>("position"),
    field<&GetAgentCursorStateOutput::theme>("theme"),
    field<&GetAgentCursorStateOutput::visual_state>("visual_state"),
    field<&GetAgentCursorStateOutput::motion>("motion"),
};
constexpr RecordLayout<GetAgentCursorStateOutput> kCursorStateLayout{"GetAgentCursorStateOutput",
                                                                     kCursorStateFields};

constexpr std::string_view kPredatesMotionStyles =
    "Absent from daemons that predate motion styles.";

}  // namespace

Read<CursorPointOutput> CursorPointOutput::read(const Json& value) {
  return read_record(kPointLayout, value);
}
Read<CursorThemeOutput> CursorThemeOutput::read(const Json& value) {
  return read_record(kThemeLayout, value);
}
Read<CursorVisualOutput> CursorVisualOutput::read(const Json& value) {
  return read_record(kVisualLayout, value);
}
Read<CursorMotionOutput> CursorMotionOutput::read(const Json& value) {
  return read_record(kMotionLayout, value);
}
Read<SetAgentCursorEnabledOutput> SetAgentCursorEnabledOutput::read(const Json& value) {
  return read_record(kEnabledLayout, value);
}
Read<SetAgentCursorMotionOutput> SetAgentCursorMotionOutput::read(const Json& value) {
  return read_record(kSetMotionLayout, value);
}
Read<SetAgentCursorThemeOutput> SetAgentCursorThemeOutput::read(const Json& value) {
  return read_record(kSetThemeLayout, value);
}
Read<GetAgentCursorStateOutput> GetAgentCursorStateOutput::read(const Json& value) {
  return read_record(kCursorStateLayout, value);
}

Json CursorPointOutput::record_schema() {
  return ObjectSchema().required("x", double_schema()).required("y", double_schema()).build();
}

Json CursorThemeOutput::record_schema() {
  return ObjectSchema()
      .required("id", string_schema())
      .required("version", string_schema())
      .required("profile", string_schema())
      .required("reduced_motion", enum_schema<CursorReducedMotion>())
      .required("fallback", nullable_string_schema())
      .build();
}

Json CursorVisualOutput::record_schema() {
  return ObjectSchema()
      .required("requested_action", enum_schema<CursorAction>())
      .required("resolved_action", enum_schema<CursorAction>())
      .required("modifiers", string_list_schema())
      .required("phase", string_schema())
      .required("frame", uint64_schema())
      .required("preempted_count", uint64_schema())
      .build();
}

Json CursorMotionOutput::record_schema() {
  ObjectSchema schema;
  for (const auto& number : kMotionFields) {
    if (number.presence == Presence::kRequired) schema.required(number.name, double_schema());
  }
  return schema
      .optional("style", described(enum_schema<CursorMotionStyle>(),
                                   "Trajectory style. " + std::string(kPredatesMotionStyles)))
      .optional("timing", described(enum_schema<CursorMotionTiming>(),
                                    "Move duration model. " + std::string(kPredatesMotionStyles)))
      .optional("effects", described(nullable(CursorMotionEffectsOutput::record_schema()),
                                     "Effects in use after the style defaults. Absent from "
                                     "daemons that\npredate motion styles."))
      .build();
}

Json SetAgentCursorEnabledOutput::record_schema() {
  return ObjectSchema()
      .required("session", string_schema())
      .required("enabled", boolean_schema())
      .build();
}

Json SetAgentCursorMotionOutput::record_schema() {
  return ObjectSchema()
      .required("session", string_schema())
      .required("motion", CursorMotionOutput::record_schema())
      .build();
}

Json SetAgentCursorThemeOutput::record_schema() {
  return ObjectSchema()
      .required("session", string_schema())
      .required("theme", CursorThemeOutput::record_schema())
      .build();
}

Json GetAgentCursorStateOutput::record_schema() {
  return ObjectSchema()
      .required("session", string_schema())
      .required("enabled", boolean_schema())
      .required("position",
                {{"anyOf", Json::array({CursorPointOutput::record_schema(), {{"type", "null"}}})}})
      .required("theme", CursorThemeOutput::record_schema())
      .required("visual_state", CursorVisualOutput::record_schema())
      .required("motion", CursorMotionOutput::record_schema())
      .build();
}

Json SetAgentCursorEnabledOutput::output_schema() {
  return output_schema_with_additional_properties<SetAgentCursorEnabledOutput>(true);
}
Json SetAgentCursorMotionOutput::output_schema() {
  return output_schema_with_additional_properties<SetAgentCursorMotionOutput>(true);
}
Json SetAgentCursorThemeOutput::output_schema() {
  return output_schema_with_additional_properties<SetAgentCursorThemeOutput>(true);
}
Json GetAgentCursorStateOutput::output_schema() {
  return output_schema_with_additional_properties<GetAgentCursorStateOutput>(true);
}

}  // namespace qor::contract
