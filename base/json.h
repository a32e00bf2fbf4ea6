// Strict JSON for untrusted input: bounded size and depth, duplicate keys refused, valid UTF-8
// only, nothing after the value; typed member readers that records are built from; and the one
// compact writer (object members in ascending byte order of their names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

// nlohmann's default json keeps object members in a std::map: sorted by UTF-8 bytes.
using Value = nlohmann::json;
// Members kept in insertion order, for the records whose member order the pages or peers read
// (a status script compared byte for byte, a reply whose members come in a fixed order).
using Ordered = nlohmann::ordered_json;

enum class Duplicates {
  kRefuse,    // a repeated member name is an error (the default for untrusted input)
  kKeepLast,  // a repeated member name keeps its last value (readers that peers rely on)
};

struct ParseOptions {
  std::size_t max_bytes = 64u * 1024 * 1024;
  std::size_t max_depth = 128;  // arrays and objects nested deeper than this are refused
  // Values built (every scalar, array and object, members' values included); text under
  // `max_bytes` can otherwise build tens of times its size (2 bytes of "{}" become an object).
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  Duplicates duplicates = Duplicates::kRefuse;
};

struct ParseError {
  std::string message;     // what is wrong, e.g. "duplicate key \"a\""
  std::size_t offset = 0;  // byte offset in the input where it was noticed
  // "<message> at byte <offset>"
  std::string text() const;
};

// Parses exactly one JSON value; white space may surround it, nothing else may follow.
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Compact text: no spaces or line breaks, members sorted, non-ASCII kept as UTF-8. Never throws:
// invalid UTF-8 in a string or member name is written as U+FFFD.
std::string write(const Value& value);
// As `write`, appended to `out`: for writers that put values between parts of their own.
void write_to(std::string& out, const Value& value);
// As `write`, but refuses a value holding invalid UTF-8, for callers that must report it.
std::expected<std::string, std::string> write_checked(const Value& value);
// The ordered form: members in the order they were inserted, otherwise as `write` and
// `write_checked`.
std::string write_ordered(const Ordered& value);
std::expected<std::string, std::string> write_ordered_checked(const Ordered& value);

// Member readers. `object` must be a JSON object; each error text names the member, e.g.
// `member "count": expected an unsigned integer`. Integers are JSON integers only: 1.0, -1 (for
// unsigned) and "5" are refused. Required readers refuse a missing member and null.
std::expected<bool, std::string> get_bool(const Value& object, std::string_view key);
std::expected<std::string, std::string> get_string(const Value& object, std::string_view key);
std::expected<std::uint64_t, std::string> get_u64(const Value& object, std::string_view key);
std::expected<std::uint32_t, std::string> get_u32(const Value& object, std::string_view key);
std::expected<std::int64_t, std::string> get_i64(const Value& object, std::string_view key);
std::expected<double, std::string> get_f64(const Value& object, std::string_view key);

// Optional readers: a missing member and null both give nullopt; a present value of the wrong
// type is an error.
std::expected<std::optional<bool>, std::string> get_optional_bool(const Value& object,
                                                                  std::string_view key);
std::expected<std::optional<std::string>, std::string> get_optional_string(const Value& object,
                                                                           std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> get_optional_u64(const Value& object,
                                                                          std::string_view key);
std::expected<std::optional<std::uint32_t>, std::string> get_optional_u32(const Value& object,
                                                                          std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> get_optional_i64(const Value& object,
                                                                         std::string_view key);
std::expected<std::optional<double>, std::string> get_optional_f64(const Value& object,
                                                                   std::string_view key);

// Refuses an object holding any member not in `allowed`: `unknown member "x"`.
std::expected<void, std::string> only_members(const Value& object,
                                              std::initializer_list<std::string_view> allowed);

// A record read from either JSON form: an object as it is, or an array holding exactly the
// record's fields in declared order, given back as an object keyed by `fields` so one member
// reader serves both. Any other kind, or an array of another length, is refused with a text that
// names `record_name` ("struct DaemonResponse").
std::expected<Value, std::string> record_members(const Value& value, std::string_view record_name,
                                                 std::initializer_list<std::string_view> fields);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace base::json
