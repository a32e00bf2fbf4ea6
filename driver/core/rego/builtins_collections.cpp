// Array, object and set built-ins.
#include <algorithm>
#include <bit>
#include <map>

#include "driver/core/rego/builtins.h"

namespace qor::core::rego {
namespace {

// Implements the array, object and set functions that add_collection_builtins registers by name
// and arity. Each checks its operands' kinds, pays the context for the work ahead and only then
// builds a new value, so an evaluation that cannot pay stops before the work is done. Objects and
// sets keep their members sorted by DatumLess, so results that preserve that order go straight to
// sorted_set or sorted_object, while set_union, whose elements arrive out of order, uses
// Datum::set. Removing and filtering share sorted_keys, and both object unions share merge.
Datum array_concat(BuiltinContext& ctx, Args a) {
  const auto& x = want_kind(a[0], 1, Kind::kArray).items();
  const auto& y = want_kind(a[1], 2, Kind::kArray).items();
  ctx.pay(price::elements(x.size() + y.size()));
  std::vector<Datum> out;
  out.reserve(x.size() + y.size());
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return Datum::array(std::move(out));
}

Datum array_slice(BuiltinContext& ctx, Args a) {
  const auto& x = want_kind(a[0], 1, Kind::kArray).items();
  const auto n = static_cast<std::int64_t>(x.size());
  // Bounds outside the array are clamped, not refused: on 5 elements, -2 and 9 become 0 and 5 and
  // give the whole array. Both end up in 0..n, so the iterator arithmetic below stays in range.
  const std::int64_t from = std::clamp<std::int64_t>(want_int(a[1], 2), 0, n);
  const std::int64_t to = std::clamp<std::int64_t>(want_int(a[2], 3), 0, n);
  if (from >= to) return Datum::array({});
  ctx.charge(static_cast<std::uint64_t>(to - from));
  return Datum::array(std::vector<Datum>(x.begin() + from, x.begin() + to));
}

Datum array_reverse(BuiltinContext& ctx, Args a) {
  const auto& items = want_kind(a[0], 1, Kind::kArray).items();
  ctx.pay(price::elements(items.size()));
  std::vector<Datum> out = items;
  std::reverse(out.begin(), out.end());
  return Datum::array(std::move(out));
}

Datum array_flatten(BuiltinContext& ctx, Args a) {
  const auto& items = want_kind(a[0], 1, Kind::kArray).items();
  // Pays first for looking at every item to count the result, then for the elements themselves.
  // Only one level is opened: [1, [2, [3]]] counts 1 + 2 and gives [1, 2, [3]].
  ctx.pay(price::product(items.size(), price::kPart));
  std::size_t count = 0;
  for (const Datum& item : items) count += item.kind() == Kind::kArray ? item.items().size() : 1;
  ctx.pay(price::elements(count));
  std::vector<Datum> out;
  out.reserve(count);
  for (const Datum& item : items) {
    if (item.kind() == Kind::kArray) {
      out.insert(out.end(), item.items().begin(), item.items().end());
    } else {
      out.push_back(item);
    }
  }
  return Datum::array(std::move(out));
}

// A missing key gives the default a[2] instead of undefined. With a path every step must be found:
// an empty path gives the object itself, and meeting a value that is neither object nor array
// before the path ends gives the default.
Datum object_get(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  if (a[1].kind() != Kind::kArray) {
    ctx.pay(price::lookup(a[1], obj.members().size()));
    const Datum* found = obj.find(a[1]);
    return found != nullptr ? *found : a[2];
  }
  // An array key is a path into nested objects and arrays.
  Datum current = obj;
  for (const Datum& step : a[1].items()) {
    if (current.kind() != Kind::kObject && current.kind() != Kind::kArray) return a[2];
    ctx.pay(price::lookup(step, current.members().size()));
    current = current.get(step);
    if (!current.defined()) return a[2];
  }
  return current;
}

Datum object_keys(BuiltinContext& ctx, Args a) {
  const auto& members = want_kind(a[0], 1, Kind::kObject).members();
  ctx.pay(price::elements(members.size()));
  std::vector<Datum> keys;
  for (const auto& member : members) {
    keys.push_back(member.first);
  }
  // Members are already in key order with distinct keys, so the keys need no sorting.
  return Datum::sorted_set(std::move(keys));
}

// The keys named by an array, a set or an object's keys.
std::vector<Datum> key_list(const Datum& v, int operand) {
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kSet:
      return v.items();
    case Kind::kObject: {
      std::vector<Datum> keys;
      for (const auto& member : v.members()) keys.push_back(member.first);
      return keys;
    }
    default:
      throw_type_error(operand, "one of {object, set, array}", v);
  }
}

// The keys of `v` sorted, paid for with the lookup of every member of `obj` among them: a walk of
// `obj` for each halving of the keys, and one walk when there are none to halve.
std::vector<Datum> sorted_keys(BuiltinContext& ctx, const Datum& v, int operand, const Datum& obj) {
  const std::size_t count = v.kind() == Kind::kObject ? v.members().size() : v.items().size();
  // bit_width gives the halvings of a binary search: 5 keys take 3. For 0 keys it gives 0, which
  // max raises to 1 because the object is still walked.
  const auto halvings = std::max<std::uint64_t>(std::bit_width(count), 1);
  ctx.pay(price::sum(price::sum(price::sort(v.weight(), count), price::elements(count)),
                     price::product(price::walk(obj), halvings)));
  std::vector<Datum> keys = key_list(v, operand);
  std::sort(keys.begin(), keys.end(), DatumLess());
  return keys;
}

Datum object_remove(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  const std::vector<Datum> drop = sorted_keys(ctx, a[1], 2, obj);
  Datum::Members kept;
  // Members are visited in the object's own order, so what is kept is still sorted, as
  // sorted_object requires. Listed keys the object lacks have no effect.
  for (const auto& member : obj.members()) {
    if (!std::binary_search(drop.begin(), drop.end(), member.first, DatumLess())) {
      kept.push_back(member);
    }
  }
  return Datum::sorted_object(std::move(kept));
}

Datum object_filter(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  const std::vector<Datum> keep = sorted_keys(ctx, a[1], 2, obj);
  Datum::Members kept;
  for (const auto& member : obj.members()) {
    if (std::binary_search(keep.begin(), keep.end(), member.first, DatumLess())) {
      kept.push_back(member);
    }
  }
  return Datum::sorted_object(std::move(kept));
}

// Objects merge member by member, b winning; anything else is replaced by b.
Datum merge(const Datum& a, const Datum& b, BuiltinContext& ctx) {
  if (a.kind() != Kind::kObject || b.kind() != Kind::kObject) return b;
  const std::size_t count = a.members().size() + b.members().size();
  ctx.pay(price::sum(
      price::elements(count),
      price::product(price::sum(price::walk(a), price::walk(b)), std::bit_width(count))));
  std::map<Datum, Datum, DatumLess> out(a.members().begin(), a.members().end());
  for (const auto& [key, value] : b.members()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, value);
    } else {
      // Only keys present on both sides recurse, and each nested merge of two objects pays for
      // itself; if either value is no object, b's value is taken at once.
      it->second = merge(it->second, value, ctx);
    }
  }
  return Datum::sorted_object(Datum::Members(out.begin(), out.end()));
}

Datum object_union(BuiltinContext& ctx, Args a) {
  return merge(want_kind(a[0], 1, Kind::kObject), want_kind(a[1], 2, Kind::kObject), ctx);
}

Datum object_union_n(BuiltinContext& ctx, Args a) {
  Datum out = Datum::object({});
  for (const Datum& item : want_kind(a[0], 1, Kind::kArray).items()) {
    if (item.kind() != Kind::kObject) throw_type_error(1, "array of objects", a[0]);
    // Folding from the left lets later objects win. Each round pays again for walking what has
    // been gathered so far.
    out = merge(out, item, ctx);
  }
  return out;
}

Datum set_union(BuiltinContext& ctx, Args a) {
  const auto& sets = want_kind(a[0], 1, Kind::kSet).items();
  ctx.pay(price::product(sets.size(), price::kPart));
  std::size_t count = 0;
  for (const Datum& s : sets) {
    if (s.kind() != Kind::kSet) throw_type_error(1, "set of sets", a[0]);
    count += s.items().size();
  }
  // Duplicates across the sets are counted in the price, since they are copied and sorted too: {1,
  // 2} and {2, 3} are paid as 4 elements and give 3.
  ctx.pay(price::sum(price::sort(a[0].weight(), count), price::elements(count)));
  std::vector<Datum> out;
  out.reserve(count);
  for (const Datum& s : sets) out.insert(out.end(), s.items().begin(), s.items().end());
  return Datum::set(std::move(out));
}

Datum set_intersection(BuiltinContext& ctx, Args a) {
  const auto& sets = want_kind(a[0], 1, Kind::kSet).items();
  // sets[0] is read below, so the case of no sets must leave first.
  if (sets.empty()) return Datum::set({});
  for (const Datum& s : sets) {
    if (s.kind() != Kind::kSet) throw_type_error(1, "set of sets", a[0]);
  }
  ctx.pay(price::elements(sets[0].items().size()));
  std::vector<Datum> out = sets[0].items();
  for (std::size_t i = 1; i < sets.size(); ++i) {
    // What is left is a part of the first set: merging walks no more than both.
    ctx.pay(price::sum(price::sum(price::walk(sets[0]), price::walk(sets[i])),
                       price::elements(out.size())));
    std::vector<Datum> next;
    // Both ranges are sorted by DatumLess, so one linear merge finds the common elements and
    // leaves next sorted for the following round.
    std::set_intersection(out.begin(), out.end(), sets[i].items().begin(), sets[i].items().end(),
                          std::back_inserter(next), DatumLess());
    out = std::move(next);
  }
  return Datum::sorted_set(std::move(out));
}

}  // namespace

void add_collection_builtins(std::vector<Builtin>& t) {
  // The number is the arity. It must cover the highest operand the function reads, as the
  // functions index their arguments without checking how many there are.
  t.insert(t.end(), {
                        {"array.concat", 2, array_concat},
                        {"array.slice", 3, array_slice},
                        {"array.reverse", 1, array_reverse},
                        {"array.flatten", 1, array_flatten},
                        {"object.get", 3, object_get},
                        {"object.keys", 1, object_keys},
                        {"object.remove", 2, object_remove},
                        {"object.filter", 2, object_filter},
                        {"object.union", 2, object_union},
                        {"object.union_n", 1, object_union_n},
                        {"union", 1, set_union},
                        {"intersection", 1, set_intersection},
                    });
}

}  // namespace qor::core::rego
