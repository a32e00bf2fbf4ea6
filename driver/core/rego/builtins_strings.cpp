// String built-ins (counted and cut by code point, as Go's strings package does) and the
// regular expressions, which run on RE2.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(utf8::next(s, pos));
  return out;
}

std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) utf8::append(out, cps[i]);
  return out;
}

// The code point index of the first match of `needle`, or -1.
std::int64_t index_of(std::string_view hay, std::string_view needle) {
  const auto at = hay.find(needle);
  if (at == std::string_view::npos) return -1;
  return static_cast<std::int64_t>(utf8::length(hay.substr(0, at)));
}

Datum concat(BuiltinContext& ctx, Args a) {
  const std::string& sep = want_string(a[0], 1);
  if (a[1].kind() != Kind::kArray && a[1].kind() != Kind::kSet) {
    throw_type_error(2, "one of {array, set}", a[1]);
  }
  std::string out;
  bool first = true;
  for (const Datum& item : a[1].items()) {
    if (item.kind() != Kind::kString) throw_type_error(2, "collection of strings", a[1]);
    if (!first) out += sep;
    first = false;
    out += item.string_value();
  }
  ctx.charge(out.size() / 64);
  return Datum::string(std::move(out));
}

Datum contains(BuiltinContext&, Args a) {
  return Datum::boolean(want_string(a[0], 1).find(want_string(a[1], 2)) != std::string::npos);
}

Datum startswith(BuiltinContext&, Args a) {
  return Datum::boolean(want_string(a[0], 1).starts_with(want_string(a[1], 2)));
}

Datum endswith(BuiltinContext&, Args a) {
  return Datum::boolean(want_string(a[0], 1).ends_with(want_string(a[1], 2)));
}

Datum map_case(const Datum& v, bool upper) {
  const std::string& s = want_string(v, 1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = utf8::next(s, pos);
    const UChar32 mapped =
        upper ? u_toupper(static_cast<UChar32>(cp)) : u_tolower(static_cast<UChar32>(cp));
    utf8::append(out, static_cast<char32_t>(mapped));
  }
  return Datum::string(std::move(out));
}

Datum lower(BuiltinContext&, Args a) { return map_case(a[0], false); }
Datum upper(BuiltinContext&, Args a) { return map_case(a[0], true); }

bool in_cutset(char32_t cp, const std::vector<char32_t>& cutset) {
  return std::find(cutset.begin(), cutset.end(), cp) != cutset.end();
}

Datum trim_with(Args a, bool left, bool right) {
  const std::vector<char32_t> cps = code_points(want_string(a[0], 1));
  const std::vector<char32_t> cut = code_points(want_string(a[1], 2));
  std::size_t from = 0;
  std::size_t to = cps.size();
  while (left && from < to && in_cutset(cps[from], cut)) ++from;
  while (right && to > from && in_cutset(cps[to - 1], cut)) --to;
  return Datum::string(encode(cps, from, to));
}

Datum trim(BuiltinContext&, Args a) { return trim_with(a, true, true); }
Datum trim_left(BuiltinContext&, Args a) { return trim_with(a, true, false); }
Datum trim_right(BuiltinContext&, Args a) { return trim_with(a, false, true); }

Datum trim_prefix(BuiltinContext&, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& p = want_string(a[1], 2);
  return s.starts_with(p) ? Datum::string(s.substr(p.size())) : a[0];
}

Datum trim_suffix(BuiltinContext&, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& p = want_string(a[1], 2);
  return s.ends_with(p) ? Datum::string(s.substr(0, s.size() - p.size())) : a[0];
}

// Go's unicode.IsSpace.
bool is_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Datum trim_space(BuiltinContext&, Args a) {
  const std::vector<char32_t> cps = code_points(want_string(a[0], 1));
  std::size_t from = 0;
  std::size_t to = cps.size();
  while (from < to && is_space(cps[from])) ++from;
  while (to > from && is_space(cps[to - 1])) --to;
  return Datum::string(encode(cps, from, to));
}

Datum split(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& sep = want_string(a[1], 2);
  std::vector<Datum> out;
  if (sep.empty()) {
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      utf8::next(s, pos);
      out.push_back(Datum::string(s.substr(start, pos - start)));
    }
  } else {
    std::size_t start = 0;
    while (true) {
      const auto at = s.find(sep, start);
      if (at == std::string::npos) {
        out.push_back(Datum::string(s.substr(start)));
        break;
      }
      out.push_back(Datum::string(s.substr(start, at - start)));
      start = at + sep.size();
    }
  }
  ctx.charge(out.size());
  return Datum::array(std::move(out));
}

Datum sprintf_fn(BuiltinContext& ctx, Args a) {
  const std::string& format = want_string(a[0], 1);
  const Datum& values = want_kind(a[1], 2, Kind::kArray);
  return Datum::string(format_values(format, values.items(), ctx));
}

Datum substring(BuiltinContext&, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::int64_t offset = want_int(a[1], 2);
  const std::int64_t length = want_int(a[2], 3);
  if (offset < 0) throw_builtin_error("negative offset");
  const auto cps = code_points(s);
  const auto n = static_cast<std::int64_t>(cps.size());
  if (offset >= n) return Datum::string("");
  const std::int64_t end = length < 0 || length > n - offset ? n : offset + length;
  return Datum::string(
      encode(cps, static_cast<std::size_t>(offset), static_cast<std::size_t>(end)));
}

Datum indexof(BuiltinContext&, Args a) {
  return Datum::integer(index_of(want_string(a[0], 1), want_string(a[1], 2)));
}

Datum indexof_n(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& needle = want_string(a[1], 2);
  std::vector<Datum> out;
  if (needle.empty()) return Datum::array({});
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) {
    out.push_back(Datum::integer(static_cast<std::int64_t>(utf8::length(s.substr(0, at)))));
  }
  ctx.charge(out.size());
  return Datum::array(std::move(out));
}

std::string replace_all(const std::string& s, const std::string& from, const std::string& to,
                        BuiltinContext& ctx) {
  std::string out;
  if (from.empty()) {
    // Go inserts the replacement around every code point.
    out += to;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      utf8::next(s, pos);
      out.append(s, start, pos - start);
      out += to;
      ctx.charge(1 + to.size() / 64);
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
    out.append(s, start, at - start);
    out += to;
    start = at + from.size();
    ctx.charge(1 + to.size() / 64);
  }
  out.append(s, start, std::string::npos);
  return out;
}

Datum replace(BuiltinContext& ctx, Args a) {
  return Datum::string(
      replace_all(want_string(a[0], 1), want_string(a[1], 2), want_string(a[2], 3), ctx));
}

Datum replace_n(BuiltinContext& ctx, Args a) {
  const Datum& patterns = want_kind(a[0], 1, Kind::kObject);
  std::string s = want_string(a[1], 2);
  for (const auto& [from, to] : patterns.members()) {
    if (from.kind() != Kind::kString || to.kind() != Kind::kString) {
      throw_type_error(1, "object[string: string]", patterns);
    }
  }
  // Go's strings.Replacer: at each position the first pattern (in key order) that matches wins.
  std::string out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    bool matched = false;
    for (const auto& [from, to] : patterns.members()) {
      const std::string& f = from.string_value();
      if (!f.empty() && s.compare(pos, f.size(), f) == 0) {
        out += to.string_value();
        pos += f.size();
        matched = true;
        ctx.charge(1);
        break;
      }
    }
    if (matched) continue;
    if (pos == s.size()) break;
    out.push_back(s[pos++]);
  }
  return Datum::string(std::move(out));
}

Datum count_substrings(BuiltinContext&, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& sub = want_string(a[1], 2);
  if (sub.empty()) return Datum::integer(static_cast<std::int64_t>(utf8::length(s)) + 1);
  std::int64_t n = 0;
  for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) {
    ++n;
  }
  return Datum::integer(n);
}

Datum reverse(BuiltinContext&, Args a) {
  auto cps = code_points(want_string(a[0], 1));
  std::reverse(cps.begin(), cps.end());
  return Datum::string(encode(cps, 0, cps.size()));
}

// The strings of an operand that may be one string, or an array or set of them.
std::vector<std::string_view> string_list(const Datum& v, int operand) {
  std::vector<std::string_view> out;
  if (v.kind() == Kind::kString) {
    out.push_back(v.string_value());
    return out;
  }
  if (v.kind() != Kind::kArray && v.kind() != Kind::kSet) {
    throw_type_error(operand, "one of {string, set, array}", v);
  }
  for (const Datum& item : v.items()) {
    if (item.kind() != Kind::kString) {
      throw BuiltinError{code::kEvalType, "operand " + std::to_string(operand) + " must be " +
                                              type_name(v) + " of strings but got " + type_name(v) +
                                              " containing " + type_name(item)};
    }
    out.push_back(item.string_value());
  }
  return out;
}

Datum any_prefix_match(BuiltinContext&, Args a) {
  const auto strings = string_list(a[0], 1);
  const auto prefixes = string_list(a[1], 2);
  for (auto s : strings) {
    for (auto p : prefixes) {
      if (s.starts_with(p)) return Datum::boolean(true);
    }
  }
  return Datum::boolean(false);
}

Datum any_suffix_match(BuiltinContext&, Args a) {
  const auto strings = string_list(a[0], 1);
  const auto suffixes = string_list(a[1], 2);
  for (auto s : strings) {
    for (auto p : suffixes) {
      if (s.ends_with(p)) return Datum::boolean(true);
    }
  }
  return Datum::boolean(false);
}

Datum regex_match(BuiltinContext& ctx, Args a) {
  const auto re = ctx.regex(want_string(a[0], 1));
  return Datum::boolean(RE2::PartialMatch(want_string(a[1], 2), *re));
}

Datum regex_is_valid(BuiltinContext& ctx, Args a) {
  if (a[0].kind() != Kind::kString) return Datum::boolean(false);
  try {
    ctx.regex(a[0].string_value());
    return Datum::boolean(true);
  } catch (const BuiltinError&) {
    return Datum::boolean(false);
  }
}

Datum regex_replace(BuiltinContext& ctx, Args a) {
  std::string s = want_string(a[0], 1);
  const auto re = ctx.regex(want_string(a[1], 2));
  const std::string& with = want_string(a[2], 3);
  // Go's ReplaceAllString expands $1; RE2 spells that \1.
  std::string rewrite;
  for (std::size_t i = 0; i < with.size(); ++i) {
    if (with[i] == '\\') {
      rewrite += "\\\\";
    } else if (with[i] == '$' && i + 1 < with.size() && with[i + 1] >= '0' && with[i + 1] <= '9') {
      rewrite += '\\';
      rewrite += with[++i];
    } else {
      rewrite += with[i];
    }
  }
  ctx.charge(s.size() / 64);
  RE2::GlobalReplace(&s, *re, rewrite);
  return Datum::string(std::move(s));
}

}  // namespace

void add_string_builtins(std::vector<Builtin>& t) {
  t.insert(t.end(), {
                        {"concat", 2, concat},
                        {"contains", 2, contains},
                        {"startswith", 2, startswith},
                        {"endswith", 2, endswith},
                        {"lower", 1, lower},
                        {"upper", 1, upper},
                        {"trim", 2, trim},
                        {"trim_left", 2, trim_left},
                        {"trim_right", 2, trim_right},
                        {"trim_prefix", 2, trim_prefix},
                        {"trim_suffix", 2, trim_suffix},
                        {"trim_space", 1, trim_space},
                        {"split", 2, split},
                        {"sprintf", 2, sprintf_fn},
                        {"substring", 3, substring},
                        {"indexof", 2, indexof},
                        {"indexof_n", 2, indexof_n},
                        {"replace", 3, replace},
                        {"strings.replace_n", 2, replace_n},
                        {"strings.count", 2, count_substrings},
                        {"strings.reverse", 1, reverse},
                        {"strings.any_prefix_match", 2, any_prefix_match},
                        {"strings.any_suffix_match", 2, any_suffix_match},
                        {"regex.match", 2, regex_match},
                        {"regex.is_valid", 1, regex_is_valid},
                        {"regex.replace", 3, regex_replace},
                    });
}

}  // namespace qor::core::rego
