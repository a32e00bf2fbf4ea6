// Screenshots in a driver tool result turned from PNG into JPEG before the result goes to the
// relay. Pure computation on one text; CPU-heavy, so callers run it off their async threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/desktop/authority.h"

namespace veldro::desktop::capture {

inline constexpr int kJpegQuality = 80;
// A few kilobytes of PNG can declare an image of billions of pixels; anything past this (room for
// an 8K display) is refused before its pixels are allocated.
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

// The tool result `text` with every content item of type "image" and mime type "image/png"
// re-encoded as "image/jpeg", and a `screenshot_mime_type` already in `structuredContent` updated
// to match. Any failure refuses the whole result; nothing is given half converted.
std::expected<std::string, Refused> jpeg_captures(std::string_view text);

// One PNG file as a JPEG file: 8-bit RGB, grey expanded, 16-bit samples scaled, palettes
// expanded, alpha and transparency dropped without blending.
std::expected<std::vector<std::uint8_t>, Refused> png_to_jpeg(std::span<const std::uint8_t> png);

}  // namespace veldro::desktop::capture
