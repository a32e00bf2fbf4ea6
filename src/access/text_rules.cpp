// Character rules shared by the console-address, outside-link and access checks.
#include "src/access/text_rules.h"

#include "base/text.h"

namespace veldro::text_rules {

bool utf8_without_white_space(std::string_view text) {
  return base::text::utf8_without_white_space(text);
}

bool utf8_without_white_space_or_controls(std::string_view text) {
  return base::text::utf8_without_white_space_or_controls(text);
}

}  // namespace veldro::text_rules
