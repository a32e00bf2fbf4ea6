// Matching entry names against a search pattern, case-insensitively by full Unicode lowercase.
#pragma once

#include <string>
#include <string_view>

namespace veldro::local_folders {

// A pattern prepared once for many names. Without "*" or "?" it matches names that contain it;
// with them it must match the whole name ("?" one character, "*" any run, none included).
class NameMatcher {
 public:
  // `pattern` is UTF-8 text.
  explicit NameMatcher(std::string_view pattern);
  // `name` is UTF-8 text (invalid sequences already replaced).
  bool operator()(std::string_view name);

 private:
  std::u32string pattern_;
  bool wildcard_ = false;
  std::u32string name_;  // reused between calls
};

// Appends the full lowercase mapping of UTF-8 `text` to `out`, one code point per element.
void append_lowercase(std::string_view text, std::u32string& out);

}  // namespace veldro::local_folders
