// Tests of the agent cursor's settings records: enumeration aliases, the unknown-member policy of
// each record, null handling and the array forms.
#include "driver/contract/cursor.h"

#include <gtest/gtest.h>

#include "driver/contract/schema.h"
#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

// Feeds short JSON texts to the cursor enumerations and records and pins down the value or the
// exact error text that comes back. The tests move from single enumeration values to the records
// that hold them, and end with the schemas, which have to tell the same story as the readers.
// Successful reads are mostly asserted before the result is dereferenced, while refusals are
// compared as whole messages, so a reworded or reordered message fails here. The tests share no
// state and can run in any order.
TEST(CursorMotionStyle, ReadsPrimaryNamesAndAliases) {
  // Several spellings land on one enumerator: "classic", "dubins" and "dubins-glide" all give
  // kClassic. The last case writes the name as the sole key of an object holding null, which reads
  // the same as the plain string.
  const std::pair<const char*, CursorMotionStyle> cases[] = {
      {"\"classic\"", CursorMotionStyle::kClassic},
      {"\"dubins\"", CursorMotionStyle::kClassic},
      {"\"dubins-glide\"", CursorMotionStyle::kClassic},
      {"\"dc-magnetic\"", CursorMotionStyle::kMagnetic},
      {"\"dc-signature-arc\"", CursorMotionStyle::kSignatureArc},
      {"\"adaptive-auto\"", CursorMotionStyle::kAdaptive},
      {R"({"dc-comet-swoop": null})", CursorMotionStyle::kCometSwoop},
  };
  for (const auto& [text, style] : cases) {
    auto read = read_enum<CursorMotionStyle>(parse(text));
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // value after a failed read.
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, style) << text;
  }
  // The message names all thirteen accepted spellings, aliases included, in a fixed order. Adding,
  // removing or moving a spelling changes this text.
  const std::string expected =
      "expected one of `dc-signature-arc`, `signature_arc`, `dc-spring-settle`, "
      "`spring_settle`, `dc-magnetic`, `magnetic`, `comet_swoop`, `dc-comet-swoop`, `adaptive`, "
      "`adaptive-auto`, `classic`, `dubins`, `dubins-glide`";
  // Matching is case-sensitive: "classic" is a name, "Classic" is not.
  EXPECT_EQ(error_of(read_enum<CursorMotionStyle>(parse("\"Classic\""))),
            "unknown variant `Classic`, " + expected);
  // Hyphens and underscores are not interchangeable. `signature_arc` and `dc-signature-arc` are
  // both names, but `signature-arc` is neither.
  EXPECT_EQ(error_of(read_enum<CursorMotionStyle>(parse("\"signature-arc\""))),
            "unknown variant `signature-arc`, " + expected);
  // The schema lists only the six primary names.
  EXPECT_EQ(enum_schema<CursorMotionStyle>()["enum"].size(), 6u);
}

TEST(CursorAction, SingleKeyObjectMustHoldNull) {
  EXPECT_EQ(*read_enum<CursorAction>(parse(R"({"click": null})")), CursorAction::kClick);
  // The key is a known name here, so the refusal is about the value under it: a variant without
  // data accepts null and nothing else.
  EXPECT_EQ(error_of(read_enum<CursorAction>(parse(R"({"click": 1})"))),
            "invalid type: integer `1`, expected unit");
  // Two keys are refused even though each is a known name holding null, since the object form must
  // single out one variant.
  EXPECT_EQ(error_of(read_enum<CursorAction>(parse(R"({"click": null, "drag": null})"))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of(read_enum<CursorAction>(parse("\"hover\""))),
            "unknown variant `hover`, expected one of `idle`, `observe`, `click`, `drag`, "
            "`scroll`, `text`, `key`, `navigate`, `app`, `transfer`, `record`, `system`");
}

TEST(CursorThemeSelection, ReadsWithDefaultAndSkipsUnknownMembers) {
  auto theme = CursorThemeSelection::read(parse(R"({"theme_id": "", "extra": {"x": 1}})"));
  ASSERT_TRUE(theme) << theme.error();
  // An empty theme_id is a value like any other, the unknown `extra` is skipped, and the absent
  // reduced_motion falls back to kAuto.
  EXPECT_EQ(*theme, (CursorThemeSelection{"", CursorReducedMotion::kAuto}));
  // In the array form members go by position, and the defaulted second one may be left off the
  // end.
  EXPECT_EQ(*CursorThemeSelection::read(parse(R"(["t"])")), (CursorThemeSelection{"t"}));
  EXPECT_EQ(*CursorThemeSelection::read(parse(R"(["t", "off"])")),
            (CursorThemeSelection{"t", CursorReducedMotion::kOff}));
  // Absence and null differ for reduced_motion: leaving it out gives the default, while null goes
  // to the enumeration reader and is refused. In the array form one or two elements are accepted;
  // none lacks theme_id and three is one too many.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"theme_id": "t", "reduced_motion": null})",
       "invalid type: null, expected string or map"},
      {R"({"reduced_motion": "on"})", "missing field `theme_id`"},
      {"[]", "invalid length 0, expected struct CursorThemeSelection with 2 elements"},
      {R"(["t", "on", 1])", "invalid length 3, expected fewer elements in array"},
      {"\"t\"", "invalid type: string \"t\", expected struct CursorThemeSelection"},
      {R"({"theme_id": null})", "invalid type: null, expected a string"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(error_of(CursorThemeSelection::read(parse(text))), error) << text;
  }
}

TEST(CursorMotionSelection, EmptyFormsAndNullsLeaveEverythingUnset) {
  // An empty object, an empty array and explicit nulls must all give a record equal to a
  // default-constructed one.
  for (const char* text : {"{}", "[]", R"({"style": null, "effects": null})"}) {
    auto motion = CursorMotionSelection::read(parse(text));
    ASSERT_TRUE(motion) << text << ": " << motion.error();
    EXPECT_EQ(*motion, CursorMotionSelection{}) << text;
  }
  // Aliases work inside a record too, integers are read into the floating-point members, and a
  // negative spring passes through unchanged.
  auto motion = CursorMotionSelection::read(
      parse(R"({"style": "dubins", "idle_hide_ms": 15000, "glide_duration_ms": 9000,
                "spring": -4, "effects": {"trail": true, "glow": null}})"));
  ASSERT_TRUE(motion) << motion.error();
  EXPECT_EQ(motion->style, CursorMotionStyle::kClassic);
  EXPECT_EQ(motion->idle_hide_ms, 15000.0);
  EXPECT_EQ(motion->glide_duration_ms, 9000.0);  // kept as given: no clamping here
  EXPECT_EQ(motion->spring, -4.0);
  // Just `trail` is set in the expected value. Comparing the whole record then also shows that
  // `"glow": null` left glow unset instead of false.
  CursorMotionEffects effects;
  effects.trail = true;
  EXPECT_EQ(motion->effects, effects);
  // The array form of the effects may stop early, even before the first: what it leaves out is
  // unset.
  const std::pair<const char*, CursorMotionEffects> short_forms[] = {
      {R"({"effects": []})", CursorMotionEffects{}},
      {R"({"effects": [true]})", effects},
  };
  for (const auto& [text, expected] : short_forms) {
    auto read = CursorMotionSelection::read(parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->effects, expected) << text;
  }
  // Two elements fill style and timing, the first two positions. Members past the end of the
  // array, such as start_handle, stay unset.
  auto positional = CursorMotionSelection::read(parse(R"(["magnetic", "fixed"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->timing, CursorMotionTiming::kFixed);
  EXPECT_FALSE(positional->start_handle);
}

TEST(CursorMotionSelection, RefusesUnknownMembersAtBothLevels) {
  // The nested effects object is refused by its own list of names, not the outer one. Numeric text
  // such as "15000" is not converted to a number. The record has twelve members, so an array of
  // thirteen fails on its length although each element is null.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"speed": 1})",
       "unknown field `speed`, expected one of `style`, `timing`, `effects`, `start_handle`, "
       "`end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
       "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"},
      {R"({"effects": {"sparkle": true}})",
       "unknown field `sparkle`, expected one of `trail`, `glow`, `magnet`, `ripple`, `squish`"},
      {R"({"idle_hide_ms": "15000"})", "invalid type: string \"15000\", expected f64"},
      {"[null, null, null, null, null, null, null, null, null, null, null, null, null]",
       "invalid length 13, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct CursorMotionSelection"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(error_of(CursorMotionSelection::read(parse(text))), error) << text;
  }
}

TEST(CursorMotionEffectsOutput, AllFiveRequiredUnknownSkipped) {
  // Unlike the effects inside CursorMotionSelection, this record skips the unknown `sparkle`,
  // whatever its type.
  EXPECT_TRUE(CursorMotionEffectsOutput::read(parse(
      R"({"trail": true, "glow": false, "magnet": false, "ripple": true, "squish": false,
          "sparkle": 1})")));
  EXPECT_EQ(error_of(CursorMotionEffectsOutput::read(
                parse(R"({"trail": true, "glow": false, "magnet": false, "ripple": true})"))),
            "missing field `squish`");
  // The array form may not stop early here: four of the five elements are refused, where the
  // selection's effects accept even an empty array.
  EXPECT_EQ(error_of(CursorMotionEffectsOutput::read(parse("[true, true, true, true]"))),
            "invalid length 4, expected struct CursorMotionEffectsOutput with 5 elements");
  // Null does not stand for false or for an unset member; each of the five must be a real boolean.
  EXPECT_EQ(error_of(CursorMotionEffectsOutput::read(
                parse(R"({"trail": null, "glow": false, "magnet": false, "ripple": true,
                          "squish": true})"))),
            "invalid type: null, expected a boolean");
}

TEST(CursorSchemas, FollowTheRecordsShapes) {
  const Json theme = CursorThemeSelection::record_schema();
  // The key is left out for a record that skips unknown members, and set to false below for the
  // one that refuses them.
  EXPECT_FALSE(theme.contains("additionalProperties"));
  EXPECT_EQ(theme["required"], parse(R"(["theme_id"])"));
  EXPECT_EQ(theme["properties"]["reduced_motion"]["default"], "auto");
  const Json motion = CursorMotionSelection::record_schema();
  EXPECT_EQ(motion["additionalProperties"], false);
  // With no required member the `required` key is missing altogether rather than being an empty
  // array.
  EXPECT_FALSE(motion.contains("required"));
  EXPECT_EQ(motion["properties"]["style"]["type"], "string");  // no null in the schema
  EXPECT_EQ(motion["properties"]["effects"]["type"], parse(R"(["object", "null"])"));
  EXPECT_EQ(motion["properties"]["spring"]["type"], parse(R"(["number", "null"])"));
  const Json output = CursorMotionEffectsOutput::record_schema();
  EXPECT_FALSE(output.contains("additionalProperties"));
  EXPECT_EQ(output["required"].size(), 5u);
  const Json theme_input = SetAgentCursorThemeInput::input_schema();
  // The tool input places `session` beside the theme's own members instead of nesting the theme in
  // an object.
  EXPECT_EQ(theme_input["required"], parse(R"(["session", "theme_id"])"));
  EXPECT_EQ(theme_input["properties"]["theme_id"]["maxLength"], 200);
  EXPECT_EQ(theme_input["properties"]["reduced_motion"]["default"], "auto");
  const Json motion_input = SetAgentCursorMotionInput::input_schema();
  EXPECT_EQ(motion_input["required"], parse(R"(["session"])"));
  // Thirteen is the twelve members of the motion record plus `session`.
  EXPECT_EQ(motion_input["properties"].size(), 13u);
  EXPECT_EQ(motion_input["properties"]["turn_radius"]["type"], parse(R"(["number", "null"])"));
  EXPECT_FALSE(motion_input["properties"]["turn_radius"].contains("format"));
}

}  // namespace
}  // namespace qor::contract
