// The notch's layouts and the size each one asks for, before the display has its say.
#pragma once

#include <cstdint>
#include <string>

namespace veldro::notch {

// A width and height in logical points.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class LayoutKind : std::uint8_t {
  kPeek,
  kCompact,
  kNotice,
  kExpand,
  kCard,
  kWorkspace,
  kReview,
  kFit,
};

// The layout the notch shows; `fit` carries its own height.
struct Layout {
  LayoutKind kind = LayoutKind::kPeek;
  std::uint16_t fit_height = 0;  // only meaningful for kFit

  static constexpr Layout fit(std::uint16_t height) { return {LayoutKind::kFit, height}; }
  friend bool operator==(const Layout&, const Layout&) = default;
};

inline constexpr std::uint16_t kFitMinHeight = 168;
inline constexpr std::uint16_t kFitMaxHeight = 560;

// The size the layout asks for; fit heights are clamped to 168..560.
Size requested_size(Layout layout);

// "peek", "compact", ..., "fit-N".
std::string layout_name(Layout layout);

}  // namespace veldro::notch
