// Reads a process's fingerprint from /proc (tests only).
#include "driver/core/policy/proc_fingerprint.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::core::testing {

std::optional<ProcessFingerprint> read_proc_fingerprint(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(dir + "/stat");
  std::stringstream content;
  content << stat_file.rdbuf();
  const std::string stat = content.str();
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself, so
  // fields are counted from after its last ")": that is field 3, and field 22 is 19 further on.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t start_time = 0;
  const auto parsed = std::from_chars(field.data(), field.data() + field.size(), start_time);
  if (parsed.ec != std::errc{} || parsed.ptr != field.data() + field.size()) return std::nullopt;

  ProcessFingerprint fingerprint{pid, start_time, std::nullopt};
  std::string target(4096, '\0');
  const ssize_t length = ::readlink((dir + "/exe").c_str(), target.data(), target.size());
  if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
    target.resize(static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    fingerprint.executable = target;
  }
  return fingerprint;
}

}  // namespace qor::core::testing
