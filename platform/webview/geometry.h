// Sizes and positions of windows, in logical points or physical pixels, and the monitors that
// hold them.
#pragma once

#include <string>

namespace platform::webview {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct PhysicalSize {
  unsigned width = 0;
  unsigned height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner in the desktop's pixel space
  PhysicalSize size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace platform::webview
