// Structured results of get_desktop_state, get_screen_size, get_cursor_position,
// clipboard_read and clipboard_write, with the desktop capture's overlay report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

// The operating systems of the driver contract.
enum class Platform : std::uint8_t { kMacos, kWindows, kLinux };
template <>
struct EnumTraits<Platform> {
  static constexpr std::array<std::string_view, 3> kNames = {"macos", "windows", "linux"};
};
Json platform_schema();  // {"type": "string", "enum": ["macos", "linux", "windows"]}

// How a desktop capture treated the driver's own overlay pixels.
enum class AgentOverlayCaptureStatus : std::uint8_t { kExcluded, kNotPresent, kNotExcluded };
template <>
struct EnumTraits<AgentOverlayCaptureStatus> {
  static constexpr std::array<std::string_view, 3> kNames = {"excluded", "not_present",
                                                             "not_excluded"};
};

// The overlay report of a desktop capture. Refuses members of other names; reads from an
// object or an array of one to three members.
struct AgentOverlayCapture {
  AgentOverlayCaptureStatus status = AgentOverlayCaptureStatus::kNotPresent;
  std::optional<std::string> method{};  // what kept the overlay out ("excluded")
  std::optional<std::string> reason{};  // why it could not be kept out ("not_excluded")

  static Read<AgentOverlayCapture> read(const Json& value);
  static Json record_schema();
  bool operator==(const AgentOverlayCapture&) const = default;
};

// The next three read from an object only and keep every member of another name in `extra`.

struct DesktopStateOutput {
  Platform platform = Platform::kMacos;
  std::string display{};
  std::uint64_t screenshot_width = 0;
  std::uint64_t screenshot_height = 0;
  std::uint64_t screen_width = 0;
  std::uint64_t screen_height = 0;
  double scale_factor = 0;
  std::string screenshot_mime_type{};
  std::optional<std::string> screenshot_file_path{};
  std::optional<AgentOverlayCapture> agent_overlay_capture{};
  Extra extra{};

  static Read<DesktopStateOutput> read(const Json& value);
  // The PNG type, then the overlay report's agreement with its status.
  std::expected<void, std::string> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const DesktopStateOutput&) const = default;
};

struct ScreenSizeOutput {
  double width = 0;
  double height = 0;
  double scale_factor = 0;
  Extra extra{};

  static Read<ScreenSizeOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ScreenSizeOutput&) const = default;
};

struct CursorPositionOutput {
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<bool> available{};
  std::optional<std::string> source{};
  Extra extra{};

  static Read<CursorPositionOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const CursorPositionOutput&) const = default;
};

// The clipboard results read from an object (other members ignored) or an array of exactly
// their five members.

struct ClipboardReadOutput {
  bool supported = false;
  std::vector<std::string> types{};
  std::optional<std::string> text{};
  bool privacy_sensitive = false;
  bool content_redacted_from_telemetry = false;

  static Read<ClipboardReadOutput> read(const Json& value);
  std::expected<void, std::string> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ClipboardReadOutput&) const = default;
};

struct ClipboardWriteOutput {
  bool supported = false;
  std::string written_type{};  // "text", "image" or "file_url"
  std::vector<std::string> types{};
  bool privacy_sensitive = false;
  bool content_redacted_from_telemetry = false;

  static Read<ClipboardWriteOutput> read(const Json& value);
  std::expected<void, std::string> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ClipboardWriteOutput&) const = default;
};

}  // namespace qor::contract
