// Strict JSON reading on nlohmann's SAX parser with a value builder of our own, the typed member
// readers records are built from, and the compact writer.
#include "base/json.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace base::json {
namespace {

// Reads JSON text into a Value under limits on bytes, nesting depth and value count, reads typed
// members out of such values, and writes values back in compact form. Parsing starts with checks
// on the raw text, then drives nlohmann's SAX parser, whose events go to a builder that assembles
// the tree and can stop the parse by returning false. The input iterator and the builder share one
// "read up to here" pointer, which gives the builder's own errors their byte offsets. The member
// readers pair one lookup with one converter per type, and bad input comes back as an error in
// std::expected rather than as an exception.
constexpr std::size_t kMaxQuotedBytes = 64;
constexpr std::size_t kMaxMessageBytes = 200;
// What a std::string holds without allocating (libstdc++'s small buffer).
constexpr std::size_t kSmallNameBytes = 15;

// A member name in JSON quotes for error texts; long names are cut so a hostile key cannot bloat
// the message.
std::string display_name(std::string_view text) {
  // Cutting by bytes can split a multi-byte character; the replace handler turns the broken tail
  // into U+FFFD, where the default strict one would throw while an error text is being made.
  // Escapes are added after the cut, so the result can be longer than 64 bytes.
  const bool cut = text.size() > kMaxQuotedBytes;
  std::string shown = Value(std::string(text.substr(0, kMaxQuotedBytes)))
                          .dump(-1, ' ', false, Value::error_handler_t::replace);
  if (cut) shown += "...";
  return shown;
}

// Hands nlohmann's lexer the input and notes how far it has read, so errors found by the builder
// (duplicate keys, depth) carry a byte offset like the lexer's own.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // read_to points at a pointer owned by the caller, so copies of the iterator made inside the
  // parser still report to the same place.
  CountingIterator(const char* at, const char** read_to) : at_(at), read_to_(read_to) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // The end iterator is built with a null read_to, as it marks a position and has no progress to
    // report.
    if (read_to_ != nullptr) *read_to_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions alone: the running iterator and the end one hold different read_to pointers
  // and must still compare equal at the end of the text.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** read_to_ = nullptr;
};

// Turns nlohmann's exception text into a short message: no "[json.exception...]" tag, no
// line/column (the offset is given separately), no echo of the offending token (it can be long
// and hold invalid UTF-8).
std::string describe(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error at line ")) {
    const std::size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  // The library's overflow text quotes the number itself, so it is replaced whole instead of
  // trimmed.
  if (what.starts_with("number overflow")) return "number out of range";
  if (what.find("ill-formed UTF-8") != std::string_view::npos) {
    return what.find("object key") != std::string_view::npos ? "invalid UTF-8 in an object key"
                                                             : "invalid UTF-8 in a string";
  }
  const std::size_t echo = what.find("; last read: ");
  if (echo != std::string_view::npos) what = what.substr(0, echo);
  std::string message;
  // Bytes outside printable ASCII become '?', so the message is plain one-line text, and at most
  // kMaxMessageBytes of it are kept.
  for (const char c : what.substr(0, kMaxMessageBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    message += (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  return message.empty() ? "syntax error" : message;
}

// Builds the value from SAX events, refusing what nlohmann's parser allows but we do not.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // Keeps a view and references, not copies: the text, the options and the pointer behind read_to
  // must outlive the builder. read_to has two levels of indirection so that the builder sees the
  // current position and not the one at construction.
  Builder(std::string_view text, const ParseOptions& options, const char* const* read_to)
      : text_(text), options_(options), read_to_(read_to) {}

  // The second argument of scalar says whether the event was a number, which finish needs to work
  // out where the value ended.
  bool null() { return scalar(Value(nullptr), false); }
  bool boolean(bool value) { return scalar(Value(value), false); }
  bool number_integer(number_integer_t value) { return scalar(Value(value), true); }
  bool number_unsigned(number_unsigned_t value) { return scalar(Value(value), true); }
  bool number_float(number_float_t value, const string_t&) { return scalar(Value(value), true); }
  bool string(string_t& value) { return scalar(Value(std::move(value)), false); }
  bool binary(binary_t&) { return fail("binary value", consumed()); }  // not produced by JSON text

  // The parser's size hint is ignored; containers start empty and grow as their contents arrive.
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    // The parser reports names only directly inside an object, so the innermost open container is
    // an object here.
    auto& members = stack_.back()->get_ref<Value::object_t&>();
    if (options_.duplicates == Duplicates::kRefuse && members.contains(name)) {
      // Noticed at the closing quote of the repeated name.
      return fail("duplicate key " + display_name(name), consumed() - 1);
    }
    // A name longer than the string's own small buffer is one more allocation, as large as a
    // small value's: it counts as a value too, so the bound on values bounds the memory.
    if (name.size() > kSmallNameBytes) {
      // A 16-byte name with a number as its value therefore uses up two of max_values, while a
      // 15-byte name uses one.
      if (!room_for_value()) return false;
      ++values_;
    }
    // With kKeepLast the later value is assigned over the earlier one.
    member_ = &members[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    // Once the root value is complete, whatever the parser complains about lies behind it, so its
    // own message and position are dropped in favour of the first byte that does not belong.
    if (done_) return fail("trailing data after the JSON value", trailing_offset());
    // nlohmann's position counts the characters read, so the last one read sits at position - 1;
    // the test for zero keeps the unsigned subtraction from wrapping.
    return fail(describe(error.what()), position > 0 ? position - 1 : 0);
  }

  // Moves the tree out, so it is to be called once, after a parse that succeeded.
  Value take_value() { return std::move(root_); }
  ParseError take_error() { return std::move(error_); }

 private:
  // Number of bytes handed to the lexer so far; minus one, it is the offset of the last byte read.
  std::size_t consumed() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }

  // First byte after the value that is not white space.
  std::size_t trailing_offset() const {
    std::size_t at = value_end_;
    while (at < text_.size() &&
           (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) {
      ++at;
    }
    return at;
  }

  // Callbacks return this result directly: the false makes nlohmann stop, and parse then picks up
  // the stored error.
  bool fail(std::string message, std::size_t offset) {
    error_ = ParseError{std::move(message), offset};
    return false;
  }

  // Puts a value where the parse currently stands: as the root, at the end of the open array, or
  // in the member named last. Returns its final address so that open can push it. It counts the
  // value but does not check the limit, so room_for_value has to come first.
  Value* place(Value&& value) {
    ++values_;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // Before a value is built: false (and the error set) when it would pass the value limit.
  bool room_for_value() {
    // Containers count as values too: [1,2,3] needs a limit of at least 4, one for the array and
    // three for its elements.
    if (values_ < options_.max_values) return true;
    return fail("more than " + std::to_string(options_.max_values) + " values", consumed() - 1);
  }

  bool scalar(Value&& value, bool number) {
    if (!room_for_value()) return false;
    place(std::move(value));
    // An empty stack after placing means the scalar was the root itself, so the document is
    // complete.
    if (stack_.empty()) finish(number);
    return true;
  }

  bool open(Value&& container) {
    if (!room_for_value()) return false;
    // The stack size is the number of containers already open. With max_depth 2, [[1]] passes,
    // while the third bracket of [[[ finds a size of 2 and is refused at its own offset. A limit
    // of 0 refuses any container.
    if (stack_.size() >= options_.max_depth) {
      return fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels",
                  consumed() - 1);
    }
    // place must run before the push, since it takes the top of the stack as the parent; the
    // container would otherwise be its own parent.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // The parser has matched the brackets before it reports an end, so there is an open container
    // to pop.
    stack_.pop_back();
    if (stack_.empty()) finish(false);
    return true;
  }

  // The lexer reads one byte past a number before putting it back, so a number ends one byte
  // before what has been read.
  void finish(bool number) {
    done_ = true;
    // For "1 x" the lexer has read two bytes when it reports the number, so the value ends at 1,
    // and trailing_offset then skips the space and reports byte 2. Strings and containers end at
    // their closing character, with nothing read beyond it.
    value_end_ = number ? consumed() - 1 : consumed();
  }

  std::string_view text_;
  // A reference, so the limits are read from the caller's object at each check.
  const ParseOptions& options_;
  const char* const* read_to_;
  Value root_;
  // Open containers, innermost last. The pointers stay valid although arrays reallocate as they
  // grow: a container gets no new element while a child of it is open, and the child is popped
  // before the next one is added.
  std::vector<Value*> stack_;
  // Target for the next value inside an object, set by key; not used for array elements or the
  // root.
  Value* member_ = nullptr;
  bool done_ = false;
  // Values placed plus long names, compared with max_values.
  std::size_t values_ = 0;
  std::size_t value_end_ = 0;
  ParseError error_;
};

// "a boolean", "a negative integer"... for "expected X, got Y" texts.
std::string kind(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
      // The parser delivers non-negative integers as unsigned, but a signed one built in code can
      // be zero or more, so the sign is looked at before calling it negative.
      return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a floating-point number";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

std::string member_error(std::string_view key, const std::string& what) {
  return "member " + display_name(key) + ": " + what;
}

std::string expected_error(std::string_view key, const char* wanted, const Value& got) {
  // Gives texts such as: member "port": expected a string, got null.
  return member_error(key, std::string("expected ") + wanted + ", got " + kind(got));
}

// The member's value, or nullptr when it is missing or null.
std::expected<const Value*, std::string> find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) {
    return std::unexpected("expected an object holding member " + display_name(key) + ", got " +
                           kind(object));
  }
  const auto& members = object.get_ref<const Value::object_t&>();
  const auto found = members.find(key);
  // Missing and null share the nullptr result because optional treats them alike; required looks
  // again to tell them apart. The pointer refers into the object and is valid only as long as that
  // member is.
  if (found == members.end() || found->second.is_null()) return nullptr;
  return &found->second;
}

// The common signature of the converters below, which lets required and optional be written once
// for every type. The key is passed along just for error texts.
template <typename T>
using Convert = std::expected<T, std::string> (*)(const Value&, std::string_view);

std::expected<bool, std::string> to_bool(const Value& value, std::string_view key) {
  // No coercion: 0, 1 and "true" are refused as booleans.
  if (!value.is_boolean()) return std::unexpected(expected_error(key, "a boolean", value));
  return value.get<bool>();
}

std::expected<std::string, std::string> to_string(const Value& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(expected_error(key, "a string", value));
  return value.get_ref<const std::string&>();
}

std::expected<std::uint64_t, std::string> to_u64(const Value& value, std::string_view key) {
  // Unsigned must be tested first, as is_number_integer is also true for unsigned values, and one
  // above the int64 range would turn negative in the signed read below. Floating-point numbers are
  // refused even when whole, such as 1.0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code hold non-negative integers as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::unexpected(expected_error(key, "an unsigned integer", value));
}

std::expected<std::uint32_t, std::string> to_u32(const Value& value, std::string_view key) {
  const auto wide = to_u64(value, key);
  // Builds the error anew instead of passing on that of to_u64, so that the text names the 32-bit
  // type the caller asked for.
  if (!wide) return std::unexpected(expected_error(key, "an unsigned 32-bit integer", value));
  // 4294967295 is accepted and 4294967296 is refused; without the check the cast would silently
  // make the latter 0.
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(member_error(
        key, std::to_string(*wide) + " is out of range for an unsigned 32-bit integer"));
  }
  return static_cast<std::uint32_t>(*wide);
}

std::expected<std::int64_t, std::string> to_i64(const Value& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    // 9223372036854775807 passes, while 9223372036854775808 is refused because it has no int64
    // form. As in to_u64, this branch has to precede the is_number_integer test, which would take
    // unsigned values too.
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          member_error(key, std::to_string(wide) + " is out of range for a signed 64-bit integer"));
    }
    return static_cast<std::int64_t>(wide);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(expected_error(key, "an integer", value));
}

std::expected<double, std::string> to_f64(const Value& value, std::string_view key) {
  // Integers are accepted as well, and those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (!value.is_number()) return std::unexpected(expected_error(key, "a number", value));
  return value.get<double>();
}

template <typename T>
std::expected<T, std::string> required(const Value& object, std::string_view key,
                                       Convert<T> convert) {
  const auto found = find_member(object, key);
  if (!found) return std::unexpected(found.error());
  // find_member gave nullptr, so the object check has passed and get_ref is valid here; the second
  // lookup separates a null member from a missing one.
  if (*found == nullptr) {
    const auto& members = object.get_ref<const Value::object_t&>();
    const bool present = members.find(key) != members.end();
    // Let the converter name the wanted type against null.
    if (present) return convert(Value(nullptr), key);
    return std::unexpected(member_error(key, "missing"));
  }
  return convert(**found, key);
}

template <typename T>
std::expected<std::optional<T>, std::string> optional(const Value& object, std::string_view key,
                                                      Convert<T> convert) {
  const auto found = find_member(object, key);
  if (!found) return std::unexpected(found.error());
  // Missing and null both succeed with an empty optional; a member of the wrong type is still an
  // error.
  if (*found == nullptr) return std::optional<T>();
  auto value = convert(**found, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::string ParseError::text() const { return message + " at byte " + std::to_string(offset); }

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  // Comes before anything scans the text, so oversized input costs no parsing. Exactly max_bytes
  // is allowed, and the offset reported is that of the first byte over the limit.
  if (text.size() > options.max_bytes) {
    return std::unexpected(ParseError{"input too large: " + std::to_string(text.size()) +
                                          " bytes, limit " + std::to_string(options.max_bytes),
                                      options.max_bytes});
  }
  // nlohmann skips a byte order mark silently; strict JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ParseError{"byte order mark before the JSON value", 0});
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything after
  // it through; JSON text never holds one unescaped.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(ParseError{"unescaped NUL byte", nul});
  }
  // Shared progress pointer: the iterator writes it and the builder reads it. It starts at the
  // beginning of the text so that consumed() is 0 before the first read.
  const char* read_to = text.data();
  Builder builder(text, options, &read_to);
  try {
    const bool ok = Value::sax_parse(CountingIterator(text.data(), &read_to),
                                     CountingIterator(text.data() + text.size(), nullptr), &builder,
                                     nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
    // False means that either the builder refused an event or the parser reported a syntax error;
    // both paths have gone through fail, so the error is set.
    if (!ok) return std::unexpected(builder.take_error());
    return builder.take_value();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"out of memory", 0});
  } catch (const std::exception& error) {
    return std::unexpected(ParseError{describe(error.what()), 0});
  } catch (...) {
    return std::unexpected(ParseError{"unexpected failure while parsing", 0});
  }
}

std::string write(const Value& value) {
  // Indent -1 selects the compact form without line breaks. Invalid UTF-8 is written as U+FFFD
  // instead of throwing, so such strings do not survive a round trip; write_checked reports them.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::replace);
}

void write_to(std::string& out, const Value& value) {
  // What `dump` does, with the caller's text as the output instead of a text of its own.
  nlohmann::detail::serializer<Value> serializer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      Value::error_handler_t::replace);
  // Appends to what out already holds. The settings have to stay in step with those of write, so
  // that both give the same bytes for the same value.
  serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

std::expected<std::string, std::string> write_checked(const Value& value) {
  try {
    // The strict handler throws type_error at the first invalid UTF-8, which becomes the error
    // result. Other exceptions, such as a failed allocation, pass through to the caller.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::strict);
  } catch (const Value::type_error&) {
    return std::unexpected("cannot write JSON: invalid UTF-8 in a string or member name");
  }
}

std::string write_ordered(const Ordered& value) {
  // Same settings as write, for the Ordered type, including the replacement of invalid UTF-8.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Ordered::error_handler_t::replace);
}

std::expected<std::string, std::string> write_ordered_checked(const Ordered& value) {
  try {
    // Strict counterpart of write_ordered, with the same error text as write_checked.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Ordered::error_handler_t::strict);
  } catch (const Ordered::type_error&) {
    return std::unexpected("cannot write JSON: invalid UTF-8 in a string or member name");
  }
}

std::expected<bool, std::string> get_bool(const Value& object, std::string_view key) {
  // In this and the other plain getters a missing or null member is an error; the get_optional_
  // forms below return an empty optional for both.
  return required<bool>(object, key, to_bool);
}
std::expected<std::string, std::string> get_string(const Value& object, std::string_view key) {
  return required<std::string>(object, key, to_string);
}
std::expected<std::uint64_t, std::string> get_u64(const Value& object, std::string_view key) {
  return required<std::uint64_t>(object, key, to_u64);
}
std::expected<std::uint32_t, std::string> get_u32(const Value& object, std::string_view key) {
  return required<std::uint32_t>(object, key, to_u32);
}
std::expected<std::int64_t, std::string> get_i64(const Value& object, std::string_view key) {
  return required<std::int64_t>(object, key, to_i64);
}
std::expected<double, std::string> get_f64(const Value& object, std::string_view key) {
  return required<double>(object, key, to_f64);
}

std::expected<std::optional<bool>, std::string> get_optional_bool(const Value& object,
                                                                  std::string_view key) {
  // An empty result differs from an error: a member of the wrong type fails here just as it does
  // in get_bool.
  return optional<bool>(object, key, to_bool);
}
std::expected<std::optional<std::string>, std::string> get_optional_string(const Value& object,
                                                                           std::string_view key) {
  return optional<std::string>(object, key, to_string);
}
std::expected<std::optional<std::uint64_t>, std::string> get_optional_u64(const Value& object,
                                                                          std::string_view key) {
  return optional<std::uint64_t>(object, key, to_u64);
}
std::expected<std::optional<std::uint32_t>, std::string> get_optional_u32(const Value& object,
                                                                          std::string_view key) {
  return optional<std::uint32_t>(object, key, to_u32);
}
std::expected<std::optional<std::int64_t>, std::string> get_optional_i64(const Value& object,
                                                                         std::string_view key) {
  return optional<std::int64_t>(object, key, to_i64);
}
std::expected<std::optional<double>, std::string> get_optional_f64(const Value& object,
                                                                   std::string_view key) {
  return optional<double>(object, key, to_f64);
}

std::expected<void, std::string> only_members(const Value& object,
                                              std::initializer_list<std::string_view> allowed) {
  // Checks one level of names: it does not demand that the allowed members be present, nor look
  // inside their values. With an empty list only an empty object passes.
  if (!object.is_object()) return std::unexpected("expected an object, got " + kind(object));
  for (const auto& [name, value] : object.get_ref<const Value::object_t&>()) {
    bool known = false;
    for (const std::string_view candidate : allowed) known = known || candidate == name;
    if (!known) return std::unexpected("unknown member " + display_name(name));
  }
  return {};
}

// Decodes each sequence to its code point and then checks the range, so overlong forms and
// surrogates are refused along with broken sequences. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1Fu;
      // Smallest code point that needs this length; a lower result means the character was encoded
      // with more bytes than necessary.
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0Fu;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07u;
      minimum = 0x10000;
    } else {
      return false;  // continuation byte, overlong two-byte lead (C0, C1) or past U+10FFFF
    }
    // The sequence needs extra + 1 bytes. For E2 82 at the end of the text, 2 bytes remain and
    // extra is 2, so it is refused before the loop could read past the end.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::expected<Value, std::string> record_members(const Value& value, std::string_view record_name,
                                                 std::initializer_list<std::string_view> fields) {
  // An object is returned as a copy with its names unchecked; unknown or missing members are left
  // for the caller to find, for instance with only_members.
  if (value.is_object()) return value;
  if (!value.is_array()) {
    return std::unexpected("invalid type: expected " + std::string(record_name) + ", got " +
                           kind(value));
  }
  // The exact match also keeps value[index++] below in range, since operator[] on a const array
  // does no bounds check of its own.
  if (value.size() != fields.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                           std::string(record_name) + " with " + std::to_string(fields.size()) +
                           " elements");
  }
  Value object = Value::object();
  std::size_t index = 0;
  // Pairs by position, so the order of fields is part of the format: ["a",5] with fields name and
  // port becomes {"name":"a","port":5}. Element types are not checked here, and null elements stay
  // as null members.
  for (const std::string_view field : fields) object[std::string(field)] = value[index++];
  return object;
}

}  // namespace base::json
