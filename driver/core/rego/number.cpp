// Exact decimal arithmetic on digit strings, with 64-bit fast paths.
#include "driver/core/rego/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qor::core::rego {
namespace {

// A number spelled out: (-1)^negative * digits * 10^exponent, digits without leading zeros
// (empty for zero).
struct Decomposed {
  bool negative = false;
  std::string digits;
  // Held in 64 bits, wider than the 32-bit exponent of a BigNumber, so that sums of exponents can
  // be formed first and checked against the limits in normalize afterwards.
  std::int64_t exponent = 0;
};

// Strips trailing zeros from inline integers, so 1200 becomes "12" with exponent 2, the same shape
// normalize gives a BigNumber. compare relies on both kinds sharing that shape.
Decomposed decompose(const Number& n) {
  Decomposed p;
  if (!n.is_small()) {
    p.negative = n.big()->negative;
    p.digits = n.big()->digits;
    p.exponent = n.big()->exponent;
    return p;
  }
  const std::int64_t v = n.small();
  // Zero leaves here with empty digits. Past this point the digits hold a nonzero character, which
  // is what stops the trailing-zero loop before the string runs empty.
  if (v == 0) return p;
  p.negative = v < 0;
  // Through unsigned so that the most negative value has a magnitude.
  std::uint64_t magnitude = p.negative ? 0 - static_cast<std::uint64_t>(v) : v;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
  p.digits.assign(buffer, end);
  while (p.digits.back() == '0') {
    p.digits.pop_back();
    ++p.exponent;
  }
  return p;
}

// Canonical form: an inline integer when it fits, otherwise a BigNumber without trailing zeros.
std::optional<Number> normalize(Decomposed p) {
  // Empty digits and digits that are all '0' both end as inline 0, and the sign is dropped with
  // them, so there is no negative zero.
  const auto first = p.digits.find_first_not_of('0');
  if (first == std::string::npos) return Number(0);
  p.digits.erase(0, first);
  const auto last = p.digits.find_last_not_of('0');
  // The zeros cut from the end move into the exponent: "1200" with exponent -2 becomes "12" with
  // exponent 0, the integer 12.
  p.exponent += static_cast<std::int64_t>(p.digits.size() - last - 1);
  p.digits.resize(last + 1);
  // At most 19 digits once the exponent is written out, so the value stays below 10^19 and cannot
  // overflow the unsigned 64-bit accumulator. It may still exceed the signed range, hence the
  // checks after the loops.
  if (p.exponent >= 0 && p.digits.size() + p.exponent <= 19) {
    std::uint64_t magnitude = 0;
    for (char c : p.digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (std::int64_t i = 0; i < p.exponent; ++i) magnitude *= 10;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (magnitude <= kMax) {
      const auto value = static_cast<std::int64_t>(magnitude);
      return Number(p.negative ? -value : value);
    }
    // The most negative int64 has a magnitude one above the largest positive one, so it cannot be
    // built by negating a signed value as the branch above does.
    if (p.negative && magnitude == kMax + 1)
      return Number(std::numeric_limits<std::int64_t>::min());
  }
  // These limits are wider than the ones read applies to text, which leaves arithmetic results
  // some room. Beyond them there is no Number and callers get nullopt. The exponent test must come
  // before the cast to 32 bits below.
  if (p.digits.size() > Number::kMaxDigits + 64 ||
      std::llabs(p.exponent) > 2 * static_cast<std::int64_t>(Number::kMaxExponent)) {
    return std::nullopt;
  }
  auto big = std::make_shared<BigNumber>();
  big->negative = p.negative;
  big->digits = std::move(p.digits);
  big->exponent = static_cast<std::int32_t>(p.exponent);
  // The inline part is only a placeholder here; a non-null big pointer is what marks the number as
  // not small.
  return Number(0, std::move(big));
}

// Magnitude comparison of two digit strings without leading zeros.
int compare_magnitude(const std::string& a, const std::string& b) {
  // Without leading zeros a longer string is a larger number, and for equal lengths character
  // order is numeric order. The empty string, zero, sorts below everything else.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Adds column by column from the right, treating the shorter string as if padded with zeros. "95"
// + "7" gives 2 carry 1, then 0 carry 1, then the last carry alone: "102". Two empty strings give
// an empty string.
std::string add_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  auto i = a.rbegin();
  auto j = b.rbegin();
  while (i != a.rend() || j != b.rend() || carry != 0) {
    int sum = carry;
    if (i != a.rend()) sum += *i++ - '0';
    if (j != b.rend()) sum += *j++ - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for magnitudes with a >= b.
std::string subtract_magnitudes(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  auto j = b.rbegin();
  for (auto i = a.rbegin(); i != a.rend(); ++i) {
    // d lies between -10 and 9, so adding 10 before taking the remainder gives the right digit and
    // one borrow is enough. "100" - "1" produces 9, 9, 0 from the right, that is "099", which is
    // then stripped to "99". With a >= b no borrow is left at the end.
    int d = (*i - '0') - borrow;
    if (j != b.rend()) d -= *j++ - '0';
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  std::reverse(out.begin(), out.end());
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

std::string strip_leading(std::string s) {
  const auto first = s.find_first_not_of('0');
  return first == std::string::npos ? std::string() : s.substr(first);
}

// Quotient and remainder of two integer magnitudes (b non-empty).
std::pair<std::string, std::string> divmod_magnitudes(const std::string& a, const std::string& b) {
  std::string quotient;
  std::string rest;
  // Long division by repeated subtraction. The remainder is below b before each step, so after
  // taking one more digit it is below 10 * b and count never passes 9, a single character. For
  // "17" / "5" the digits are 0 and 3, with rest "2". An empty b would keep the inner loop running
  // forever.
  for (char c : a) {
    rest.push_back(c);
    // Pushing '0' onto an empty remainder gives "0", which has to become empty again because
    // compare_magnitude goes by length.
    rest = strip_leading(std::move(rest));
    int count = 0;
    while (compare_magnitude(rest, b) >= 0) {
      rest = subtract_magnitudes(rest, b);
      ++count;
    }
    quotient.push_back(static_cast<char>('0' + count));
  }
  // An exact division returns an empty rest, which divide tests for.
  return {strip_leading(std::move(quotient)), rest};
}

// Aligns two numbers to a common exponent; false when that needs too many digits.
bool align(Decomposed& a, Decomposed& b) {
  // Zero has no scale of its own, so it takes the other side's exponent. Otherwise adding 0 to a
  // number with a large exponent would pad that number with zeros and could fail for want of
  // digits.
  if (a.digits.empty()) a.exponent = b.exponent;
  if (b.digits.empty()) b.exponent = a.exponent;
  // The smaller exponent wins, and the other side gets zeros appended: 15e-1 and 2e2 meet at -1 as
  // "15" and "2000".
  const std::int64_t e = std::min(a.exponent, b.exponent);
  const std::int64_t grow_a = a.exponent - e;
  const std::int64_t grow_b = b.exponent - e;
  // Checked before appending, so two exponents that lie far apart never cause a huge string to be
  // built.
  if (static_cast<std::int64_t>(a.digits.size()) + grow_a >
          static_cast<std::int64_t>(Number::kMaxDigits) ||
      static_cast<std::int64_t>(b.digits.size()) + grow_b >
          static_cast<std::int64_t>(Number::kMaxDigits)) {
    return false;
  }
  a.digits.append(static_cast<std::size_t>(grow_a), '0');
  b.digits.append(static_cast<std::size_t>(grow_b), '0');
  a.exponent = b.exponent = e;
  return true;
}

std::optional<Number> add_parts(Decomposed a, Decomposed b) {
  if (!align(a, b)) return std::nullopt;
  Decomposed out;
  out.exponent = a.exponent;
  // Equal signs add magnitudes; opposite signs subtract the smaller from the larger, which is the
  // order subtract_magnitudes requires, and keep the larger one's sign. Equal magnitudes leave
  // empty digits, which normalize turns into plain 0 whatever the sign says.
  if (a.negative == b.negative) {
    out.negative = a.negative;
    out.digits = add_magnitudes(a.digits, b.digits);
  } else if (compare_magnitude(a.digits, b.digits) >= 0) {
    out.negative = a.negative;
    out.digits = subtract_magnitudes(a.digits, b.digits);
  } else {
    out.negative = b.negative;
    out.digits = subtract_magnitudes(b.digits, a.digits);
  }
  return normalize(std::move(out));
}

}  // namespace

namespace {

bool decimal_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool hex_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'; }

// A number's text taken apart: its mantissa's digits (leading zeros kept, no point, no
// underscores), how many of them follow the point, and the written exponent.
struct Scanned {
  bool negative = false;
  bool hex = false;
  std::string digits;
  // For decimal text the value is digits * 10^(exponent - fraction): "12.50e3" scans as "1250",
  // fraction 2, exponent 3. In hexadecimal text the fraction counts hexadecimal digits while the
  // exponent is a power of two, so the two cannot be subtracted directly.
  std::int64_t fraction = 0;
  std::int64_t exponent = 0;  // saturates far past any bound
};

// Reads an exponent's digits (and, in Go's grammar, underscores) from `i`; false without a digit
// first.
bool scan_exponent(std::string_view text, std::size_t& i, bool underscores, Scanned& out) {
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The first character after the optional sign must be a digit, so "1e", "1e+" and "1e_5" all
  // fail.
  if (i >= text.size() || !decimal_digit(text[i])) return false;
  std::int64_t e = 0;
  for (; i < text.size() && (decimal_digit(text[i]) || (underscores && text[i] == '_')); ++i) {
    // Once e reaches 10^9 further digits are read but not added, so it stays below 10^10 and
    // cannot overflow. They still have to be consumed, since the callers require the scan to end
    // at the end of the text.
    if (text[i] != '_' && e < 1'000'000'000) e = e * 10 + (text[i] - '0');
  }
  out.exponent = negative ? -e : e;
  return true;
}

bool scan_json(std::string_view text, Scanned& out) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t int_start = i;
  while (i < text.size() && decimal_digit(text[i])) ++i;
  const std::size_t int_len = i - int_start;
  // A lone zero may start a number, as in "0" or "0.5", but "01" and ".5" are refused.
  if (int_len == 0 || (int_len > 1 && text[int_start] == '0')) return false;
  out.digits.assign(text.substr(int_start, int_len));
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && decimal_digit(text[i])) ++i;
    if (i == frac_start) return false;
    out.digits.append(text.substr(frac_start, i - frac_start));
    out.fraction = static_cast<std::int64_t>(i - frac_start);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    if (!scan_exponent(text, ++i, false, out)) return false;
  }
  // Anything left over, including trailing spaces, makes the text invalid.
  return i == text.size();
}

// Go's rule for underscores grouping digits: each stands between two digits, or between a base
// prefix and a digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // the start, a digit (0), an underscore, or anything else (!)
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ascii_lower(s[1]) == 'b' || ascii_lower(s[1]) == 'o' || ascii_lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1" through.
    saw = '0';
    hex = ascii_lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (decimal_digit(s[i]) || (hex && hex_letter(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      // Refuses a leading underscore, a doubled one, and one that follows a point or an exponent
      // letter, as in "1._5".
      if (saw != '0') return false;
      saw = '_';
    } else {
      // An underscore just before a point, an exponent letter or a sign is refused too, as in
      // "1_.5".
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// strconv.ParseFloat's grammar: a sign, digits with at most one point somewhere among them, an
// exponent; or 0x, hexadecimal digits and a binary exponent, which is then required.
bool scan_go(std::string_view text, Scanned& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  // The prefix counts only when something follows it. A bare "0x" is scanned as the digit 0 and
  // then rejected for the leftover 'x'.
  if (i + 2 < text.size() && text[i] == '0' && ascii_lower(text[i + 1]) == 'x') {
    out.hex = true;
    i += 2;
  }
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') continue;  // checked below, once the text is read
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (decimal_digit(c) || (out.hex && hex_letter(c))) {
      out.digits.push_back(ascii_lower(c));
      if (point) ++out.fraction;
    } else {
      break;
    }
  }
  // This allows "5." and ".5" but not a point or a sign alone.
  if (out.digits.empty()) return false;
  // 'e' is itself a hexadecimal digit, so the hexadecimal form marks its exponent with 'p'.
  if (i < text.size() && ascii_lower(text[i]) == (out.hex ? 'p' : 'e')) {
    if (!scan_exponent(text, ++i, true, out)) return false;
  } else if (out.hex) {
    return false;
  }
  if (i != text.size()) return false;
  return text.find('_') == std::string_view::npos || underscores_ok(text);
}

// The double nearest to a decimal or hexadecimal mantissa and exponent, rounded as ParseFloat
// rounds (to nearest, ties to even); the C library reads every digit to round right.
double nearest_double(const Scanned& s, std::string_view digits, std::int64_t exponent) {
  // Respells the number for strtod. A decimal caller has already folded the fraction into the
  // exponent, so "125" with -2 becomes "125e-2". A hexadecimal caller has not, so the point is put
  // back: digits "18", fraction 1, exponent 3 become "0x1.8p3", which is 12. The result is
  // infinite when the value is too large and can be 0 when it is too small; read tests for both.
  std::string text = s.negative ? "-" : "";
  if (s.hex) {
    text += "0x";
    text += digits.substr(0, digits.size() - static_cast<std::size_t>(s.fraction));
    text += '.';
    text += digits.substr(digits.size() - static_cast<std::size_t>(s.fraction));
    text += 'p';
  } else {
    text += digits;
    text += 'e';
  }
  text += std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Scans the text and then sorts the value: kExact when digits and exponent fit the bounds,
// kRounded when only the nearest double is held, kRange when that double is infinite, kPastBound
// when a nonzero value rounds to 0. Text outside the grammar gives a default Read.
Number::Read Number::read(std::string_view text, Grammar grammar) {
  Scanned s;
  if (!(grammar == Grammar::kJson ? scan_json(text, s) : scan_go(text, s))) return {};
  if (s.hex) {
    // The value is the double ParseFloat gives, held exactly when its digits fit.
    const double d = nearest_double(s, s.digits, s.exponent);
    if (std::isinf(d)) return {Reading::kRange, {}};
    if (d == 0) {
      if (s.digits.find_first_not_of('0') != std::string::npos) return {Reading::kPastBound, {}};
      return {Reading::kExact, Number(0)};
    }
    char buffer[1024];  // a double's exact decimal has at most 767 significant digits
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific, 800);
    // The JSON grammar has no hexadecimal form, so this call cannot recurse through this branch
    // again. The zeros that pad the 800 places are trimmed there before the digits are counted.
    const Read exact = read(
        std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)), Grammar::kJson);
    if (exact.reading == Reading::kExact) return exact;
    return {Reading::kRounded, *from_double(d)};
  }
  // Zeros before the first significant digit and after the last are not digits we hold.
  std::string_view digits = s.digits;
  const auto first = digits.find_first_not_of('0');
  // A zero mantissa is exactly 0 whatever its exponent, so "0e999999" is not out of bounds.
  if (first == std::string_view::npos) return {Reading::kExact, Number(0)};
  digits.remove_prefix(first);
  const auto last = digits.find_last_not_of('0');
  const auto trailing = static_cast<std::int64_t>(digits.size() - last - 1);
  digits.remove_suffix(static_cast<std::size_t>(trailing));
  // "0.01200" scans as "001200" with fraction 5; trimming leaves "12" with two trailing zeros, so
  // the exponent is 0 - 5 + 2 = -3, that is 12e-3.
  const std::int64_t exponent = s.exponent - s.fraction + trailing;
  // The value is below 10^lead, and at least 10^(lead - 1).
  const std::int64_t lead = static_cast<std::int64_t>(digits.size()) + exponent;
  if (digits.size() <= kMaxDigits && std::llabs(exponent) <= kMaxExponent) {
    // Go refuses what is past the largest double even where we could hold it.
    if (grammar == Grammar::kGoFloat && lead >= 309 &&
        std::isinf(nearest_double(s, digits, exponent))) {
      return {Reading::kRange, {}};
    }
    Decomposed p;
    p.negative = s.negative;
    p.digits.assign(digits);
    p.exponent = exponent;
    // Dereferenced without a test because the bounds just checked are tighter than those at which
    // normalize gives up.
    return {Reading::kExact, *normalize(std::move(p))};
  }
  const double d = nearest_double(s, digits, exponent);
  if (std::isinf(d)) return {Reading::kRange, {}};
  // The digits are nonzero here, so a zero double means the value was too small, not that it was
  // zero.
  if (d == 0) return {Reading::kPastBound, {}};
  return {Reading::kRounded, *from_double(d)};
}

// Accepts exact readings only; a value that read could hold merely as a rounded double gives
// nullopt here.
std::optional<Number> Number::parse(std::string_view text) {
  Read r = read(text, Grammar::kJson);
  if (r.reading != Reading::kExact) return std::nullopt;
  return std::move(r.number);
}

std::optional<Number> Number::from_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return parse(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// Differs from from_double for large values. From 2^53 up every double is an integer, and its
// shortest text may differ from its true value: the double for 1e23 is really
// 99999999999999991611392, and that is the text parsed here.
std::optional<Number> Number::held_by(double value) {
  constexpr double kIntegral = 9007199254740992.0;  // 2^53
  if (!std::isfinite(value) || std::fabs(value) < kIntegral) return from_double(value);
  // An integer's digits, all of them exactly: at most 309.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  return parse(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// Judges the spelling, not the value: "+7" and "007" pass, while "1e3", "1.0", an empty text and a
// lone sign do not.
bool Number::integer_text(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> Number::to_int64() const {
  if (big_ == nullptr) return small_;
  return std::nullopt;  // a BigNumber is never an integer that fits
}

// Can lose precision: inline integers beyond 2^53 may round, and a BigNumber past the double range
// becomes infinite.
double Number::to_double() const {
  if (big_ == nullptr) return static_cast<double>(small_);
  std::string text = big_->negative ? "-" : "";
  text += big_->digits;
  text += 'e';
  text += std::to_string(big_->exponent);
  return std::strtod(text.c_str(), nullptr);
}

int Number::sign() const {
  if (big_ == nullptr) return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
  // A BigNumber is never zero, because normalize turns zero into an inline 0.
  return big_->negative ? -1 : 1;
}

std::string Number::to_string() const {
  if (big_ == nullptr) return std::to_string(small_);
  const BigNumber& b = *big_;
  std::string out = b.negative ? "-" : "";
  const auto n = static_cast<std::int64_t>(b.digits.size());
  const std::int64_t point = n + b.exponent;  // digits before the decimal point
  // Integers are written out in full up to kMaxDigits places. Numbers with a fraction switch to
  // scientific form when the power of ten of their leading digit is below -4 or at least 21:
  // 0.0001 stays plain, while 0.00001 becomes "1e-05".
  const bool scientific = b.exponent >= 0 ? point > static_cast<std::int64_t>(kMaxDigits)
                                          : (point - 1 < -4 || point - 1 >= 21);
  if (!scientific) {
    if (b.exponent >= 0) {
      out += b.digits;
      out.append(static_cast<std::size_t>(b.exponent), '0');
    } else if (point > 0) {
      out += b.digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += b.digits.substr(static_cast<std::size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += b.digits;
    }
    return out;
  }
  out += b.digits[0];
  if (n > 1) {
    out += '.';
    out += b.digits.substr(1);
  }
  const std::int64_t e = point - 1;
  out += e < 0 ? "e-" : "e+";
  const std::string e_text = std::to_string(e < 0 ? -e : e);
  // The exponent gets at least two digits, as in "e-07".
  if (e_text.size() < 2) out += '0';
  out += e_text;
  return out;
}

Number Number::negated() const {
  if (big_ == nullptr) {
    // The most negative int64 has no positive counterpart, so it falls through and comes back as a
    // BigNumber. Negating that one again returns to the inline form through normalize.
    if (small_ != std::numeric_limits<std::int64_t>::min()) return Number(-small_);
  }
  Decomposed p = decompose(*this);
  p.negative = !p.negative;
  return *normalize(std::move(p));
}

Number Number::trunc() const {
  if (is_integer()) return *this;
  Decomposed p = decompose(*this);
  // A number that is not an integer has a negative exponent, which counts the digits after the
  // point. 12345e-2 drops two and leaves 123; 5e-2 has fewer digits than it must drop, so the
  // result is 0.
  const auto drop = static_cast<std::size_t>(-p.exponent);
  if (drop >= p.digits.size()) return Number(0);
  p.digits.resize(p.digits.size() - drop);
  p.exponent = 0;
  return *normalize(std::move(p));
}

Number Number::floor() const {
  const Number t = trunc();
  // trunc moves toward zero, which is already the floor for values that are not negative. For a
  // negative fraction it lands one too high: -2.5 gives -2, so 1 is subtracted to reach -3.
  if (sign() >= 0 || compare(t, *this) == 0) return t;
  return *subtract(t, Number(1));
}

Number Number::ceil() const {
  const Number t = trunc();
  // The mirror image of floor: -2.5 truncates to -2, which is the ceiling, while 2.5 gives 2 and
  // needs 1 added.
  if (sign() <= 0 || compare(t, *this) == 0) return t;
  return *add(t, Number(1));
}

Number Number::round() const {
  if (is_integer()) return *this;
  const Number t = trunc();
  // |x - trunc(x)| >= 0.5 rounds away from zero.
  const Number fraction = subtract(*this, t)->abs();
  const Number half = *parse("0.5");
  if (compare(fraction, half) < 0) return t;
  // The sign comes from the original number because t may be 0: for -0.5 the step has to be -1,
  // which t alone could not tell.
  return *add(t, Number(sign()));
}

std::optional<Number> Number::add(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    std::int64_t out = 0;
    // On overflow the wrapped result is discarded and the sum is redone on digit strings, which
    // gives a BigNumber.
    if (!__builtin_add_overflow(a.small_, b.small_, &out)) return Number(out);
  }
  return add_parts(decompose(a), decompose(b));
}

std::optional<Number> Number::subtract(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a.small_, b.small_, &out)) return Number(out);
  }
  // The sign is flipped on the parts and not on the integer, because the most negative int64
  // cannot be negated in place.
  Decomposed nb = decompose(b);
  nb.negative = !nb.negative;
  return add_parts(decompose(a), std::move(nb));
}

std::optional<Number> Number::multiply(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a.small_, b.small_, &out)) return Number(out);
  }
  const Decomposed pa = decompose(a);
  const Decomposed pb = decompose(b);
  if (pa.digits.empty() || pb.digits.empty()) return Number(0);
  // The product has as many digits as both factors together, or one fewer. The extra digit this
  // allows past kMaxDigits still fits the margin in normalize.
  if (pa.digits.size() + pb.digits.size() > kMaxDigits + 1) return std::nullopt;
  std::vector<int> acc(pa.digits.size() + pb.digits.size(), 0);
  for (std::size_t i = pa.digits.size(); i-- > 0;) {
    for (std::size_t j = pb.digits.size(); j-- > 0;) {
      // Schoolbook multiplication, with carries left for later. For 12 * 34 the slots become 0, 3,
      // 10, 8, and the carry pass turns them into 0, 4, 0, 8. Slot 0 only receives the final
      // carry, and normalize strips it when it is zero.
      acc[i + j + 1] += (pa.digits[i] - '0') * (pb.digits[j] - '0');
    }
  }
  for (std::size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  Decomposed out;
  out.negative = pa.negative != pb.negative;
  out.exponent = pa.exponent + pb.exponent;
  for (int d : acc) out.digits.push_back(static_cast<char>('0' + d));
  return normalize(std::move(out));
}

std::optional<Number> Number::divide(const Number& a, const Number& b) {
  if (b.sign() == 0) return std::nullopt;
  if (a.is_small() && b.is_small()) {
    // The most negative int64 divided by -1 overflows, and so does taking that remainder, so the
    // pair has to be excluded before the % is evaluated.
    if (!(a.small_ == std::numeric_limits<std::int64_t>::min() && b.small_ == -1) &&
        a.small_ % b.small_ == 0) {
      return Number(a.small_ / b.small_);
    }
  }
  const Decomposed pa = decompose(a);
  const Decomposed pb = decompose(b);
  if (pa.digits.empty()) return Number(0);
  // Scale the dividend so that a terminating quotient shows within 40 significant digits.
  constexpr std::int64_t kQuotientDigits = 40;
  // For 1 / 8 the scale is 40: 1 followed by 40 zeros divides evenly into 125 followed by 37
  // zeros, and exponent -40 brings that back to 125e-3.
  const std::int64_t scale =
      std::max<std::int64_t>(0, kQuotientDigits + static_cast<std::int64_t>(pb.digits.size()) -
                                    static_cast<std::int64_t>(pa.digits.size()));
  if (static_cast<std::int64_t>(pa.digits.size()) + scale <=
      static_cast<std::int64_t>(kMaxDigits) + kQuotientDigits) {
    const auto [quotient, rest] =
        divmod_magnitudes(pa.digits + std::string(static_cast<std::size_t>(scale), '0'), pb.digits);
    if (rest.empty()) {
      Decomposed out;
      out.negative = pa.negative != pb.negative;
      out.digits = quotient;
      out.exponent = pa.exponent - pb.exponent - scale;
      return normalize(std::move(out));
    }
  }
  // Reached when the quotient does not end within the scaled digits, as with 1 / 3, or when the
  // operands are too long. The result is then the shortest decimal of a double quotient, not an
  // exact value. An infinite or NaN quotient gives nullopt.
  const double q = a.to_double() / b.to_double();
  return from_double(q);
}

std::optional<Number> Number::remainder(const Number& a, const Number& b) {
  if (!a.is_integer() || !b.is_integer() || b.sign() == 0) return std::nullopt;
  if (a.is_small() && b.is_small()) {
    // Any integer leaves remainder 0 here, and returning early avoids the overflow of the most
    // negative int64 % -1.
    if (b.small_ == -1) return Number(0);
    return Number(a.small_ % b.small_);
  }
  Decomposed pa = decompose(a);
  Decomposed pb = decompose(b);
  // Limits the length of the written-out integers before their zeros are appended. Both exponents
  // are non-negative for integers, so the casts below cannot wrap.
  if (pa.exponent + static_cast<std::int64_t>(pa.digits.size()) >
          static_cast<std::int64_t>(kMaxDigits) ||
      pb.exponent + static_cast<std::int64_t>(pb.digits.size()) >
          static_cast<std::int64_t>(kMaxDigits)) {
    return std::nullopt;
  }
  pa.digits.append(static_cast<std::size_t>(pa.exponent), '0');
  pb.digits.append(static_cast<std::size_t>(pb.exponent), '0');
  Decomposed out;
  // The result takes the dividend's sign, matching % on the inline path: -7 and 3 give -1. An
  // empty rest becomes plain 0.
  out.negative = pa.negative;
  out.digits = divmod_magnitudes(pa.digits, pb.digits).second;
  return normalize(std::move(out));
}

// Orders numbers without aligning them, so unlike add and subtract it cannot fail when the
// exponents lie far apart.
int compare(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    return a.small_ < b.small_ ? -1 : (a.small_ > b.small_ ? 1 : 0);
  }
  const int sa = a.sign();
  const int sb = b.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const Decomposed pa = decompose(a);
  const Decomposed pb = decompose(b);
  // Magnitudes: the position of the leading digit first, then the digits themselves.
  const std::int64_t lead_a = static_cast<std::int64_t>(pa.digits.size()) + pa.exponent;
  const std::int64_t lead_b = static_cast<std::int64_t>(pb.digits.size()) + pb.exponent;
  int magnitude = 0;
  if (lead_a != lead_b) {
    magnitude = lead_a < lead_b ? -1 : 1;
  } else {
    // Each side is cut to the other's length, so only the common prefix is compared: 1.2 and 1.25
    // tie on "12" and are decided by length below.
    const int c = pa.digits.compare(0, pb.digits.size(), pb.digits, 0, pa.digits.size());
    if (c != 0) {
      magnitude = c < 0 ? -1 : 1;
    } else if (pa.digits.size() != pb.digits.size()) {
      // Equal prefixes: without trailing zeros, the longer one is larger.
      magnitude = pa.digits.size() < pb.digits.size() ? -1 : 1;
    }
  }
  // Both signs are equal by now; for two negative numbers the larger magnitude is the smaller
  // value.
  return sa < 0 ? -magnitude : magnitude;
}

}  // namespace qor::core::rego
