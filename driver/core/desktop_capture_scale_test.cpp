// Tests of the desktop capture scale: recording a session's factors and rescaling later calls.
// Each test uses session ids of its own.
#include "driver/core/desktop_capture_scale.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace qor::core::desktop_capture_scale {
namespace {

using base::json::Value;

using fixtures::json_value;

Value mapped(std::string_view arguments) {
  Value value = json_value(arguments);
  map_desktop_args(value);
  return value;
}

const Value kHalfSize = json_value(R"({"screenshot_width":1280,"screenshot_height":800,
    "screenshot_original_width":2560,"screenshot_original_height":1600})");

// Each axis keeps its own factor.
const Value kHalfWidthQuarterHeight =
    json_value(R"({"screenshot_width":1280,"screenshot_height":400,
    "screenshot_original_width":2560,"screenshot_original_height":1600})");

TEST(DesktopCaptureScale, ScaledScreenshotRescalesDesktopCalls) {
  record_desktop_state(json_value(R"({"_session_id":"dcs-1"})"), kHalfSize);
  record_desktop_state(json_value(R"({"_session_id":"dcs-wide"})"), kHalfWidthQuarterHeight);
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"_session_id":"dcs-1","scope":"desktop","x":100,"y":50})",
       R"({"_session_id":"dcs-1","scope":"desktop","x":200.0,"y":100.0})"},
      {R"({"_session_id":"dcs-1","coordinate_frame":"desktop","from_x":1.5,"to_y":-2,"x":"100"})",
       R"({"_session_id":"dcs-1","coordinate_frame":"desktop","from_x":3.0,"to_y":-4.0,"x":"100"})"},
      {R"({"_session_id":"dcs-wide","scope":"desktop","x":1,"from_x":2,"to_x":3,"y":1,
           "from_y":2,"to_y":3})",
       R"({"_session_id":"dcs-wide","scope":"desktop","x":2.0,"from_x":4.0,"to_x":6.0,"y":4.0,
           "from_y":8.0,"to_y":12.0})"},
      {R"({"_session_id":"dcs-1","scope":"desktop","capture_id":null,"x":100})",
       R"({"_session_id":"dcs-1","scope":"desktop","capture_id":null,"x":100})"},
      {R"({"_session_id":"dcs-1","scope":"window","x":100})",
       R"({"_session_id":"dcs-1","scope":"window","x":100})"},
      {R"({"_session_id":"dcs-other","scope":"desktop","x":100})",
       R"({"_session_id":"dcs-other","scope":"desktop","x":100})"},
      {R"({"session":"dcs-1","scope":"desktop","x":100})",
       R"({"session":"dcs-1","scope":"desktop","x":100})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.before), json_value(c.after)) << c.before;
  // A replaced member is written as a floating-point number.
  EXPECT_EQ(base::json::write(mapped(R"({"_session_id":"dcs-1","scope":"desktop","x":100})")),
            R"({"_session_id":"dcs-1","scope":"desktop","x":200.0})");
}

TEST(DesktopCaptureScale, UnusableOrUnscaledResultsForgetTheFactors) {
  const char* arguments = R"({"_session_id":"dcs-2","scope":"desktop","x":10,"y":10})";
  const Value scaled = json_value(R"({"_session_id":"dcs-2","scope":"desktop","x":20.0,"y":20.0})");
  const Value unscaled = json_value(arguments);
  const std::optional<Value> forgetting[] = {
      json_value(R"({"screenshot_width":0,"screenshot_height":800,
                "screenshot_original_width":2560,"screenshot_original_height":1600})"),
      json_value(
          R"({"screenshot_width":1280,"screenshot_height":800,"screenshot_original_width":2560})"),
      json_value(R"({"screenshot_width":"1280","screenshot_height":800,
                "screenshot_original_width":2560,"screenshot_original_height":1600})"),
      json_value(R"({"screenshot_width":1280,"screenshot_height":800,
                "screenshot_original_width":1280,"screenshot_original_height":800})"),
      std::nullopt,
  };
  for (const auto& result : forgetting) {
    record_desktop_state(json_value(R"({"_session_id":"dcs-2"})"), kHalfSize);
    ASSERT_EQ(mapped(arguments), scaled);
    record_desktop_state(json_value(R"({"_session_id":"dcs-2"})"), result);
    EXPECT_EQ(mapped(arguments), unscaled) << (result ? result->dump() : "none");
  }

  // One factor other than 1 is enough; a record without a session id changes nothing.
  record_desktop_state(json_value(R"({"_session_id":"dcs-2"})"),
                       json_value(R"({"screenshot_width":100,"screenshot_height":100,
                                 "screenshot_original_width":100,"screenshot_original_height":300})"));
  record_desktop_state(json_value(R"({"session":"dcs-2"})"), std::nullopt);
  EXPECT_EQ(mapped(arguments),
            json_value(R"({"_session_id":"dcs-2","scope":"desktop","x":10.0,"y":30.0})"));
  forget_session("dcs-2");
  EXPECT_EQ(mapped(arguments), unscaled);
}

}  // namespace
}  // namespace qor::core::desktop_capture_scale
