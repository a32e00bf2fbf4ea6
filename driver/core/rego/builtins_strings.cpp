// String built-ins (counted and cut by code point, as Go's strings package does) and the
// regular expressions, which run on RE2.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/regex_cache.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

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

// The first `needle` in `hay` at or after `from`, or kNone; the bytes the search walked go to
// `meter`. glibc's memmem is linear in the worst case (a two-way search for long needles, a
// bounded one for short ones), where std::string::find compares the needle again at every
// position.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from,
                      TextMeter& meter) {
  if (from > hay.size()) return kNone;
  if (needle.empty()) return from;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  const std::size_t found =
      at == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
  meter.searched((found == kNone ? hay.size() : found) - from + 2 * needle.size());
  return found;
}

// Whether `s` begins (or ends) with `p`; the bytes compared go to `meter`.
bool starts_with(std::string_view s, std::string_view p, TextMeter& meter) {
  if (p.size() > s.size()) return false;
  meter.walked(p.size());
  return s.starts_with(p);
}

bool ends_with(std::string_view s, std::string_view p, TextMeter& meter) {
  if (p.size() > s.size()) return false;
  meter.walked(p.size());
  return s.ends_with(p);
}

// Where the code point ending at `to` begins, never before `floor` (text is valid UTF-8 here; a
// stray byte counts as one code point, as utf8::next reads it).
std::size_t previous_start(std::string_view s, std::size_t to, std::size_t floor) {
  std::size_t at = to - 1;
  while (at > floor && to - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  std::size_t pos = at;
  utf8::next(s, pos);
  return pos == to ? at : to - 1;
}

Datum concat(BuiltinContext& ctx, Args a) {
  const std::string& sep = want_string(a[0], 1);
  if (a[1].kind() != Kind::kArray && a[1].kind() != Kind::kSet) {
    throw_type_error(2, "one of {array, set}", a[1]);
  }
  // The size first: a separator between many items can make far more than its operands hold.
  const auto& items = a[1].items();
  ctx.pay(price::product(items.size(), price::kPart));
  std::uint64_t size = 0;
  for (const Datum& item : items) {
    if (item.kind() != Kind::kString) throw_type_error(2, "collection of strings", a[1]);
    size = price::sum(size, item.string_value().size());
  }
  if (!items.empty()) size = price::sum(size, price::product(items.size() - 1, sep.size()));
  ctx.pay(price::text(size));
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const Datum& item : items) {
    if (!first) out += sep;
    first = false;
    out += item.string_value();
  }
  return Datum::string(std::move(out));
}

Datum contains(BuiltinContext& ctx, Args a) {
  TextMeter meter(ctx);
  return Datum::boolean(find_text(want_string(a[0], 1), want_string(a[1], 2), 0, meter) != kNone);
}

Datum startswith(BuiltinContext& ctx, Args a) {
  TextMeter meter(ctx);
  return Datum::boolean(starts_with(want_string(a[0], 1), want_string(a[1], 2), meter));
}

Datum endswith(BuiltinContext& ctx, Args a) {
  TextMeter meter(ctx);
  return Datum::boolean(ends_with(want_string(a[0], 1), want_string(a[1], 2), meter));
}

// Case mapping is paid for once per text and evaluation: a policy that lowers one text for every
// item of a list maps it the first time and finds it kept after that. ASCII letters flip in
// place; other code points go through the Unicode tables, which costs more.
Datum map_case(BuiltinContext& ctx, BuiltinFn self, const Datum& v, bool upper) {
  const std::string& s = want_string(v, 1);
  if (const Datum* done = ctx.kept(self, v)) return *done;
  TextMeter meter(ctx);
  meter.walked(s.size());
  std::string out = s;
  const char from = upper ? 'a' : 'A';
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (byte >= from && byte <= from + 25) out[pos] = static_cast<char>(byte ^ 0x20);
      ++pos;
      continue;
    }
    // From the first other code point on, the text is written anew: mapping may change lengths.
    out.resize(pos);
    while (pos < s.size()) {
      const char32_t cp = utf8::next(s, pos);
      const UChar32 mapped =
          upper ? u_toupper(static_cast<UChar32>(cp)) : u_tolower(static_cast<UChar32>(cp));
      utf8::append(out, static_cast<char32_t>(mapped));
      meter.mapped(1);
    }
  }
  Datum result = Datum::string(std::move(out));
  ctx.keep(self, v, result);
  return result;
}

Datum lower(BuiltinContext& ctx, Args a) { return map_case(ctx, lower, a[0], false); }
Datum upper(BuiltinContext& ctx, Args a) { return map_case(ctx, upper, a[0], true); }

// The part of `s` left once code points for which `cut` holds are taken off either end; the code
// points looked at and the bytes kept are paid for.
template <class Cut>
Datum trim_where(BuiltinContext& ctx, const std::string& s, bool left, bool right, Cut cut) {
  TextMeter meter(ctx);
  std::size_t from = 0;
  std::size_t to = s.size();
  while (left && from < to) {
    meter.decoded(1);
    std::size_t pos = from;
    if (!cut(utf8::next(s, pos))) break;
    from = pos;
  }
  while (right && to > from) {
    meter.decoded(1);
    const std::size_t start = previous_start(s, to, from);
    std::size_t pos = start;
    if (!cut(utf8::next(s, pos))) break;
    to = start;
  }
  meter.walked(to - from);
  return Datum::string(s.substr(from, to - from));
}

Datum trim_with(BuiltinContext& ctx, Args a, bool left, bool right) {
  const std::string& s = want_string(a[0], 1);
  const std::string& cutset = want_string(a[1], 2);
  TextMeter(ctx).decoded(cutset.size());
  // Sorted, so each code point is looked up in the cut set without walking it.
  std::vector<char32_t> cut = code_points(cutset);
  std::sort(cut.begin(), cut.end());
  return trim_where(ctx, s, left, right,
                    [&](char32_t cp) { return std::binary_search(cut.begin(), cut.end(), cp); });
}

Datum trim(BuiltinContext& ctx, Args a) { return trim_with(ctx, a, true, true); }
Datum trim_left(BuiltinContext& ctx, Args a) { return trim_with(ctx, a, true, false); }
Datum trim_right(BuiltinContext& ctx, Args a) { return trim_with(ctx, a, false, true); }

Datum trim_prefix(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& p = want_string(a[1], 2);
  TextMeter meter(ctx);
  if (!starts_with(s, p, meter)) return a[0];
  meter.walked(s.size() - p.size());
  return Datum::string(s.substr(p.size()));
}

Datum trim_suffix(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& p = want_string(a[1], 2);
  TextMeter meter(ctx);
  if (!ends_with(s, p, meter)) return a[0];
  meter.walked(s.size() - p.size());
  return Datum::string(s.substr(0, s.size() - p.size()));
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

Datum trim_space(BuiltinContext& ctx, Args a) {
  return trim_where(ctx, want_string(a[0], 1), true, true, is_space);
}

// Makes room in `out` for one more element, paying first for the room it makes: an array made a
// part at a time (a match, a piece of text) grows by doubling, and its copies and fresh memory
// cost more than the element alone (a mebibyte of one-byte parts took twice the bound's time).
void room_for_one(BuiltinContext& ctx, std::vector<Datum>& out) {
  if (out.size() < out.capacity()) return;
  const std::size_t grown = std::max<std::size_t>(16, 2 * out.capacity());
  ctx.pay(price::elements(grown - out.capacity()));
  out.reserve(grown);
}

Datum split(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& sep = want_string(a[1], 2);
  TextMeter meter(ctx);
  std::vector<Datum> out;
  // Each part made is paid for as it is made, besides the text searched.
  auto part = [&](std::size_t from, std::size_t size) {
    room_for_one(ctx, out);
    ctx.pay(price::sum(price::text(size), price::kElement));
    out.push_back(Datum::string(s.substr(from, size)));
  };
  if (sep.empty()) {
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t start = pos;
      utf8::next(s, pos);
      part(start, pos - start);
    }
  } else {
    std::size_t start = 0;
    while (true) {
      const auto at = find_text(s, sep, start, meter);
      if (at == kNone) {
        part(start, s.size() - start);
        break;
      }
      part(start, at - start);
      start = at + sep.size();
    }
  }
  return Datum::array(std::move(out));
}

Datum sprintf_fn(BuiltinContext& ctx, Args a) {
  const std::string& format = want_string(a[0], 1);
  const Datum& values = want_kind(a[1], 2, Kind::kArray);
  return Datum::string(format_values(format, values.items(), ctx));
}

// Walks only as far as the part asked for, never the rest of the text.
Datum substring(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::int64_t offset = want_int(a[1], 2);
  const std::int64_t length = want_int(a[2], 3);
  if (offset < 0) throw_builtin_error("negative offset");
  TextMeter meter(ctx);
  std::size_t pos = 0;
  for (std::int64_t i = 0; i < offset && pos < s.size(); ++i) {
    meter.decoded(1);
    utf8::next(s, pos);
  }
  if (pos == s.size()) return Datum::string("");
  const std::size_t start = pos;
  if (length < 0) {
    pos = s.size();
  } else {
    for (std::int64_t i = 0; i < length && pos < s.size(); ++i) {
      meter.decoded(1);
      utf8::next(s, pos);
    }
  }
  meter.walked(pos - start);
  return Datum::string(s.substr(start, pos - start));
}

// The text indexof and indexof_n look for; an empty one has no place to be found at.
const std::string& want_needle(const Datum& v) {
  const std::string& needle = want_string(v, 2);
  if (needle.empty()) throw_builtin_error("empty search character");
  return needle;
}

Datum indexof(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  TextMeter meter(ctx);
  const std::size_t at = find_text(s, want_needle(a[1]), 0, meter);
  if (at == kNone) return Datum::integer(-1);
  meter.decoded(at);  // at most one code point a byte
  return Datum::integer(static_cast<std::int64_t>(utf8::length(std::string_view(s).substr(0, at))));
}

Datum indexof_n(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& needle = want_needle(a[1]);
  std::vector<Datum> out;
  TextMeter meter(ctx);
  // Code points are counted on from the previous match, not from the start each time.
  std::size_t counted = 0;
  std::int64_t index = 0;
  for (std::size_t at = find_text(s, needle, 0, meter); at != kNone;
       at = find_text(s, needle, at + 1, meter)) {
    meter.decoded(at - counted);
    index +=
        static_cast<std::int64_t>(utf8::length(std::string_view(s).substr(counted, at - counted)));
    counted = at;
    room_for_one(ctx, out);
    ctx.charge(1);
    out.push_back(Datum::integer(index));
  }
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
      ctx.charge(1 + to.size() / kTextUnitsPerStep);
      utf8::next(s, pos);
      out.append(s, start, pos - start);
      out += to;
    }
    return out;
  }
  TextMeter meter(ctx);
  std::size_t start = 0;
  for (std::size_t at = find_text(s, from, 0, meter); at != kNone;
       at = find_text(s, from, start, meter)) {
    ctx.charge(1 + to.size() / kTextUnitsPerStep);
    out.append(s, start, at - start);
    out += to;
    start = at + from.size();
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
  const std::string& s = want_string(a[1], 2);
  for (const auto& [from, to] : patterns.members()) {
    if (from.kind() != Kind::kString) {
      throw BuiltinError{code::kEvalType, "operand 1 non-string key found in pattern object"};
    }
    if (to.kind() != Kind::kString) {
      throw BuiltinError{code::kEvalType, "operand 1 non-string value found in pattern object"};
    }
  }
  // Go's strings.Replacer: at each position the first pattern (in key order) that matches wins.
  // An empty pattern sorts first: it is put at every position, before the others are tried there.
  // Every pattern tried costs the bytes it compared.
  const auto& members = patterns.members();
  const std::string* around = !members.empty() && members[0].first.string_value().empty()
                                  ? &members[0].second.string_value()
                                  : nullptr;
  TextMeter meter(ctx);
  std::string out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    if (around != nullptr) {
      ctx.charge(1 + around->size() / kTextUnitsPerStep);
      out += *around;
    }
    bool matched = false;
    for (const auto& [from, to] : members) {
      const std::string& f = from.string_value();
      if (f.empty()) continue;
      const std::size_t n = std::min(f.size(), s.size() - pos);
      const auto differ = std::mismatch(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n),
                                        s.begin() + static_cast<std::ptrdiff_t>(pos));
      meter.walked(16 + static_cast<std::size_t>(differ.first - f.begin()));
      if (n == f.size() && differ.first == f.end()) {
        ctx.charge(1 + to.string_value().size() / kTextUnitsPerStep);
        out += to.string_value();
        pos += f.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (pos == s.size()) break;
    // A code point at a time, so that what an empty pattern puts between them keeps the text
    // valid UTF-8 (Go's replacer would split a code point's bytes).
    const std::size_t start = pos;
    utf8::next(s, pos);
    meter.walked(pos - start);
    out.append(s, start, pos - start);
  }
  return Datum::string(std::move(out));
}

Datum count_substrings(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  const std::string& sub = want_string(a[1], 2);
  TextMeter meter(ctx);
  if (sub.empty()) {
    meter.decoded(s.size());
    return Datum::integer(static_cast<std::int64_t>(utf8::length(s)) + 1);
  }
  std::int64_t n = 0;
  for (std::size_t at = find_text(s, sub, 0, meter); at != kNone;
       at = find_text(s, sub, at + sub.size(), meter)) {
    ++n;
  }
  return Datum::integer(n);
}

Datum reverse(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  TextMeter(ctx).decoded(2 * s.size());  // decoded, then encoded again backwards
  auto cps = code_points(s);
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

// Every pair of a string and a prefix (or suffix) costs its comparison.
Datum any_affix_match(BuiltinContext& ctx, Args a, bool prefix) {
  TextMeter meter(ctx);
  const auto strings = string_list(a[0], 1);
  const auto affixes = string_list(a[1], 2);
  meter.walked(8 * (strings.size() + affixes.size()));
  for (auto s : strings) {
    for (auto p : affixes) {
      meter.walked(32);
      if (prefix ? starts_with(s, p, meter) : ends_with(s, p, meter)) return Datum::boolean(true);
    }
  }
  return Datum::boolean(false);
}

Datum any_prefix_match(BuiltinContext& ctx, Args a) { return any_affix_match(ctx, a, true); }
Datum any_suffix_match(BuiltinContext& ctx, Args a) { return any_affix_match(ctx, a, false); }

// A search is priced by what RE2 does on the text (regex_cache.h: priced_match).
Datum regex_match(BuiltinContext& ctx, Args a) {
  want_string(a[0], 1);
  const RegexUse use = ctx.regex(a[0]);
  const std::string& text = want_string(a[1], 2);
  return Datum::boolean(priced_match(ctx, use, text));
}

Datum regex_is_valid(BuiltinContext& ctx, Args a) {
  if (a[0].kind() != Kind::kString) return Datum::boolean(false);
  try {
    ctx.regex(a[0]);
    return Datum::boolean(true);
  } catch (const BuiltinError&) {
    return Datum::boolean(false);
  }
}

// A replacement template as Go's Regexp.Expand reads it: $name or ${name}, the name being the
// longest run of letters, digits and underscores, stands for a group: a name that is a number
// (without leading zeros) for the group of that number, any other for the first group of that
// name that took part in the match; a group that does not exist or took no part gives nothing.
// $$ is a $, and a $ that begins no name is itself.
struct Template {
  struct Piece {
    std::string text;  // written as it stands, or
    int ref = -1;      // the reference (an index into refs) it stands for
  };
  std::vector<Piece> pieces;
  // Each name or number the template refers to, once, with the groups it stands for: a name
  // given to many groups is looked up once, however often the template repeats it.
  std::vector<std::vector<int>> refs;
  std::size_t groups_named = 0;  // the groups of all refs together
  int last_group = 0;            // the highest group referred to
};

bool name_char(char32_t c) {
  return c == '_' || u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

// Reads `t` for a pattern whose groups have `names` (the whole match first), paying for each
// piece as it is made and for each group a reference stands for.
Template read_template(BuiltinContext& ctx, std::string_view t,
                       const std::vector<std::string>& names) {
  std::map<std::string_view, std::vector<int>, std::less<>> groups_of;
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (!names[i].empty()) groups_of[names[i]].push_back(static_cast<int>(i));
  }
  ctx.pay(price::elements(names.size()));
  std::map<std::string_view, int, std::less<>> known;
  Template out;
  std::string text;
  const auto piece = [&](Template::Piece made) {
    ctx.pay(price::kElement);
    out.pieces.push_back(std::move(made));
  };
  const auto flush = [&] {
    if (!text.empty()) piece({std::move(text), -1});
    text.clear();
  };
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t dollar = t.find('$', pos);
    if (dollar == kNone) break;
    text.append(t.substr(pos, dollar - pos));
    pos = dollar + 1;
    if (pos < t.size() && t[pos] == '$') {
      text += '$';
      ++pos;
      continue;
    }
    // The name, braced or not.
    std::size_t at = pos;
    const bool brace = at < t.size() && t[at] == '{';
    if (brace) ++at;
    const std::size_t begin = at;
    while (at < t.size()) {
      std::size_t next = at;
      if (!name_char(utf8::next(t, next))) break;
      at = next;
    }
    const std::string_view name = t.substr(begin, at - begin);
    if (name.empty() || (brace && (at >= t.size() || t[at] != '}'))) {
      text += '$';  // malformed: the $ stands for itself
      continue;
    }
    pos = brace ? at + 1 : at;
    auto [seen, fresh] = known.try_emplace(name, static_cast<int>(out.refs.size()));
    if (fresh) {
      int number = 0;
      for (const char c : name) {
        if (c < '0' || c > '9' || number >= 100'000'000) {
          number = -1;
          break;
        }
        number = number * 10 + (c - '0');
      }
      if (name.size() > 1 && name[0] == '0') number = -1;
      std::vector<int> groups;
      if (number >= 0) {
        if (static_cast<std::size_t>(number) < names.size()) groups.push_back(number);
      } else if (const auto it = groups_of.find(name); it != groups_of.end()) {
        groups = it->second;
      }
      ctx.pay(price::elements(groups.size() + 1));
      for (const int g : groups) out.last_group = std::max(out.last_group, g);
      out.groups_named += groups.size();
      out.refs.push_back(std::move(groups));
    }
    flush();
    piece({{}, seen->second});
  }
  text.append(t.substr(std::min(pos, t.size())));
  flush();
  return out;
}

// The group each reference stands for in this match (the first of its groups that took part),
// or nullptr.
void resolve(const Template& tmpl, const std::vector<re2::StringPiece>& match,
             std::vector<const re2::StringPiece*>& out) {
  out.assign(tmpl.refs.size(), nullptr);
  for (std::size_t r = 0; r < tmpl.refs.size(); ++r) {
    for (const int g : tmpl.refs[r]) {
      if (match[static_cast<std::size_t>(g)].data() != nullptr) {
        out[r] = &match[static_cast<std::size_t>(g)];
        break;
      }
    }
  }
}

Datum regex_replace(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  want_string(a[1], 2);
  const RegexUse use = ctx.regex(a[1]);
  const CompiledPattern& p = *use.pattern;
  const std::string& with = want_string(a[2], 3);
  TextMeter(ctx).decoded(with.size());
  const Template tmpl = read_template(ctx, with, p.names);
  // Go's ReplaceAllString.
  const int groups = 1 + tmpl.last_group;
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups));
  std::vector<const re2::StringPiece*> resolved;
  Finder finder(ctx, use, s, groups);
  std::string out;
  std::size_t pos = 0;
  std::size_t last_end = kNone;
  bool replaced = false;
  while (pos <= s.size()) {
    if (!finder.find(pos, match)) break;
    const auto start = static_cast<std::size_t>(match[0].data() - s.data());
    const std::size_t end = start + match[0].size();
    ctx.pay(start - pos);
    out.append(s, pos, start - pos);
    if (start == last_end && match[0].empty()) {
      // No empty match right after the last match: the next code point is kept as it is.
      if (pos == s.size()) break;
      const std::size_t from = pos;
      utf8::next(s, pos);
      out.append(s, from, pos - from);
      continue;
    }
    // What the template makes of this match is measured before it is made: each reference
    // copies its group, which may be the whole match.
    ctx.pay(price::product(tmpl.groups_named, price::kPart));
    resolve(tmpl, match, resolved);
    std::uint64_t size = 0;
    for (const Template::Piece& piece : tmpl.pieces) {
      const re2::StringPiece* group = piece.ref >= 0 ? resolved[piece.ref] : nullptr;
      size = price::sum(size, group != nullptr ? group->size() : piece.text.size());
    }
    ctx.pay(price::sum(price::product(tmpl.pieces.size(), price::kPart), size));
    for (const Template::Piece& piece : tmpl.pieces) {
      if (piece.ref < 0) {
        out += piece.text;
      } else if (const re2::StringPiece* group = resolved[piece.ref]) {
        out.append(group->data(), group->size());
      }
    }
    pos = end;
    last_end = end;
    replaced = true;
  }
  if (!replaced) return a[0];
  if (pos < s.size()) {
    ctx.pay(s.size() - pos);
    out.append(s, pos, std::string::npos);
  }
  return Datum::string(std::move(out));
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
