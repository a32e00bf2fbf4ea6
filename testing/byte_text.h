// The bytes of a text a test writes, as the byte vectors the file and share layers take.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fixtures {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace fixtures
