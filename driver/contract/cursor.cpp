// Readers and schemas of the agent cursor's settings and the agent-cursor tool inputs.
#include "driver/contract/cursor.h"

#include "driver/contract/schema.h"

namespace qor::contract {
namespace {

// The tables in this namespace drive the readers, while the schemas are built separately, so a
// member's name and presence are stated twice and must agree. Here `theme_id` has no `kDefaulted`
// mark and is `required` in `record_schema()`, whereas `reduced_motion` has the mark and is
// `optional` there.
constexpr std::array kThemeFields = {
    field<&CursorThemeSelection::theme_id>("theme_id"),
    field<&CursorThemeSelection::reduced_motion>("reduced_motion", Presence::kDefaulted),
};
// Without `Unknown::kRefuse`, unknown members are skipped, and accordingly
// `CursorThemeSelection::record_schema()` does not set `additional_properties(false)`.
constexpr RecordLayout<CursorThemeSelection> kThemeLayout{"CursorThemeSelection", kThemeFields};

// Every effect may be absent, which leaves its `std::optional<bool>` empty. That keeps "not set"
// distinct from an explicit false, which turns the effect off.
constexpr std::array kEffectsFields = {
    field<&CursorMotionEffects::trail>("trail", Presence::kDefaulted),
    field<&CursorMotionEffects::glow>("glow", Presence::kDefaulted),
    field<&CursorMotionEffects::magnet>("magnet", Presence::kDefaulted),
    field<&CursorMotionEffects::ripple>("ripple", Presence::kDefaulted),
    field<&CursorMotionEffects::squish>("squish", Presence::kDefaulted),
};
// `kRefuse` makes a misspelled effect name an error instead of a silent no-op. It pairs with
// `additional_properties(false)` in the schema, so change both together.
constexpr RecordLayout<CursorMotionEffects> kEffectsLayout{"CursorMotionEffects", kEffectsFields,
                                                           Unknown::kRefuse};

// These are the same five names as above, but over plain bools and without `kDefaulted`: a report
// of the effects in force has to state each one.
constexpr std::array kEffectsOutputFields = {
    field<&CursorMotionEffectsOutput::trail>("trail"),
    field<&CursorMotionEffectsOutput::glow>("glow"),
    field<&CursorMotionEffectsOutput::magnet>("magnet"),
    field<&CursorMotionEffectsOutput::ripple>("ripple"),
    field<&CursorMotionEffectsOutput::squish>("squish"),
};
constexpr RecordLayout<CursorMotionEffectsOutput> kEffectsOutputLayout{"CursorMotionEffectsOutput",
                                                                       kEffectsOutputFields};

// Twelve members, the same set that `add_motion_members` publishes: `style`, `timing`, `effects`
// and the nine entries of `kMotionNumbers`. A member added only here would be read but missing
// from the schemas, and one added only there would be advertised and then refused as unknown.
constexpr std::array kMotionFields = {
    field<&CursorMotionSelection::style>("style", Presence::kDefaulted),
    field<&CursorMotionSelection::timing>("timing", Presence::kDefaulted),
    field<&CursorMotionSelection::effects>("effects", Presence::kDefaulted),
    field<&CursorMotionSelection::start_handle>("start_handle", Presence::kDefaulted),
    field<&CursorMotionSelection::end_handle>("end_handle", Presence::kDefaulted),
    field<&CursorMotionSelection::arc_size>("arc_size", Presence::kDefaulted),
    field<&CursorMotionSelection::arc_flow>("arc_flow", Presence::kDefaulted),
    field<&CursorMotionSelection::spring>("spring", Presence::kDefaulted),
    field<&CursorMotionSelection::glide_duration_ms>("glide_duration_ms", Presence::kDefaulted),
    field<&CursorMotionSelection::dwell_after_click_ms>("dwell_after_click_ms",
                                                        Presence::kDefaulted),
    field<&CursorMotionSelection::idle_hide_ms>("idle_hide_ms", Presence::kDefaulted),
    field<&CursorMotionSelection::turn_radius>("turn_radius", Presence::kDefaulted),
};
constexpr RecordLayout<CursorMotionSelection> kMotionLayout{"CursorMotionSelection", kMotionFields,
                                                            Unknown::kRefuse};

// A member name with its schema text. Both views point at string literals, so the constexpr tables
// hold no dangling data.
struct Described {
  std::string_view name;
  std::string_view description;
};

// Drives both effect schemas: the overrides use name and description, the output record uses only
// the name. Names must match the field tables above. The outer double braces are needed because
// `std::array` wraps a built-in array of aggregates.
constexpr std::array<Described, 5> kEffects = {{
    {"trail", "Short fading trail behind the cursor."},
    {"glow", "Soft glow around the cursor that grows with speed."},
    {"magnet", "Target glow when the `magnetic` style locks on."},
    {"ripple", "Ring that expands from the hotspot on click."},
    {"squish", "Brief scale-down of the cursor on click."},
}};

// Published text that names every `CursorMotionStyle`, so a new style needs a sentence here, and
// also in those `kMotionNumbers` entries that list the styles they affect.
constexpr std::string_view kStyleDescription =
    "Trajectory style. `signature_arc` (default) is one arc with a small follow-through;\n"
    "`spring_settle` lands with one soft bounce; `magnetic` is pulled into the target;\n"
    "`comet_swoop` is a wide arc with a short trail; `adaptive` picks a careful approach for\n"
    "small targets and a swoop for long moves; `classic` is the previous Dubins glide. When\n"
    "the theme's reduced motion is on, every move is a short straight glide with no effects.";
// The 1430 ms fallback is repeated under `glide_duration_ms` below; keep the two texts in step.
constexpr std::string_view kTimingDescription =
    "`native` uses the style's own timing; `fitts` scales the move time with distance and\n"
    "target size; `fixed` uses glide_duration_ms (1430 ms when 0).";
constexpr std::string_view kEffectsDescription =
    "Turn single effects on or off. An omitted effect keeps its current setting; null\n"
    "restores the style's default.";

// The ranges are stated only in the text: the schema adds no minimum or maximum, and the record
// keeps a number as given, so an `arc_size` of 3 stays 3 until the driver helper clamps it to 1.
// The array size is explicit, so dropping an entry without lowering the 9 still compiles and
// leaves a blank entry that the loop in `add_motion_members` would publish as a member.
constexpr std::array<Described, 9> kMotionNumbers = {{
    {"start_handle",
     "Arc control-point offset from the start, as a fraction of the distance, for\n"
     "`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 (default 0.3)."},
    {"end_handle",
     "Arc control-point offset from the end, as a fraction of the distance, for\n"
     "`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 (default 0.3)."},
    {"arc_size",
     "Scales the arc of `signature_arc`, `spring_settle` and `comet_swoop`: 0.25 (default)\n"
     "keeps the style's arc, 0 is a straight line, 0.5 doubles it. Clamped to 0..1."},
    {"arc_flow",
     "Added to the arc asymmetry of `signature_arc`, `spring_settle` and `comet_swoop`:\n"
     "positive moves the apex toward the destination. Clamped to -1..1 (default 0)."},
    {"spring",
     "Arrival spring damping for `classic`: 1 is critically damped, 0.3 is bouncy. Clamped\n"
     "to 0.3..1 (default 0.72)."},
    {"glide_duration_ms",
     "Move duration in milliseconds for `fixed` timing (1430 ms when 0, the default). A\n"
     "nonzero value with `native` timing also fixes the duration. Clamped to 0..5000."},
    {"dwell_after_click_ms",
     "Pause after a click animation, in milliseconds. Clamped to 0..5000 (default 80)."},
    {"idle_hide_ms",
     "Hide the cursor after this many idle milliseconds; 0 never hides it. Clamped to\n"
     "0..60000 (default 15000)."},
    {"turn_radius",
     "Minimum turning radius of the `classic` glide path, in points; smaller turns tighter.\n"
     "Clamped to 1..1000 (default 80)."},
}};

// Shared by the enable and theme tools; the motion and state tools word their `session` text
// differently.
constexpr std::string_view kOwnerSession = "Public label of the session that owns the cursor.";

// The twelve motion members, none required, as both the selection record and the motion
// tool's input list them.
void add_motion_members(ObjectSchema& schema) {
  // These descriptions appear both in the selection record and in the tool input, where an omitted
  // field falls back differently (saved default or current value). Keep such fallback wording in
  // the callers' own descriptions.
  schema.optional("style", described(enum_schema<CursorMotionStyle>(), kStyleDescription));
  schema.optional("timing", described(enum_schema<CursorMotionTiming>(), kTimingDescription));
  schema.optional("effects",
                  described(nullable(CursorMotionEffects::record_schema()), kEffectsDescription));
  // Whole-looking values such as the millisecond settings are doubles too, matching the
  // `std::optional<double>` members.
  for (const auto& number : kMotionNumbers) {
    schema.optional(number.name, described(nullable(double_schema()), number.description));
  }
}

// Taking the default from the enumerator avoids a second spelling of it. It must stay equal to the
// initializer of `CursorThemeSelection::reduced_motion`, also `kAuto`, or the schema would promise
// a different default from the record's.
Json reduced_motion_with_default() {
  return with_default(enum_schema<CursorReducedMotion>(), to_json(CursorReducedMotion::kAuto));
}

}  // namespace

Read<CursorThemeSelection> CursorThemeSelection::read(const Json& value) {
  return read_record(kThemeLayout, value);
}

Read<CursorMotionEffects> CursorMotionEffects::read(const Json& value) {
  return read_record(kEffectsLayout, value);
}

Read<CursorMotionEffectsOutput> CursorMotionEffectsOutput::read(const Json& value) {
  return read_record(kEffectsOutputLayout, value);
}

// Checks the shape of the record only; a result here does not mean that the numbers lie within
// their documented ranges.
Read<CursorMotionSelection> CursorMotionSelection::read(const Json& value) {
  return read_record(kMotionLayout, value);
}

Json CursorThemeSelection::record_schema() {
  return ObjectSchema()
      .required("theme_id", string_schema())
      .optional("reduced_motion", reduced_motion_with_default())
      .build();
}

Json CursorMotionEffects::record_schema() {
  ObjectSchema schema;
  // The builder is changed in place, so the chained result can be dropped and the loop can go on
  // adding to the same `schema` before `build()`.
  schema.additional_properties(false).description(
      "Per-effect overrides for the agent cursor. Unset fields are omitted on the wire, so they\n"
      "keep their current setting.");
  for (const auto& effect : kEffects) {
    schema.optional(effect.name, described(nullable(boolean_schema()), effect.description));
  }
  return schema.build();
}

Json CursorMotionEffectsOutput::record_schema() {
  ObjectSchema schema;
  schema.description("Effects in use after applying overrides to the style's defaults.");
  // Required and not nullable, unlike the overrides: after the style's defaults are applied, each
  // effect is simply on or off.
  for (const auto& effect : kEffects) schema.required(effect.name, boolean_schema());
  return schema.build();
}

Json CursorMotionSelection::record_schema() {
  ObjectSchema schema;
  schema.additional_properties(false).description(
      "Cursor motion for a session, with the fields of `set_agent_cursor_motion` minus "
      "`session`.\n"
      "Omitted or null fields keep the saved default (`cursor.motion.*` in the driver config), "
      "then\n"
      "the built-in `signature_arc`.");
  // Nothing is required here, so an empty object is a valid selection that leaves every setting to
  // the saved or built-in default.
  add_motion_members(schema);
  return schema.build();
}

Json SetAgentCursorEnabledInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .additional_properties(false)
          .required("session", described(string_schema(), kOwnerSession))
          .required("enabled",
                    described(boolean_schema(),
                              "`true` shows the session's agent cursor overlay; `false` hides it."))
          .build());
}

// Only `session` is required. A call with just a session label fits the schema and, by its text,
// leaves all motion settings as they are.
Json SetAgentCursorMotionInput::input_schema() {
  ObjectSchema schema;
  schema.additional_properties(false).required(
      "session", described(string_schema(),
                           "Public label of the session that owns the cursor. Omitted or null "
                           "motion fields keep\ntheir current value."));
  add_motion_members(schema);
  return input_schema_document(schema.build());
}

Json SetAgentCursorThemeInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .additional_properties(false)
          .required("session", described(string_schema(), kOwnerSession))
          .required("theme_id",
                    described({{"type", "string"}, {"minLength", 1}, {"maxLength", 200}},
                              "Id of an installed cursor theme (see `qor-driver cursor-theme "
                              "list`)."))
          .optional("reduced_motion",
                    described(reduced_motion_with_default(),
                              "Theme animation policy: `on` uses the theme's reduced-motion "
                              "frames, `off` always\nanimates, `auto` (default) leaves the choice "
                              "to the host."))
          .build());
}

// Takes the session label and refuses other members in its schema, as the three setter tools do.
Json GetAgentCursorStateInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .additional_properties(false)
          .required("session", described(string_schema(),
                                         "Public label of the session whose cursor to "
                                         "inspect."))
          .build());
}

}  // namespace qor::contract
