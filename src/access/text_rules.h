// Character rules shared by the console-address, outside-link and access checks.
#pragma once

#include <string_view>

namespace veldro::text_rules {

// True when `text` is well-formed UTF-8 holding no Unicode white space (White_Space property).
bool utf8_without_white_space(std::string_view text);
// True when `text` is well-formed UTF-8 holding no white space and no control character
// (U+0000 to U+001F, U+007F to U+009F).
bool utf8_without_white_space_or_controls(std::string_view text);

}  // namespace veldro::text_rules
