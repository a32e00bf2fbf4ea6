// The contract's readers of scalars and enumerations, and the wording of every reading failure.
#include "driver/contract/read.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

namespace qor::contract {
namespace {

// Values quoted in failure texts keep at most this many bytes, followed by "..." when cut (as
// base::json cuts member names), so a hostile value cannot make the text as long as itself.
constexpr std::size_t kMaxQuotedBytes = 64;

// `text` up to the limit, never splitting a UTF-8 sequence, and whether anything was cut.
std::pair<std::string_view, bool> shown(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return {text, false};
  std::size_t end = kMaxQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {text.substr(0, end), true};
}

// A name in backquotes.
std::string backquoted(std::string_view name) {
  const auto [kept, cut] = shown(name);
  return "`" + std::string(kept) + (cut ? "`..." : "`");
}

// A string as the failure texts quote it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view whole) {
  const auto [text, cut] = shown(whole);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

// The shortest text that reads back as `value`, always with a decimal point or an exponent:
// 5.0, 1.5, 0.001, 1e20, 1.25e-7.
std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // value = digits * 10^k, with digits read as an integer; kk is the position of the point.
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string integer_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

// A JSON integer as an unsigned value, when it is one and not negative.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

template <class T>
Read<T> read_unsigned(const Json& value, std::string_view name) {
  if (!value.is_number_integer()) return std::unexpected(read_error::invalid_type(value, name));
  auto number = as_unsigned(value);
  if (!number || *number > std::numeric_limits<T>::max()) {
    return std::unexpected(read_error::invalid_value(read_error::found(value), name));
  }
  return static_cast<T>(*number);
}

template <class T>
Read<T> read_signed(const Json& value, std::string_view name) {
  if (!value.is_number_integer()) return std::unexpected(read_error::invalid_type(value, name));
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(read_error::invalid_value(read_error::found(value), name));
    }
    return static_cast<T>(number);
  }
  const auto number = value.get<std::int64_t>();
  if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
    return std::unexpected(read_error::invalid_value(read_error::found(value), name));
  }
  return static_cast<T>(number);
}

}  // namespace

namespace read_error {

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + integer_text(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found_text, std::string_view expected) {
  return "invalid value: " + std::string(found_text) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field " + backquoted(name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field " + backquoted(name) + ", there are no fields";
  return "unknown field " + backquoted(name) + ", expected " + one_of(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return "unknown variant " + backquoted(name) + ", there are no variants";
  }
  return "unknown variant " + backquoted(name) + ", expected " + one_of(expected);
}

}  // namespace read_error

Read<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(read_error::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(read_error::invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<std::uint32_t> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

Read<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Read<std::int32_t> read_i32(const Json& value) { return read_signed<std::int32_t>(value, "i32"); }

Read<std::int64_t> read_i64(const Json& value) { return read_signed<std::int64_t>(value, "i64"); }

Read<double> read_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return std::unexpected(read_error::invalid_type(value, "f64"));
}

namespace detail {

Read<std::size_t> read_enum_index(const Json& value, const EnumTable& table, bool allow_position) {
  auto by_name = [&](std::string_view name) -> Read<std::size_t> {
    for (std::size_t i = 0; i < table.names.size(); ++i) {
      if (table.names[i] == name) return i;
    }
    for (const auto& alias : table.aliases) {
      if (alias.name == name) return alias.index;
    }
    return std::unexpected(read_error::unknown_variant(name, table.expected));
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(read_error::invalid_value("map", "map with a single key"));
    }
    auto index = by_name(value.begin().key());
    if (!index) return index;
    if (!value.begin().value().is_null()) {
      return std::unexpected(read_error::invalid_type(value.begin().value(), "unit"));
    }
    return index;
  }
  if (allow_position && value.is_number_integer()) {
    if (auto position = as_unsigned(value)) {
      if (*position < table.names.size()) return static_cast<std::size_t>(*position);
      return std::unexpected(read_error::invalid_value(
          read_error::found(value),
          "variant index 0 <= i < " + std::to_string(table.names.size())));
    }
  }
  return std::unexpected(read_error::invalid_type(value, "string or map"));
}

std::string record_expecting(std::string_view name, std::string_view override_text) {
  if (!override_text.empty()) return std::string(override_text);
  return "struct " + std::string(name);
}

std::string length_expecting(std::string_view name, std::size_t count,
                             std::string_view override_text) {
  if (!override_text.empty()) return std::string(override_text);
  return "struct " + std::string(name) + " with " + std::to_string(count) + " elements";
}

std::string too_long(std::size_t length, std::size_t count, bool nested_sequence) {
  if (!nested_sequence) return read_error::invalid_length(length, "fewer elements in array");
  return read_error::invalid_length(
      length, std::to_string(count) + (count == 1 ? " element" : " elements") + " in sequence");
}

}  // namespace detail

}  // namespace qor::contract
