// The identity of one process instance: a pid can be reused by a later process, so what the
// driver proves about a process is bound to its pid together with its start time and executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::core {

struct ProcessFingerprint {
  std::int64_t pid = 0;
  std::optional<std::uint64_t> start_time;  // as the platform reports it
  std::optional<std::string> executable;

  friend bool operator==(const ProcessFingerprint&, const ProcessFingerprint&) = default;

  // {"pid", "start_time", "executable"}, every key written, null for an absent value.
  base::json::Value to_json() const;
  // The object form (unknown keys ignored; "start_time" and "executable" absent or null for
  // none) or the positional form [pid, start_time, executable]. nullopt when it does not read.
  static std::optional<ProcessFingerprint> from_json(const base::json::Value& value);
  // As from_json, from JSON text; a key given twice does not read.
  static std::optional<ProcessFingerprint> from_json_text(std::string_view text);
};

// Whether two fingerprints describe the same instance: equal pids, equal start times (both
// absent, or both present and equal), and equal executables whenever both are present.
bool same_process_instance(const ProcessFingerprint& a, const ProcessFingerprint& b);

}  // namespace qor::core
