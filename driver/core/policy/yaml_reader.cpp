// The strict YAML reader: yaml-cpp's event parser builds our own tree (so repeated keys stay
// visible and every node keeps its position), and typed readers resolve plain scalars.
#include "driver/core/policy/yaml_reader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

namespace qor::core::yaml {
namespace {

using base::json::Value;

// Ends the parse from inside the event handler with our own message.
struct Refusal {
  std::string message;
};

Mark mark_of(const YAML::Mark& mark) {
  return {static_cast<std::size_t>(std::max(mark.line, 0)) + 1,
          static_cast<std::size_t>(std::max(mark.column, 0)) + 1};
}

// The handler keeps a stack with one Frame for each sequence or mapping still open. open() pushes
// a frame, close() pops it and hands the finished node to attach(), which puts it in the frame
// below. A container therefore reaches its parent only once it is complete, and a node attached
// while the stack is empty becomes the root. A Refusal thrown from an event unwinds through the
// yaml-cpp parser to parse_document.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Duplicates duplicates) : duplicates_(duplicates) {}

  std::optional<Node> root;
  int documents = 0;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents > 1) {
      throw Refusal{"the file holds more than one YAML document" + where(mark_of(mark))};
    }
  }
  void OnDocumentEnd() override {}

  // A default Node already has kind kNull, so only the position is filled in. A null arriving
  // where a mapping key is due is refused by attach(), because it isn't a scalar.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    Node node;
    node.mark = mark_of(mark);
    attach(std::move(node));
  }

  // A Node owns its children by value, so an alias would need a full copy of the anchored subtree.
  // Refusing aliases keeps the tree no larger than what is written. Anchors alone are accepted and
  // ignored: `a: &x [1]` parses as `a: [1]`.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw Refusal{"YAML aliases are not supported" + where(mark_of(mark))};
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    check_tag(tag, mark);
    Node node;
    node.kind = Node::Kind::kScalar;
    node.text = value;
    // This flag is what later separates `5` from `"5"`: only plain text goes through resolve(),
    // while quoted and block text stays a string.
    node.plain = tag == "?";
    node.mark = mark_of(mark);
    attach(std::move(node));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::kSequence, tag, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::kMapping, tag, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Node node;
    // Empty means the next node attached to this mapping is a key; set means the next one is its
    // value.
    std::optional<std::pair<std::string, Mark>> key;  // a mapping's key awaiting its value
  };

  static void check_tag(const std::string& tag, const YAML::Mark& mark) {
    // "?" is an untagged plain node, "!" an untagged quoted or block one.
    if (tag != "?" && tag != "!") {
      throw Refusal{"YAML tags are not supported" + where(mark_of(mark))};
    }
  }

  void open(Node::Kind kind, const std::string& tag, const YAML::Mark& mark) {
    check_tag(tag, mark);
    // The check comes before the push, so 64 open containers are accepted and the 65th is refused.
    // The throw also stops yaml-cpp from descending further, and the limit bounds the recursion of
    // to_json() over the finished tree. Scalars don't count as a level.
    if (stack_.size() >= kMaxDepth) {
      throw Refusal{"YAML nesting is deeper than " + std::to_string(kMaxDepth) + " levels" +
                    where(mark_of(mark))};
    }
    Frame frame;
    frame.node.kind = kind;
    frame.node.mark = mark_of(mark);
    stack_.push_back(std::move(frame));
  }

  void close() {
    // The node is moved out and its frame popped before attach() runs, because attach() takes the
    // top of the stack as the parent.
    Node node = std::move(stack_.back().node);
    stack_.pop_back();
    attach(std::move(node));
  }

  void attach(Node&& node) {
    if (stack_.empty()) {
      root = std::move(node);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.kind == Node::Kind::kSequence) {
      parent.node.items.push_back(std::move(node));
      return;
    }
    if (!parent.key) {
      // A sequence or mapping used as a key is built in full first and refused here, when it
      // closes. Its mark is where it started, so `? [1]` is reported at column 3.
      if (node.kind != Node::Kind::kScalar) {
        throw Refusal{"mapping keys must be strings" + where(node.mark)};
      }
      // Only the text of a key is kept, not whether it was quoted, so `b` and `'b'` in one mapping
      // are the same key.
      parent.key.emplace(std::move(node.text), node.mark);
      return;
    }
    auto [key, key_mark] = std::move(*parent.key);
    // Clearing the key makes the next scalar a key again. Without this, every later node in the
    // mapping would be taken as another value.
    parent.key.reset();
    auto& entries = parent.node.entries;
    const auto earlier = std::ranges::find(entries, key, &Entry::key);
    if (earlier != entries.end()) {
      if (duplicates_ == Duplicates::kRefuse) {
        throw Refusal{"duplicate key `" + key + "`" + where(key_mark)};
      }
      // The earlier entry is removed rather than overwritten, so the repeated key moves to the
      // end: a, b, a leaves b, a. In both modes a finished mapping holds each key once.
      entries.erase(earlier);
    }
    entries.push_back(Entry{std::move(key), key_mark, std::move(node)});
  }

  Duplicates duplicates_;
  std::vector<Frame> stack_;
};

// A plain scalar resolved by the core schema.
struct Resolved {
  enum class Kind { kNull, kBool, kInt, kFloat, kString } kind = Kind::kString;
  bool boolean = false;
  // The sign is held apart from the magnitude so that one struct can carry the full range of both
  // int64 and uint64. It matters only for integers; a float has its sign in `number`.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool out_of_range = false;  // an integer beyond 64 bits
  double number = 0;
};

// Empty text is rejected on purpose: it keeps `-`, `0x` and `1e`, which have no digits after their
// prefix, from being read as numbers.
bool all_of_class(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::ranges::all_of(text, accept);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Overflow still counts as a successful parse, with `out_of_range` set. 18446744073709551616
// (2^64) thus stays an integer, and readers can report it as an invalid value instead of seeing a
// float or a string.
bool parse_magnitude(std::string_view digits, int base, Resolved& out) {
  const auto result =
      std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude, base);
  out.out_of_range = result.ec == std::errc::result_out_of_range;
  return result.ptr == digits.data() + digits.size() || out.out_of_range;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_digits = i > frac_start;
  }
  // At least one digit is needed on either side of the point: `1.` and `.5` are floats, while `.`
  // and `-` are not.
  if (!int_digits && !frac_digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // The exponent needs digits up to the end of the text, so `1e3` passes while `1e`, `1e+` and
    // `1e3x` fail.
    if (!all_of_class(text.substr(i), is_digit)) return false;
    return true;
  }
  return i == text.size();
}

// The order of the tests decides the type. Decimal integers come before floats because `5` also
// fits the float syntax, and whatever matches nothing is a string. A leading zero doesn't mean
// octal: `017` is 17, `0o17` is 15.
Resolved resolve(std::string_view text) {
  Resolved out;
  using Kind = Resolved::Kind;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    out.kind = Kind::kNull;
    return out;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    out.kind = Kind::kBool;
    // Only the six spellings above get here, so the first letter is enough to tell true from
    // false.
    out.boolean = text.front() == 't' || text.front() == 'T';
    return out;
  }
  std::string_view body = text;
  if (body.front() == '-' || body.front() == '+') {
    out.negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign is taken off for decimal integers only. The hex and octal tests below look at the
  // whole text, so `-0x1F` matches none of the number forms and ends up a string.
  if (all_of_class(body, is_digit) && parse_magnitude(body, 10, out)) {
    out.kind = Kind::kInt;
    return out;
  }
  if (text.starts_with("0x") && all_of_class(text.substr(2), is_hex) &&
      parse_magnitude(text.substr(2), 16, out)) {
    out.kind = Kind::kInt;
    return out;
  }
  if (text.starts_with("0o") && all_of_class(text.substr(2), is_octal) &&
      parse_magnitude(text.substr(2), 8, out)) {
    out.kind = Kind::kInt;
    return out;
  }
  // The sign may have been recorded for text that turned out not to be an integer, such as `-1.5`
  // or `-abc`, so it is cleared before the remaining kinds are tried.
  out.negative = false;
  // Infinity is compared without its sign, so `+.inf` and `-.inf` both work. NaN is compared with
  // the whole text, so `-.nan` is a string.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.kind = Kind::kFloat;
    out.number = text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    return out;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out.kind = Kind::kFloat;
    out.number = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  if (is_float_syntax(text)) {
    out.kind = Kind::kFloat;
    // std::from_chars accepts a leading minus but not a plus, so the plus has to go first or
    // `+1.5` would not convert.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out.number);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: the nearest value, as YAML readers give it.
      const std::size_t e = digits.find_first_of("eE");
      const bool huge = e != std::string_view::npos && digits.substr(e + 1).front() != '-';
      const bool minus = digits.front() == '-';
      out.number = huge ? (minus ? -HUGE_VAL : HUGE_VAL) : (minus ? -0.0 : 0.0);
    }
    return out;
  }
  out.kind = Kind::kString;
  return out;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kSequence:
      return "sequence";
    case Node::Kind::kMapping:
      return "map";
    case Node::Kind::kScalar:
      break;
  }
  // Plain scalars are named by the type they resolve to and quoted ones are always strings, so an
  // error shows the difference between integer `5` and string "5".
  if (node.plain) {
    switch (resolve(node.text).kind) {
      case Resolved::Kind::kNull:
        return "null";
      case Resolved::Kind::kBool:
        return "boolean `" + node.text + "`";
      case Resolved::Kind::kInt:
        return "integer `" + node.text + "`";
      case Resolved::Kind::kFloat:
        return "floating point `" + node.text + "`";
      case Resolved::Kind::kString:
        break;
    }
  }
  return "string \"" + node.text + "\"";
}

// The typed readers share this gate: a quoted scalar never matches, so `"true"` isn't a boolean
// and `"5"` isn't an integer.
std::optional<Resolved> plain_of_kind(const Node& node, Resolved::Kind kind) {
  if (node.kind != Node::Kind::kScalar || !node.plain) return std::nullopt;
  Resolved resolved = resolve(node.text);
  if (resolved.kind != kind) return std::nullopt;
  return resolved;
}

// Reports a scalar that has the right type but doesn't fit the range, which is why the wording is
// fixed to "integer". A node of the wrong type goes to type_error() instead.
std::string invalid_value(const Node& node, std::string_view expected) {
  return "invalid value: integer `" + node.text + "`, expected " + std::string(expected) +
         where(node.mark);
}

// A plain integer as a signed value within [min, max].
std::expected<std::int64_t, std::string> read_signed(const Node& node, std::string_view name,
                                                     std::int64_t min, std::int64_t max) {
  const auto resolved = plain_of_kind(node, Resolved::Kind::kInt);
  if (!resolved) return std::unexpected(type_error(node, name));
  if (resolved->negative) {
    // The largest magnitude below zero that `min` admits (none when min is 0).
    const std::uint64_t limit = min >= 0 ? 0 : static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (resolved->out_of_range || resolved->magnitude > limit) {
      return std::unexpected(invalid_value(node, name));
    }
    // The same detour avoids casting 2^63 to a signed type, which can't hold it: the magnitude
    // less one is negated, then one more is subtracted, giving exactly INT64_MIN. Zero is handled
    // apart because 0 - 1 would wrap around.
    return resolved->magnitude == 0 ? 0 : -static_cast<std::int64_t>(resolved->magnitude - 1) - 1;
  }
  if (resolved->out_of_range || resolved->magnitude > static_cast<std::uint64_t>(max)) {
    return std::unexpected(invalid_value(node, name));
  }
  return static_cast<std::int64_t>(resolved->magnitude);
}

// Converts the tree depth first, and the first integer that doesn't fit 64 bits ends the whole
// conversion with its own position.
std::expected<Value, std::string> to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return Value(nullptr);
    case Node::Kind::kSequence: {
      Value out = Value::array();
      for (const Node& item : node.items) {
        auto value = to_json(item);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case Node::Kind::kMapping: {
      Value out = Value::object();
      for (const Entry& entry : node.entries) {
        auto value = to_json(entry.value);
        if (!value) return value;
        out[entry.key] = std::move(*value);
      }
      return out;
    }
    case Node::Kind::kScalar:
      break;
  }
  if (!node.plain) return Value(node.text);
  const Resolved resolved = resolve(node.text);
  switch (resolved.kind) {
    case Resolved::Kind::kNull:
      return Value(nullptr);
    case Resolved::Kind::kBool:
      return Value(resolved.boolean);
    case Resolved::Kind::kFloat:
      return Value(resolved.number);
    case Resolved::Kind::kString:
      return Value(node.text);
    case Resolved::Kind::kInt:
      break;
  }
  // Integers that aren't negative are stored unsigned, which covers values up to 2^64 - 1. Those
  // written with a minus, `-0` included, take the signed path below, which reaches down to
  // INT64_MIN.
  if (!resolved.negative) {
    if (resolved.out_of_range) return std::unexpected(invalid_value(node, "a 64-bit integer"));
    return Value(resolved.magnitude);
  }
  auto value = read_signed(node, "a 64-bit integer", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
  if (!value) return std::unexpected(std::move(value.error()));
  return Value(*value);
}

std::string expected_fields(std::initializer_list<std::string_view> known) {
  std::string out;
  const std::size_t count = known.size();
  if (count == 0) return "there are no fields";
  // The wording follows the count: "expected `a`" for one name, "expected `a` or `b`" for two and
  // "expected one of `a`, `b`, `c`" from three on.
  out = count == 1 ? "expected " : count == 2 ? "expected " : "expected one of ";
  std::size_t i = 0;
  for (const std::string_view name : known) {
    if (i > 0) out += count == 2 ? " or " : ", ";
    out += "`" + std::string(name) + "`";
    ++i;
  }
  return out;
}

}  // namespace

std::string where(const Mark& mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

// All failures come back as text: encoding is checked before yaml-cpp sees the input, and whatever
// is thrown during the parse is caught here.
std::expected<Node, std::string> parse_document(std::string_view text, Duplicates duplicates) {
  if (!base::json::is_valid_utf8(text)) {
    return std::unexpected(std::string("the document is not valid UTF-8"));
  }
  std::istringstream input{std::string(text)};
  TreeBuilder builder(duplicates);
  try {
    YAML::Parser parser(input);
    // The loop goes on after the first document so that a second one reaches OnDocumentStart and
    // is refused. Stopping after one call would silently ignore the rest of the text.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.message);
  } catch (const YAML::Exception& error) {
    // This handler must precede the std::exception one, since YAML::Exception derives from it.
    // `msg` is used because what() already contains a position in yaml-cpp's own format.
    return std::unexpected(error.msg + where(mark_of(error.mark)));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!builder.root) return std::unexpected(std::string("the file holds no YAML document"));
  return std::move(*builder.root);
}

std::string type_error(const Node& node, std::string_view expected) {
  return "invalid type: " + describe(node) + ", expected " + std::string(expected) +
         where(node.mark);
}

std::expected<std::string, std::string> read_text(const Node& node) {
  // A plain null ("~", "null") is no text; every other scalar is read as written.
  if (node.kind != Node::Kind::kScalar ||
      (node.plain && resolve(node.text).kind == Resolved::Kind::kNull)) {
    return std::unexpected(type_error(node, "a string"));
  }
  return node.text;
}

std::expected<bool, std::string> read_bool(const Node& node) {
  const auto resolved = plain_of_kind(node, Resolved::Kind::kBool);
  if (!resolved) return std::unexpected(type_error(node, "a boolean"));
  return resolved->boolean;
}

std::expected<std::int64_t, std::string> read_i64(const Node& node) {
  return read_signed(node, "i64", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

// read_signed() can't serve here because its int64 result stops at 2^63 - 1. `-0` is accepted as
// 0, and any other negative integer is an invalid value.
std::expected<std::uint64_t, std::string> read_u64(const Node& node) {
  const auto resolved = plain_of_kind(node, Resolved::Kind::kInt);
  if (!resolved) return std::unexpected(type_error(node, "u64"));
  if (resolved->out_of_range || (resolved->negative && resolved->magnitude != 0)) {
    return std::unexpected(invalid_value(node, "u64"));
  }
  return resolved->magnitude;
}

std::expected<std::uint32_t, std::string> read_u32(const Node& node) {
  auto value = read_signed(node, "u32", 0, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(std::move(value.error()));
  // The cast loses nothing, because read_signed() has already held the value within 0 and the
  // uint32 maximum.
  return static_cast<std::uint32_t>(*value);
}

std::expected<double, std::string> read_number(const Node& node) {
  if (const auto resolved = plain_of_kind(node, Resolved::Kind::kFloat)) return resolved->number;
  if (const auto resolved = plain_of_kind(node, Resolved::Kind::kInt)) {
    // Integers above 2^53 may be rounded to the nearest double: 9007199254740993 becomes
    // 9007199254740992.
    const double magnitude = static_cast<double>(resolved->magnitude);
    if (resolved->out_of_range) return std::unexpected(invalid_value(node, "a number"));
    return resolved->negative ? -magnitude : magnitude;
  }
  return std::unexpected(type_error(node, "a number"));
}

std::expected<Value, std::string> read_json(const Node& node) { return to_json(node); }

std::expected<Fields, std::string> Fields::read(const Node& node, std::string_view record,
                                                std::initializer_list<std::string_view> known,
                                                bool ignore_unknown) {
  if (node.kind != Node::Kind::kMapping) {
    return std::unexpected(type_error(node, "struct " + std::string(record)));
  }
  if (!ignore_unknown) {
    // Entries are in file order, so the first unknown key in the text is the one reported, at the
    // key's own position rather than its value's.
    for (const Entry& entry : node.entries) {
      if (std::ranges::find(known, entry.key) == known.end()) {
        return std::unexpected("unknown field `" + entry.key + "`, " + expected_fields(known) +
                               where(entry.key_mark));
      }
    }
  }
  Fields fields;
  // Only the address is kept, so the node must outlive the Fields object and any pointer or
  // reference obtained from it.
  fields.node_ = &node;
  return fields;
}

const Node* Fields::find(std::string_view name) const {
  // With repeated keys kept, the last one is the value.
  const Node* found = nullptr;
  for (const Entry& entry : node_->entries) {
    if (entry.key == name) found = &entry.value;
  }
  return found;
}

const Node* Fields::optional(std::string_view name) const {
  const Node* node = find(name);
  // Null has two forms in the tree: a kNull node and a plain scalar whose text resolves to null. A
  // quoted "null" or "" is neither and is returned as a present value.
  if (node == nullptr || node->kind == Node::Kind::kNull) return nullptr;
  if (node->kind == Node::Kind::kScalar && node->plain &&
      resolve(node->text).kind == Resolved::Kind::kNull) {
    return nullptr;
  }
  return node;
}

std::expected<std::reference_wrapper<const Node>, std::string> Fields::required(
    std::string_view name) const {
  const Node* node = find(name);
  if (node == nullptr) {
    // A missing key has no position of its own, so the error points at the start of the mapping
    // that lacks it.
    return std::unexpected("missing field `" + std::string(name) + "`" + where(node_->mark));
  }
  // std::expected can't hold a reference, hence the wrapper around the node, which is still owned
  // by the tree.
  return std::cref(*node);
}

bool Fields::has(std::string_view name) const { return find(name) != nullptr; }

}  // namespace qor::core::yaml
