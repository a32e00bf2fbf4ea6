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
  std::int64_t exponent = 0;
};

Decomposed decompose(const Number& n) {
  Decomposed p;
  if (!n.is_small()) {
    p.negative = n.big()->negative;
    p.digits = n.big()->digits;
    p.exponent = n.big()->exponent;
    return p;
  }
  const std::int64_t v = n.small();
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
  const auto first = p.digits.find_first_not_of('0');
  if (first == std::string::npos) return Number(0);
  p.digits.erase(0, first);
  const auto last = p.digits.find_last_not_of('0');
  p.exponent += static_cast<std::int64_t>(p.digits.size() - last - 1);
  p.digits.resize(last + 1);
  if (p.exponent >= 0 && p.digits.size() + p.exponent <= 19) {
    std::uint64_t magnitude = 0;
    for (char c : p.digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (std::int64_t i = 0; i < p.exponent; ++i) magnitude *= 10;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (magnitude <= kMax) {
      const auto value = static_cast<std::int64_t>(magnitude);
      return Number(p.negative ? -value : value);
    }
    if (p.negative && magnitude == kMax + 1)
      return Number(std::numeric_limits<std::int64_t>::min());
  }
  if (p.digits.size() > Number::kMaxDigits + 64 ||
      std::llabs(p.exponent) > 2 * static_cast<std::int64_t>(Number::kMaxExponent)) {
    return std::nullopt;
  }
  auto big = std::make_shared<BigNumber>();
  big->negative = p.negative;
  big->digits = std::move(p.digits);
  big->exponent = static_cast<std::int32_t>(p.exponent);
  return Number(0, std::move(big));
}

// Magnitude comparison of two digit strings without leading zeros.
int compare_magnitude(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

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
  for (char c : a) {
    rest.push_back(c);
    rest = strip_leading(std::move(rest));
    int count = 0;
    while (compare_magnitude(rest, b) >= 0) {
      rest = subtract_magnitudes(rest, b);
      ++count;
    }
    quotient.push_back(static_cast<char>('0' + count));
  }
  return {strip_leading(std::move(quotient)), rest};
}

// Aligns two numbers to a common exponent; false when that needs too many digits.
bool align(Decomposed& a, Decomposed& b) {
  if (a.digits.empty()) a.exponent = b.exponent;
  if (b.digits.empty()) b.exponent = a.exponent;
  const std::int64_t e = std::min(a.exponent, b.exponent);
  const std::int64_t grow_a = a.exponent - e;
  const std::int64_t grow_b = b.exponent - e;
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

std::optional<Number> Number::parse(std::string_view text) {
  Decomposed p;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    p.negative = true;
    ++i;
  }
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_len = i - int_start;
  if (int_len == 0 || (int_len > 1 && text[int_start] == '0')) return std::nullopt;
  p.digits.assign(text.substr(int_start, int_len));
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == frac_start) return std::nullopt;
    p.digits.append(text.substr(frac_start, i - frac_start));
    p.exponent = -static_cast<std::int64_t>(i - frac_start);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    const std::size_t exp_start = i;
    std::int64_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      e = e * 10 + (text[i] - '0');
      if (e > kMaxExponent) return std::nullopt;
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    p.exponent += negative_exponent ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  if (strip_leading(p.digits).size() > kMaxDigits) return std::nullopt;
  return normalize(std::move(p));
}

std::optional<Number> Number::from_double(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return parse(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

std::optional<std::int64_t> Number::to_int64() const {
  if (big_ == nullptr) return small_;
  return std::nullopt;  // a BigNumber is never an integer that fits
}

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
  return big_->negative ? -1 : 1;
}

std::string Number::to_string() const {
  if (big_ == nullptr) return std::to_string(small_);
  const BigNumber& b = *big_;
  std::string out = b.negative ? "-" : "";
  const auto n = static_cast<std::int64_t>(b.digits.size());
  const std::int64_t point = n + b.exponent;  // digits before the decimal point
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
  if (e_text.size() < 2) out += '0';
  out += e_text;
  return out;
}

Number Number::negated() const {
  if (big_ == nullptr) {
    if (small_ != std::numeric_limits<std::int64_t>::min()) return Number(-small_);
  }
  Decomposed p = decompose(*this);
  p.negative = !p.negative;
  return *normalize(std::move(p));
}

Number Number::trunc() const {
  if (is_integer()) return *this;
  Decomposed p = decompose(*this);
  const auto drop = static_cast<std::size_t>(-p.exponent);
  if (drop >= p.digits.size()) return Number(0);
  p.digits.resize(p.digits.size() - drop);
  p.exponent = 0;
  return *normalize(std::move(p));
}

Number Number::floor() const {
  const Number t = trunc();
  if (sign() >= 0 || compare(t, *this) == 0) return t;
  return *subtract(t, Number(1));
}

Number Number::ceil() const {
  const Number t = trunc();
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
  return *add(t, Number(sign()));
}

std::optional<Number> Number::add(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a.small_, b.small_, &out)) return Number(out);
  }
  return add_parts(decompose(a), decompose(b));
}

std::optional<Number> Number::subtract(const Number& a, const Number& b) {
  if (a.is_small() && b.is_small()) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a.small_, b.small_, &out)) return Number(out);
  }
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
  if (pa.digits.size() + pb.digits.size() > kMaxDigits + 1) return std::nullopt;
  std::vector<int> acc(pa.digits.size() + pb.digits.size(), 0);
  for (std::size_t i = pa.digits.size(); i-- > 0;) {
    for (std::size_t j = pb.digits.size(); j-- > 0;) {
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
  const double q = a.to_double() / b.to_double();
  return from_double(q);
}

std::optional<Number> Number::remainder(const Number& a, const Number& b) {
  if (!a.is_integer() || !b.is_integer() || b.sign() == 0) return std::nullopt;
  if (a.is_small() && b.is_small()) {
    if (b.small_ == -1) return Number(0);
    return Number(a.small_ % b.small_);
  }
  Decomposed pa = decompose(a);
  Decomposed pb = decompose(b);
  if (pa.exponent + static_cast<std::int64_t>(pa.digits.size()) >
          static_cast<std::int64_t>(kMaxDigits) ||
      pb.exponent + static_cast<std::int64_t>(pb.digits.size()) >
          static_cast<std::int64_t>(kMaxDigits)) {
    return std::nullopt;
  }
  pa.digits.append(static_cast<std::size_t>(pa.exponent), '0');
  pb.digits.append(static_cast<std::size_t>(pb.exponent), '0');
  Decomposed out;
  out.negative = pa.negative;
  out.digits = divmod_magnitudes(pa.digits, pb.digits).second;
  return normalize(std::move(out));
}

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
    const int c = pa.digits.compare(0, pb.digits.size(), pb.digits, 0, pa.digits.size());
    if (c != 0) {
      magnitude = c < 0 ? -1 : 1;
    } else if (pa.digits.size() != pb.digits.size()) {
      // Equal prefixes: without trailing zeros, the longer one is larger.
      magnitude = pa.digits.size() < pb.digits.size() ? -1 : 1;
    }
  }
  return sa < 0 ? -magnitude : magnitude;
}

}  // namespace qor::core::rego
