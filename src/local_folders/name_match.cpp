// Name matching for searches: ICU's full lowercase mapping, then a substring or glob match over
// code points.
#include "src/local_folders/name_match.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <optional>
#include <vector>

#include "src/local_folders/path_text.h"

namespace veldro::local_folders {
namespace {

// The glob walk: "?" and equal characters advance both, "*" is remembered, and on a mismatch the
// last "*" absorbs one more character. The literal comparison comes before the "*" test.
bool glob(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      star_name = n;
      ++p;
    } else if (star) {
      n = ++star_name;
      p = *star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

void append_lowercase(std::string_view text, std::u32string& out) {
  if (is_ascii(text)) {
    // The full mapping of ASCII is ASCII's own: the common case stays out of ICU.
    for (const char c : text) {
      out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<std::int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &units, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return;
  // Full lowercase may lengthen the text (U+0130 becomes two code points); ask for the size.
  std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  std::int32_t lower_units = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                          utf16.data(), units, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_units) + 1);
    status = U_ZERO_ERROR;
    lower_units = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), utf16.data(),
                               units, "", &status);
  }
  if (U_FAILURE(status)) return;
  for (std::int32_t i = 0; i < lower_units;) {
    UChar32 c;
    U16_NEXT(lower.data(), i, lower_units, c);
    out.push_back(static_cast<char32_t>(c));
  }
}

NameMatcher::NameMatcher(std::string_view pattern) {
  append_lowercase(pattern, pattern_);
  wildcard_ = pattern_.find_first_of(U"*?") != std::u32string::npos;
}

bool NameMatcher::operator()(std::string_view name) {
  name_.clear();
  append_lowercase(name, name_);
  if (!wildcard_) return name_.find(pattern_) != std::u32string::npos;
  return glob(pattern_, name_);
}

}  // namespace veldro::local_folders
