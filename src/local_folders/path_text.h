// Paths as the text of their components, the way a path comparison sees them.
#pragma once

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

}  // namespace veldro::local_folders
