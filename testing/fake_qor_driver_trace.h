// The fake driver helper's trace file as tests read it: the lines of one kind ("pid", "argv",
// "env", "recv", "event"...), each without its kind word.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

inline std::vector<std::string> fake_driver_trace(const std::filesystem::path& file,
                                                  std::string_view kind) {
  std::ifstream in(file);
  std::vector<std::string> found;
  std::string line;
  const std::string prefix = std::string(kind) + " ";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

}  // namespace fixtures
