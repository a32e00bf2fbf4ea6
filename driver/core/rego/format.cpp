// sprintf: Go's fmt.Sprintf over the values Rego hands it. Rego gives Go a number by its text: an
// integer within 64 bits as an int, a larger one as a *big.Int, any other number (1.0 and 1e21
// too) a float64 holds as a float64, and everything else as a string: a string as itself, any
// other value (and a number past a float64) as its text. Each verb then does what Go's does with
// that type, flags, width, precision, explicit argument indexes and star widths included, with
// Go's markers for a missing, extra or mismatched argument.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char32_t verb = 'v';
};

constexpr std::size_t kMaxText = 1u << 20;

// A text past kMaxText is refused by a bound of ours, not by Rego: the decision fails closed
// instead of the call being undefined.
[[noreturn]] void text_too_large() {
  throw failure(code::kLimit, "sprintf: formatted text too large");
}

// What Go receives for a Rego value.
enum class GoType { kInt, kBigInt, kFloat, kString };

struct GoArg {
  GoType type = GoType::kString;
  Number number;  // kInt, kBigInt, kFloat
  const Datum* value = nullptr;
  std::string written;  // kString made from a value that is not a string

  // The string Go receives: a string value itself (never a copy), or the text made for it.
  const std::string& text() const {
    return value->kind() == Kind::kString ? value->string_value() : written;
  }
};

// A number no 64-bit float holds reaches Go's fmt as its text, not as a number: digits, then e
// and the exponent, as such a number is written.
std::string beyond_float(const Number& n) {
  const BigNumber& b = *n.big();
  std::string out = b.negative ? "-" : "";
  out += b.digits[0];
  if (b.digits.size() > 1) out += "." + b.digits.substr(1);
  return out + "e" + std::to_string(b.exponent + static_cast<std::int64_t>(b.digits.size()) - 1);
}

std::string display(const Datum& arg) {
  std::string out;
  if (!write_display(arg, out, kMaxText)) text_too_large();
  return out;
}

GoArg go_arg(const Datum& arg) {
  GoArg out;
  out.value = &arg;
  if (arg.kind() == Kind::kString) return out;
  if (arg.kind() != Kind::kNumber) {
    out.written = display(arg);
    return out;
  }
  const Number n = arg.number_value();
  if (std::isinf(n.to_double())) {
    out.written = beyond_float(n);
    return out;
  }
  out.number = n;
  // Chosen by the number's text, as Rego chooses: 1.0 is a float64, 2 an int.
  out.type = arg.written_as_float() ? GoType::kFloat
             : n.is_small()         ? GoType::kInt
             : n.is_integer()       ? GoType::kBigInt
                                    : GoType::kFloat;
  return out;
}

const char* go_type_name(GoType t) {
  switch (t) {
    case GoType::kInt:
      return "int";
    case GoType::kBigInt:
      return "*big.Int";
    case GoType::kFloat:
      return "float64";
    case GoType::kString:
      return "string";
  }
  return "string";
}

std::string verb_text(char32_t verb) {
  std::string out;
  utf8::append(out, verb);
  return out;
}

// Go's padding to the width, counted in code points: spaces on the left, or on the right with
// '-'; zeros after the sign for numbers written with '0'.
std::string padded(std::string piece, const Directive& s, bool zeros) {
  if (s.width < 0) return piece;
  const std::size_t len = utf8::length(piece);
  if (len >= static_cast<std::size_t>(s.width)) return piece;
  const std::size_t fill = static_cast<std::size_t>(s.width) - len;
  if (s.minus) {
    piece.append(fill, ' ');
  } else if (s.zero && zeros) {
    const std::size_t sign = !piece.empty() && (piece[0] == '-' || piece[0] == '+') ? 1 : 0;
    piece.insert(sign, fill, '0');
  } else {
    piece.insert(0, fill, ' ');
  }
  return piece;
}

std::string sign_of(bool negative, const Directive& s) {
  if (negative) return "-";
  if (s.plus) return "+";
  if (s.space) return " ";
  return "";
}

bool go_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  return !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF && c != 0xFFFE && c != 0xFFFF;
}

// strconv.QuoteRune's form of one code point.
std::string quoted_rune(char32_t c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buffer[16];
  if (go_printable(c)) {
    std::string out = "'";
    utf8::append(out, c);
    return out + "'";
  }
  if (c < 0x80) {
    std::snprintf(buffer, sizeof buffer, "'\\x%02x'", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buffer, sizeof buffer, "'\\u%04x'", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "'\\U%08x'", static_cast<unsigned>(c));
  }
  return buffer;
}

// A rune as Go reads an int: U+FFFD for what is no Unicode scalar value (a surrogate, past
// U+10FFFF, or negative, read as unsigned).
char32_t rune_of(std::int64_t v) {
  const bool scalar = v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
  return scalar ? static_cast<char32_t>(v) : char32_t{0xFFFD};
}

std::string bad_verb(const GoArg& arg, const Directive& s, BuiltinContext& ctx);

// The base an int and a big.Int are written in for a verb, as bits a digit (0: decimal), and the
// prefix both put before the digits. '#' with %o is each one's own: an int gets a leading zero
// digit, a big.Int the prefix "0".
struct IntegerBase {
  unsigned bits = 0;
  const char* prefix = "";
};
IntegerBase integer_base(const Directive& s) {
  switch (s.verb) {
    case 'b':
      return {1, s.sharp ? "0b" : ""};
    case 'o':
      return {3, ""};
    case 'O':
      return {3, "0o"};
    case 'x':
      return {4, s.sharp ? "0x" : ""};
    case 'X':
      return {4, s.sharp ? "0X" : ""};
    default:
      return {};
  }
}

// An int as Go's fmt writes one: zero padding to the width is made as digits (before the base's
// prefix is put on), and a precision of zero writes nothing for zero.
std::string go_integer(std::int64_t v, const Directive& s) {
  const bool negative = v < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : v;
  const IntegerBase base = integer_base(s);
  const unsigned radix = base.bits == 0 ? 10 : 1u << base.bits;
  const std::string prefix = base.prefix;
  Directive spaces = s;
  spaces.zero = false;
  std::size_t least = 1;
  if (s.precision >= 0) {
    if (s.precision == 0 && magnitude == 0) return padded("", spaces, false);
    least = static_cast<std::size_t>(s.precision);
  } else if (s.zero && !s.minus && s.width >= 0) {
    least = static_cast<std::size_t>(s.width);
    if (negative || s.plus || s.space) least = least == 0 ? 0 : least - 1;
  }
  const char* digits = s.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.push_back(digits[magnitude % radix]);
    magnitude /= radix;
  } while (magnitude != 0);
  if (out.size() < least) out.append(least - out.size(), '0');
  if (s.verb == 'o' && s.sharp && out.back() != '0') out.push_back('0');
  std::reverse(out.begin(), out.end());
  return padded(sign_of(negative, s) + prefix + out, spaces, false);
}

// %U: U+ and at least four hexadecimal digits (or the precision's), with '#' the character
// itself when it prints.
std::string go_unicode(std::int64_t v, const Directive& s) {
  const auto u = static_cast<std::uint64_t>(v);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRIX64, u);
  std::string digits = buffer;
  const std::size_t least = s.precision > 4 ? static_cast<std::size_t>(s.precision) : 4;
  if (digits.size() < least) digits.insert(0, least - digits.size(), '0');
  std::string out = "U+" + digits;
  if (s.sharp && u <= 0x10FFFF && go_printable(static_cast<char32_t>(u))) {
    out += " '";
    utf8::append(out, static_cast<char32_t>(u));
    out += "'";
  }
  Directive spaces = s;
  spaces.zero = false;
  return padded(out, spaces, false);
}

// An integer past 64 bits reaches Go's fmt as a big.Int, which writes itself: its sign, the base
// prefix, at least `precision` digits, and spaces to the width (zeros with '0' and no
// precision), left or right; a verb it does not know is marked with its decimal digits.
std::string big_integer(const Number& n, const Directive& s, BuiltinContext& ctx) {
  const BigNumber& big = *n.big();
  const std::size_t decimal = big.digits.size() + static_cast<std::size_t>(big.exponent);
  const IntegerBase base = integer_base(s);
  const unsigned bits = base.bits;
  if (bits == 0 && s.verb != 'd' && s.verb != 's' && s.verb != 'v') {
    ctx.pay(price::integer_text(decimal, 10));
    return "%!" + verb_text(s.verb) + "(big.Int=" + n.to_string() + ")";
  }
  std::string prefix = s.verb == 'o' && s.sharp ? "0" : base.prefix;
  ctx.pay(price::integer_text(decimal, bits == 0 ? 10 : 1u << bits));
  std::string digits = big.digits + std::string(static_cast<std::size_t>(big.exponent), '0');
  if (bits != 0) digits = digits_in_base(digits, bits);
  if (s.verb == 'X') {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const std::string sign = sign_of(big.negative, s);
  std::size_t zeros = 0;
  if (s.precision >= 0 && digits.size() < static_cast<std::size_t>(s.precision)) {
    zeros = static_cast<std::size_t>(s.precision) - digits.size();
  }
  std::size_t left = 0;
  std::size_t right = 0;
  const std::size_t length = sign.size() + prefix.size() + zeros + digits.size();
  if (s.width >= 0 && length < static_cast<std::size_t>(s.width)) {
    const std::size_t fill = static_cast<std::size_t>(s.width) - length;
    if (s.minus) {
      right = fill;
    } else if (s.zero && s.precision < 0) {
      zeros = fill;
    } else {
      left = fill;
    }
  }
  return std::string(left, ' ') + sign + prefix + std::string(zeros, '0') + digits +
         std::string(right, ' ');
}

// Two digits a byte: a text of more than half kMaxText is refused before any is written. With
// ' ' the bytes stand apart, and with '#' each (or, without ' ', the whole) has a 0x prefix.
std::string hex_bytes(std::string_view text, const Directive& s) {
  const std::size_t each = 2 + (s.space ? 1 + (s.sharp ? 2 : 0) : 0);
  if (text.size() > kMaxText / each) text_too_large();
  const bool upper = s.verb == 'X';
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const char* prefix = upper ? "0X" : "0x";
  std::string out;
  out.reserve(each * text.size() + 2);
  if (s.sharp && !text.empty()) out += prefix;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (s.space && i > 0) {
      out.push_back(' ');
      if (s.sharp) out += prefix;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// The shortest decimal that reads back as `value`, written as Go's %g writes it without a
// precision: with an exponent below 1e-4 and from 1e6 on.
std::string shortest_g(double value, bool upper) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, r.ptr);
  const auto e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) {
    if (upper) text[e] = 'E';
    return text;
  }
  r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

std::string with_sign(std::string text, const Directive& s) {
  if (!text.empty() && text[0] == '-') return text;
  return sign_of(false, s) + text;
}

// printf's form for the verbs C writes as Go does, written whole whatever its length.
std::string printed(const char* format, double value) {
  char buffer[512];
  const int len = std::snprintf(buffer, sizeof buffer, format, value);
  if (len < 0) return "";
  if (static_cast<std::size_t>(len) < sizeof buffer) {
    return std::string(buffer, static_cast<std::size_t>(len));
  }
  // A long precision: written again whole (its size was paid for with the directive).
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, value);
  out.pop_back();
  return out;
}

std::string go_float(const GoArg& arg, const Directive& s, BuiltinContext& ctx) {
  const double value = arg.number.to_double();
  std::string text;
  switch (s.verb) {
    case 'v':
      text = with_sign(shortest_g(value, false), s);
      break;
    case 'g':
    case 'G':
      if (s.precision < 0 && !s.sharp) {
        text = with_sign(shortest_g(value, s.verb == 'G'), s);
        break;
      }
      [[fallthrough]];
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'x':
    case 'X': {
      std::string format = "%";
      if (s.plus) format += '+';
      if (s.space) format += ' ';
      if (s.sharp) format += '#';
      if (s.precision >= 0) format += "." + std::to_string(s.precision);
      const char verb = static_cast<char>(s.verb);
      format += verb == 'x' ? 'a' : verb == 'X' ? 'A' : verb;
      text = printed(format.c_str(), value);
      if (verb == 'x' || verb == 'X') {
        // Go writes the binary exponent with at least two digits.
        const auto p = text.find(verb == 'x' ? 'p' : 'P');
        if (p != std::string::npos && p + 3 == text.size()) text.insert(p + 2, "0");
      }
      break;
    }
    case 'b': {
      // The mantissa as an integer and the binary exponent: 6755399441055744p-52 for 1.5.
      std::uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
      int exponent = static_cast<int>((bits >> 52) & 0x7FF);
      if (exponent == 0) {
        exponent = 1;
      } else {
        mantissa |= std::uint64_t{1} << 52;
      }
      exponent -= 1023 + 52;
      text = (value < 0 ? "-" : sign_of(false, s)) + std::to_string(mantissa) + "p" +
             (exponent >= 0 ? "+" : "") + std::to_string(exponent);
      break;
    }
    default:
      return bad_verb(arg, s, ctx);
  }
  return padded(std::move(text), s, true);
}

// The first `count` code points of `text`, walked as far as they go and no further.
std::string leading_code_points(const std::string& text, int count, BuiltinContext& ctx) {
  TextMeter meter(ctx);
  std::size_t end = 0;
  for (int i = 0; i < count && end < text.size(); ++i) {
    meter.decoded(1);
    utf8::next(text, end);
  }
  return text.substr(0, end);
}

std::string go_string(const GoArg& arg, const Directive& s, BuiltinContext& ctx) {
  switch (s.verb) {
    case 'v':
      if (s.sharp) return padded(to_text(Datum::string(arg.text())), s, false);
      [[fallthrough]];
    case 's':
      if (s.precision >= 0)
        return padded(leading_code_points(arg.text(), s.precision, ctx), s, false);
      return padded(arg.text(), s, false);
    case 'q':
      return padded(to_text(Datum::string(arg.text())), s, false);
    case 'x':
    case 'X': {
      // The precision takes that many bytes of the text, not code points.
      const std::string_view text = arg.text();
      return padded(
          hex_bytes(s.precision >= 0 ? text.substr(0, static_cast<std::size_t>(s.precision)) : text,
                    s),
          s, false);
    }
    default:
      return bad_verb(arg, s, ctx);
  }
}

std::string go_int(const GoArg& arg, const Directive& s, BuiltinContext& ctx) {
  const std::int64_t v = arg.number.small();
  switch (s.verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      return go_integer(v, s);
    case 'c': {
      std::string out;
      utf8::append(out, rune_of(v));
      return padded(out, s, false);
    }
    case 'q':
      return padded(quoted_rune(rune_of(v)), s, false);
    case 'U':
      return go_unicode(v, s);
    default:
      return bad_verb(arg, s, ctx);
  }
}

std::string one(const GoArg& arg, const Directive& s, BuiltinContext& ctx) {
  if (s.verb == 'T') {
    std::string name = go_type_name(arg.type);
    if (s.precision >= 0 && name.size() > static_cast<std::size_t>(s.precision)) {
      name.resize(static_cast<std::size_t>(s.precision));
    }
    return padded(std::move(name), s, false);
  }
  switch (arg.type) {
    case GoType::kInt:
      return go_int(arg, s, ctx);
    case GoType::kBigInt:
      return big_integer(arg.number, s, ctx);
    case GoType::kFloat:
      return go_float(arg, s, ctx);
    case GoType::kString:
      return go_string(arg, s, ctx);
  }
  return "";
}

// Go's mark for a verb its argument's type does not take: the verb, the type, and the value as
// %v writes it with the directive's flags.
std::string bad_verb(const GoArg& arg, const Directive& s, BuiltinContext& ctx) {
  Directive v = s;
  v.verb = 'v';
  return "%!" + verb_text(s.verb) + "(" + go_type_name(arg.type) + "=" + one(arg, v, ctx) + ")";
}

// A number as Go's fmt reads a width, a precision or an argument index, from `i` to `end` (-1
// when none is written): digit by digit, and once the number has passed a million, one more
// digit makes it too large to mean anything and takes the rest up to `end`.
int go_number(std::string_view f, std::size_t& i, std::size_t end) {
  int number = -1;
  while (i < end && f[i] >= '0' && f[i] <= '9') {
    if (number > 1'000'000) {
      i = end;
      return -1;
    }
    number = std::max(number, 0) * 10 + (f[i++] - '0');
  }
  return number;
}

// The reading of one sprintf call's format: which argument is next, and whether any was named
// by its index (Go then reports no extra arguments).
struct FormatReader {
  std::string_view f;
  std::size_t args;
  std::size_t next = 0;
  bool reordered = false;
  bool good_index = true;

  // An explicit index [n] at `i`, if there is one: true when one was read whole.
  bool index(std::size_t& i) {
    if (i >= f.size() || f[i] != '[') return false;
    reordered = true;
    const auto close = f.find(']', i + 1);
    if (f.size() - i < 3 || close == std::string_view::npos) {
      ++i;
      good_index = false;
      return false;
    }
    std::size_t j = i + 1;
    const int n = go_number(f, j, close);
    i = close + 1;
    if (j != close || n < 0) {
      good_index = false;
      return false;
    }
    if (n == 0 || static_cast<std::size_t>(n) > args) {
      good_index = false;
      return true;
    }
    next = static_cast<std::size_t>(n) - 1;
    return true;
  }
};

// A star's argument: an int within a million either way, or no width at all.
std::optional<int> star(const std::vector<GoArg>& args, FormatReader& r) {
  if (r.next >= args.size()) return std::nullopt;
  const GoArg& a = args[r.next++];
  if (a.type != GoType::kInt || a.number.small() > 1'000'000 || a.number.small() < -1'000'000) {
    return std::nullopt;
  }
  return static_cast<int>(a.number.small());
}

}  // namespace

std::string format_values(std::string_view f, const std::vector<Datum>& values,
                          BuiltinContext& ctx) {
  TextMeter(ctx).walked(f.size());
  // Every value that is not a number or a string is written as its text for Go, whatever the
  // verb: paid for as a walk that writes.
  std::vector<GoArg> args;
  args.reserve(values.size());
  for (const Datum& v : values) {
    if (v.kind() != Kind::kNumber && v.kind() != Kind::kString) {
      ctx.pay(price::product(price::walk(v), 2));
    }
    args.push_back(go_arg(v));
  }
  FormatReader r{f, args.size()};
  std::string out;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    ++i;
    r.good_index = true;
    Directive s;
    for (bool flags = true; flags && i < f.size();) {
      switch (f[i]) {
        case '-':
          s.minus = true;
          s.zero = false;
          break;
        case '+':
          s.plus = true;
          break;
        case '#':
          s.sharp = true;
          break;
        case '0':
          s.zero = !s.minus;
          break;
        case ' ':
          s.space = true;
          break;
        default:
          flags = false;
          continue;
      }
      ++i;
    }
    bool after_index = r.index(i);
    if (i < f.size() && f[i] == '*') {
      ++i;
      const auto w = star(args, r);
      if (!w) {
        out += "%!(BADWIDTH)";
      } else {
        s.width = *w;
        if (s.width < 0) {
          s.width = -s.width;
          s.minus = true;
          s.zero = false;
        }
      }
      after_index = false;
    } else {
      s.width = go_number(f, i, f.size());
      if (after_index && s.width >= 0) r.good_index = false;
    }
    if (i + 1 < f.size() && f[i] == '.') {
      ++i;
      if (after_index) r.good_index = false;
      after_index = r.index(i);
      if (i < f.size() && f[i] == '*') {
        ++i;
        // A negative precision is none, and marked as one that is not an int.
        const auto p = star(args, r);
        if (p && *p >= 0) {
          s.precision = *p;
        } else {
          out += "%!(BADPREC)";
        }
        after_index = false;
      } else {
        s.precision = std::max(0, go_number(f, i, f.size()));
      }
    }
    if (!after_index) r.index(i);
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t verb_end = i;
    s.verb = utf8::next(f, verb_end);
    i = verb_end;
    if (s.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!r.good_index) {
      out += "%!" + verb_text(s.verb) + "(BADINDEX)";
      continue;
    }
    if (r.next >= args.size()) {
      out += "%!" + verb_text(s.verb) + "(MISSING)";
      continue;
    }
    const GoArg& arg = args[r.next++];
    // Padding to the width, and the digits a precision asks of a number, are made whatever the
    // value: paid for first, and refused past the bound on the whole text.
    const bool number = arg.type != GoType::kString;
    const std::size_t made = static_cast<std::size_t>(std::max(s.width, 0)) +
                             (number ? static_cast<std::size_t>(std::max(s.precision, 0)) : 0);
    if (made > kMaxText) text_too_large();
    ctx.pay(made);
    // A text shown whole is walked whole; any other verb shows a number, the start of a text or
    // a short mark.
    const bool whole =
        !number && (s.verb == 'v' || s.verb == 'q' ||
                    ((s.verb == 'x' || s.verb == 'X' || s.verb == 's') && s.precision < 0));
    ctx.pay(whole ? price::walk(*arg.value) : price::kText);
    std::string piece = one(arg, s, ctx);
    ctx.charge(1 + piece.size() / 64);
    out += piece;
    if (out.size() > kMaxText) text_too_large();
  }
  if (!r.reordered && r.next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = r.next; k < args.size(); ++k) {
      // Each is written cut at 1 KB: paid for as if whole, and the text stays bounded.
      ctx.pay(price::text(1024 + 16));
      if (k != r.next) out += ", ";
      out += std::string(go_type_name(args[k].type)) + "=";
      std::string shown = one(args[k], Directive{}, ctx);
      if (shown.size() > 1024) shown.resize(1024);
      out += shown;
      if (out.size() > kMaxText) text_too_large();
    }
    out += ")";
  }
  ctx.pay(price::text(out.size()));
  return out;
}

}  // namespace qor::core::rego
