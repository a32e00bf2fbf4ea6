// The built-in table, with the operators, aggregates, number and type functions.
#include "driver/core/rego/builtins.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <unordered_map>

#include "driver/core/rego/failure.h"

namespace qor::core::rego {
namespace {

// Numbers are bounded in digits and exponent by us, not by Rego, whose numbers have no such
// bound: a result past them fails the decision, closed, rather than making the call undefined.
[[noreturn]] void out_of_range() { throw failure(code::kLimit, "arithmetic result out of range"); }

// An empty optional is read as a result past the bounds and fails the decision, so callers must
// rule out other causes first. That is why op_div and op_rem test for a zero divisor before they
// compute.
Datum number_result(std::optional<Number> n) {
  if (!n) out_of_range();
  return Datum::number(*n);
}

// Two values compare over the smaller one at most.
const Args& compared(BuiltinContext& ctx, const Args& a) {
  // The charge is made before the comparison runs. Handing the same operands back lets a caller
  // write both in one expression: the operands of == or compare are evaluated, and so paid for,
  // before the comparison itself starts.
  ctx.pay(price::compare(a[0], a[1]));
  return a;
}

// What arithmetic on numbers past 64 bits costs; 64-bit integers take the fast paths.
bool both_small(const Number& a, const Number& b) { return a.is_small() && b.is_small(); }

Datum op_equal(BuiltinContext& ctx, Args a) { return Datum::boolean(compared(ctx, a)[0] == a[1]); }
Datum op_neq(BuiltinContext& ctx, Args a) { return Datum::boolean(!(compared(ctx, a)[0] == a[1])); }
// The four orderings test the sign that compare gives and have no check on kinds, so operands of
// different kinds are ordered too instead of raising a type error.
Datum op_lt(BuiltinContext& ctx, Args a) {
  return Datum::boolean(compare(compared(ctx, a)[0], a[1]) < 0);
}
Datum op_lte(BuiltinContext& ctx, Args a) {
  return Datum::boolean(compare(compared(ctx, a)[0], a[1]) <= 0);
}
Datum op_gt(BuiltinContext& ctx, Args a) {
  return Datum::boolean(compare(compared(ctx, a)[0], a[1]) > 0);
}
Datum op_gte(BuiltinContext& ctx, Args a) {
  return Datum::boolean(compare(compared(ctx, a)[0], a[1]) >= 0);
}

Datum op_plus(BuiltinContext& ctx, Args a) {
  const Number x = want_number(a[0], 1);
  const Number y = want_number(a[1], 2);
  if (!both_small(x, y)) ctx.pay(price::adding(x, y));
  return number_result(Number::add(x, y));
}

// The lookup count is the bit width of b's size, the steps of a binary search: 1000 members give
// 10. An empty b gives width 0, which leaves just the price of the result's elements.
Datum set_difference(BuiltinContext& ctx, const Datum& a, const Datum& b) {
  // Each member of a is looked up in b.
  ctx.pay(price::sum(price::product(price::walk(a), std::bit_width(b.items().size())),
                     price::elements(a.items().size())));
  std::vector<Datum> out;
  for (const Datum& m : a.items()) {
    if (!b.set_contains(m)) out.push_back(m);
  }
  // Dropping members leaves the rest in a's order, so the result is already sorted as sorted_set
  // expects and needs no second sort.
  return Datum::sorted_set(std::move(out));
}

Datum op_minus(BuiltinContext& ctx, Args a) {
  // The order of these tests decides which operand an error names. Set minus number passes the
  // first two tests and blames operand 2 for not being a set; number minus set reaches
  // want_number, which blames operand 2 for not being a number.
  if (a[0].kind() == Kind::kSet && a[1].kind() == Kind::kSet) {
    return set_difference(ctx, a[0], a[1]);
  }
  if (a[0].kind() != Kind::kNumber && a[0].kind() != Kind::kSet) {
    throw_type_error(1, "one of {number, set}", a[0]);
  }
  if (a[0].kind() == Kind::kSet) throw_type_error(2, "set", a[1]);
  const Number x = a[0].number_value();
  const Number y = want_number(a[1], 2);
  if (!both_small(x, y)) ctx.pay(price::adding(x, y));
  return number_result(Number::subtract(x, y));
}

Datum op_mul(BuiltinContext& ctx, Args a) {
  const Number x = want_number(a[0], 1);
  const Number y = want_number(a[1], 2);
  if (!both_small(x, y)) ctx.pay(price::multiplying(x, y));
  return number_result(Number::multiply(x, y));
}

Datum op_div(BuiltinContext& ctx, Args a) {
  const Number x = want_number(a[0], 1);
  const Number y = want_number(a[1], 2);
  // Tested before the price and the division, so a zero divisor is a builtin error about this call
  // and not the out-of-range failure that number_result would raise.
  if (y.sign() == 0) throw_builtin_error("divide by zero");
  if (!both_small(x, y)) ctx.pay(price::dividing(x, y));
  return number_result(Number::divide(x, y));
}

Datum op_rem(BuiltinContext& ctx, Args a) {
  const Number x = want_number(a[0], 1);
  const Number y = want_number(a[1], 2);
  // Integers are checked before zero, so 1.5 rem 0 reports the floating-point operand and not the
  // zero.
  if (!x.is_integer() || !y.is_integer()) throw_builtin_error("modulo on floating-point number");
  if (y.sign() == 0) throw_builtin_error("modulo by zero");
  if (!both_small(x, y)) ctx.pay(price::dividing(x, y));
  return number_result(Number::remainder(x, y));
}

// Merging two sorted sets compares each member of either once at most.
std::uint64_t merge_price(const Datum& x, const Datum& y, std::size_t made) {
  // The caller passes in made an upper bound on the result's size, since the charge comes before
  // the merge shows the real one.
  return price::sum(price::sum(price::walk(x), price::walk(y)), price::elements(made));
}

Datum op_and(BuiltinContext& ctx, Args a) {
  const Datum& x = want_kind(a[0], 1, Kind::kSet);
  const Datum& y = want_kind(a[1], 2, Kind::kSet);
  // An intersection holds no more members than the smaller set: sets of 3 and 500 members are
  // charged for 3 result elements.
  ctx.pay(merge_price(x, y, std::min(x.items().size(), y.items().size())));
  std::vector<Datum> out;
  // Both inputs must already be sorted by DatumLess, the order sets keep their members in; the
  // merge would miss common members otherwise. Its output comes out in that order too.
  std::set_intersection(x.items().begin(), x.items().end(), y.items().begin(), y.items().end(),
                        std::back_inserter(out), DatumLess());
  return Datum::sorted_set(std::move(out));
}

Datum op_or(BuiltinContext& ctx, Args a) {
  const Datum& x = want_kind(a[0], 1, Kind::kSet);
  const Datum& y = want_kind(a[1], 2, Kind::kSet);
  // A union is largest when the sets share nothing, so the sum of both sizes is charged even if
  // duplicates make the result smaller.
  ctx.pay(merge_price(x, y, x.items().size() + y.items().size()));
  std::vector<Datum> out;
  std::set_union(x.items().begin(), x.items().end(), y.items().begin(), y.items().end(),
                 std::back_inserter(out), DatumLess());
  return Datum::sorted_set(std::move(out));
}

// Comparing `needle` with each of `count` elements of `coll`: no more than walking either.
std::uint64_t scan_price(const Datum& needle, const Datum& coll, std::size_t count) {
  // Each comparison costs at most the lighter side, so both totals are upper bounds and the lower
  // one is enough. A needle of weight 3 against 10 elements in a collection of weight 12 pays for
  // 12 parts, not 30.
  return std::min(price::product(price::walk(needle), count), price::walk(coll));
}

Datum member2(BuiltinContext& ctx, Args a) {
  const Datum& coll = a[1];
  // The price is settled by kind before the search below begins. Arrays and objects are charged
  // for a full scan even when the first element matches; a set pays for a lookup.
  switch (coll.kind()) {
    case Kind::kArray:
      ctx.pay(scan_price(a[0], coll, coll.items().size()));
      break;
    case Kind::kSet:
      ctx.pay(price::lookup(a[0], coll.items().size()));
      break;
    case Kind::kObject:
      ctx.pay(scan_price(a[0], coll, coll.members().size()));
      break;
    default:
      break;
  }
  switch (coll.kind()) {
    case Kind::kArray:
      for (const Datum& item : coll.items()) {
        if (item == a[0]) return Datum::boolean(true);
      }
      return Datum::boolean(false);
    case Kind::kSet:
      return Datum::boolean(coll.set_contains(a[0]));
    case Kind::kObject:
      // Membership in an object is decided by its values; the keys are not compared.
      for (const auto& member : coll.members()) {
        if (member.second == a[0]) return Datum::boolean(true);
      }
      return Datum::boolean(false);
    // A value that is no collection has no members, so the answer is false and not a type error.
    default:
      return Datum::boolean(false);
  }
}

Datum member3(BuiltinContext& ctx, Args a) {
  const Datum& coll = a[2];
  // The first operand is a key or an index, which sets do not have, so a set gives false like a
  // scalar does.
  if (coll.kind() != Kind::kArray && coll.kind() != Kind::kObject) return Datum::boolean(false);
  // Only an object is searched for its key, so the lookup price is left out for arrays.
  if (coll.kind() == Kind::kObject) ctx.pay(price::lookup(a[0], coll.members().size()));
  const Datum found = coll.get(a[0]);
  // The value is compared, and charged for, just when the key exists; a missing key gives false
  // without reading a[1].
  if (found.defined()) ctx.pay(price::compare(found, a[1]));
  return Datum::boolean(found.defined() && found == a[1]);
}

// The reference returned points into v, so v must outlive its use. The callers here pass an
// operand held by their own Args.
const std::vector<Datum>& want_collection(const Datum& v, int operand) {
  if (v.kind() != Kind::kArray && v.kind() != Kind::kSet) {
    throw_type_error(operand, "one of {array, set}", v);
  }
  return v.items();
}

Datum count(BuiltinContext& ctx, Args a) {
  switch (a[0].kind()) {
    case Kind::kString:
      // This must precede the size call below, which reads the whole string. The other kinds are
      // not charged.
      TextMeter(ctx).decoded(a[0].string_value().size());  // code points are counted
      [[fallthrough]];
    case Kind::kArray:
    case Kind::kObject:
    case Kind::kSet:
      return Datum::integer(static_cast<std::int64_t>(a[0].size()));
    default:
      throw_type_error(1, "one of {array, object, set, string}", a[0]);
  }
}

Datum sum(BuiltinContext& ctx, Args a) {
  // An empty collection sums to this starting value, 0; product starts from 1 for the same reason.
  Number total(0);
  const auto& items = want_collection(a[0], 1);
  ctx.pay(price::walk(a[0]));
  for (const Datum& item : items) {
    if (item.kind() != Kind::kNumber) throw_type_error(1, "collection of numbers", a[0]);
    // The walk paid above does not cover long arithmetic. The running total can outgrow 64 bits
    // even when each item fits, so the test is repeated at every step with the current total.
    if (!both_small(total, item.number_value())) {
      ctx.pay(price::adding(total, item.number_value()));
    }
    // The bound is checked on each partial sum, so a total that passes it midway fails the
    // decision even if later items would bring it back.
    const auto next = Number::add(total, item.number_value());
    if (!next) out_of_range();
    total = *next;
  }
  return Datum::number(total);
}

Datum product(BuiltinContext& ctx, Args a) {
  Number total(1);
  const auto& items = want_collection(a[0], 1);
  ctx.pay(price::walk(a[0]));
  for (const Datum& item : items) {
    if (item.kind() != Kind::kNumber) throw_type_error(1, "collection of numbers", a[0]);
    if (!both_small(total, item.number_value())) {
      ctx.pay(price::multiplying(total, item.number_value()));
    }
    const auto next = Number::multiply(total, item.number_value());
    if (!next) out_of_range();
    total = *next;
  }
  return Datum::number(total);
}

Datum max_of(BuiltinContext& ctx, Args a) {
  const auto& items = want_collection(a[0], 1);
  // An empty collection gives an empty Datum and no error. The return is also needed because
  // max_element would yield the end iterator, which must not be dereferenced below.
  if (items.empty()) return {};
  ctx.pay(price::walk(a[0]));
  return *std::max_element(items.begin(), items.end(), DatumLess());
}

Datum min_of(BuiltinContext& ctx, Args a) {
  const auto& items = want_collection(a[0], 1);
  if (items.empty()) return {};
  ctx.pay(price::walk(a[0]));
  return *std::min_element(items.begin(), items.end(), DatumLess());
}

Datum sort(BuiltinContext& ctx, Args a) {
  const auto& from = want_collection(a[0], 1);
  ctx.pay(price::sum(price::sort(a[0].weight(), from.size()), price::elements(from.size())));
  // The operand is only readable here, so the sort works on a copy, and the price above includes
  // the copy's elements. Duplicates in an array are kept, and a set comes back as an array.
  std::vector<Datum> items = from;
  std::sort(items.begin(), items.end(), DatumLess());
  return Datum::array(std::move(items));
}

// A number past 64 bits is copied, digit by digit, to be rounded or negated.
Number copied(BuiltinContext& ctx, const Datum& v, int operand) {
  // The price of adding n to itself stands for one pass over its digits with room to spare: a
  // 30-digit integer costs 8 * (30 + 30) = 480. Small numbers are free.
  const Number n = want_number(v, operand);
  if (!n.is_small()) ctx.pay(price::adding(n, n));
  return n;
}

Datum abs_of(BuiltinContext& ctx, Args a) { return Datum::number(copied(ctx, a[0], 1).abs()); }
Datum ceil_of(BuiltinContext& ctx, Args a) { return Datum::number(copied(ctx, a[0], 1).ceil()); }
Datum floor_of(BuiltinContext& ctx, Args a) { return Datum::number(copied(ctx, a[0], 1).floor()); }
Datum round_of(BuiltinContext& ctx, Args a) { return Datum::number(copied(ctx, a[0], 1).round()); }

// Rego's ranges run over integers of any size; ours over 64 bits, a bound that fails the decision
// instead of making the call undefined.
std::int64_t range_end(const Datum& value, int operand) {
  const Number n = want_number(value, operand);
  // Only whole numbers past 64 bits fail the decision here. A fraction falls through to want_int
  // and gets its type error, and want_int's own range error cannot arise from this call.
  if (n.is_integer() && !n.to_int64()) {
    throw failure(code::kLimit,
                  "numbers.range: operand " + std::to_string(operand) + " is past 64 bits");
  }
  return want_int(value, operand);
}

Datum range(BuiltinContext& ctx, Args a) {
  const std::int64_t from = range_end(a[0], 1);
  const std::int64_t to = range_end(a[1], 2);
  // The subtraction is done on unsigned values, where wrapping is defined: from -2 to 3 gives 5.
  // In signed arithmetic the distance between the two 64-bit extremes would overflow.
  const std::uint64_t span =
      from <= to ? static_cast<std::uint64_t>(to) - from : static_cast<std::uint64_t>(from) - to;
  ctx.charge(price::sum(span, 1));  // the whole span of 64 bits is one more than it holds
  std::vector<Datum> out;
  // Both ends belong to the range, hence one more than the span. The charge comes first so that
  // the memory is accounted for before it is taken.
  out.reserve(static_cast<std::size_t>(span) + 1);
  if (from <= to) {
    // The end is tested after the push and before the step, because stepping past the largest
    // 64-bit integer would overflow. Equal bounds give one element; 3 to 1 takes the other branch
    // and gives 3, 2, 1.
    for (std::int64_t i = from;; ++i) {
      out.push_back(Datum::integer(i));
      if (i == to) break;
    }
  } else {
    for (std::int64_t i = from;; --i) {
      out.push_back(Datum::integer(i));
      if (i == to) break;
    }
  }
  return Datum::array(std::move(out));
}

Datum to_number(BuiltinContext& ctx, Args a) {
  const Datum& v = a[0];
  switch (v.kind()) {
    case Kind::kNull:
      return Datum::integer(0);
    case Kind::kBool:
      return Datum::integer(v.bool_value() ? 1 : 0);
    case Kind::kNumber:
      return v;
    case Kind::kString: {
      const std::string& s = v.string_value();
      TextMeter(ctx).decoded(s.size());  // read digit by digit
      // Rego refuses the infinities and NaN, which ParseFloat would read, by their names.
      const auto named = s.find_first_not_of("+-");
      // The longest name, infinity, has 8 letters, so a longer remainder cannot match and is not
      // copied. In +Infinity the name starts at 1 and 1 + 8 reaches the size 9, so it is tested.
      // Text of signs alone, or empty text, finds no start and is left to Number::read.
      if (named != std::string::npos && named + 8 >= s.size()) {
        std::string name = s.substr(named);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "inf" || name == "infinity" || name == "nan") {
          throw_type_error(1, "valid number string", v);
        }
      }
      Number::Read n = Number::read(s, Number::Grammar::kGoFloat);
      // The text is named by its start: enough to find it, and never a copy of a long one.
      switch (n.reading) {
        case Number::Reading::kExact:
          return Datum::number(std::move(n.number), !Number::integer_text(s));
        case Number::Reading::kRounded:
          // Rego compares the text's value exactly; a double near it could decide otherwise.
          throw failure(code::kLimit, "to_number: number has more digits than a decision holds: " +
                                          to_text(v, 64));
        case Number::Reading::kSyntax:
          throw_builtin_error("invalid syntax: " + to_text(v, 64));
        case Number::Reading::kRange:
          throw_builtin_error("value out of range: " + to_text(v, 64));
        case Number::Reading::kPastBound:
          // Ours, not Rego's: the decision fails rather than the call being undefined.
          throw failure(code::kLimit, "to_number: number too small to hold: " + to_text(v, 64));
      }
      // The switch has no default and each of its cases returns or throws, so this is reached only
      // for a reading it does not list.
      throw_builtin_error("invalid syntax: " + to_text(v, 64));
    }
    default:
      throw_type_error(1, "one of {null, boolean, number, string}", v);
  }
}

}  // namespace

// The decimal digits are read into 32-bit limbs, then cut into groups of bits.
std::string digits_in_base(std::string_view decimal, unsigned bits) {
  // Takes plain digits, without a sign, of a value above zero; bits is 1, 3 or 4 for base 2, 8 or
  // 16. With 4 bits, 255 becomes one limb, is cut into f, f and six zeros, loses the zeros and is
  // reversed to ff.
  std::vector<std::uint32_t> limbs;  // least significant first
  for (std::size_t pos = 0; pos < decimal.size();) {
    // The first group takes the odd digits so that all later ones hold exactly 9: 11 digits are
    // read as 2 and then 9. Nine is the most whose scale, 1000000000, still fits in 32 bits.
    const std::size_t take = pos == 0 && decimal.size() % 9 != 0 ? decimal.size() % 9 : 9;
    std::uint64_t carry = 0;
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < take; ++i) {
      carry = carry * 10 + static_cast<unsigned>(decimal[pos + i] - '0');
      scale *= 10;
    }
    pos += take;
    // Multiplies the number so far by the group's scale and adds the group. The largest limb times
    // 10^9 plus a 32-bit carry stays under 2^64, so v cannot overflow.
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = limb * scale + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    // A limb is added only for a nonzero carry, so the top limb is never zero.
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::string out;
  std::uint64_t pending = 0;
  unsigned pending_bits = 0;
  for (std::uint32_t limb : limbs) {
    pending |= static_cast<std::uint64_t>(limb) << pending_bits;
    pending_bits += 32;
    // Groups of 3 bits do not divide 32 evenly, so leftover bits wait in pending for the next
    // limb: the first limb gives 10 octal digits and leaves 2 bits. At most 3 bits wait, so
    // pending never needs more than 35.
    while (pending_bits >= bits) {
      out.push_back("0123456789abcdef"[pending & ((1u << bits) - 1)]);
      pending >>= bits;
      pending_bits -= bits;
    }
  }
  // Fewer than bits bits remain here, so they make a single digit, the most significant one.
  if (pending != 0) out.push_back("0123456789abcdef"[pending]);
  while (out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

Datum format_int(BuiltinContext& ctx, Args a) {
  const Number n = copied(ctx, a[0], 1).trunc();
  const Number base = want_number(a[1], 2);
  // Compared as numbers before the conversion below, so a fractional or huge base is refused here
  // and to_int64 has a value to give.
  if (base != Number(2) && base != Number(8) && base != Number(10) && base != Number(16)) {
    throw BuiltinError{code::kEvalType, "operand 2 must be one of {2, 8, 10, 16}"};
  }
  const unsigned b = static_cast<unsigned>(*base.to_int64());
  const auto v = n.to_int64();
  if (!v) {
    // Beyond 64 bits: every decimal digit of the integer, then the base asked for.
    const BigNumber& big = *n.big();
    // The integer is its digits followed by exponent zeros, so digits 1 with exponent 30 make 31
    // decimal digits. The casts need an exponent of zero or more, which is why the fraction is cut
    // off first.
    const std::size_t decimal = big.digits.size() + static_cast<std::size_t>(big.exponent);
    ctx.pay(price::integer_text(decimal, b));
    std::string digits = big.digits + std::string(static_cast<std::size_t>(big.exponent), '0');
    if (b != 10) digits = digits_in_base(digits, b == 2 ? 1 : (b == 8 ? 3 : 4));
    return Datum::string(big.negative ? "-" + digits : digits);
  }
  const bool negative = *v < 0;
  // Negated as unsigned because the most negative 64-bit integer has no positive counterpart in
  // signed form; this gives 2^63 for it.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(*v) : *v;
  std::string digits;
  // The body runs at least once so that zero prints as 0. Digits come out lowest first and the
  // sign last, then all are reversed: -10 in base 16 collects a and -, giving -a.
  do {
    digits.push_back("0123456789abcdef"[magnitude % b]);
    magnitude /= b;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return Datum::string(std::move(digits));
}

Datum is_kind(const Datum& v, Kind k) { return Datum::boolean(v.kind() == k); }
Datum is_number(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kNumber); }
Datum is_string(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kString); }
Datum is_boolean(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kBool); }
Datum is_array(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kArray); }
Datum is_set(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kSet); }
Datum is_object(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kObject); }
Datum is_null(BuiltinContext&, Args a) { return is_kind(a[0], Kind::kNull); }
Datum type_name_of(BuiltinContext&, Args a) { return Datum::string(type_name(a[0])); }

// Built on the first lookup, under the language's guarantee that a local static is initialized
// once even with several threads, and only read afterwards. The map is never freed, so pointers
// into it stay valid until the process ends.
const std::unordered_map<std::string_view, Builtin>& table() {
  static const auto* kTable = [] {
    std::vector<Builtin> list;
    add_core_builtins(list);
    add_string_builtins(list);
    add_collection_builtins(list);
    add_encoding_builtins(list);
    add_json_builtins(list);
    add_crypto_builtins(list);
    add_yaml_builtins(list);
    add_schema_builtins(list);
    auto* map = new std::unordered_map<std::string_view, Builtin>();
    // The keys are views, so the text of each name must outlive the local list. emplace keeps the
    // entry already there, so if two groups register one name, the group added first wins.
    for (const Builtin& b : list) map->emplace(b.name, b);
    return map;
  }();
  return *kTable;
}

}  // namespace

// Each entry gives a name, its operand count and its function. The functions index their operands
// without checking how many came, so the count must cover the highest index used: member3 reads
// a[2] and is listed with 3.
void add_core_builtins(std::vector<Builtin>& t) {
  t.insert(t.end(), {
                        {"equal", 2, op_equal},
                        {"neq", 2, op_neq},
                        {"lt", 2, op_lt},
                        {"lte", 2, op_lte},
                        {"gt", 2, op_gt},
                        {"gte", 2, op_gte},
                        {"plus", 2, op_plus},
                        {"minus", 2, op_minus},
                        {"mul", 2, op_mul},
                        {"div", 2, op_div},
                        {"rem", 2, op_rem},
                        {"and", 2, op_and},
                        {"or", 2, op_or},
                        {"internal.member_2", 2, member2},
                        {"internal.member_3", 3, member3},
                        {"count", 1, count},
                        {"sum", 1, sum},
                        {"product", 1, product},
                        {"max", 1, max_of},
                        {"min", 1, min_of},
                        {"sort", 1, sort},
                        {"abs", 1, abs_of},
                        {"ceil", 1, ceil_of},
                        {"floor", 1, floor_of},
                        {"round", 1, round_of},
                        {"numbers.range", 2, range},
                        {"to_number", 1, to_number},
                        {"format_int", 2, format_int},
                        {"is_number", 1, is_number},
                        {"is_string", 1, is_string},
                        {"is_boolean", 1, is_boolean},
                        {"is_array", 1, is_array},
                        {"is_set", 1, is_set},
                        {"is_object", 1, is_object},
                        {"is_null", 1, is_null},
                        {"type_name", 1, type_name_of},
                    });
}

namespace price {

// Prices saturate at the largest value and do not wrap, or a huge cost would turn into a small
// one. ~b is the most that can be added to b; the full 64-bit span plus 1 in range is such a case.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > ~b ? ~std::uint64_t{0} : a + b; }

std::uint64_t product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

std::uint64_t walk(const Datum& value) { return product(value.weight(), kPart); }

std::uint64_t compare(const Datum& a, const Datum& b) {
  // Values of different kinds are told apart by kind alone, and two that share one stored part are
  // equal without being read, so neither case costs anything.
  if (a.kind() != b.kind()) return 0;
  if (a.shared_part() != nullptr && a.shared_part() == b.shared_part()) return 0;
  return product(std::min(a.weight(), b.weight()), kPart);
}

// A list of 1000 values has bit width 10, so its whole weight is charged 20 times over; an empty
// list costs nothing.
std::uint64_t sort(std::uint64_t weight, std::size_t count) {
  // Each value takes part in about two comparisons for every halving of the list.
  return product(product(weight, kPart), 2 * std::bit_width(count));
}

std::uint64_t lookup(const Datum& key, std::size_t count) {
  // The extra part for each step means even a key of no weight pays for the probes. Against 1000
  // entries there are 10 steps, against none the price is 0.
  return product(sum(walk(key), kPart), std::bit_width(count));
}

std::uint64_t elements(std::size_t count) { return product(count, kElement); }

std::uint64_t text(std::size_t bytes) { return sum(kText, bytes); }

std::uint64_t integer_text(std::size_t decimal, unsigned base) {
  // The decimal text first; another base reads it into limbs, quadratic in its length, and
  // writes at most four digits for each decimal one.
  if (base == 10) return text(sum(decimal, 1));
  // For 320 decimal digits this is 1601 bytes of text plus 320 * 320 / 32 = 3200 for the limbs,
  // besides the fixed price of a text.
  return sum(text(sum(product(decimal, 5), 1)), product(decimal, decimal) / 32);
}

namespace {
// Digits a number spells out, zeros to the point included; bounded like the numbers are.
std::uint64_t digit_span(const Number& n) {
  // A 64-bit integer has at most 19 digits, so 20 covers any small number without counting.
  if (n.is_small()) return 20;
  const auto& big = *n.big();
  const std::uint64_t exponent =
      static_cast<std::uint64_t>(big.exponent < 0 ? -std::int64_t{big.exponent} : big.exponent);
  // The cap matters to the functions below, which multiply spans with plain arithmetic and not
  // with the saturating product: a large exponent alone cannot inflate their result without limit.
  return std::min<std::uint64_t>(big.digits.size() + exponent, 2 * Number::kMaxDigits + 64);
}
}  // namespace

// A small number and a 30-digit integer cost 8 * (20 + 30) = 400 to add, and 2 * 20 * 30 = 1200 to
// multiply in the function below.
std::uint64_t adding(const Number& a, const Number& b) {
  return 8 * (digit_span(a) + digit_span(b));
}
std::uint64_t multiplying(const Number& a, const Number& b) {
  return 2 * digit_span(a) * digit_span(b);
}
// The 64 allows for quotient digits beyond those of a: a small number divided by a 30-digit
// integer costs 16 * 84 * 31 = 41664.
std::uint64_t dividing(const Number& a, const Number& b) {
  // Long division: up to nine subtractions of the divisor for each digit of the quotient.
  return 16 * (digit_span(a) + 64) * (digit_span(b) + 1);
}

}  // namespace price

// Gives null for an unknown name, which the caller must test for.
const Builtin* find_builtin(std::string_view name) {
  const auto& t = table();
  const auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

// Does not return, so callers use the value as the wanted kind right after it. The message names
// the kind received and not the value, which keeps it short however large the operand is.
void throw_type_error(int operand, std::string_view want, const Datum& got) {
  throw BuiltinError{code::kEvalType, "operand " + std::to_string(operand) + " must be " +
                                          std::string(want) + " but got " + type_name(got)};
}

void throw_builtin_error(std::string text) { throw BuiltinError{code::kBuiltin, std::move(text)}; }

// Returns a reference into value, so it must not be kept past value's life; want_number returns
// its own copy.
const std::string& want_string(const Datum& value, int operand) {
  if (value.kind() != Kind::kString) throw_type_error(operand, "string", value);
  return value.string_value();
}

Number want_number(const Datum& value, int operand) {
  if (value.kind() != Kind::kNumber) throw_type_error(operand, "number", value);
  return value.number_value();
}

// Each failure has its own error: a non-number and a fraction such as 2.5 are type errors, while a
// whole number past 64 bits is a builtin error.
std::int64_t want_int(const Datum& value, int operand) {
  const Number n = want_number(value, operand);
  if (!n.is_integer()) {
    throw BuiltinError{code::kEvalType,
                       "operand " + std::to_string(operand) +
                           " must be integer number but got floating-point number"};
  }
  const auto v = n.to_int64();
  if (!v) throw_builtin_error("operand " + std::to_string(operand) + " is out of range");
  return *v;
}

const Datum& want_kind(const Datum& value, int operand, Kind kind) {
  if (value.kind() != kind) {
    // An empty value of the wanted kind is made just to ask type_name for its name, so both halves
    // of the message use the same words. This happens only on the failing path.
    Datum probe;
    switch (kind) {
      case Kind::kArray:
        probe = Datum::array({});
        break;
      case Kind::kObject:
        probe = Datum::object({});
        break;
      case Kind::kSet:
        probe = Datum::set({});
        break;
      case Kind::kString:
        probe = Datum::string("");
        break;
      case Kind::kBool:
        probe = Datum::boolean(false);
        break;
      default:
        probe = Datum::null();
    }
    throw_type_error(operand, type_name(probe), value);
  }
  return value;
}

}  // namespace qor::core::rego
