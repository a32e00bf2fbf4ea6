// Datum: one Rego value (JSON plus sets, with exact numbers and keys of any type), shared and
// immutable, so copies are cheap. Also the total order Rego sorts by, and the text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/core/rego/number.h"

namespace qor::core::rego {

// In Rego's sort order; kUndefined is no value at all (an unbound variable, a missing result).
enum class Kind : std::uint8_t {
  kUndefined,
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kSet
};

class Datum {
 public:
  using Members = std::vector<std::pair<Datum, Datum>>;

  Datum() = default;
  static Datum null();
  static Datum boolean(bool value);
  static Datum number(const Number& value);
  // A number as its text wrote it: Rego keeps a number's text, and hands Go's fmt (sprintf) a
  // float64 for one written with a fraction or an exponent (1.0, 1e21) whatever its value.
  static Datum number(const Number& value, bool written_as_float);
  // As above, with the text the number was written with (a literal, a JSON text): Rego writes a
  // number back as its text (json.marshal(1e3) is "1e3"). Kept only where it differs from the
  // number's own form.
  static Datum number(const Number& value, bool written_as_float, std::string_view text);
  static Datum integer(std::int64_t value) { return number(Number(value)); }
  static Datum string(std::string value);
  static Datum array(std::vector<Datum> items);
  // Sorts and drops repeated members.
  static Datum set(std::vector<Datum> items);
  // Sorts by key; a repeated key keeps its last value.
  static Datum object(Members members);
  // For callers that already hold sorted, unique members.
  static Datum sorted_set(std::vector<Datum> items);
  static Datum sorted_object(Members members);

  Kind kind() const { return kind_; }
  bool defined() const { return kind_ != Kind::kUndefined; }
  bool is_false() const { return kind_ == Kind::kBool && !flag_; }
  bool bool_value() const { return flag_; }
  Number number_value() const;
  // Whether a number was written with a fraction or an exponent (see number(value, bool)).
  bool written_as_float() const { return kind_ == Kind::kNumber && flag_; }
  // The text a number was written with where it differs from its own form, else empty.
  std::string_view number_text() const;
  bool is_small_number() const {
    return kind_ == Kind::kNumber && (payload_ == nullptr || (written_ && !written_big()));
  }
  std::int64_t small_number() const { return small_; }
  const std::string& string_value() const;
  const std::vector<Datum>& items() const;  // array elements or set members
  const Members& members() const;           // object members, sorted by key
  std::size_t size() const;                 // elements, members or code points of a string
  // How many values this one is made of, counting a shared part every time it occurs, a
  // string as a part for every 32 bytes and a number past 64 bits as 16 (what a walk over it
  // costs); saturates.
  std::uint64_t weight() const;
  // Levels of arrays, objects and sets: 0 for any other value, 1 for one holding no collection;
  // saturates. Walks of a value (comparing it, writing it, letting it go) recurse once a level.
  std::size_t depth() const { return depth_; }

  // The storage this value shares with its copies (nullptr for a value held inline): copies of
  // one value give the same address, equal values made apart do not.
  const void* shared_part() const { return payload_.get(); }

  // Object member value, or nullptr.
  const Datum* find(const Datum& key) const;
  bool set_contains(const Datum& member) const;
  // The value under `key` in an array (an integral index), object or set (the member itself);
  // undefined otherwise.
  Datum get(const Datum& key) const;

 private:
  static Datum with_items(Kind kind, std::vector<Datum> items);

  bool written_big() const;

  Kind kind_ = Kind::kUndefined;
  bool flag_ = false;  // a boolean's value; whether a number was written as a float
  // A number whose payload is its WrittenNumber (its digits and its text) rather than its digits.
  bool written_ = false;
  std::uint16_t depth_ = 0;
  std::int64_t small_ = 0;
  std::shared_ptr<const void> payload_;
};

// Rego's total order: null < booleans < numbers < strings < arrays < objects < sets.
int compare(const Datum& a, const Datum& b);
bool operator==(const Datum& a, const Datum& b);
struct DatumLess {
  bool operator()(const Datum& a, const Datum& b) const { return compare(a, b) < 0; }
};

// "null", "boolean", "number", "string", "array", "object" or "set".
const char* type_name(const Datum& value);

// The value as a Rego literal: strings quoted, ", " between items, an empty set as set(). Text
// past `max_bytes` is cut and ends in "...".
std::string to_text(const Datum& value, std::size_t max_bytes = 1u << 20);
// As to_text, but a string at the top is written bare (what %v and %s print). False when the
// text would pass `max_bytes`.
bool write_display(const Datum& value, std::string& out, std::size_t max_bytes);
std::string to_display(const Datum& value);

// JSON form: sets become sorted arrays and non-string keys their compact JSON text.
nlohmann::json to_json(const Datum& value);

struct DocumentLimits {
  std::size_t max_bytes = 1u << 20;  // strings, names and 8 bytes per value, summed
  std::size_t max_depth = 64;
};

// Reads a JSON document; refuses invalid UTF-8, non-finite numbers, and documents over limits.
// A stop requested through `stop`, read every few thousand values, ends the reading with
// kReadingStopped.
std::expected<Datum, std::string> from_json(const nlohmann::json& value,
                                            const DocumentLimits& limits,
                                            const std::stop_token& stop = {});
// One member of an input object: its value read where it lies and, when known, the JSON text the
// value was parsed from. A parsed value holds as a double every number past 64-bit integers and
// every fraction, losing digits a double cannot hold; the text gives them back.
struct JsonMember {
  std::string_view name;
  const nlohmann::json* value;
  std::string_view text = {};
};
// The object of `members` read twice where their texts and values differ. `written` reads each
// number as its text writes it, as Rego reads the text; `held`, given only when some number's
// text writes another value than its double holds (18446744073709551617 for the double 2^64,
// 1e-400 for 0), reads each as the double (Number::held_by): what a caller acting on the parsed
// value acts on.
struct InputReadings {
  Datum written;
  std::optional<Datum> held;
};
// Reads the object of `members`, each value a level below the object. A number of a member's
// value takes the value its text writes when the value still holds, at that place, the double
// the text rounds to (anything else the value holds is read as it is). The text is read only
// when the value holds a double; it must then be one JSON value (no repeated member names)
// within the document's depth.
std::expected<InputReadings, std::string> object_from_json(std::span<const JsonMember> members,
                                                           const DocumentLimits& limits,
                                                           const std::stop_token& stop = {});
inline constexpr const char* kReadingStopped = "reading stopped";
// What reading an argument text ends with when it writes a number past the digits (500) or the
// exponent a number holds: a bound of ours, which fails the decision.
inline constexpr const char* kNumberPastBound =
    "document holds a number past the digits or exponent a decision holds";
// Checks a value built elsewhere (a Rego literal) against the same limits.
std::expected<void, std::string> check_document(const Datum& value, const DocumentLimits& limits);

}  // namespace qor::core::rego
