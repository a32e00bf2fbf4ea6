// Tests of the hardware notch rules: the cutout tests, the sizes a display allows, placement and
// the published script.
#include "src/notch/display_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace veldro::notch {
namespace {

// A 1512 x 982 screen at the origin with a 32-point inset and a 186-point camera housing.
constexpr Rect kFrame{0, 0, 1512, 982};
// The area runs from x 0 to 663 and its top, 950 + 32 = 982, meets the top of the frame.
constexpr Rect kLeft{0, 950, 663, 32};
// It starts at 849 and ends at 849 + 663 = 1512, the frame's right edge, so the gap is 849 - 663 =
// 186.
constexpr Rect kRight{849, 950, 663, 32};
constexpr double kInset = 32;

// The cutout is computed by camera_cutout, not written out, so a change to its rules also shows in
// the size, script and placement tests that start from this reading.
DisplayInfo sample() { return {kFrame, camera_cutout(kFrame, kLeft, kRight, kInset)}; }

TEST(CameraCutout, SampleDisplay) {
  auto cutout = camera_cutout(kFrame, kLeft, kRight, kInset);
  ASSERT_TRUE(cutout.has_value());
  // The centre is midway between the inner edges: (663 + 849) / 2 = 756.
  EXPECT_EQ(*cutout, (Cutout{186, 32, 756}));
}

// Limits are tried from both sides, with the other numbers adjusted so that one rule decides. For
// a gap of 401 the right area shrinks to 555, because 957 + 555 still ends at 1512. In "gap leaves
// 159" the gap is 280 - 79 = 201, and 16 + 144 + 201 = 361 exceeds the width of 360.
TEST(CameraCutout, BoundaryCases) {
  // Ordered comparisons with NaN are false, so a test that only rejects values beyond a limit
  // would let it through.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Rect frame, left, right;
    double inset;
    bool found;
  };
  // Variants of the sample; "found" tells whether a cutout survives.
  const Case cases[] = {
      {"inset 0", kFrame, {0, 982, 663, 0}, {849, 982, 663, 0}, 0, false},
      {"inset 1", kFrame, {0, 981, 663, 1}, {849, 981, 663, 1}, 1, true},
      {"inset 64", kFrame, {0, 918, 663, 64}, {849, 918, 663, 64}, 64, true},
      {"inset 65", kFrame, {0, 917, 663, 65}, {849, 917, 663, 65}, 65, false},
      {"area 72 wide", {0, 0, 192, 982}, {0, 950, 72, 32}, {104, 950, 88, 32}, kInset, true},
      {"area 71 wide", {0, 0, 192, 982}, {0, 950, 71, 32}, {103, 950, 89, 32}, kInset, false},
      {"gap 32", kFrame, {0, 950, 740, 32}, {772, 950, 740, 32}, kInset, true},
      {"gap 31", kFrame, {0, 950, 740, 32}, {771, 950, 741, 32}, kInset, false},
      {"gap 400", kFrame, {0, 950, 556, 32}, {956, 950, 556, 32}, kInset, true},
      {"gap 401", kFrame, {0, 950, 556, 32}, {957, 950, 555, 32}, kInset, false},
      // Width 16 + 144 + gap exactly fits; one point less does not.
      {"gap leaves 160", {0, 0, 360, 982}, {0, 950, 80, 32}, {280, 950, 80, 32}, kInset, true},
      {"gap leaves 159", {0, 0, 360, 982}, {0, 950, 79, 32}, {280, 950, 80, 32}, kInset, false},
      {"left 1 off the edge", kFrame, {1, 950, 662, 32}, kRight, kInset, true},
      {"left 2 off the edge", kFrame, {2, 950, 661, 32}, kRight, kInset, false},
      {"right short of the edge", kFrame, kLeft, {849, 950, 661, 32}, kInset, false},
      {"area past the screen", kFrame, kLeft, {849, 950, 664, 32}, kInset, false},
      {"area taller than inset + 1", kFrame, {0, 948, 663, 34}, kRight, kInset, false},
      {"area of zero height", kFrame, {0, 982, 663, 0}, kRight, kInset, false},
      {"area top 1 below the screen", kFrame, {0, 949, 663, 32}, kRight, kInset, true},
      {"area top 2 below the screen", kFrame, {0, 948, 663, 32}, kRight, kInset, false},
      {"frame no taller than the inset",
       {0, 0, 1512, 32},
       {0, 0, 663, 32},
       {849, 0, 663, 32},
       kInset,
       false},
      {"non-finite inset", kFrame, kLeft, kRight, kNaN, false},
      {"non-finite area", kFrame, {0, 950, kNaN, 32}, kRight, kInset, false},
      {"screen off the origin",
       {1512, -298, 1512, 982},
       {1512, 652, 663, 32},
       {2361, 652, 663, 32},
       kInset,
       true},
  };
  for (const auto& c : cases) {
    // Only the presence of a cutout is compared here; the label names the failing row.
    EXPECT_EQ(camera_cutout(c.frame, c.left, c.right, c.inset).has_value(), c.found) << c.what;
  }
  // The centre is in screen coordinates, not relative to the frame: (2175 + 2361) / 2 = 2268,
  // which is 1512 + 756.
  EXPECT_EQ(
      camera_cutout({1512, -298, 1512, 982}, {1512, 652, 663, 32}, {2361, 652, 663, 32}, kInset)
          ->centre,
      2268);
}

TEST(FitToDisplay, SampleDisplaySizes) {
  struct Case {
    Layout layout;
    Size notch;
  };
  // Under 100 points tall: the pill around the cutout; otherwise at least gap + 144 wide.
  const Case cases[] = {
      {{LayoutKind::kPeek}, {266, 40}},    {{LayoutKind::kCompact}, {306, 40}},
      {{LayoutKind::kNotice}, {306, 40}},  {{LayoutKind::kExpand}, {656, 240}},
      {{LayoutKind::kCard}, {656, 168}},   {{LayoutKind::kWorkspace}, {656, 308}},
      {{LayoutKind::kReview}, {800, 620}}, {Layout::fit(560), {656, 560}},
  };
  for (const auto& c : cases) {
    // With a gap of 186, peek becomes 186 + 80 = 266 wide and compact 186 + 120 = 306, both 32 + 8
    // = 40 tall. The 656-wide layouts already exceed 186 + 144 = 330 and keep their size.
    EXPECT_EQ(fit_to_display(sample(), requested_size(c.layout), false), c.notch)
        << layout_name(c.layout);
  }
  // The setup panel draws under the cutout: its tall sizes gain the cutout's height.
  EXPECT_EQ(fit_to_display(sample(), {656, 274}, true), (Size{656, 306}));
  // The same request for the notch window keeps its 274, since only the setup panel gains the 32.
  EXPECT_EQ(fit_to_display(sample(), {656, 274}, false), (Size{656, 274}));
  // At 32 points tall the request takes the pill rule even for the setup panel, so the height is
  // 40 and not 40 + 32.
  EXPECT_EQ(fit_to_display(sample(), {256, 32}, true), (Size{306, 40}));
  // A narrow gap still makes tall layouts at least gap + 144 wide.
  DisplayInfo wide_gap{kFrame, Cutout{400, 32, 756}};
  // The width rises from 256 to 400 + 144 = 544, while the height of 168 stays as asked.
  EXPECT_EQ(fit_to_display(wide_gap, {256, 168}, false), (Size{544, 168}));
}

TEST(FitToDisplay, WithoutACutoutTheRequestIsKeptWithinTheFrame) {
  const DisplayInfo plain{kFrame, std::nullopt};
  // With no cutout to surround, a short request is not widened into a pill.
  EXPECT_EQ(fit_to_display(plain, {96, 32}, false), (Size{96, 32}));
  // The setup panel gains no height either, as there is no cutout to draw under.
  EXPECT_EQ(fit_to_display(plain, {800, 620}, true), (Size{800, 620}));
  const DisplayInfo small{{0, 0, 640, 400}, std::nullopt};
  // The margins take 16 from the width and 8 from the height: 640 - 16 = 624 and 400 - 8 = 392.
  EXPECT_EQ(fit_to_display(small, {800, 620}, false), (Size{624, 392}));
}

TEST(FitToDisplay, OffCentreCutoutLimitsTheWidth) {
  // Centre 300 on a 1512 screen: at most 2 × (300 − 8) = 584 wide.
  const DisplayInfo display{kFrame, Cutout{186, 32, 300}};
  // Only the width is cut; 620 is still below the available 982 - 8 = 974.
  EXPECT_EQ(fit_to_display(display, {800, 620}, false), (Size{584, 620}));
  EXPECT_DOUBLE_EQ(width_limit(display), 584);
}

// The frame limits are exclusive, so exactly 16 wide or exactly 8 tall is already refused. A
// non-finite position counts as much as a non-finite size.
TEST(FitToDisplay, UnusableReadingsFallBack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(fit_to_display({{0, 0, 16, 982}, std::nullopt}, {96, 32}, false));
  EXPECT_FALSE(fit_to_display({{0, 0, 1512, 8}, std::nullopt}, {96, 32}, false));
  EXPECT_FALSE(fit_to_display({{0, kInf, 1512, 982}, std::nullopt}, {96, 32}, false));
  EXPECT_FALSE(fit_to_display({kFrame, std::nullopt}, {0, 32}, false));
  EXPECT_FALSE(fit_to_display({kFrame, std::nullopt}, {96, kInf}, false));
}

TEST(WidthLimit, CapsAt672) {
  // The frame would allow 1512 - 16 = 1496, so the cap of 672 decides.
  EXPECT_DOUBLE_EQ(width_limit(sample()), 672);
  EXPECT_DOUBLE_EQ(width_limit({{0, 0, 600, 400}, std::nullopt}), 584);
  // A frame this narrow is unusable, and the limit returns to the cap instead of going negative
  // (10 - 16).
  EXPECT_DOUBLE_EQ(width_limit({{0, 0, 10, 400}, std::nullopt}), 672);
}

TEST(GeometryScript, SampleWithCutout) {
  // The whole text is compared, so the order of the statements counts too: the attribute,
  // variables and property are set before the event tells listeners to read them.
  EXPECT_EQ(geometry_script(sample()),
            "(()=>{const d=document.documentElement;if(!d)return;d.dataset.macNotch='true';"
            "d.style.setProperty('--mac-notch-gap','186.000px');"
            "d.style.setProperty('--mac-notch-height','32.000px');"
            "d.style.setProperty('--notch-width-limit','672.000px');"
            "Object.defineProperty(window,'__VELDRO_HARDWARE_NOTCH',{value:Object.freeze({"
            "version:1,source:'appkit',available:true,gap_px:186.000,height_px:32.000}),"
            "writable:false,configurable:true});"
            "window.dispatchEvent(new Event('veldro-hardware-geometry'));})()");
}

TEST(GeometryScript, WithoutCutoutAndWithFractions) {
  // Without a cutout the same names are still published with zeros, so a page finds no stale or
  // absent value.
  const std::string plain = geometry_script({kFrame, std::nullopt});
  EXPECT_NE(plain.find("macNotch='false'"), std::string::npos);
  EXPECT_NE(plain.find("'--mac-notch-gap','0.000px'"), std::string::npos);
  EXPECT_NE(plain.find("'--mac-notch-height','0.000px'"), std::string::npos);
  EXPECT_NE(plain.find("'--notch-width-limit','672.000px'"), std::string::npos);
  EXPECT_NE(plain.find("available:false,gap_px:0.000,height_px:0.000}"), std::string::npos);
  const std::string fraction = geometry_script({kFrame, Cutout{185.3333, 37.5, 756}});
  // 185.3333 is rounded to three decimals and 37.5 is padded to them.
  EXPECT_NE(fraction.find("gap_px:185.333,height_px:37.500}"), std::string::npos);
}

TEST(Placement, PinsTheTopEdgeAndCentresOnTheCutoutOfThatScreen) {
  // x is 756 - 266 / 2 = 623; y is the bottom edge, 982 - 40 = 942, because y grows upwards.
  EXPECT_EQ(placement(kFrame, sample(), {266, 40}), (Rect{623, 942, 266, 40}));
  // Without a cutout: centred on the screen.
  EXPECT_EQ(placement(kFrame, DisplayInfo{kFrame, std::nullopt}, {96, 32}),
            (Rect{708, 950, 96, 32}));
  // The stored reading is of another screen: its cutout does not count here.
  const Rect other{1512, -298, 1920, 1080};
  // The centre is the screen's own, 1512 + 1920 / 2 = 2472, giving x = 2472 - 133 = 2339 and y =
  // -298 + 1080 - 40 = 742.
  EXPECT_EQ(placement(other, sample(), {266, 40}), (Rect{2339, 742, 266, 40}));
  // Too big for the screen: cut to the screen less the margins, still under the cutout.
  EXPECT_EQ(placement(kFrame, sample(), {2000, 2000}), (Rect{756 - 748, 8, 1496, 974}));
  const DisplayInfo off_centre{kFrame, Cutout{186, 32, 300}};
  // The width is first cut to 584, and then 300 - 292 = 8 leaves just the left margin.
  EXPECT_EQ(placement(kFrame, off_centre, {800, 240}), (Rect{8, 742, 584, 240}));
  EXPECT_FALSE(placement({0, 0, 16, 900}, std::nullopt, {96, 32}));
  EXPECT_FALSE(placement(kFrame, std::nullopt, {-1, 32}));
}

TEST(DisplayChanged, ComparesFrameAndCutout) {
  const DisplayInfo a = sample();
  EXPECT_TRUE(display_changed(std::nullopt, a));
  EXPECT_FALSE(display_changed(a, a));
  DisplayInfo moved = a;
  // Moving the frame by a single point, with its size unchanged, is enough to count as a change.
  moved.frame.y = 1;
  EXPECT_TRUE(display_changed(a, moved));
  EXPECT_TRUE(display_changed(a, DisplayInfo{kFrame, std::nullopt}));
  DisplayInfo narrower = a;
  // Writing through the optional relies on sample() having found a cutout.
  narrower.cutout->gap = 180;
  EXPECT_TRUE(display_changed(a, narrower));
}

}  // namespace
}  // namespace veldro::notch
