// Tests of the session tools' results: array forms that need every position, the flat state
// inside start_session's result, the state writer, "active must be false" and the schemas.
#include "driver/contract/session_outputs.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

// Holds the five members a state object must have, without braces, so that a test can append
// members before object() closes the text. Both escalation members are left out on purpose.
constexpr std::string_view kState =
    R"("session": "s", "capture_scope": "auto", "effective_scope": "window",
       "desktop_capture_authorized": false, "desktop_unlocked": false)";

std::string object(std::string_view members) { return "{" + std::string(members) + "}"; }

TEST(SessionStateOutput, AbsentEscalationReadsAsNoneAndIsWrittenAsNull) {
  auto state = SessionStateOutput::read(parse(object(kState)));
  // ASSERT and not EXPECT, because the lines after it dereference the result and must not run on
  // an error.
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->escalation_reason);
  // Compared as text and not as a parsed value, so the order of the members and the written nulls
  // are fixed too.
  EXPECT_EQ(base::json::write(state->to_json()),
            R"({"capture_scope":"auto","desktop_capture_authorized":false,)"
            R"("desktop_unlocked":false,"effective_scope":"window","escalation_detail":null,)"
            R"("escalation_reason":null,"session":"s"})");
  // The unknown member "x" must be ignored, not refused.
  auto escalated = SessionStateOutput::read(
      parse(object(std::string(kState) +
                   R"(, "escalation_reason": "other", "escalation_detail": "d", "x": 1)")));
  ASSERT_TRUE(escalated) << escalated.error();
  EXPECT_EQ(escalated->to_json()["escalation_reason"], "other");
  // What the writer produces reads back as an equal state, with the reason written by name and
  // taken by name.
  EXPECT_EQ(*SessionStateOutput::read(escalated->to_json()), *escalated);
}

// Each row fixes one error text word for word. Five values are too few although only optional
// members are left, and an eighth value is too many. "auto" is a capture scope but not a scope in
// force. In the "timeout" row the bad value is reported although the required members are absent
// as well, so values are judged before absence. Two choices are worded "`a` or `b`", three or more
// "one of".
TEST(SessionStateOutput, RefusesWithTheReadersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"session": "s"})", "missing field `capture_scope`"},
      {R"(["s", "auto", "window", false, false])",
       "invalid length 5, expected struct SessionStateOutput with 7 elements"},
      {R"(["s", "auto", "window", false, false, null, null, 1])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"session": "s", "capture_scope": "Window"})",
       "unknown variant `Window`, expected one of `auto`, `window`, `desktop`"},
      {R"({"session": "s", "capture_scope": 1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"session": "s", "capture_scope": "auto", "effective_scope": "auto"})",
       "unknown variant `auto`, expected `window` or `desktop`"},
      {R"({"escalation_reason": "timeout"})",
       "unknown variant `timeout`, expected one of `ax_tree_pixel_mismatch`, "
       "`background_delivery_failed`, `foreground_ineffective`, `no_window_target`, `other`"},
      {"1", "invalid type: integer `1`, expected struct SessionStateOutput"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(check_text<SessionStateOutput>(text), error) << text;
  }
  // The full array form is accepted once null stands in both escalation positions.
  EXPECT_EQ(check_text<SessionStateOutput>(R"(["s", "auto", "window", false, false, null, null])"),
            "valid");
}

TEST(StartSessionOutput, ReadsItsOwnMembersFirstThenTheFlatState) {
  // "other" belongs neither to the record itself nor to the state; it is handed on with the state
  // members and ignored there.
  auto start = StartSessionOutput::read(
      parse(object(std::string(kState) + R"(, "active": true, "revived": false, "other": 1)")));
  ASSERT_TRUE(start) << start.error();
  EXPECT_TRUE(start->active);
  EXPECT_EQ(start->state.session, "s");
  // An absent "cursor_motion" is no error and leaves the optional empty.
  EXPECT_FALSE(start->cursor_motion);
  // The rows follow the order of the checks: own members are read, their absence is reported, and
  // only then is the state looked at. The last row gives nine values in a plausible order and is
  // still refused, since this record has no array form.
  const std::pair<std::string, std::string> cases[] = {
      {object(std::string(kState) + R"(, "active": true)"), "missing field `revived`"},
      {object(R"("revived": true)"), "missing field `active`"},
      // The own members are missing before the state is looked at.
      {R"({"session": 5, "revived": true})", "missing field `active`"},
      {R"({"active": true, "revived": false, "capture_scope": "auto"})", "missing field `session`"},
      {object(R"("session": "s", "capture_scope": "auto", "effective_scope": "window",
                 "desktop_capture_authorized": false, "active": true, "revived": false)"),
       "missing field `desktop_unlocked`"},
      {object(std::string(kState) + R"(, "active": "yes", "revived": false)"),
       "invalid type: string \"yes\", expected a boolean"},
      {object(std::string(kState) +
              R"(, "active": true, "revived": false, "cursor_motion": {"speed": 1})"),
       "unknown field `speed`, expected one of `style`, `timing`, `effects`, `start_handle`, "
       "`end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
       "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"},
      {R"(["s", "auto", "window", false, false, null, null, true, false])",
       "invalid type: sequence, expected struct StartSessionOutput"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(check_text<StartSessionOutput>(text), error) << text;
  }
}

// Position 1 among "auto", "window" and "desktop" is kWindow, and position 4 is the last of the
// five reasons, kOther. The scope in force is given by name, as it must be here too.
TEST(StartSessionOutput, FlatStateTakesTheCaptureScopeAndTheReasonByPosition) {
  auto start = StartSessionOutput::read(parse(
      R"({"session": "s", "capture_scope": 1, "effective_scope": "desktop", "escalation_reason": 4,
          "desktop_capture_authorized": true, "desktop_unlocked": true,
          "active": true, "revived": false, "cursor_motion": {"style": "dubins"}})"));
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->state.capture_scope, CaptureScope::kWindow);
  EXPECT_EQ(start->state.effective_scope, EffectiveScope::kDesktop);
  EXPECT_EQ(start->state.escalation_reason, EscalationReason::kOther);
  // The name "dubins" reads as kClassic, so the text of a style need not resemble its enumerator.
  EXPECT_EQ(start->cursor_motion->style, CursorMotionStyle::kClassic);
  // Three scopes allow 0 to 2, so 3 is the first position refused. The error wins over the absent
  // "effective_scope" and the members after it, because a bad value ends the read before absence
  // is checked.
  EXPECT_EQ(check_text<StartSessionOutput>(
                R"({"session": "s", "capture_scope": 3, "active": true, "revived": false})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // The same limit for the reasons: five names allow 0 to 4.
  EXPECT_EQ(check_text<StartSessionOutput>(
                R"({"session": "s", "capture_scope": 0, "effective_scope": "window",
                    "desktop_capture_authorized": true, "desktop_unlocked": true,
                    "escalation_reason": 5, "active": true, "revived": false})"),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  // The scope in force is named, never numbered.
  EXPECT_EQ(check_text<StartSessionOutput>(
                R"({"session": "s", "capture_scope": 0, "effective_scope": 1,
                    "desktop_capture_authorized": true, "desktop_unlocked": true,
                    "active": true, "revived": false})"),
            "invalid type: integer `1`, expected string or map");
}

TEST(EndSessionOutput, ActiveMustBeFalse) {
  // Reading alone would accept true, so this text comes from validate(), which check_text must
  // therefore run after a successful read.
  EXPECT_EQ(check_text<EndSessionOutput>(R"({"session": "a", "active": true})"),
            "active must be false");
  EXPECT_EQ(check_text<EndSessionOutput>(R"({"session": "a", "active": false})"), "valid");
  EXPECT_EQ(check_text<EndSessionOutput>(R"(["a", false])"), "valid");
  EXPECT_EQ(check_text<EndSessionOutput>(R"({"active": false})"), "missing field `session`");
  EXPECT_EQ(check_text<EndSessionOutput>(R"({"session": "a"})"), "missing field `active`");
  // Both members are required, and the array form reports the absence by length instead of by
  // name.
  EXPECT_EQ(check_text<EndSessionOutput>(R"(["a"])"),
            "invalid length 1, expected struct EndSessionOutput with 2 elements");
}

TEST(SessionOutput, SessionMayBeAbsentFromAnObjectButNotFromAnArray) {
  // All members but "session", again without braces, so that the tests below can leave it out or
  // append it.
  constexpr std::string_view kRest =
      R"("implicit": true, "state": "active", "client_kind": "mcp", "transport": "mcp_stdio",
         "cursor_visible": false, "recording_active": false, "idle_seconds": 3,
         "expires_in_seconds": 60)";
  auto session = SessionOutput::read(parse(object(kRest)));
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(session->session);
  // An explicit null is accepted just as absence is.
  EXPECT_EQ(check_text<SessionOutput>(object(std::string(kRest) + R"(, "session": null)")),
            "valid");
  EXPECT_EQ(check_text<SessionOutput>(
                R"([null, true, "active", "mcp", "mcp_stdio", false, false, 3, 60])"),
            "valid");
  // Without the leading null every value moves up one position, so true lands on "session". The
  // type error there is met before the array turns out to be one value short.
  EXPECT_EQ(
      check_text<SessionOutput>(R"([true, "active", "mcp", "mcp_stdio", false, false, 3, 60])"),
      "invalid type: boolean `true`, expected a string");
  // Here the eight values all fit their positions and only "expires_in_seconds" is lacking, so the
  // length is what gets reported.
  EXPECT_EQ(
      check_text<SessionOutput>(R"([null, true, "active", "mcp", "mcp_stdio", false, false, 3])"),
      "invalid length 8, expected struct SessionOutput with 9 elements");
  // A negative integer has the right type but an invalid value, while 1.5 has the wrong type; the
  // two texts differ accordingly. "done" is reported although later members are absent too.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"implicit": true, "state": "active", "client_kind": "mcp", "transport": "cli",
           "cursor_visible": false, "recording_active": false, "idle_seconds": -1,
           "expires_in_seconds": 1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"implicit": true, "state": "active", "client_kind": "mcp", "transport": "cli",
           "cursor_visible": false, "recording_active": false, "idle_seconds": 1.5,
           "expires_in_seconds": 1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"implicit": true, "state": "done"})",
       "unknown variant `done`, expected `active` or `ending`"},
      {R"({"state": "active"})", "missing field `implicit`"},
  };
  for (const auto& [text, error] : refused)
    EXPECT_EQ(check_text<SessionOutput>(text), error) << text;
}

TEST(ListSessionsOutput, EmptyPageAndPositions) {
  EXPECT_EQ(check_text<ListSessionsOutput>(R"({"sessions": []})"), "valid");
  EXPECT_EQ(check_text<ListSessionsOutput>(R"({"sessions": [], "next_cursor": null})"), "valid");
  // The outer array is the record and the inner one its empty list of sessions. The position of
  // "next_cursor" is not filled, and unlike an object an array may not leave it out.
  EXPECT_EQ(check_text<ListSessionsOutput>(R"([[]])"),
            "invalid length 1, expected struct ListSessionsOutput with 2 elements");
  EXPECT_EQ(check_text<ListSessionsOutput>(R"({"next_cursor": "c"})"), "missing field `sessions`");
  // A bad entry fails the whole page with the entry's own error. The text names `implicit` and not
  // `session`, because a session without a name is allowed.
  EXPECT_EQ(check_text<ListSessionsOutput>(R"({"sessions": [{}]})"), "missing field `implicit`");
}

TEST(SessionSchemas, RequiredListsAndOpenRoots) {
  const Json state = SessionStateOutput::output_schema();
  // The schema requires the escalation members even though the reader lets an object omit them,
  // since the writer puts them in each time, as null if need be.
  EXPECT_EQ(state["required"], parse(R"(["session", "capture_scope", "effective_scope",
      "desktop_capture_authorized", "desktop_unlocked", "escalation_reason",
      "escalation_detail"])"));
  EXPECT_EQ(state["additionalProperties"], true);
  EXPECT_EQ(state["properties"]["escalation_reason"]["anyOf"][1], parse(R"({"type": "null"})"));
  const Json start = StartSessionOutput::output_schema();
  // Seven state members plus "active" and "revived" make nine. Index 8 is the last, which shows
  // that the state members come first and that the optional "cursor_motion" is not listed.
  EXPECT_EQ(start["required"].size(), 9u);
  EXPECT_EQ(start["required"][8], "revived");
  // The selection's schema is a plain object schema, so null is added to its "type" and no "anyOf"
  // is wrapped around it.
  EXPECT_EQ(start["properties"]["cursor_motion"]["type"], parse(R"(["object", "null"])"));
  // Opening the root does not reach into nested records: the selection remains closed, matching
  // its reader, which refuses unknown members.
  EXPECT_EQ(start["properties"]["cursor_motion"]["additionalProperties"], false);
  const Json end = EndSessionOutput::output_schema();
  EXPECT_EQ(end["properties"]["active"], parse(R"({"const": false})"));
  const Json list = ListSessionsOutput::output_schema();
  // The summaries are embedded without any "additionalProperties" because the builder writes that
  // keyword only when it is set.
  EXPECT_FALSE(list["properties"]["sessions"]["items"].contains("additionalProperties"));
  // The "uint64" format is dropped even below "items", while the minimum of 0 remains to rule out
  // negative values.
  EXPECT_EQ(list["properties"]["sessions"]["items"]["properties"]["idle_seconds"],
            parse(R"({"type": "integer", "minimum": 0})"));
}

}  // namespace
}  // namespace qor::contract
