// Tests of parse_visual_regions: the tagged unions and the other readers, the result's check
// step by step (earlier steps winning), the determinant threshold, and the three documents.
#include "driver/contract/visual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

// A result that passes every step: a text region inside an icon region.
Json valid_result() {
  // The fixture sits on several limits, so one small patch is enough to break a rule. Region r1
  // fills the 100 by 50 screenshot exactly, its confidence is 1, and the timing parts 4 + 6 equal
  // the duration 10. Region r2 names r1 as both parent and group. Warnings and request_id are left
  // out, so the unpatched result also covers their absence.
  return parse(R"({
    "schema": "qor.visual_regions_v1",
    "capture": {
      "capture_id": "capture_0123",
      "source": {"kind": "window", "pid": 42, "window_id": 7},
      "screenshot": {"reference": "sha256:ab", "width": 100, "height": 50,
                     "mime_type": "image/png"},
      "action_coordinate_space": {"kind": "screenshot_pixels"}
    },
    "parser": {"extension_id": "ext", "extension_version": "1", "model_id": "m",
               "model_version": "2"},
    "regions": [
      {"id": "r1", "kind": "icon", "bounds": {"x": 0, "y": 0, "width": 100, "height": 50},
       "label": "toolbar", "confidence": 1, "interactive": true},
      {"id": "r2", "kind": "text", "bounds": {"x": 10, "y": 10, "width": 20, "height": 5},
       "text": "Save", "confidence": 0.5, "interactive": false, "parent_id": "r1",
       "group_id": "r1"}
    ],
    "timing": {"duration_ms": 10, "preprocess_ms": 4, "inference_ms": 6}
  })");
}

using Patch = std::function<void(Json&)>;

// These cases call the readers directly, so every expected text comes from reading alone, before
// any rule of validate() applies.
TEST(VisualRead, TaggedUnionsTakeTheirTagAnywhere) {
  // The tag is written last in the text, after all six coefficients.
  auto affine = VisualActionCoordinateSpace::read(
      parse(R"({"m11": 1, "m12": 0, "m21": 0, "m22": 1, "tx": 0, "ty": 0, "kind": "affine"})"));
  ASSERT_TRUE(affine) << affine.error();
  // The coefficients given are those of the identity map, which is also what a default-constructed
  // transform holds.
  EXPECT_EQ(std::get<VisualAffineTransform>(affine->variant), VisualAffineTransform{});
  // The pixels variant has no members, so in object form m11 is an unknown name and is ignored. In
  // array form an element after this tag is an error, as the table of spaces below shows.
  auto pixels =
      VisualActionCoordinateSpace::read(parse(R"({"kind": "screenshot_pixels", "m11": 2})"));
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_TRUE(std::holds_alternative<VisualScreenshotPixels>(pixels->variant));
  // In array form the tag comes first and the variant's members follow in declaration order.
  // 4294967296 is 2^32, which fits the 64-bit window_id; the same number given as a pid is refused
  // in the next table.
  auto window = VisualCaptureSource::read(parse(R"(["window", 1, 4294967296])"));
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(std::get<VisualWindowSource>(window->variant).window_id, 4294967296u);
  // The reader takes any string as display_id. The capital P is refused only later, by validate().
  auto desktop =
      VisualCaptureSource::read(parse(R"({"kind": "primary_desktop", "display_id": "Primary"})"));
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(std::get<VisualPrimaryDesktopSource>(desktop->variant).display_id, "Primary");

  // The tag is settled before the other members: with kind 1 and pid "x", the error is about kind.
  // Lengths in the array errors leave the tag out, so ["window", 1] has length 1 and
  // ["primary_desktop"] has length 0. Too few and too many elements give different texts.
  const std::pair<const char*, const char*> sources[] = {
      {R"({"kind": "window", "pid": 4294967296, "window_id": 1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind": "Window", "pid": 1, "window_id": 1})",
       "unknown variant `Window`, expected `window` or `primary_desktop`"},
      {R"({"pid": 1, "window_id": 1})", "missing field `kind`"},
      {R"({"kind": 1, "pid": "x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": "window", "pid": 1})", "missing field `window_id`"},
      {R"(["window", 1])",
       "invalid length 1, expected struct variant VisualCaptureSource::Window with 2 elements"},
      {R"(["primary_desktop"])",
       "invalid length 0, expected struct variant VisualCaptureSource::PrimaryDesktop with 1 "
       "element"},
      {R"(["window", 1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
      {"[]", "missing field `kind`"},
      {"\"window\"",
       "invalid type: string \"window\", expected internally tagged enum VisualCaptureSource"},
  };
  // Rows hold refused inputs only, because the loop asks for the error without first testing for
  // success.
  for (const auto& [text, error] : sources) {
    EXPECT_EQ(VisualCaptureSource::read(parse(text)).error(), error) << text;
  }
  // The affine array needs all six coefficients. The struct's defaults do not fill in a missing
  // ty, so five values after the tag are refused.
  const std::pair<const char*, const char*> spaces[] = {
      {R"({"kind": "Affine"})",
       "unknown variant `Affine`, expected `screenshot_pixels` or `affine`"},
      {R"(["affine", 1, 0, 0, 1, 0])",
       "invalid length 5, expected struct variant VisualActionCoordinateSpace::Affine with 6 "
       "elements"},
      {R"(["screenshot_pixels", 1])", "invalid length 1, expected 0 elements in sequence"},
      {"null", "invalid type: null, expected internally tagged enum VisualActionCoordinateSpace"},
  };
  for (const auto& [text, error] : spaces) {
    EXPECT_EQ(VisualActionCoordinateSpace::read(parse(text)).error(), error) << text;
  }
}

// Here check() covers both stages and gives a single text: the reader's error, the validation
// error, or "valid".
TEST(VisualRead, RecordsAndTheirTexts) {
  // The first rows separate three kinds of member: warnings may be absent but not null, request_id
  // may be null, and timing must be there. A timing array of four elements is refused because the
  // record has three members.
  const std::pair<Patch, std::string> cases[] = {
      {[](Json& r) { r.erase("warnings"); }, "valid"},
      {[](Json& r) { r["warnings"] = nullptr; }, "invalid type: null, expected a sequence"},
      {[](Json& r) { r["request_id"] = nullptr; }, "valid"},
      {[](Json& r) { r.erase("timing"); }, "missing field `timing`"},
      {[](Json& r) { r["regions"][0]["kind"] = "Icon"; },
       "unknown variant `Icon`, expected `text` or `icon`"},
      {[](Json& r) {
         // A unit enum value may also be written as an object whose one key is the variant's name
         // and whose content is null.
         r["regions"][0]["kind"] = {{"icon", nullptr}};
       },
       "valid"},
      {[](Json& r) { r["regions"][0]["confidence"] = "0.5"; },
       "invalid type: string \"0.5\", expected f64"},
      {[](Json& r) {
         // The unknown member holds an array, to show that its type does not matter either.
         r["regions"][0]["extra"] = {1, 2};
       },
       "valid"},
      {[](Json& r) { r["regions"][0] = parse(R"(["r1", "icon", [0, 0, 1, 1]])"); },
       "invalid length 5, expected struct VisualRegion with 10 elements"},
      {[](Json& r) {
         // Seven elements reach as far as interactive, and the three optional members after it are
         // left off. The row above stops after bounds: text and label may be missing, but
         // confidence at index 5 may not, so the error says length 5 although the array holds
         // three elements.
         r["regions"][0] = parse(R"(["r1", "icon", [0, 0, 1, 1], null, "l", 1, true])");
       },
       "valid"},
      {[](Json& r) { r["timing"] = parse("[1, 0, 0, 0]"); },
       "invalid length 4, expected fewer elements in array"},
      {[](Json& r) { r["capture"]["screenshot"]["width"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {[](Json& r) { r["capture"]["screenshot"] = parse(R"(["ref", 1, 1])"); },
       "invalid length 3, expected struct VisualScreenshotReference with 5 elements"},
      {[](Json& r) { r["parser"] = 5; },
       "invalid type: integer `5`, expected struct VisualParserMetadata"},
      {[](Json& r) {
         // Zero is a proper unsigned integer, so the read succeeds and the text comes from
         // validate().
         r["capture"]["source"] = parse(R"({"kind": "window", "pid": 0, "window_id": 0})");
       },
       "capture source must identify a positive window or the primary display"},
  };
  for (const auto& [patch, result] : cases) {
    // Each row starts from a fresh result, so patches do not add up.
    Json value = valid_result();
    patch(value);
    EXPECT_EQ(check<ParseVisualRegionsOutput>(value), result) << value.dump();
  }
  // The root record takes the array form too. An empty array already fails at its first member,
  // schema, hence length 0.
  EXPECT_EQ(check<ParseVisualRegionsOutput>(parse("[]")),
            "invalid length 0, expected struct ParseVisualRegionsOutput with 7 elements");
  EXPECT_EQ(check<ParseVisualRegionsOutput>(parse("true")),
            "invalid type: boolean `true`, expected struct ParseVisualRegionsOutput");
}

// Most rows break one rule. Those that break two pin the order, because only the text of the
// earlier step may come back.
TEST(VisualValidate, StepsRunInOrder) {
  const std::string digest(64, 'A');
  std::string every_hex_bound;
  while (every_hex_bound.size() < 64) every_hex_bound += "09afAF";
  // The loop adds six characters at a time and stops at 66, so the text is cut back to the 64 a
  // digest needs. All six boundary characters are still in it.
  every_hex_bound.resize(64);
  // An empty text here includes one made of whitespace only, and not just ASCII: the capture_id of
  // space, tab and U+3000 is refused.
  const std::pair<Patch, std::string> cases[] = {
      {[](Json&) {}, "valid"},
      {[](Json& r) {
         // The schema name is compared exactly, so one trailing space is enough to fail. The blank
         // capture_id is a second fault that must stay unreported.
         r["schema"] = "qor.visual_regions_v1 ";
         r["capture"]["capture_id"] = " ";
       },
       "visual result schema is not qor.visual_regions_v1"},
      {[](Json& r) { r["capture"]["capture_id"] = " \t\u3000"; }, "capture_id must not be empty"},
      {[](Json& r) {
         // Only the exact lower-case "primary" passes, as a later row confirms; the reader itself
         // accepted this spelling.
         r["capture"]["source"] = {{"kind", "primary_desktop"}, {"display_id", "Primary"}};
       },
       "capture source must identify a positive window or the primary display"},
      {[](Json& r) { r["capture"]["source"]["pid"] = 0; },
       "capture source must identify a positive window or the primary display"},
      {[](Json& r) { r["capture"]["source"]["window_id"] = 0; },
       "capture source must identify a positive window or the primary display"},
      {[](Json& r) {
         r["capture"]["source"] = {{"kind", "primary_desktop"}, {"display_id", "primary"}};
       },
       "valid"},
      {[](Json& r) { r["capture"]["screenshot"]["reference"] = ""; },
       "screenshot reference must not be empty"},
      {[](Json& r) { r["capture"]["screenshot"]["height"] = 0; },
       "screenshot dimensions must be positive"},
      {[](Json& r) { r["capture"]["screenshot"]["mime_type"] = "image/PNG"; },
       "screenshot mime_type must be image/png"},
      {[&](Json& r) { r["capture"]["screenshot"]["sha256"] = digest; }, "valid"},
      // Digits and either case of letters, each range taken to its ends.
      {[&](Json& r) { r["capture"]["screenshot"]["sha256"] = every_hex_bound; }, "valid"},
      {[&](Json& r) { r["capture"]["screenshot"]["sha256"] = digest.substr(1); },
       "screenshot sha256 must be a 64-character hex digest"},
      {[&](Json& r) { r["capture"]["screenshot"]["sha256"] = digest.substr(1) + "g"; },
       "screenshot sha256 must be a 64-character hex digest"},
      {[](Json& r) {
         // The determinant is 1e-8 * 1e-8 = 1e-16, below 2^-52 (about 2.2e-16), so the map is
         // refused although it is not zero. The blank captured_at belongs to a later step and is
         // tested alone in the next row.
         r["capture"]["action_coordinate_space"] = parse(
             R"({"kind": "affine", "m11": 1e-8, "m12": 0, "m21": 0, "m22": 1e-8, "tx": 0, "ty": 0})");
         r["capture"]["captured_at"] = " ";
       },
       "action coordinate transform must be finite and invertible"},
      {[](Json& r) { r["capture"]["captured_at"] = " "; },
       "optional capture metadata must not be empty"},
      {[](Json& r) { r["parser"]["fixture_sha256"] = std::string(40, 'a'); },
       "parser and model identifiers and versions must not be empty"},
      {[](Json& r) { r["parser"]["model_manifest_sha256"] = std::string(40, 'a'); },
       "parser and model identifiers and versions must not be empty"},
      {[](Json& r) { r["parser"]["onnx_runtime_library_sha256"] = std::string(40, 'a'); },
       "parser and model identifiers and versions must not be empty"},
      {[&](Json& r) {
         // The three rows above use 40 hex characters, which is the wrong length, and get the
         // general parser text. All three digests pass together at 64.
         r["parser"]["model_manifest_sha256"] = digest;
         r["parser"]["onnx_runtime_library_sha256"] = digest;
         r["parser"]["fixture_sha256"] = digest;
       },
       "valid"},
      {[](Json& r) { r["parser"]["model_version"] = "\n"; },
       "parser and model identifiers and versions must not be empty"},
      {[](Json& r) { r["parser"]["backend"] = ""; },
       "parser and model identifiers and versions must not be empty"},
      {[](Json& r) { r["request_id"] = ""; }, "request_id must not be empty when present"},
      {[](Json& r) { r["warnings"] = parse(R"([{"code": "c", "message": "m", "detail": ""}])"); },
       "warning code and message must not be empty"},
      {[](Json& r) { r["warnings"] = parse(R"([{"code": "c", "message": "m", "detail": "d"}])"); },
       "valid"},
      {[](Json& r) { r["timing"]["inference_ms"] = 7; },
       "timing components must not exceed total duration"},
      {[](Json& r) {
         // Replacing the whole object drops both components, and a zero duration with no
         // components is allowed. In the row above, 4 + 7 = 11 exceeds the duration 10.
         r["timing"] = {{"duration_ms", 0}};
       },
       "valid"},
      {[](Json& r) {
         // In 64 bits, 18446744073709551615 + 2 wraps to 1, which would not exceed the duration 1.
         // The check must therefore not rely on a wrapping sum.
         r["timing"] = {
             {"duration_ms", 1}, {"preprocess_ms", 18446744073709551615u}, {"inference_ms", 2}};
       },
       "timing components must not exceed total duration"},
      {[](Json& r) {
         // The blank id is in region 1 and the bad confidence in region 0, yet the id is reported.
         // Ids are thus checked over the whole list before the other rules of any region.
         r["regions"][1]["id"] = " ";
         r["regions"][0]["confidence"] = 2;
       },
       "visual region id must not be empty"},
      {[](Json& r) { r["regions"][1]["id"] = "r1"; },
       "visual region ids must be unique within a result"},
      {[](Json& r) {
         // Ids are compared without trimming, so "r1 " and "r1" are two different ids. Clearing
         // the references leaves uniqueness as the only thing under test.
         r["regions"][1]["id"] = "r1 ";
         r["regions"][1]["parent_id"] = nullptr;
         r["regions"][1]["group_id"] = nullptr;
       },
       "valid"},
      {[](Json& r) { r["regions"] = Json::array(); }, "valid"},
      {[](Json& r) { r["regions"][1]["bounds"]["width"] = 0; },
       "visual region width and height must be positive"},
      {[](Json& r) { r["regions"][1]["bounds"]["height"] = 0; },
       "visual region width and height must be positive"},
      {[](Json& r) {
         // The box ends at 1 + 50 = 51, one row below the screenshot's height of 50, although its
         // height alone would fit.
         r["regions"][1]["bounds"] = {{"x", 0}, {"y", 1}, {"width", 1}, {"height", 50}};
       },
       "visual region bounds exceed the screenshot"},
      {[](Json& r) {
         // In 32 bits, 4294967295 + 1 wraps to 0 and would seem to lie inside the screenshot, so
         // the end of the box must be worked out without wrapping.
         r["regions"][1]["bounds"] = {{"x", 0}, {"y", 4294967295u}, {"width", 1}, {"height", 1}};
       },
       "visual region bounds exceed the screenshot"},
      // A region may reach the last pixel of the widest and tallest screenshot there is.
      {[](Json& r) {
         // The box ends at 4294967294 + 1 = 4294967295, equal to the width and height. Since the
         // end is exclusive, equality is allowed.
         r["capture"]["screenshot"]["width"] = 4294967295u;
         r["capture"]["screenshot"]["height"] = 4294967295u;
         r["regions"][1]["bounds"] = {
             {"x", 4294967294u}, {"y", 4294967294u}, {"width", 1}, {"height", 1}};
       },
       "valid"},
      {[](Json& r) {
         // The same limit on the x axis: 1 + 100 = 101 exceeds the width of 100.
         r["regions"][1]["bounds"] = {{"x", 1}, {"y", 0}, {"width", 100}, {"height", 1}};
       },
       "visual region bounds exceed the screenshot"},
      {[](Json& r) {
         // The wrapping case again, now for x + width.
         r["regions"][1]["bounds"] = {{"x", 4294967295u}, {"y", 0}, {"width", 1}, {"height", 1}};
       },
       "visual region bounds exceed the screenshot"},
      {[](Json& r) { r["regions"][1]["confidence"] = 1.0000001; },
       "region confidence must be finite and between 0 and 1"},
      {[](Json& r) { r["regions"][1]["confidence"] = -0.5; },
       "region confidence must be finite and between 0 and 1"},
      {[](Json& r) { r["regions"][1]["confidence"] = -0.0; }, "valid"},
      {[](Json& r) {
         // A label cannot stand in for the text of a text region. The rows after this one cover
         // the icon: it needs a label, may carry text as well, but that text must not be blank.
         r["regions"][1].erase("text");
         r["regions"][1]["label"] = "Save";
       },
       "text and icon regions require matching content"},
      {[](Json& r) { r["regions"][0]["text"] = " "; },
       "text and icon regions require matching content"},
      {[](Json& r) { r["regions"][0].erase("label"); },
       "text and icon regions require matching content"},
      {[](Json& r) { r["regions"][0]["text"] = "Tools"; }, "valid"},
      {[](Json& r) { r["regions"][1]["group_id"] = "r2"; },
       "a region cannot parent or group itself"},
      {[](Json& r) { r["regions"][1]["parent_id"] = "r9"; },
       "parent_id and group_id must reference a result region"},
      {[](Json& r) {
         // Within one region an unknown parent is reported before a group that names the region
         // itself.
         r["regions"][1]["parent_id"] = "r9";
         r["regions"][1]["group_id"] = "r2";
       },
       "parent_id and group_id must reference a result region"},
      // Regions are checked one by one: region 0's reference before region 1's confidence.
      {[](Json& r) {
         r["regions"][0]["parent_id"] = "r9";
         r["regions"][1]["confidence"] = 2;
       },
       "parent_id and group_id must reference a result region"},
      {[](Json& r) { r["regions"][0]["parent_id"] = "r2"; },
       "parent_id references must not form a cycle"},
      {[](Json& r) { r["regions"][0]["group_id"] = "r2"; }, "valid"},
  };
  // The last two rows differ only in the member used. With r1 and r2 naming each other as parents
  // there is a cycle; r1 naming r2 as its group while r2 names r1 is accepted, because group
  // references are not followed as chains.
  for (const auto& [patch, result] : cases) {
    Json value = valid_result();
    patch(value);
    EXPECT_EQ(check<ParseVisualRegionsOutput>(value), result) << value.dump();
  }
}

TEST(VisualValidate, ParentChainsAreWalkedToTheirEnd) {
  // a -> b -> c -> b: the cycle is reached from a although a is not on it.
  Json value = valid_result();
  // This is a copy, so it survives the clearing of the list on the next line. It is a text region
  // with its own text and valid bounds, so only the references can fail.
  Json region = value["regions"][1];
  value["regions"] = Json::array();
  for (const auto& [id, parent] : {std::pair{"a", "b"}, {"b", "c"}, {"c", "b"}}) {
    region["id"] = id;
    region["parent_id"] = parent;
    // The copied group_id is "r1", which is no longer in the list. Left in place, it would be
    // reported as an unknown reference.
    region.erase("group_id");
    value["regions"].push_back(region);
  }
  EXPECT_EQ(check<ParseVisualRegionsOutput>(value), "parent_id references must not form a cycle");
  // A cycle met only from a later region, after walks that ended.
  Json later = value;
  // Now a has no parent and its walk ends at once, so the check has to go on to b to find b -> c
  // -> b.
  later["regions"][0].erase("parent_id");
  later["regions"].push_back(later["regions"][0]);
  // The copy of a needs an id of its own, or the duplicate id would be reported first.
  later["regions"][3]["id"] = "d";
  EXPECT_EQ(check<ParseVisualRegionsOutput>(later), "parent_id references must not form a cycle");
  // The earlier edits were made on a copy, so this list still holds the cycle. Removing c's parent
  // leaves a -> b -> c, which ends.
  value["regions"][2].erase("parent_id");
  EXPECT_EQ(check<ParseVisualRegionsOutput>(value), "valid");
  // A long chain ends.
  value["regions"] = Json::array();
  // Every parent stands later in the list than its child, so references must be resolved against
  // the whole list and not just the regions already seen.
  for (int i = 0; i < 2000; ++i) {
    region["id"] = "n" + std::to_string(i);
    if (i + 1 < 2000) {
      region["parent_id"] = "n" + std::to_string(i + 1);
    } else {
      // The region object is reused between passes and still holds "n1999" from the pass before.
      // Without the erase the last region would be its own parent.
      region.erase("parent_id");
    }
    value["regions"].push_back(region);
  }
  EXPECT_EQ(check<ParseVisualRegionsOutput>(value), "valid");
}

TEST(VisualValidate, DeterminantMustExceedMachineEpsilon) {
  // 2^-52 is the distance from 1 to the next larger double.
  const double epsilon = std::ldexp(1.0, -52);
  // The translation is zero and the value is built without a reader, so the results depend on the
  // four matrix coefficients alone.
  auto with = [](double m11, double m12, double m21, double m22) {
    VisualActionCoordinateSpace space;
    space.variant = VisualAffineTransform{m11, m12, m21, m22, 0, 0};
    return space.valid();
  };
  // The limit is strict: a determinant of exactly 2^-52 is refused, and the next larger double is
  // accepted.
  EXPECT_FALSE(with(epsilon, 0, 0, 1));
  EXPECT_TRUE(with(std::nextafter(epsilon, 1.0), 0, 0, 1));
  EXPECT_FALSE(with(1e-8, 0, 0, 1e-8));
  EXPECT_TRUE(with(1, 0, 0, 1));
  // A quarter turn has zeros on the diagonal but determinant 0 * 0 - 1 * (-1) = 1, so it passes.
  EXPECT_TRUE(with(0, 1, -1, 0));
  // The second row is twice the first: 1 * 4 - 2 * 2 = 0.
  EXPECT_FALSE(with(1, 2, 2, 4));
  // A determinant that overflows says nothing about invertibility: all four at 1e300 is singular.
  EXPECT_FALSE(with(1e300, 1e300, 1e300, 1e300));
  // All coefficients are finite, but the product 1e400 is beyond the range of a double. The next
  // line does the same towards minus infinity, so the sign makes no difference.
  EXPECT_FALSE(with(1e200, 0, 0, 1e200));
  EXPECT_FALSE(with(1e200, 1, 1, -1e200));
  EXPECT_FALSE(with(std::nan(""), 0, 0, 1));
  EXPECT_FALSE(with(1, 0, 0, std::numeric_limits<double>::infinity()));
  VisualActionCoordinateSpace translated;
  // The determinant is 1 here, because translation takes no part in it. An infinite tx must be
  // caught by a test of the coefficient itself.
  translated.variant =
      VisualAffineTransform{1, 0, 0, 1, std::numeric_limits<double>::infinity(), 0};
  EXPECT_FALSE(translated.valid());
  // m11 * m22 enters the fused step unrounded: with m11 = m22 = 1 + 2^-52 and m21 * m12 =
  // 1 + 2^-52, the fused determinant is 2^-52 + 2^-104 (accepted) where subtracting the rounded
  // products would give exactly 2^-52 (refused).
  const double a = 1 + epsilon;
  // The arguments run m11, m12, m21, m22, so m21 * m12 is 1 * a and exact. Only m11 * m22 loses
  // bits when rounded, which makes this case depend on which of the two products is fused.
  EXPECT_TRUE(with(a, a, 1, a));
}

TEST(VisualOptions, WriteOnlyWhatIsSet) {
  // With nothing set the result must be an empty object, not null.
  EXPECT_EQ(ParseVisualRegionsOptions{}.to_json(), Json::object());
  ParseVisualRegionsOptions options;
  options.max_regions = 5;
  EXPECT_EQ(base::json::write(options.to_json()), R"({"max_regions":5})");
  options.kinds = std::vector<VisualRegionKind>{VisualRegionKind::kIcon};
  options.min_confidence = 0.25;
  // The keys come out in alphabetical order, neither in the order the struct declares them nor in
  // the order they were set here.
  EXPECT_EQ(base::json::write(options.to_json()),
            R"({"kinds":["icon"],"max_regions":5,"min_confidence":0.25})");
}

TEST(VisualSchemas, ThreeDocumentsWithoutMetaSchema) {
  const Json input = ParseVisualRegionsInput::input_schema();
  const Json output = ParseVisualRegionsOutput::output_schema();
  const Json error = VisualParseError::error_schema();
  // The search runs over the whole text, so nested schemas must be written in place and not
  // referred to.
  for (const Json* document : {&input, &output, &error}) {
    const std::string text = document->dump();
    for (const char* keyword : {"$schema", "$ref", "$defs"}) {
      EXPECT_EQ(text.find(keyword), std::string::npos) << keyword;
    }
  }
  EXPECT_EQ(input["required"], parse(R"(["capture_id"])"));
  EXPECT_EQ(input["additionalProperties"], false);
  const Json& options = input["properties"]["options"];
  // This default equals what to_json() writes for options with nothing set.
  EXPECT_EQ(options["default"], Json::object());
  // The list is present and empty, not left out.
  EXPECT_EQ(options["required"], Json::array());
  EXPECT_EQ(options["additionalProperties"], false);
  // Kinds may be null, so the schema is an anyOf, and its first branch describes the array.
  EXPECT_EQ(options["properties"]["kinds"]["anyOf"][0]["items"],
            parse(R"({"enum": ["text", "icon"]})"));
  EXPECT_EQ(input.dump().find("title"), std::string::npos);
  int descriptions = 0;
  // A std::function is used because the lambda calls itself. It descends through objects only, so
  // descriptions inside an array such as anyOf are not counted.
  std::function<void(const Json&)> count = [&](const Json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "description") ++descriptions;
        count(it.value());
      }
    }
  };
  count(input);
  EXPECT_EQ(descriptions, 6);

  EXPECT_EQ(output["properties"]["schema"], parse(R"({"const": "qor.visual_regions_v1"})"));
  // Warnings and request_id are not in the list, in line with the reader, which accepts a result
  // without them.
  EXPECT_EQ(output["required"], parse(R"(["schema", "capture", "parser", "regions", "timing"])"));
  // The output is open to further members, as its reader ignores unknown names, while the input is
  // closed.
  EXPECT_EQ(output["additionalProperties"], true);
  EXPECT_EQ(output.dump().find("description"), std::string::npos);
  const Json& source = output["properties"]["capture"]["properties"]["source"];
  EXPECT_EQ(source["oneOf"][0]["required"], parse(R"(["kind", "pid", "window_id"])"));
  // The schema is stricter than the reader and agrees with validate(): only lower-case "primary"
  // is allowed.
  EXPECT_EQ(source["oneOf"][1]["properties"]["display_id"], parse(R"({"const": "primary"})"));
  const Json& region = output["properties"]["regions"]["items"];
  EXPECT_EQ(region["properties"]["confidence"],
            parse(R"({"type": "number", "minimum": 0, "maximum": 1})"));
  // Comparing JSON numbers treats 1 and 1.0 as equal, so the check above cannot tell them apart.
  // This one fixes the integer form.
  EXPECT_TRUE(region["properties"]["confidence"]["maximum"].is_number_integer());
  EXPECT_EQ(region["properties"]["reading_order"],
            parse(R"({"type": ["integer", "null"], "minimum": 0})"));
  // Only the root says anything about additional members; a region's schema leaves the keyword
  // out.
  EXPECT_FALSE(region.contains("additionalProperties"));

  EXPECT_EQ(error["additionalProperties"], false);
  EXPECT_EQ(error["required"], parse(R"(["code", "message", "retryable"])"));
  // One entry for each name in EnumTraits<VisualParseErrorCode>, so adding a code means changing
  // this number too.
  EXPECT_EQ(error["properties"]["code"]["enum"].size(), 16u);
}

}  // namespace
}  // namespace qor::contract
