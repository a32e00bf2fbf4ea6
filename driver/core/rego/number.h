// Rego numbers: exact decimals. Small integers live inline; anything else (fractions, integers
// beyond 64 bits) is a digit string with a power-of-ten exponent, so 0.1 + 0.2 == 0.3 and
// 18446744073709551617 + 1 stay exact. Results are bounded in size instead of growing freely.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor::core::rego {

// The digits of a number that is not a 64-bit integer: (-1)^negative * digits * 10^exponent.
// `digits` has no leading and no trailing zeros.
struct BigNumber {
  bool negative = false;
  std::string digits;
  std::int32_t exponent = 0;
};

class Number {
 public:
  // Arithmetic refuses results with more significant digits than this.
  static constexpr std::size_t kMaxDigits = 500;
  // Literals with a larger exponent are refused.
  static constexpr std::int32_t kMaxExponent = 10000;

  Number() = default;
  explicit Number(std::int64_t value) : small_(value) {}
  Number(std::int64_t small, std::shared_ptr<const BigNumber> big)
      : small_(small), big_(std::move(big)) {}

  // The grammars a text may be read in: JSON's (an optional minus, no leading zeros), which
  // policies' literals and documents use, and Go's strconv.ParseFloat's, which to_number uses
  // (a sign, leading zeros, ".5" and "5.", digits grouped by underscores, hexadecimal "0x1p-2").
  enum class Grammar { kJson, kGoFloat };
  enum class Reading {
    kExact,      // the value the text writes
    kRounded,    // past our digits or exponent: the nearest double, as ParseFloat rounds it
    kSyntax,     // not a number in the grammar
    kRange,      // beyond the largest double (ParseFloat's range error; Go grammar, or rounded)
    kPastBound,  // past our bounds, and its nearest double is zero although it is not
  };
  struct Read;
  static Read read(std::string_view text, Grammar grammar);

  // JSON number syntax. nullopt when the text is not a number or it does not fit exactly.
  static std::optional<Number> parse(std::string_view text);
  // The shortest decimal that reads back as `value`; nullopt for NaN and infinities.
  static std::optional<Number> from_double(double value);
  // The number a double is to whoever acts on it: from 2^53 on, where every double is an
  // integer, that integer (2^64, not the shorter 18446744073709552000 that reads back as it);
  // below, its shortest decimal (0.1, not the 55 digits of the double nearest to it). nullopt for
  // NaN and infinities.
  static std::optional<Number> held_by(double value);
  // Whether `text` writes an integer: digits after at most one sign, and nothing else (Rego hands
  // Go's fmt an int or a *big.Int for such a text, a float64 for 1.0, 1e3 or 1_000).
  static bool integer_text(std::string_view text);

  bool is_small() const { return big_ == nullptr; }
  std::int64_t small() const { return small_; }
  const std::shared_ptr<const BigNumber>& big() const { return big_; }

  bool is_integer() const { return big_ == nullptr || big_->exponent >= 0; }
  std::optional<std::int64_t> to_int64() const;  // integral and within 64 bits
  double to_double() const;
  int sign() const;
  std::string to_string() const;

  Number negated() const;
  Number abs() const { return sign() < 0 ? negated() : *this; }
  Number trunc() const;
  Number floor() const;
  Number ceil() const;
  Number round() const;  // halves away from zero

  // nullopt when the exact result would exceed kMaxDigits.
  static std::optional<Number> add(const Number& a, const Number& b);
  static std::optional<Number> subtract(const Number& a, const Number& b);
  static std::optional<Number> multiply(const Number& a, const Number& b);
  // Exact where the quotient terminates within 40 digits, otherwise the nearest double.
  // nullopt for a zero divisor or an out-of-range result.
  static std::optional<Number> divide(const Number& a, const Number& b);
  // Integers only (truncated, the result takes the sign of `a`); nullopt otherwise or for zero.
  static std::optional<Number> remainder(const Number& a, const Number& b);

  friend int compare(const Number& a, const Number& b);
  friend bool operator==(const Number& a, const Number& b) { return compare(a, b) == 0; }

 private:
  std::int64_t small_ = 0;
  std::shared_ptr<const BigNumber> big_;
};

struct Number::Read {
  Reading reading = Reading::kSyntax;
  Number number;  // for kExact and kRounded
};

}  // namespace qor::core::rego
