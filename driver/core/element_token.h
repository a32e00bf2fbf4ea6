// Element tokens: the references to elements of an accessibility snapshot that perception tools
// hand out and later calls quote, "s" + 8 hexadecimal digits (the snapshot) + ":" + an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::core::element_token {

struct ElementToken {
  std::uint32_t snapshot = 0;
  std::uint64_t index = 0;
  bool operator==(const ElementToken&) const = default;
};

// The token, or nothing for any other text. The index is decimal, may carry one leading "+" and
// must fit 64 bits.
std::optional<ElementToken> parse_token(std::string_view text);

}  // namespace qor::core::element_token
