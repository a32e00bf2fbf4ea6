// sprintf: the verbs, flags, width and precision of Go's fmt package, over Rego values, with
// Go's markers for a missing, extra or mismatched argument.
#include <cinttypes>
#include <cmath>
#include <cstdio>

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
  char verb = 'v';
};

std::string bad_verb(char verb, const Datum& arg) {
  return std::string("%!") + verb + "(" + type_name(arg) + "=" + to_text(arg, 1024) + ")";
}

std::string signed_text(std::string digits, bool negative, const Directive& s) {
  if (negative) return "-" + digits;
  if (s.plus) return "+" + digits;
  if (s.space) return " " + digits;
  return digits;
}

// The base a verb writes an integer in (bits of a digit; 0 for decimal), and the prefix that '#'
// asks for.
struct IntegerBase {
  unsigned bits = 0;
  std::string prefix;
};

IntegerBase integer_base(const Directive& s) {
  switch (s.verb) {
    case 'b':
      return {1, s.sharp ? "0b" : ""};
    case 'o':
      return {3, s.sharp ? "0" : ""};
    case 'x':
      return {4, s.sharp ? "0x" : ""};
    case 'X':
      return {4, s.sharp ? "0X" : ""};
    default:
      return {};
  }
}

// An integer past 64 bits reaches Go's fmt as a big.Int, which writes itself: its sign, the base
// prefix, at least `precision` digits, and spaces to the width (zeros with '0' and no
// precision), left or right.
std::string big_integer(const Number& n, const Directive& s, BuiltinContext& ctx) {
  const BigNumber& big = *n.big();
  const std::size_t decimal = big.digits.size() + static_cast<std::size_t>(big.exponent);
  const IntegerBase base = integer_base(s);
  ctx.pay(price::integer_text(decimal, base.bits == 0 ? 10 : 1u << base.bits));
  std::string digits = big.digits + std::string(static_cast<std::size_t>(big.exponent), '0');
  if (base.bits != 0) digits = digits_in_base(digits, base.bits);
  if (s.verb == 'X') {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const std::string sign = big.negative ? "-" : (s.plus ? "+" : (s.space ? " " : ""));
  std::size_t zeros = 0;
  if (s.precision >= 0 && digits.size() < static_cast<std::size_t>(s.precision)) {
    zeros = static_cast<std::size_t>(s.precision) - digits.size();
  }
  std::size_t left = 0;
  std::size_t right = 0;
  const std::size_t length = sign.size() + base.prefix.size() + zeros + digits.size();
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
  return std::string(left, ' ') + sign + base.prefix + std::string(zeros, '0') + digits +
         std::string(right, ' ');
}

std::string integer_in_base(const Datum& arg, const Directive& s, BuiltinContext& ctx) {
  const Number n = arg.number_value();
  if (!n.is_integer()) return bad_verb(s.verb, arg);
  const auto v = n.to_int64();
  if (!v) return big_integer(n, s, ctx);
  const bool negative = *v < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(*v) : *v;
  const IntegerBase base = integer_base(s);
  const unsigned radix = base.bits == 0 ? 10 : 1u << base.bits;
  const char* digits = s.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[magnitude % radix]);
    magnitude /= radix;
  } while (magnitude != 0);
  if (s.precision >= 0 && static_cast<int>(out.size()) < s.precision) {
    out.insert(0, static_cast<std::size_t>(s.precision) - out.size(), '0');
  }
  return signed_text(base.prefix + out, negative, s);
}

constexpr std::size_t kMaxText = 1u << 20;

// A text past kMaxText is refused by a bound of ours, not by Rego: the decision fails closed
// instead of the call being undefined.
[[noreturn]] void text_too_large() {
  throw failure(code::kLimit, "sprintf: formatted text too large");
}

// Two digits a byte: a text of more than half kMaxText is refused before any is written.
std::string hex_bytes(std::string_view text, bool upper) {
  if (text.size() > kMaxText / 2) text_too_large();
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(2 * text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 0xF];
  }
  return out;
}

std::string floating(const Datum& arg, const Directive& s) {
  const Number n = arg.number_value();
  if ((s.verb == 'g' || s.verb == 'G') && s.precision < 0) {
    std::string text = n.abs().to_string();
    if (s.verb == 'G') {
      for (char& c : text) {
        if (c == 'e') c = 'E';
      }
    }
    return signed_text(text, n.sign() < 0, s);
  }
  std::string fmt = "%";
  if (s.plus) fmt += '+';
  if (s.space) fmt += ' ';
  if (s.sharp) fmt += '#';
  if (s.precision >= 0) fmt += "." + std::to_string(s.precision);
  fmt += s.verb;
  const double value = n.to_double();
  char buffer[512];
  const int len = std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
  if (len < 0) return bad_verb(s.verb, arg);
  if (static_cast<std::size_t>(len) < sizeof buffer) {
    return std::string(buffer, static_cast<std::size_t>(len));
  }
  // A long precision: written again whole (its size was paid for with the directive).
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt.c_str(), value);
  out.pop_back();
  return out;
}

// A number no 64-bit float holds reaches Go's fmt as its text, not as a number: digits, then e
// and the exponent, as such a number is written.
std::string beyond_float(const Number& n) {
  const BigNumber& b = *n.big();
  std::string out = b.negative ? "-" : "";
  out += b.digits[0];
  if (b.digits.size() > 1) out += "." + b.digits.substr(1);
  return out + "e" + std::to_string(b.exponent + static_cast<std::int64_t>(b.digits.size()) - 1);
}

std::string quoted(const std::string& text) { return to_text(Datum::string(text)); }

std::string display(const Datum& arg) {
  std::string out;
  if (!write_display(arg, out, kMaxText)) text_too_large();
  return out;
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

std::string one(const Datum& arg, const Directive& s, BuiltinContext& ctx) {
  switch (s.verb) {
    case 'v':
      if (arg.kind() == Kind::kNumber) {
        const Number n = arg.number_value();
        if (std::isinf(n.to_double())) return beyond_float(n);
        return signed_text(n.abs().to_string(), n.sign() < 0, s);
      }
      return display(arg);
    case 's':
      if (arg.kind() == Kind::kString && s.precision >= 0) {
        return leading_code_points(arg.string_value(), s.precision, ctx);
      }
      return display(arg);
    case 'q':
      if (arg.kind() == Kind::kString) return quoted(arg.string_value());
      return bad_verb(s.verb, arg);
    case 't':
      if (arg.kind() == Kind::kBool) return arg.bool_value() ? "true" : "false";
      return bad_verb(s.verb, arg);
    case 'd':
    case 'o':
    case 'b':
      if (arg.kind() == Kind::kNumber) return integer_in_base(arg, s, ctx);
      return bad_verb(s.verb, arg);
    case 'x':
    case 'X':
      if (arg.kind() == Kind::kNumber) return integer_in_base(arg, s, ctx);
      if (arg.kind() == Kind::kString) {
        // The precision takes that many bytes of the text, not code points.
        const std::string_view text = arg.string_value();
        return hex_bytes(
            s.precision >= 0 ? text.substr(0, static_cast<std::size_t>(s.precision)) : text,
            s.verb == 'X');
      }
      return bad_verb(s.verb, arg);
    case 'c':
      if (arg.kind() == Kind::kNumber) {
        if (const auto v = arg.number_value().to_int64()) {
          // Go writes U+FFFD for what is no Unicode scalar value: a surrogate, past U+10FFFF,
          // or negative (read as unsigned).
          const bool scalar = *v >= 0 && *v <= 0x10FFFF && !(*v >= 0xD800 && *v <= 0xDFFF);
          std::string out;
          utf8::append(out, scalar ? static_cast<char32_t>(*v) : char32_t{0xFFFD});
          return out;
        }
      }
      return bad_verb(s.verb, arg);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (arg.kind() == Kind::kNumber) return floating(arg, s);
      return bad_verb(s.verb, arg);
    case 'T':
      return type_name(arg);
    default:
      return bad_verb(s.verb, arg);
  }
}

// A width or a precision as Go reads one (-1 when none is written): digit by digit, and once the
// number has passed a million, one more digit makes it too large to mean anything and takes the
// rest of the format with it, so that the verb is missing.
int go_number(std::string_view f, std::size_t& i) {
  int number = -1;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (number > 1'000'000) {
      i = f.size();
      return -1;
    }
    number = std::max(number, 0) * 10 + (f[i++] - '0');
  }
  return number;
}

bool numeric_verb(char v) {
  return v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b' || v == 'e' || v == 'E' ||
         v == 'f' || v == 'F' || v == 'g' || v == 'G';
}

void pad(std::string& piece, const Directive& s, bool numeric) {
  if (s.width < 0) return;
  const std::size_t len = utf8::length(piece);
  if (len >= static_cast<std::size_t>(s.width)) return;
  const std::size_t fill = static_cast<std::size_t>(s.width) - len;
  if (s.minus) {
    piece.append(fill, ' ');
  } else if (s.zero && numeric) {
    const std::size_t sign = !piece.empty() && (piece[0] == '-' || piece[0] == '+') ? 1 : 0;
    piece.insert(sign, fill, '0');
  } else {
    piece.insert(0, fill, ' ');
  }
}

}  // namespace

std::string format_values(std::string_view f, const std::vector<Datum>& args, BuiltinContext& ctx) {
  TextMeter(ctx).walked(f.size());
  std::string out;
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    ++i;
    Directive s;
    for (bool flags = true; flags && i < f.size();) {
      switch (f[i]) {
        case '-':
          s.minus = true;
          break;
        case '+':
          s.plus = true;
          break;
        case '#':
          s.sharp = true;
          break;
        case '0':
          s.zero = true;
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
    s.width = go_number(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.precision = std::max(0, go_number(f, i));
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    if (s.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next_arg >= args.size()) {
      out += std::string("%!") + s.verb + "(MISSING)";
      continue;
    }
    const Datum& arg = args[next_arg++];
    // Padding to the width, and the digits a precision asks of a number, are made whatever the
    // value: paid for first, and refused past the bound on the whole text.
    const std::size_t made =
        static_cast<std::size_t>(std::max(s.width, 0)) +
        (numeric_verb(s.verb) ? static_cast<std::size_t>(std::max(s.precision, 0)) : 0);
    if (made > kMaxText) text_too_large();
    ctx.pay(made);
    // A value shown whole is walked whole (and cut at kMaxText); any other verb shows a number,
    // the start of a text or a short mark.
    const bool whole = s.verb == 'v' || s.verb == 'q' ||
                       ((s.verb == 'x' || s.verb == 'X' || s.verb == 's') && s.precision < 0);
    // Writing a number or a mark out takes longer than comparing it.
    ctx.pay(!whole                        ? price::kText
            : arg.kind() == Kind::kString ? price::walk(arg)
                                          : price::product(price::walk(arg), 2));
    std::string piece = one(arg, s, ctx);
    pad(piece, s, numeric_verb(s.verb));
    ctx.charge(1 + piece.size() / 64);
    out += piece;
    if (out.size() > kMaxText) text_too_large();
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next_arg; k < args.size(); ++k) {
      // Each is written cut at 1 KB: paid for as if whole, and the text stays bounded.
      ctx.pay(price::text(1024 + 16));
      if (k != next_arg) out += ", ";
      out += std::string(type_name(args[k])) + "=" + to_text(args[k], 1024);
      if (out.size() > kMaxText) text_too_large();
    }
    out += ")";
  }
  ctx.pay(price::text(out.size()));
  return out;
}

}  // namespace qor::core::rego
