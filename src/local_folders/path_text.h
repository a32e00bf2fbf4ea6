// Paths and names as text: the components a path comparison sees, and the ASCII test that lets
// name handling skip Unicode work.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace veldro::local_folders {

// The pieces of `path` between slashes, without empty and "." pieces: "/a//b/./c/" gives a, b, c.
inline std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

inline bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace veldro::local_folders
