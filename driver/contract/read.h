// Strict readers of the contract's records from an already parsed JSON value: scalars, lists,
// enumerations and records in their object and array forms, with the failure texts that the
// driver's callers and peers quote word for word.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qor::contract {

using Json = base::json::Value;

// A read value, or the one English text that says why it could not be read.
template <class T>
using Read = std::expected<T, std::string>;

// The failure texts. `found` describes a JSON value the way every text names it: "null",
// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"a\"", "sequence", "map".
namespace read_error {
std::string found(const Json& value);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <length>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);
// "unknown field `<name>`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two)
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `<name>`, expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
}  // namespace read_error

Read<bool> read_bool(const Json& value);
Read<std::string> read_string(const Json& value);
Read<std::uint32_t> read_u32(const Json& value);
Read<std::uint64_t> read_u64(const Json& value);
Read<std::int32_t> read_i32(const Json& value);
Read<std::int64_t> read_i64(const Json& value);
// Any JSON number, integers converted to the nearest double.
Read<double> read_f64(const Json& value);

// Codec<T>::read reads one T. Defined for the scalars above, JSON values, lists, optional
// values (null reads as absent), enumerations (EnumTraits) and records (a static T::read).
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Read<bool> read(const Json& value) { return read_bool(value); }
};
template <>
struct Codec<std::string> {
  static Read<std::string> read(const Json& value) { return read_string(value); }
};
template <>
struct Codec<std::uint32_t> {
  static Read<std::uint32_t> read(const Json& value) { return read_u32(value); }
};
template <>
struct Codec<std::uint64_t> {
  static Read<std::uint64_t> read(const Json& value) { return read_u64(value); }
};
template <>
struct Codec<std::int32_t> {
  static Read<std::int32_t> read(const Json& value) { return read_i32(value); }
};
template <>
struct Codec<std::int64_t> {
  static Read<std::int64_t> read(const Json& value) { return read_i64(value); }
};
template <>
struct Codec<double> {
  static Read<double> read(const Json& value) { return read_f64(value); }
};
template <>
struct Codec<Json> {
  static Read<Json> read(const Json& value) { return value; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto item = Codec<T>::read(value);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<T>{std::move(*item)};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(read_error::invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
      auto item = Codec<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }
};

// Enumerations. Specialise EnumTraits<E> with `kNames`, the wire strings in ordinal order; an
// enumeration that also accepts other spellings adds `kAliases` and `kExpected` (the accepted
// names as failure texts list them).
struct EnumAlias {
  std::string_view name;
  std::size_t index;
};

template <class E>
struct EnumTraits;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumTraits<E>::kNames;
};

namespace detail {
struct EnumTable {
  std::span<const std::string_view> names;
  std::span<const EnumAlias> aliases;
  std::span<const std::string_view> expected;
};
// A JSON string naming a value, or an object whose one member names it and holds null. With
// `allow_position`, also an unsigned integer giving the value's position (0, 1, ...).
Read<std::size_t> read_enum_index(const Json& value, const EnumTable& table, bool allow_position);

template <Enumeration E>
constexpr EnumTable enum_table() {
  using Traits = EnumTraits<E>;
  EnumTable table{Traits::kNames, {}, Traits::kNames};
  if constexpr (requires { Traits::kAliases; }) table.aliases = Traits::kAliases;
  if constexpr (requires { Traits::kExpected; }) table.expected = Traits::kExpected;
  return table;
}
}  // namespace detail

template <Enumeration E>
Read<E> read_enum(const Json& value, bool allow_position = false) {
  auto index = detail::read_enum_index(value, detail::enum_table<E>(), allow_position);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Reads the value, or its position in the list: the reading of a value taken out of a merged
// part of a record.
template <Enumeration E>
Read<E> read_enum_or_position(const Json& value) {
  return read_enum<E>(value, true);
}

template <Enumeration E>
struct Codec<E> {
  static Read<E> read(const Json& value) { return read_enum<E>(value); }
};

template <Enumeration E>
constexpr std::string_view to_string(E value) {
  return EnumTraits<E>::kNames[static_cast<std::size_t>(value)];
}

template <Enumeration E>
Json to_json(E value) {
  return Json(std::string(to_string(value)));
}

// Records: a type with `static Read<T> read(const Json&)`.
template <class T>
concept Record = requires(const Json& value) {
  { T::read(value) } -> std::same_as<Read<T>>;
};

template <Record T>
struct Codec<T> {
  static Read<T> read(const Json& value) { return T::read(value); }
};

// How a member may be left out.
enum class Presence : std::uint8_t {
  kRequired,   // missing from an object or short of an array: a failure
  kOptional,   // may be missing from an object (reads as absent); its array position is needed
  kDefaulted,  // may be missing from an object or from the end of an array
};

// What the object form does with a member of another name.
enum class Unknown : std::uint8_t { kSkip, kRefuse, kKeep };

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Read<void> (*read)(T& record, const Json& value);
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};
template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};
}  // namespace detail

// One member of a record read by `Reader` (by default the member type's codec). An optional
// member may be missing from an object; any other member is required unless told otherwise.
template <auto Member,
          auto Reader = &Codec<typename detail::MemberOf<decltype(Member)>::Value>::read>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> field(
    std::string_view name,
    Presence presence = detail::IsOptional<typename detail::MemberOf<decltype(Member)>::Value>{}
                            ? Presence::kOptional
                            : Presence::kRequired) {
  using Class = typename detail::MemberOf<decltype(Member)>::Class;
  return {name, presence, [](Class& record, const Json& value) -> Read<void> {
            auto read = Reader(value);
            if (!read) return std::unexpected(std::move(read.error()));
            record.*Member = std::move(*read);
            return {};
          }};
}

using Extra = std::map<std::string, Json>;

// No record of the contract has more members: the object form keeps one flag per member.
inline constexpr std::size_t kMaxRecordMembers = 64;

// The members of a record in declaration order, taken from the array that lists them; a list
// longer than kMaxRecordMembers does not compile.
template <class T>
struct FieldList : std::span<const Field<T>> {
  template <std::size_t N>
  requires(N <= kMaxRecordMembers) constexpr FieldList(
      const std::array<Field<T>, N>& fields)  // NOLINT: converts in layouts
      : std::span<const Field<T>>(fields) {}
};

template <class T>
struct RecordLayout {
  std::string_view name;  // the record's name in failure texts ("struct <name>")
  FieldList<T> fields;
  Unknown unknown = Unknown::kSkip;
  bool array_form = true;
  Extra T::*extra = nullptr;  // where Unknown::kKeep puts other members
  // Overrides of the default failure texts: the expected kind ("struct <name>") and the short
  // array's expectation ("struct <name> with <n> elements").
  std::string_view expecting = {};
  std::string_view length_expecting = {};
  // An array that was handed on from a larger one (the members of a tagged union's variant):
  // a long one fails expecting "<n> elements in sequence".
  bool nested_sequence = false;
};

namespace detail {
std::string record_expecting(std::string_view name, std::string_view override_text);
std::string length_expecting(std::string_view name, std::size_t count,
                             std::string_view override_text);
std::string too_long(std::size_t length, std::size_t count, bool nested_sequence);
}  // namespace detail

// The object form: members in the object's (sorted) order, each read as soon as it is met;
// then the first required member that was missing, in declaration order.
template <class T>
Read<void> read_object_into(T& record, const RecordLayout<T>& layout, const Json& object) {
  std::array<bool, kMaxRecordMembers> seen{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    std::size_t index = 0;
    while (index < layout.fields.size() && layout.fields[index].name != key) ++index;
    if (index < layout.fields.size()) {
      seen[index] = true;
      if (auto read = layout.fields[index].read(record, it.value()); !read) return read;
      continue;
    }
    if (layout.unknown == Unknown::kRefuse) {
      std::vector<std::string_view> names;
      for (const auto& f : layout.fields) names.push_back(f.name);
      return std::unexpected(read_error::unknown_field(key, names));
    }
    if (layout.unknown == Unknown::kKeep) (record.*layout.extra).emplace(key, it.value());
  }
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (!seen[i] && layout.fields[i].presence == Presence::kRequired) {
      return std::unexpected(read_error::missing_field(layout.fields[i].name));
    }
  }
  return {};
}

// The array form: the members' values in declaration order.
template <class T>
Read<void> read_array_into(T& record, const RecordLayout<T>& layout, const Json& array) {
  const std::size_t count = layout.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i < array.size()) {
      if (auto read = layout.fields[i].read(record, array[i]); !read) return read;
    } else if (layout.fields[i].presence != Presence::kDefaulted) {
      return std::unexpected(read_error::invalid_length(
          i, detail::length_expecting(layout.name, count, layout.length_expecting)));
    }
  }
  if (array.size() > count) {
    return std::unexpected(detail::too_long(array.size(), count, layout.nested_sequence));
  }
  return {};
}

template <class T>
Read<T> read_record(const RecordLayout<T>& layout, const Json& value) {
  T record{};
  Read<void> read;
  if (value.is_object()) {
    read = read_object_into(record, layout, value);
  } else if (value.is_array() && layout.array_form) {
    read = read_array_into(record, layout, value);
  } else {
    return std::unexpected(
        read_error::invalid_type(value, detail::record_expecting(layout.name, layout.expecting)));
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace qor::contract
