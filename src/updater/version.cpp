// SemVer 2.0.0 reading and precedence.
#include "src/updater/version.h"

#include <algorithm>

namespace veldro::updater::version {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// A numeric part: digits only, no leading zero (but "0" itself).
bool number(std::string_view text) {
  return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers without leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Two numbers written in decimal, of any length, by value.
int compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros a longer number is larger; build identifiers may carry them.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// SemVer's order of two identifier lists: numeric identifiers by value and before alphanumeric
// ones, others by ASCII, a shorter list first when all else is equal.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = all_digits(a[i]);
    const bool b_numeric = all_digits(b[i]);
    if (a_numeric && b_numeric) {
      if (const int c = compare_numbers(a[i], b[i])) return c;
    } else if (a_numeric != b_numeric) {
      return a_numeric ? -1 : 1;
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::string* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view value = text.substr(0, dot);
    if (!number(value)) return std::nullopt;
    *parts[i] = value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

int compare(const Version& a, const Version& b) {
  if (const int c = compare_numbers(a.major, b.major)) return c;
  if (const int c = compare_numbers(a.minor, b.minor)) return c;
  if (const int c = compare_numbers(a.patch, b.patch)) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace veldro::updater::version
