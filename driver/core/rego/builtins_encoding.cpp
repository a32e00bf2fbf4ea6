// Encodings and small parsers: bits.*, base64*, hex.*, urlquery.*, units.* and uuid.parse, each
// with what Go's library gives Rego, byte for byte, errors included. Decoded bytes stay as they
// are, as in Go's strings: they need not be UTF-8.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/go_text.h"

namespace qor::core::rego {
namespace encoding_builtins {
namespace {

// Used for operands of the wrong type or sign. Well-typed text with bad content goes through
// throw_builtin_error instead, and results past our own bounds through failure with code::kLimit.
[[noreturn]] void type_error(std::string text) {
  throw BuiltinError{code::kEvalType, std::move(text)};
}

// --- bits: integers of any size (within the digits a number holds), in two's complement.

// An integer as 32-bit limbs of its magnitude, least significant first.
struct Integer {
  // The sign is kept apart from the magnitude, so -5 is {true, {5}}. Zero is an empty limb vector
  // once trimmed, and from_integer gives plain 0 for it whatever the sign says.
  bool negative = false;
  std::vector<std::uint32_t> limbs;

  // Bits in the magnitude, zero for zero. Leading zero limbs are skipped, so the vector need not
  // be trimmed first: {0, 1, 0} gives 32 + 1 = 33. The test for zero also guards __builtin_clz,
  // which is undefined on 0.
  std::size_t bit_length() const {
    for (std::size_t i = limbs.size(); i > 0; --i) {
      if (limbs[i - 1] != 0) {
        return (i - 1) * 32 + static_cast<std::size_t>(32 - __builtin_clz(limbs[i - 1]));
      }
    }
    return 0;
  }
};

// Drops zero limbs at the top, the most significant end. from_integer's size checks and its
// division loop both depend on this.
void trim(std::vector<std::uint32_t>& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// Passes its argument through by reference, so the callers here copy the result into a Number of
// their own. The operand number serves only the error text.
const Number& want_integer(const Number& n, int operand) {
  if (!n.is_integer()) {
    type_error("operand " + std::to_string(operand) +
               " must be integer number but got floating-point number");
  }
  return n;
}

// Reading and writing a number of d digits costs about d^2 / 32 units (integer_text's price).
Integer to_integer(const Number& n, BuiltinContext& ctx) {
  Integer out;
  if (const auto v = n.to_int64()) {
    out.negative = *v < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, has no int64_t
    // form but fits here.
    const std::uint64_t m = out.negative ? 0 - static_cast<std::uint64_t>(*v) : *v;
    out.limbs = {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32)};
    trim(out.limbs);
    return out;
  }
  const BigNumber& big = *n.big();
  // The exponent counts trailing zeros, so digits "12" with exponent 20 become "12" and twenty
  // zeros. It must not be negative, since the cast would make a huge count of it.
  const std::string decimal = big.digits + std::string(static_cast<std::size_t>(big.exponent), '0');
  ctx.pay(price::integer_text(decimal.size(), 16));
  out.negative = big.negative;
  // Each digit multiplies the whole magnitude by ten and adds itself. The carry between limbs
  // stays at 9 or less, so the 64-bit product cannot overflow. A limb is added only for a carry
  // that is not zero, so the result needs no trim.
  for (char c : decimal) {
    std::uint64_t carry = static_cast<unsigned>(c - '0');
    for (std::uint32_t& limb : out.limbs) {
      const std::uint64_t v = std::uint64_t{limb} * 10 + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) out.limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  return out;
}

// The way back from limbs to a value. Whatever fits in int64_t becomes a plain integer, so a big
// computation with a small result gives the same form as the 64-bit paths do.
Datum from_integer(Integer v, BuiltinContext& ctx) {
  trim(v.limbs);
  if (v.limbs.size() <= 2) {
    const std::uint64_t m =
        v.limbs.empty() ? 0
                        : (v.limbs[0] | (v.limbs.size() > 1 ? std::uint64_t{v.limbs[1]} << 32 : 0));
    if (m <= static_cast<std::uint64_t>(INT64_MAX)) {
      const auto s = static_cast<std::int64_t>(m);
      return Datum::integer(v.negative ? -s : s);
    }
    // The one negative value whose magnitude is past INT64_MAX. It is returned by name because
    // negating an int64_t could not make it.
    if (v.negative && m == static_cast<std::uint64_t>(INT64_MAX) + 1)
      return Datum::integer(INT64_MIN);
  }
  // Ten digits a limb is an upper bound, as 2^32 - 1 has ten decimal digits. The price is paid
  // before the quadratic loop starts.
  ctx.pay(price::integer_text(v.limbs.size() * 10, 16));
  std::string digits;
  std::vector<std::uint32_t> rest = v.limbs;
  // Long division by 10^9 from the top limb down, giving nine decimal digits a round, the least
  // significant first. The remainder is below 10^9, so each quotient fits its 32-bit limb. The
  // trim at the end of a round is what lets the loop finish.
  while (!rest.empty()) {
    std::uint64_t remainder = 0;
    for (std::size_t i = rest.size(); i > 0; --i) {
      const std::uint64_t cur = (remainder << 32) | rest[i - 1];
      rest[i - 1] = static_cast<std::uint32_t>(cur / 1'000'000'000);
      remainder = cur % 1'000'000'000;
    }
    trim(rest);
    for (int k = 0; k < 9; ++k) {
      digits.push_back(static_cast<char>('0' + remainder % 10));
      remainder /= 10;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The digits are still in reverse order here, so a sign pushed last comes first after the
  // reversal.
  if (v.negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  const auto n = Number::parse(digits);
  // Past the digits a number holds: a bound of ours, which fails the decision.
  if (!n) throw failure(code::kLimit, "arithmetic result out of range");
  return Datum::number(*n);
}

// Two's complement in `width` limbs (wide enough for the sign).
std::vector<std::uint32_t> twos(const Integer& v, std::size_t width) {
  std::vector<std::uint32_t> out = v.limbs;
  out.resize(width, 0);
  if (v.negative) {
    std::uint64_t carry = 1;
    for (std::uint32_t& limb : out) {
      const std::uint64_t x = std::uint64_t{static_cast<std::uint32_t>(~limb)} + carry;
      limb = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
  }
  return out;
}

// The inverse of twos: the top bit of the last limb is the sign, and a negative pattern is
// inverted and incremented to get its magnitude. The limbs must therefore come at full width;
// trimming them first could turn a data bit into the sign.
Integer from_twos(std::vector<std::uint32_t> bits) {
  Integer out;
  out.negative = !bits.empty() && (bits.back() & 0x80000000u) != 0;
  if (out.negative) {
    std::uint64_t carry = 1;
    for (std::uint32_t& limb : bits) {
      const std::uint64_t x = std::uint64_t{static_cast<std::uint32_t>(~limb)} + carry;
      limb = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
  }
  out.limbs = std::move(bits);
  trim(out.limbs);
  return out;
}

// Shared by and, or and xor. The op is a generic lambda because it is applied to int64_t on the
// short path and to 32-bit limbs on the long one.
template <class Op>
Datum bitwise(BuiltinContext& ctx, Args a, Op op) {
  const Number x = want_integer(want_number(a[0], 1), 1);
  const Number y = want_integer(want_number(a[1], 2), 2);
  const auto sx = x.to_int64();
  const auto sy = y.to_int64();
  // int64_t is already in two's complement, so the operator gives the answer directly and no limbs
  // are made.
  if (sx && sy) return Datum::integer(static_cast<std::int64_t>(op(*sx, *sy)));
  const Integer ix = to_integer(x, ctx);
  const Integer iy = to_integer(y, ctx);
  // Both operands are widened to the same count, with one limb over for the sign. For 2^64 and -1
  // that is 3 + 1 = 4 limbs: -1 becomes four limbs of ones, and their "and" gives 2^64 back.
  const std::size_t width = std::max(ix.limbs.size(), iy.limbs.size()) + 1;
  ctx.pay(price::elements(width));
  std::vector<std::uint32_t> bx = twos(ix, width);
  const std::vector<std::uint32_t> by = twos(iy, width);
  for (std::size_t i = 0; i < width; ++i) bx[i] = static_cast<std::uint32_t>(op(bx[i], by[i]));
  return from_integer(from_twos(std::move(bx)), ctx);
}

Datum bits_and(BuiltinContext& ctx, Args a) {
  return bitwise(ctx, a, [](auto p, auto q) { return p & q; });
}
Datum bits_or(BuiltinContext& ctx, Args a) {
  return bitwise(ctx, a, [](auto p, auto q) { return p | q; });
}
Datum bits_xor(BuiltinContext& ctx, Args a) {
  return bitwise(ctx, a, [](auto p, auto q) { return p ^ q; });
}

Datum bits_negate(BuiltinContext& ctx, Args a) {
  const Number x = want_integer(want_number(a[0], 1), 1);
  if (const auto v = x.to_int64()) return Datum::integer(~*v);
  // -x - 1
  Integer ix = to_integer(x, ctx);
  // The extra limb is zero for a positive value and all ones for a negative one, so inverting it
  // flips the sign as well. 2^64 becomes -2^64 - 1.
  const std::size_t width = ix.limbs.size() + 1;
  std::vector<std::uint32_t> bits = twos(ix, width);
  for (std::uint32_t& limb : bits) limb = ~limb;
  return from_integer(from_twos(std::move(bits)), ctx);
}

// A shift's count: an integer, not negative; past what any result holds it is only ever large.
std::uint64_t shift_count(const Datum& v) {
  const Number n = want_integer(want_number(v, 2), 2);
  if (n.sign() < 0) {
    type_error("operand 2 must be an unsigned integer number but got a negative integer");
  }
  const auto s = n.to_int64();
  return s ? static_cast<std::uint64_t>(*s) : UINT64_MAX;
}

// The widest result a shift may make: a number holds 500 decimal digits, some 1,661 bits.
constexpr std::uint64_t kMaxBits = 1664;

Datum bits_lsh(BuiltinContext& ctx, Args a) {
  const Number x = want_integer(want_number(a[0], 1), 1);
  const std::uint64_t s = shift_count(a[1]);
  // Zero shifted by any count is zero, so this comes before the width limit, which a huge count
  // would fail. The count has been checked by now, so a negative one is still an error.
  if (x.sign() == 0) return Datum::integer(0);
  // Short path for results below 2^62 in magnitude. INT64_MIN is left out because -*v would
  // overflow.
  if (const auto v = x.to_int64(); v && *v != INT64_MIN && s < 62) {
    const std::int64_t m = *v < 0 ? -*v : *v;
    // Nothing left after the shift means m < 2^(62 - s), so the product cannot overflow: for 5 and
    // s = 3, 5 >> 59 is 0 and the result is 40. Multiplying, not shifting, keeps the sign right
    // for negative values.
    if ((m >> (62 - s)) == 0) return Datum::integer(*v * (std::int64_t{1} << s));
  }
  Integer ix = to_integer(x, ctx);
  // Checked before the output is allocated, so a huge count costs no memory. A plain + could wrap
  // when the count is UINT64_MAX. The limit is a little wider than 500 digits, so from_integer may
  // still refuse a result that passes here.
  if (price::sum(ix.bit_length(), s) > kMaxBits) {
    throw failure(code::kLimit, "arithmetic result out of range");
  }
  // The count splits into whole limbs and leftover bits: 36 is one zero limb at the bottom and
  // then a shift by 4. Only the magnitude moves; the sign stays in ix.
  const std::size_t words = static_cast<std::size_t>(s / 32);
  const unsigned bits = static_cast<unsigned>(s % 32);
  ctx.pay(price::elements(ix.limbs.size() + words + 1));
  std::vector<std::uint32_t> out(words, 0);
  std::uint32_t carry = 0;
  for (std::uint32_t limb : ix.limbs) {
    // A leftover of 0 is handled apart because shifting a 32-bit limb by 32 is undefined.
    // Otherwise the bits pushed off the top of one limb enter the bottom of the next.
    out.push_back(bits == 0 ? limb : (limb << bits) | carry);
    carry = bits == 0 ? 0 : limb >> (32 - bits);
  }
  // The last carry may be zero; from_integer trims it.
  out.push_back(carry);
  ix.limbs = std::move(out);
  return from_integer(std::move(ix), ctx);
}

Datum bits_rsh(BuiltinContext& ctx, Args a) {
  const Number x = want_integer(want_number(a[0], 1), 1);
  const std::uint64_t s = shift_count(a[1]);
  // Counts of 64 and more are answered from the sign, as C++ does not define such a shift. Below
  // that, >> rounds down: -5 >> 1 is -3, where division would give -2.
  if (const auto v = x.to_int64()) return Datum::integer(s >= 64 ? (*v < 0 ? -1 : 0) : *v >> s);
  // An arithmetic shift: toward minus infinity, as Go's big.Int shifts.
  const Integer ix = to_integer(x, ctx);
  // All the magnitude's bits are gone, leaving 0 or -1. This also bounds the count: past this line
  // s / 32 is below width, so the index into bits stays in range.
  if (s >= ix.bit_length() + 1) return Datum::integer(ix.negative ? -1 : 0);
  const std::size_t width = ix.limbs.size() + 1;
  ctx.pay(price::elements(width));
  const std::vector<std::uint32_t> bits = twos(ix, width);
  // What enters from the left is the sign: ones for a negative value, zeros otherwise. Starting
  // out full of it also settles the top limbs, which the loop below does not reach.
  const std::uint32_t fill = ix.negative ? 0xFFFFFFFFu : 0;
  const std::size_t words = static_cast<std::size_t>(s / 32);
  const unsigned shift = static_cast<unsigned>(s % 32);
  std::vector<std::uint32_t> out(width, fill);
  for (std::size_t i = 0; i + words < width; ++i) {
    const std::uint32_t lo = bits[i + words];
    const std::uint32_t hi = i + words + 1 < width ? bits[i + words + 1] : fill;
    out[i] = shift == 0 ? lo : (lo >> shift) | (hi << (32 - shift));
  }
  return from_integer(from_twos(std::move(out)), ctx);
}

// --- base64 and hex, as Go's encoding packages write and read them.

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes three bytes as four characters of the given alphabet. The size is exact: with padding,
// four for each group begun; without, the bits divided by six and rounded up. Four bytes make 8
// characters padded and 6 unpadded.
std::string encode64(BuiltinContext& ctx, std::string_view in, const char* alphabet, bool pad) {
  const std::size_t size = pad ? (in.size() + 2) / 3 * 4 : (in.size() * 8 + 5) / 6;
  ctx.pay(price::sum(price::text(size), in.size()));
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would extend
    // its sign over the other two.
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  const std::size_t rest = in.size() - i;
  // One byte left makes two characters and two bytes make three, with the missing low bits zero.
  // "M" (0x4D) gives "TQ", or "TQ==" with padding.
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

go_text::Base64Decoded decode64(BuiltinContext& ctx, std::string_view src, const char* alphabet,
                                bool padded) {
  ctx.pay(price::sum(price::text(src.size() / 4 * 3 + 3), src.size()));
  // The alphabet is told by its address, not its characters, so callers must pass one of the two
  // arrays above. The same characters in another array would be read as the standard alphabet.
  return go_text::decode_base64(src, alphabet == kUrlAlphabet, padded);
}

// The bad member holds the offset of the first error when there is one, and then no bytes are
// returned.
Datum decoded_or_error(go_text::Base64Decoded d) {
  if (d.bad) throw_builtin_error("illegal base64 data at input byte " + std::to_string(*d.bad));
  return Datum::string(std::move(d.bytes));
}

Datum base64_encode(BuiltinContext& ctx, Args a) {
  return Datum::string(encode64(ctx, want_string(a[0], 1), kStdAlphabet, true));
}

Datum base64_decode(BuiltinContext& ctx, Args a) {
  return decoded_or_error(decode64(ctx, want_string(a[0], 1), kStdAlphabet, true));
}

Datum base64_is_valid(BuiltinContext& ctx, Args a) {
  // Does the full decoding at the same price as base64_decode, and looks only at whether an error
  // offset came back.
  return Datum::boolean(!decode64(ctx, want_string(a[0], 1), kStdAlphabet, true).bad);
}

Datum base64url_encode(BuiltinContext& ctx, Args a) {
  return Datum::string(encode64(ctx, want_string(a[0], 1), kUrlAlphabet, true));
}

Datum base64url_encode_no_pad(BuiltinContext& ctx, Args a) {
  return Datum::string(encode64(ctx, want_string(a[0], 1), kUrlAlphabet, false));
}

// Unpadded text is padded first, as JWS writers leave it (RFC 7515, appendix C).
Datum base64url_decode(BuiltinContext& ctx, Args a) {
  const std::string& s = want_string(a[0], 1);
  std::string_view padding;
  // Text that already ends in '=' is passed on as it is, so wrong padding is found by the decoder
  // and not mended here.
  if (!s.ends_with('=')) {
    switch (s.size() % 4) {
      case 0:
        break;
      case 2:
        padding = "==";
        break;
      case 3:
        padding = "=";
        break;
      // A remainder of 1 can't be completed: one character carries 6 bits, less than a byte. With
      // remainder 2, "TQ" becomes "TQ=="; with 3, one '=' is added.
      default:
        TextMeter(ctx).walked(s.size());
        throw_builtin_error("illegal base64url string: " + s);
    }
  }
  if (padding.empty()) return decoded_or_error(decode64(ctx, s, kUrlAlphabet, true));
  // Pays for the padded copy; decode64 charges for the decoding itself.
  ctx.pay(price::text(s.size() + padding.size()));
  return decoded_or_error(decode64(ctx, s + std::string(padding), kUrlAlphabet, true));
}

Datum hex_encode(BuiltinContext& ctx, Args a) {
  const std::string& in = want_string(a[0], 1);
  ctx.pay(price::text(price::product(in.size(), 2)));
  std::string out(in.size() * 2, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    out[2 * i] = "0123456789abcdef"[b >> 4];
    out[2 * i + 1] = "0123456789abcdef"[b & 0xF];
  }
  return Datum::string(std::move(out));
}

// Also used by the URL and UUID readers. Both cases are accepted, and -1 marks anything that is
// not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError: the byte as a rune, written %#U.
[[noreturn]] void invalid_hex_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Room enough: a byte is at most 0xFF, so the text is "U+" with four digits and the terminator,
  // seven characters.
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", b);
  std::string text = std::string("encoding/hex: invalid byte: ") + code;
  // The character follows the code point only if printable, so 'g' reads U+0067 'g'. A byte from
  // 0x80 up is taken as a code point and written as two bytes of UTF-8: 0xE9 becomes C3 A9.
  if (go_text::is_printable(b)) {
    text += " '";
    std::string rune;
    if (b < 0x80) {
      rune.push_back(c);
    } else {
      rune += static_cast<char>(0xC0 | (b >> 6));
      rune += static_cast<char>(0x80 | (b & 0x3F));
    }
    text += rune + "'";
  }
  throw_builtin_error(std::move(text));
}

Datum hex_decode(BuiltinContext& ctx, Args a) {
  const std::string& in = want_string(a[0], 1);
  ctx.pay(price::sum(price::text(in.size() / 2), in.size()));
  std::string out;
  out.reserve(in.size() / 2);
  // Stands on the second digit of each pair. When the length is odd, the loop ends with j equal to
  // the size, so j - 1 is the lone last character.
  std::size_t j = 1;
  for (; j < in.size(); j += 2) {
    const int hi = hex_value(in[j - 1]);
    const int lo = hex_value(in[j]);
    // The first digit is tested before the second so that the error names the leftmost bad byte.
    if (hi < 0) invalid_hex_byte(in[j - 1]);
    if (lo < 0) invalid_hex_byte(in[j]);
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (in.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length: "00g" names the 'g', while "000"
    // gets the length error.
    if (hex_value(in[j - 1]) < 0) invalid_hex_byte(in[j - 1]);
    throw_builtin_error("encoding/hex: odd length hex string");
  }
  return Datum::string(std::move(out));
}

// --- URL queries, as Go's net/url escapes and reads them.

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Appends to out without clearing it, which lets urlquery_encode_object build its whole query in
// one string. A space becomes '+' and other bytes outside the set become %XX in upper case.
void query_escape(std::string_view in, std::string& out) {
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xF]);
    }
  }
}

// The length query_escape would write, found without writing it: "a b&" counts 1 + 1 + 1 + 3 = 6,
// for "a+b%26". Its cases must stay in step with that function.
std::uint64_t escaped_size(std::string_view in) {
  std::uint64_t size = 0;
  for (char c : in) size += unreserved(static_cast<unsigned char>(c)) || c == ' ' ? 1 : 3;
  return size;
}

Datum urlquery_encode(BuiltinContext& ctx, Args a) {
  const std::string& in = want_string(a[0], 1);
  TextMeter(ctx).walked(in.size());
  ctx.pay(price::text(escaped_size(in)));
  std::string out;
  query_escape(in, out);
  return Datum::string(std::move(out));
}

// url.QueryUnescape; nullopt with Go's error text in `error` otherwise.
std::optional<std::string> query_unescape(std::string_view s, std::string& error) {
  std::string out;
  // Unescaping never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Two hex digits must follow the '%'. The length is tested first, which keeps the reads in
      // bounds. At the end of the text the quoted piece is shorter than three characters: "%4" is
      // reported as it stands.
      if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
        error = "invalid URL escape " + go_text::quote(s.substr(i, 3));
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
      ++i;
    }
  }
  return out;
}

Datum urlquery_decode(BuiltinContext& ctx, Args a) {
  const std::string& in = want_string(a[0], 1);
  ctx.pay(price::sum(price::text(in.size()), in.size()));
  std::string error;
  auto out = query_unescape(in, error);
  if (!out) throw_builtin_error(error);
  return Datum::string(std::move(*out));
}

[[noreturn]] void bad_query_value() {
  type_error("operand 1 values must be string, array[string], or set[string]");
}

Datum urlquery_encode_object(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  ctx.pay(price::walk(obj));
  // Keys as JSON names them, sorted by their bytes (a later value for a name replaces it).
  std::vector<std::pair<std::string, const Datum*>> keys;
  for (const auto& [key, value] : obj.members()) {
    std::string name;
    if (key.kind() == Kind::kString) {
      name = key.string_value();
    } else {
      go_text::write_json(key, name, ctx);
    }
    keys.emplace_back(std::move(name), &value);
  }
  // Two keys can share a name, as the number 1 and the string "1" do. The sort must be stable to
  // keep them in member order, because the loop below keeps the last of each run.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::uint64_t size = 0;
  // The names here are views into the strings in keys, which must therefore stay unchanged from
  // now until the output is written.
  std::vector<std::pair<std::string_view, std::vector<const std::string*>>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A replaced value is passed over before its type is looked at, so only the values kept can
    // raise the type error.
    if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
    const Datum& v = *keys[i].second;
    std::vector<const std::string*> values;
    if (v.kind() == Kind::kString) {
      values.push_back(&v.string_value());
    } else if (v.kind() == Kind::kArray || v.kind() == Kind::kSet) {
      // Each item gives its own name=value pair, so ["x", "y"] under a writes a=x&a=y, and an
      // empty array or set writes nothing.
      for (const Datum& item : v.items()) {
        if (item.kind() != Kind::kString) bad_query_value();
        values.push_back(&item.string_value());
      }
    } else {
      bad_query_value();
    }
    for (const std::string* value : values) {
      // The 2 stands for the '=' and the '&'. The first pair has no '&', so the size is one more
      // than is written.
      size = price::sum(size, escaped_size(keys[i].first) + escaped_size(*value) + 2);
    }
    pairs.emplace_back(keys[i].first, std::move(values));
  }
  ctx.pay(price::text(size));
  std::string out;
  for (const auto& [key, values] : pairs) {
    for (const std::string* value : values) {
      // An empty output means no pair has been written yet, since each pair adds at least its '='.
      if (!out.empty()) out.push_back('&');
      query_escape(key, out);
      out.push_back('=');
      query_escape(*value, out);
    }
  }
  return Datum::string(std::move(out));
}

// url.ParseQuery: every name with the values given it, in order; the first error Go reports
// (a `;` separator, a bad escape) makes the call fail. Names are gathered by hashing, so only the
// distinct names are sorted.
Datum urlquery_decode_object(BuiltinContext& ctx, Args a) {
  const std::string& in = want_string(a[0], 1);
  TextMeter(ctx).searched(in.size());
  std::unordered_map<std::string, std::vector<Datum>> found;
  std::string error;
  std::string_view rest = in;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // Without the test for npos, amp + 1 would wrap to 0 and the loop would read the same text for
    // ever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      // Replaces an error found earlier, while a bad escape is kept only when no error is set, as
      // in Go's ParseQuery. So "a=%zz&b;c" reports the semicolon. The loop goes on after an error,
      // and the call fails only when all parts are read.
      error = "invalid semicolon separator in query";
      continue;
    }
    if (part.empty()) continue;
    // A pair makes a name and a value (texts unescaped, then a value kept), and is hashed and kept
    // under its name.
    ctx.pay(price::sum(3 * price::kText + price::kElement, part.size()));
    // Only the first '=' divides, so "a=b=c" gives a the value "b=c". A part without one is a name
    // with an empty value: "a" gives {"a": [""]}.
    const std::size_t eq = part.find('=');
    std::string part_error;
    auto key = query_unescape(part.substr(0, eq), part_error);
    if (!key) {
      if (error.empty()) error = part_error;
      continue;
    }
    auto value = query_unescape(
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), part_error);
    if (!value) {
      if (error.empty()) error = part_error;
      continue;
    }
    // Values of a repeated name gather in the order of the text: "a=1&a=2" gives ["1", "2"].
    found[std::move(*key)].push_back(Datum::string(std::move(*value)));
  }
  if (!error.empty()) throw_builtin_error(error);
  ctx.pay(price::sort(found.size(), found.size()));
  Datum::Members members;
  members.reserve(found.size());
  for (auto& [key, values] : found) {
    // The key is copied, being const inside the map, while the values are moved out, which leaves
    // found of no further use.
    members.emplace_back(Datum::string(key), Datum::array(std::move(values)));
  }
  return Datum::object(std::move(members));
}

// --- units

// The amount at the text's start (digits, a point, an exponent) and the unit after it.
struct Amount {
  std::string_view number;
  std::string_view unit;
};

// Takes the longest run of digits and points without checking it, so "1.2.3" comes through whole
// and scaled refuses it. A sign is not part of an amount: "-5" leaves the number empty.
Amount split_amount(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  // An 'e' belongs to the number only if a digit follows, with or without a sign between. So "1e3"
  // is all number, while "1E" and "5Ei" keep E and Ei as units.
  if (i > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      i = j;
    }
  }
  return {s.substr(0, i), s.substr(i)};
}

// The amount times a multiplier, exactly. The amount is written as Go's ParseFloat reads it
// (".5", "5.", leading zeros), and held to the last digit.
Number scaled(BuiltinContext& ctx, std::string_view number, const Number& multiplier,
              std::string_view syntax_error) {
  TextMeter(ctx).decoded(number.size());
  std::string_view mantissa = number;
  std::string_view exponent;
  if (const auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = number.substr(0, e);
    exponent = number.substr(e);
  }
  const auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Refuses an amount with no digit, such as ".", and one with a second point. In "1.2.3" the
  // fraction is "2.3", which still has a point in it.
  if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string_view::npos) {
    throw_builtin_error(std::string(syntax_error));
  }
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // The text is rebuilt to suit the JSON grammar, which allows neither leading zeros nor a bare
  // point: ".5" becomes "0.5", "5." becomes "5" and "007.50" becomes "7.50".
  std::string text = whole.empty() ? "0" : std::string(whole);
  if (!fraction.empty()) text += "." + std::string(fraction);
  text += exponent;
  const Number::Read r = Number::read(text, Number::Grammar::kJson);
  // The syntax reading has to be tested first, as every other reading that is not exact gets the
  // exponent message.
  if (r.reading == Number::Reading::kSyntax) throw_builtin_error(std::string(syntax_error));
  if (r.reading != Number::Reading::kExact) throw_builtin_error("exponent too large");
  ctx.pay(price::multiplying(r.number, multiplier));
  const auto out = Number::multiply(r.number, multiplier);
  if (!out) throw_builtin_error("exponent too large");
  return *out;
}

// Strips every quote at both ends, paired or not. The result is a view into the text it was given.
std::string_view unquoted(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

Number power(std::int64_t base, int times) {
  Number out(1);
  // The product is used without a check, so the arguments must stay small. The largest asked for
  // here is 1024^6 = 2^60, which even fits in 64 bits.
  for (int i = 0; i < times; ++i) out = *Number::multiply(out, Number(base));
  return out;
}

// m, k, M, G, T, P and E are powers of ten; Ki to Ei of two. m and M differ by case, the rest
// are read in any case.
std::optional<Number> unit_multiplier(std::string_view unit) {
  if (unit.empty()) return Number(1);
  // The single letters m and M must be settled before the unit is put in lower case, which would
  // make them one. "Mi" and "mi" do go on, and both mean 1024^2.
  if (unit == "m") return Number::divide(Number(1), Number(1000));
  if (unit == "M") return power(10, 6);
  if (unit.size() > 2) return std::nullopt;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(unit[0])));
  const bool binary = unit.size() == 2;
  if (binary && std::tolower(static_cast<unsigned char>(unit[1])) != 'i') return std::nullopt;
  static constexpr std::string_view kOrder = "kmgtpe";
  const auto at = kOrder.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  // The place in kOrder gives the power: 'g' is at 2, so times is 3, and G is 1000^3 and Gi
  // 1024^3.
  const int times = static_cast<int>(at) + 1;
  return binary ? power(1024, times) : power(1000, times);
}

Datum units_parse(BuiltinContext& ctx, Args a) {
  const std::string_view s = unquoted(want_string(a[0], 1));
  TextMeter(ctx).walked(s.size());
  if (s.find(' ') != std::string_view::npos) {
    throw_builtin_error("spaces not allowed in resource strings");
  }
  // For "1.5Ki" the number is "1.5" and the unit "Ki", giving 1.5 * 1024 = 1536; "200m" gives 0.2.
  // An unknown unit is reported before the number's own syntax is checked.
  const Amount amount = split_amount(s);
  if (amount.number.empty()) throw_builtin_error("no amount provided");
  const auto multiplier = unit_multiplier(amount.unit);
  if (!multiplier) throw_builtin_error("unit " + std::string(amount.unit) + " not recognized");
  const Number n = scaled(ctx, amount.number, *multiplier, "could not parse amount to a number");
  return Datum::number(n);
}

Datum units_parse_bytes(BuiltinContext& ctx, Args a) {
  const std::string_view s = unquoted(want_string(a[0], 1));
  TextMeter(ctx).walked(s.size());
  if (s.find(' ') != std::string_view::npos) {
    throw_builtin_error("spaces not allowed in resource strings");
  }
  const Amount amount = split_amount(s);
  if (amount.number.empty()) throw_builtin_error("no byte amount provided");
  // A copy is put in lower case for the lookup, while amount.unit keeps the caller's spelling for
  // the error text.
  std::string unit(amount.unit);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One trailing b is dropped, so "KB" and "K" are the same and "B" alone means bytes. "10MiB" is
  // looked up as "mi" and gives 10485760.
  if (unit.ends_with('b')) unit.pop_back();
  std::optional<Number> multiplier;
  if (unit.empty()) {
    multiplier = Number(1);
  } else if (unit != "m") {
    multiplier = unit_multiplier(unit);
  } else {
    // Bytes have no thousandths: here m in either case means 1000^2. It can't go to
    // unit_multiplier, which would read the lower-case letter as 1/1000.
    multiplier = power(1000, 2);
  }
  if (!multiplier) {
    throw_builtin_error("byte unit " + std::string(amount.unit) + " not recognized");
  }
  const Number n =
      scaled(ctx, amount.number, *multiplier, "could not parse byte amount to a number");
  // A whole number of bytes, the fraction cut off.
  return Datum::number(n.trunc());
}

// --- uuid.parse

Datum uuid_parse(BuiltinContext& ctx, Args a) {
  std::string_view s = want_string(a[0], 1);
  TextMeter(ctx).walked(s.size());
  // The forms Go's uuid.Parse reads; anything else is no UUID, and the call undefined.
  if (s.size() == 45) {
    // 45 characters are the nine of the prefix, read in any case, and the 36 of the hyphenated
    // form. The 38 below are that form in braces. Both are cut down to 36 and go through the
    // hyphen check.
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return {};
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return {};
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return {};
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Only the four expected hyphens are left out. One anywhere else is copied along and fails
      // as a hex digit below. Both branches leave exactly 32 characters, which the loop over 16
      // bytes needs.
      if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return {};
  }
  std::uint8_t b[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  const int version = b[6] >> 4;
  // The variant is in the top bits of byte 8: 10, 110 and 111 are tested in turn, and what remains
  // begins with 0.
  const char* variant = (b[8] & 0xC0) == 0x80   ? "RFC4122"
                        : (b[8] & 0xE0) == 0xC0 ? "Microsoft"
                        : (b[8] & 0xE0) == 0xE0 ? "Future"
                                                : "Reserved";
  Datum::Members out = {{Datum::string("variant"), Datum::string(variant)},
                        {Datum::string("version"), Datum::integer(version)}};
  if (version == 1 || version == 2) {
    // 100-nanosecond intervals since 1582-10-15, as nanoseconds since 1970.
    const std::uint64_t low = std::uint64_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
    const std::uint64_t mid = std::uint64_t{b[4]} << 8 | b[5];
    // The mask removes the version, which shares its byte with the top of the time. The three
    // fields together make 60 bits, so they fit in a signed 64-bit integer.
    const std::uint64_t high = (std::uint64_t{b[6]} << 8 | b[7]) & 0x0FFF;
    const auto ticks = static_cast<std::int64_t>(high << 48 | mid << 32 | low);
    // Times before 1970 come out negative. A count equal to the constant gives 0, and one more
    // gives 100 nanoseconds.
    const std::int64_t since_1970 = ticks - 0x01B21DD213814000;
    // In 64 bits, wrapping as Go's arithmetic does for times past the year 2262.
    out.emplace_back(
        Datum::string("time"),
        Datum::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(since_1970) * 100u)));
    // The mask drops the two variant bits at the top of byte 8 and leaves a 14-bit number.
    out.emplace_back(Datum::string("clocksequence"), Datum::integer((b[8] << 8 | b[9]) & 0x3FFF));
    std::string node;
    for (int i = 10; i < 16; ++i) {
      if (i > 10) node.push_back('-');
      node.push_back("0123456789abcdef"[b[i] >> 4]);
      node.push_back("0123456789abcdef"[b[i] & 0xF]);
    }
    out.emplace_back(Datum::string("nodeid"), Datum::string(std::move(node)));
    // Two low bits of the node's first byte: 2 tells local from global and 1 multicast from
    // unicast, so 0x03 gives "local:multicast".
    out.emplace_back(Datum::string("macvariables"),
                     Datum::string(std::string((b[10] & 2) != 0 ? "local" : "global") + ":" +
                                   ((b[10] & 1) != 0 ? "multicast" : "unicast")));
    if (version == 2) {
      const char* domains[] = {"Person", "Group", "Org"};
      // Byte 9 names the domain, and a value past the table is written with its number, as in
      // "Domain3". The first four bytes, also used in the time above, are given again as the id.
      out.emplace_back(Datum::string("domain"),
                       Datum::string(b[9] < 3 ? domains[b[9]] : "Domain" + std::to_string(b[9])));
      out.emplace_back(Datum::string("id"), Datum::integer(static_cast<std::int64_t>(low)));
    }
  }
  return Datum::object(std::move(out));
}

}  // namespace

// Each row gives the name, the number of operands and the function. The number must agree with
// what the function reads: those with 2 use a[1], the others only a[0].
void add(std::vector<Builtin>& t) {
  t.insert(t.end(), {
                        {"bits.and", 2, bits_and},
                        {"bits.or", 2, bits_or},
                        {"bits.xor", 2, bits_xor},
                        {"bits.negate", 1, bits_negate},
                        {"bits.lsh", 2, bits_lsh},
                        {"bits.rsh", 2, bits_rsh},
                        {"base64.encode", 1, base64_encode},
                        {"base64.decode", 1, base64_decode},
                        {"base64.is_valid", 1, base64_is_valid},
                        {"base64url.encode", 1, base64url_encode},
                        {"base64url.encode_no_pad", 1, base64url_encode_no_pad},
                        {"base64url.decode", 1, base64url_decode},
                        {"hex.encode", 1, hex_encode},
                        {"hex.decode", 1, hex_decode},
                        {"urlquery.encode", 1, urlquery_encode},
                        {"urlquery.decode", 1, urlquery_decode},
                        {"urlquery.encode_object", 1, urlquery_encode_object},
                        {"urlquery.decode_object", 1, urlquery_decode_object},
                        {"units.parse", 1, units_parse},
                        {"units.parse_bytes", 1, units_parse_bytes},
                        {"uuid.parse", 1, uuid_parse},
                    });
}

}  // namespace encoding_builtins

// The functions above have internal linkage, so the table is filled through this call. It appends
// and leaves the rows already there alone.
void add_encoding_builtins(std::vector<Builtin>& t) { encoding_builtins::add(t); }

}  // namespace qor::core::rego
