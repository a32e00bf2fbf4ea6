// veldro-cli notch-geometry: the hardware notch of a display and where each layout lands on it.
// FRAME is "x,y,width,height" in points, origin at the bottom-left of the primary screen;
// CUTOUT is "inset/left/right", the top safe-area inset and the two auxiliary top areas, each
// area written as FRAME is.
#include <charconv>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/notch/display_geometry.h"
#include "src/notch/layout.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

using veldro::notch::DisplayInfo;
using veldro::notch::Layout;
using veldro::notch::LayoutKind;
using veldro::notch::Rect;

// The whole text must be one number. For "982x" the conversion succeeds but stops at the "x", so
// comparing `end` with the end of the text is what turns it into a refusal.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Returns at least one part and keeps empty ones: "1,,2" gives "1", "" and "2", and an empty text
// gives one empty part. The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Needs exactly four fields. An empty field counts as one and then fails in `parse_number`, so
// "0,0,,982" is refused as "0,0,1512" is.
std::optional<Rect> parse_rect(std::string_view text) {
  auto parts = split(text, ',');
  if (parts.size() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    auto n = parse_number(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return Rect{v[0], v[1], v[2], v[3]};
}

base::json::Value rect_json(const Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage =
      "usage: veldro-cli notch-geometry FRAME [CUTOUT]\n"
      "  FRAME   x,y,width,height of the screen in points (origin bottom-left, y up)\n"
      "  CUTOUT  inset/left/right: the top safe-area inset and the auxiliary top-left and\n"
      "          top-right areas, each x,y,width,height\n";
  if (args.empty() || args.size() > 2) {
    err << kUsage;
    return 2;
  }
  auto frame = parse_rect(args[0]);
  if (!frame) {
    err << "notch-geometry: FRAME must be x,y,width,height\n";
    return 1;
  }
  DisplayInfo display{*frame, std::nullopt};
  if (args.size() == 2) {
    auto parts = split(args[1], '/');
    // The count is tested before each index, so a CUTOUT with too few or too many parts leaves all
    // three values empty and ends in the same message as a malformed number.
    std::optional<double> inset = parts.size() == 3 ? parse_number(parts[0]) : std::nullopt;
    std::optional<Rect> left = parts.size() == 3 ? parse_rect(parts[1]) : std::nullopt;
    std::optional<Rect> right = parts.size() == 3 ? parse_rect(parts[2]) : std::nullopt;
    if (!inset || !left || !right) {
      err << "notch-geometry: CUTOUT must be inset/x,y,width,height/x,y,width,height\n";
      return 1;
    }
    // For a frame 1512 wide with areas 0,950,663,32 and 849,950,663,32, the left area ends at 663
    // and the right one starts at 849, giving a gap of 186 centred on 756. A well-formed CUTOUT
    // can still yield no cutout, for example with a gap of 31; the command then prints null and
    // still succeeds.
    display.cutout = veldro::notch::camera_cutout(*frame, *left, *right, *inset);
  }

  base::json::Value json = base::json::Value::object();
  json["frame"] = rect_json(display.frame);
  if (display.cutout) {
    json["cutout"] = {{"gap", display.cutout->gap},
                      {"height", display.cutout->height},
                      {"centre", display.cutout->centre}};
  } else {
    json["cutout"] = nullptr;
  }
  json["width_limit"] = veldro::notch::width_limit(display);
  json["script"] = veldro::notch::geometry_script(display);

  // The last two entries are the same kind of layout at two heights; `layout_name` tells them
  // apart, so they get separate keys in the output.
  const Layout layouts[] = {{LayoutKind::kPeek},   {LayoutKind::kCompact}, {LayoutKind::kNotice},
                            {LayoutKind::kExpand}, {LayoutKind::kCard},    {LayoutKind::kWorkspace},
                            {LayoutKind::kReview}, Layout::fit(168),       Layout::fit(560)};
  base::json::Value frames = base::json::Value::object();
  for (const Layout& layout : layouts) {
    const auto requested = veldro::notch::requested_size(layout);
    auto size = veldro::notch::fit_to_display(display, requested, false);
    std::optional<Rect> placed;
    // The requested size is first fitted to the display and only then positioned. A layout for
    // which either step yields nothing is kept in the output as null, so each layout in the list
    // has a key.
    if (size) placed = veldro::notch::placement(display.frame, display, *size);
    frames[veldro::notch::layout_name(layout)] = placed ? rect_json(*placed) : nullptr;
  }
  json["layouts"] = frames;
  out << base::json::write(json) << '\n';
  return 0;
}

const Registration registration({"notch-geometry", "notch-geometry FRAME [CUTOUT]", run});

}  // namespace
}  // namespace veldro_cli
