// Records of the observation tools list_apps, list_windows and get_window_state: their inputs
// (published schemas), their outputs with readers and schemas, and the window-state check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

Json pid_schema();         // {"type": "integer", "minimum": 1, "maximum": 4294967295}
Json timeout_ms_schema();  // {"type": "integer", "minimum": 100, "maximum": 120000}

// Inputs; they refuse unknown members and none admits null.
struct ListAppsInput {
  static Json input_schema();
};
struct ListWindowsInput {
  static Json input_schema();
};
struct GetWindowStateInput {
  static Json input_schema();
};

// Outputs. Each reads from an object (other members ignored) or from an array of its members in
// declaration order, where the optional members at the end may be left off.

struct AppInfo {
  std::uint32_t pid = 0;
  std::string name{};
  bool running = false;
  bool active = false;
  std::optional<std::string> bundle_id{};
  std::optional<std::string> launch_path{};
  std::optional<std::string> kind{};
  std::optional<std::string> last_used{};

  static Read<AppInfo> read(const Json& value);
  static Json record_schema();
  bool operator==(const AppInfo&) const = default;
};

struct ListAppsOutput {
  std::vector<AppInfo> apps{};

  static Read<ListAppsOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const ListAppsOutput&) const = default;
};

// A window frame in desktop coordinates (the space set_window_frame takes).
struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static Read<WindowBounds> read(const Json& value);
  static Json record_schema();
  bool operator==(const WindowBounds&) const = default;
};

struct WindowInfo {
  std::uint64_t window_id = 0;
  std::optional<std::uint32_t> pid{};  // the member must be there; null when unknown
  std::string app_name{};
  std::string title{};
  WindowBounds bounds{};
  bool is_on_screen = false;
  // Higher is closer to the front. The member must be there; null when the order cannot be
  // observed (never read it as zero, nor infer an order from the list).
  std::optional<std::int64_t> z_index{};
  std::optional<std::int32_t> layer{};
  std::optional<bool> minimized{};
  std::optional<std::uint64_t> current_space_id{};
  std::optional<bool> on_current_space{};
  std::optional<std::vector<std::uint64_t>> space_ids{};

  static Read<WindowInfo> read(const Json& value);
  static Json record_schema();
  bool operator==(const WindowInfo&) const = default;
};

struct ListWindowsOutput {
  std::vector<WindowInfo> windows{};
  std::optional<std::uint64_t> current_space_id{};

  static Read<ListWindowsOutput> read(const Json& value);
  static Json record_schema();
  // The published schema, with one description kept: the one of `z_index`.
  static Json output_schema();
  bool operator==(const ListWindowsOutput&) const = default;
};

struct ElementFrame {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  static Read<ElementFrame> read(const Json& value);
  static Json record_schema();
  bool operator==(const ElementFrame&) const = default;
};

// One accessibility element of an observed window.
struct WindowElement {
  std::uint64_t element_index = 0;
  std::string role{};
  std::uint32_t depth = 0;
  std::optional<std::string> element_token{};
  std::optional<std::string> label{};
  std::optional<std::string> value{};
  std::optional<std::string> value_description{};
  std::optional<bool> enabled{};
  std::optional<bool> selected{};
  std::optional<bool> in_web_content{};
  std::optional<std::vector<std::string>> actions{};
  std::optional<std::uint64_t> parent_index{};
  std::optional<ElementFrame> frame{};
  std::optional<double> min{};
  std::optional<double> max{};

  static Read<WindowElement> read(const Json& value);
  static Json record_schema();
  bool operator==(const WindowElement&) const = default;
};

// One observation of one native window.
struct WindowStateOutput {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::optional<std::string> snapshot_id{};
  std::optional<std::string> app_name{};
  std::optional<std::string> window_title{};
  std::optional<std::string> tree_markdown{};
  std::optional<std::vector<WindowElement>> elements{};
  std::optional<std::uint64_t> element_count{};
  std::optional<std::uint64_t> total_element_count{};
  std::optional<std::uint64_t> returned_element_count{};
  std::optional<std::uint64_t> filtered_element_count{};
  std::optional<bool> elements_complete{};
  std::optional<bool> degraded{};
  std::optional<std::string> degraded_reason{};
  std::optional<bool> truncated{};  // the walk ran out of time: the tree is partial
  std::optional<std::string> truncation_reason{};
  std::optional<std::uint32_t> screenshot_width{};
  std::optional<std::uint32_t> screenshot_height{};
  std::optional<double> screenshot_scale{};
  std::optional<std::string> screenshot_mime_type{};
  std::optional<std::string> screenshot_file_path{};
  std::optional<bool> screenshot_frame_valid{};
  std::optional<WindowBounds> window_bounds{};

  static Read<WindowStateOutput> read(const Json& value);
  // Screenshot size, scale, returned count against the list, returned count against the
  // total; the first rule that fails decides.
  std::expected<void, std::string> validate() const;
  static Json record_schema();
  static Json output_schema();
  bool operator==(const WindowStateOutput&) const = default;
};

}  // namespace qor::contract
