// Datum construction, order, text forms and JSON conversion.
#include "driver/core/rego/datum.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/json.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

using Items = std::vector<Datum>;

// This and the two functions below let the accessors return a reference even for a value of
// another kind: a static object outlives all callers, where a temporary would dangle.
const std::string& empty_string() {
  static const std::string kEmpty;
  return kEmpty;
}
const Items& empty_items() {
  static const Items kEmpty;
  return kEmpty;
}
const Datum::Members& empty_members() {
  static const Datum::Members kEmpty;
  return kEmpty;
}

// Adds and stops at INT64_MAX instead of overflowing. A part shared in many places is counted at
// each of them, so a small value in memory can reach the limit. `total` must not be negative.
std::int64_t add_weight(std::int64_t total, std::uint64_t more) {
  const auto limit = static_cast<std::uint64_t>(INT64_MAX);
  // Compares with what is still free instead of forming the sum, which could wrap: with a total of
  // INT64_MAX - 5, adding 5 already gives the limit.
  if (more >= limit || static_cast<std::uint64_t>(total) >= limit - more) return INT64_MAX;
  return total + static_cast<std::int64_t>(more);
}

std::int64_t items_weight(const Items& items) {
  // The container itself counts as 1, so an empty one is not free, and [1, "ab"] weighs 3.
  std::int64_t w = 1;
  for (const Datum& item : items) w = add_weight(w, item.weight());
  return w;
}

// An empty container is at level 1. The depth is held in 16 bits and stays at 65,535 past that,
// where a plain cast would wrap to 0 and make a very deep value look flat.
std::uint16_t level_above(std::size_t deepest) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(deepest + 1, UINT16_MAX));
}

// The first differing item decides, and a list that is the start of the other comes first: [1, 2]
// is before [1, 2, 0], and [1, 9] is before [2]. Sets come here with their items sorted, so the
// order they were built in does not matter.
int compare_items(const Items& a, const Items& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Goes pair by pair, key before value, and looks at the sizes last: {"a": 2} comes after {"a": 1,
// "b": 0} because 2 is greater than 1, though it has fewer members.
int compare_members(const Datum::Members& a, const Datum::Members& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare(a[i].first, b[i].first); c != 0) return c;
    if (const int c = compare(a[i].second, b[i].second); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Stops once `out` passes `max`: a text cut there is never quoted whole.
void quote(const std::string& s, std::string& out, std::size_t max) {
  out.push_back('"');
  for (char c : s) {
    // Checked for each character, so a huge string costs no more than about `max` bytes of output.
    // The early return leaves out the closing quote, and write_text sees from the size that the
    // text was cut.
    if (out.size() > max) return;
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Appends the text of `v` and returns false as soon as `out` is found past `max`, which ends the
// whole walk. True means the text is complete, though its last piece, such as a number or a
// closing bracket, may have gone a little past `max`.
bool write_text(const Datum& v, std::string& out, std::size_t max) {
  if (out.size() > max) return false;
  switch (v.kind()) {
    case Kind::kUndefined:
      out += "undefined";
      return true;
    case Kind::kNull:
      out += "null";
      return true;
    case Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return true;
    case Kind::kNumber:
      if (v.is_small_number()) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars
        // cannot run out of room.
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.small_number()).ptr);
      } else {
        out += v.number_value().to_string();
      }
      return true;
    case Kind::kString:
      quote(v.string_value(), out, max);
      return out.size() <= max;
    case Kind::kArray:
    case Kind::kSet: {
      const bool set = v.kind() == Kind::kSet;
      // An empty set needs a form of its own, since {} is the empty object.
      if (set && v.items().empty()) {
        out += "set()";
        return true;
      }
      out.push_back(set ? '{' : '[');
      bool first = true;
      for (const Datum& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        if (!write_text(item, out, max)) return false;
      }
      out.push_back(set ? '}' : ']');
      return true;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.members()) {
        if (!first) out += ", ";
        first = false;
        if (!write_text(key, out, max)) return false;
        out += ": ";
        if (!write_text(value, out, max)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

// What one walk over a document has used so far. One Budget is passed by reference through the
// whole recursion, so the limit holds for the document and not for each part of it.
struct Budget {
  const DocumentLimits& limits;
  const std::stop_token* stop = nullptr;
  std::size_t bytes = 0;
  std::size_t values = 0;
  std::size_t doubles = 0;  // numbers read from a double: their text may write another value
  // Reaching the limit exactly is allowed. Nothing is given back after a failure, so the caller
  // must give up the walk.
  bool spend(std::size_t n) {
    bytes += n;
    return bytes <= limits.max_bytes;
  }
  // A document of a mebibyte holds up to some 100,000 values: the stop is read every 4,096.
  bool stopped() { return stop != nullptr && ++values % 4096 == 0 && stop->stop_requested(); }
};

// The numbers of a JSON text that its doubles do not read as the text writes them, each at its
// place in the document, with the containers on the way to them; nothing else.
struct ExactNode {
  std::string key;        // its name, in an object
  std::size_t index = 0;  // its position, in an array
  std::optional<Number> number;
  bool integer_text = false;        // the number is written as an integer
  bool worth_more = false;          // its text writes another value than its double holds
  bool array = false;               // whether its children are an array's elements
  std::vector<ExactNode> children;  // in the order the text writes them
};

// SAX events of nlohmann's strict parser into ExactNodes: only a number whose text writes another
// value than its double holds (1000.00000000000001, 1e-400), or an integer past 64 bits (which
// a double reads as written as a float), makes nodes, so a text without one makes none.
class ExactReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Keeps references to both arguments, so they must outlive the reader.
  ExactReader(const DocumentLimits& limits, const std::stop_token& stop)
      : limits_(limits), stop_(stop) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  // The parser hands over the text next to the double, and only the text can show what the double
  // lost.
  bool number_float(number_float_t d, const string_t& text) {
    if (!value()) return false;
    const Number::Read exact = Number::read(text, Number::Grammar::kJson);
    // A number past our digits or exponent is refused, never read as a double near it: Rego
    // compares the value the text writes (one past our range is refused with its value).
    if (exact.reading == Number::Reading::kRounded ||
        exact.reading == Number::Reading::kPastBound) {
      return fail(kNumberPastBound);
    }
    // For other readings no node is made and the value keeps its double.
    if (exact.reading != Number::Reading::kExact) return true;
    const auto held = Number::held_by(d);
    const bool worth_more = !held || compare(*held, exact.number) != 0;
    const bool integer_text = Number::integer_text(text);
    // A double equal to its text can still need a node: 100000000000000000000 is held exactly, but
    // without the node the value would be marked as written as a float.
    if (!worth_more && !integer_text) return true;
    // With no container open, the number is the whole text and belongs to the root itself.
    ExactNode* node = frames_.empty() ? &root_ : child_of(frames_.size() - 1);
    node->number = exact.number;
    node->integer_text = integer_text;
    node->worth_more = worth_more;
    return true;
  }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return fail("document holds binary data"); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(string_t& name) {
    // Names are kept until the object ends, for the check of repeated ones; meanwhile the last one
    // names the value being read.
    frames_.back().keys.push_back(name);
    return true;
  }
  bool end_object() {
    Frame& f = frames_.back();
    // Sorting puts equal names side by side. It may lose the order read, because child_of needs
    // the last name only while the object is open and has copied it into its node by then.
    std::sort(f.keys.begin(), f.keys.end());
    if (std::adjacent_find(f.keys.begin(), f.keys.end()) != f.keys.end()) {
      return fail("document holds a repeated member name");
    }
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("document text is not one JSON value");
  }

  const ExactNode& root() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  // One container the parser is inside of. frames_ holds them from the outermost to the innermost,
  // so its size is the current depth.
  struct Frame {
    bool array = false;
    std::size_t count = 0;          // values begun in it
    std::vector<std::string> keys;  // an object's member names, in the order read
    ExactNode* node = nullptr;      // made once a number below it needs one
  };

  bool fail(std::string message) {
    // The first reason is kept. Returning false makes the parser stop, and each event passes that
    // result on.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Every value begins here: it takes its place in its container, a level below it (the text's
  // own value is a member's, a level below the input).
  bool value() {
    if (++events_ % 4096 == 0 && stop_.stop_requested()) return fail(kReadingStopped);
    // Agrees with read_json started at depth 1, as object_from_json does: with max_depth 2, both
    // accept [[]] and refuse [[1]].
    if (frames_.size() >= limits_.max_depth) return fail("document nested too deeply");
    if (!frames_.empty()) ++frames_.back().count;
    return true;
  }

  bool open(bool array) {
    // The container is counted as a value of the one around it before its own frame is pushed; the
    // other way round it would count itself as its own first item.
    if (!value()) return false;
    Frame frame;
    frame.array = array;
    frames_.push_back(std::move(frame));
    return true;
  }

  // The node of the value now read in frames_[level]'s container, made with the nodes above it.
  // Only the last child of a node is ever open, so no node a frame points to moves.
  ExactNode* child_of(std::size_t level) {
    // Calls node_of, which may call back here one level up, until a container with a node or the
    // root is reached. For [1, [2, 1e-400]] this makes a node with index 1 under the root, and in
    // it a child with index 1.
    ExactNode* parent = node_of(level);
    const Frame& f = frames_[level];
    ExactNode& child = parent->children.emplace_back();
    if (f.array) {
      // value() has already counted the value being read, so its position is one less than the
      // count.
      child.index = f.count - 1;
    } else {
      child.key = f.keys.back();
    }
    return &child;
  }
  ExactNode* node_of(std::size_t level) {
    Frame& f = frames_[level];
    // The node is remembered in the frame, so a second number in the same container joins the
    // first one's parent instead of making a new one.
    if (f.node == nullptr) {
      f.node = level == 0 ? &root_ : child_of(level - 1);
      f.node->array = f.array;
    }
    return f.node;
  }

  const DocumentLimits& limits_;
  const std::stop_token& stop_;
  std::vector<Frame> frames_;
  std::size_t events_ = 0;
  ExactNode root_;
  std::string error_;
};

std::expected<ExactNode, std::string> exact_numbers(std::string_view text,
                                                    const DocumentLimits& limits,
                                                    const std::stop_token& stop) {
  ExactReader reader(limits, stop);
  try {
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
      // Reports the reader's own reason where there is one, such as too deep or a repeated name.
      return std::unexpected(reader.error().empty() ? std::string("document text is not JSON")
                                                    : reader.error());
    }
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("document text is not one JSON value");
  }
  return reader.root();
}

// Turns a parsed JSON value into a Datum, paying from `budget` before each part is copied. The
// first error ends the walk and is passed up unchanged.
std::expected<Datum, std::string> read_json(const nlohmann::json& v, Budget& budget,
                                            std::size_t depth) {
  if (depth > budget.limits.max_depth) return std::unexpected("document nested too deeply");
  // A flat 8 bytes for each value, so that many tiny ones also reach the limit. Names add only
  // their length: {"ab": 1} costs 8 + 2 + 8 = 18.
  if (!budget.spend(8)) return std::unexpected("document too large");
  if (budget.stopped()) return std::unexpected(kReadingStopped);
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Datum::null();
    case nlohmann::json::value_t::boolean:
      return Datum::boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Datum::integer(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Up to INT64_MAX the value fits the small form. Above it the digits go through text, which
      // keeps them all, where a double would round 18446744073709551615.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return Datum::integer(static_cast<std::int64_t>(u));
      }
      return Datum::number(*Number::parse(std::to_string(u)));
    }
    case nlohmann::json::value_t::number_float: {
      // Tells object_from_json that the member's text has to be read as well.
      ++budget.doubles;
      const auto n = Number::held_by(v.get<double>());
      if (!n) return std::unexpected("document holds a number that is not finite");
      // A double past 2^53 is an integer of up to 309 digits: they count toward the size.
      if (!n->is_small() && !budget.spend(n->big()->digits.size())) {
        return std::unexpected("document too large");
      }
      return Datum::number(*n, true);
    }
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The library checks UTF-8 when it parses, but a json value can also be built in code from
      // arbitrary bytes.
      if (!base::json::is_valid_utf8(s)) return std::unexpected("document holds invalid UTF-8");
      if (!budget.spend(s.size())) return std::unexpected("document too large");
      return Datum::string(s);
    }
    case nlohmann::json::value_t::binary:
      return std::unexpected("document holds binary data");
    case nlohmann::json::value_t::array: {
      Items items;
      items.reserve(v.size());
      for (const auto& item : v) {
        auto d = read_json(item, budget, depth + 1);
        if (!d) return d;
        items.push_back(std::move(*d));
      }
      return Datum::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Datum::Members members;
      members.reserve(v.size());
      for (const auto& [key, item] : v.items()) {
        if (!base::json::is_valid_utf8(key)) return std::unexpected("document holds invalid UTF-8");
        if (!budget.spend(key.size())) return std::unexpected("document too large");
        auto d = read_json(item, budget, depth + 1);
        if (!d) return d;
        members.emplace_back(Datum::string(key), std::move(*d));
      }
      // nlohmann keeps members sorted by bytes, which is the order of string keys here too.
      return Datum::sorted_object(std::move(members));
    }
  }
  return std::unexpected("unknown JSON value");
}

// `d`, read from `v`, with the numbers of `node` put in where `v` still holds the double each
// rounds to. Only the containers on the way to them are made again, their other parts shared.
// `worth_more` counts the numbers put in whose value is not the double's.
Datum with_exact(const Datum& d, const nlohmann::json& v, const ExactNode& node,
                 std::size_t& worth_more) {
  if (node.number) {
    // The text and the value are given separately. A number from the text is put in only where the
    // value holds the double it rounds to; otherwise the value's own reading stands.
    if (v.is_number_float() && node.number->to_double() == v.get<double>()) {
      if (node.worth_more) ++worth_more;
      return Datum::number(*node.number, !node.integer_text);
    }
    return d;
  }
  if (node.children.empty() || node.array != v.is_array()) return d;
  if (node.array && d.kind() == Kind::kArray) {
    // Copies only the list of items, whose contents stay shared. `d` itself is left as it was,
    // since object_from_json still needs it for the reading with doubles.
    std::vector<Datum> items = d.items();
    for (const ExactNode& child : node.children) {
      // Places the value does not have are passed over, so a text that does not match it changes
      // nothing there.
      if (child.index >= items.size() || child.index >= v.size()) continue;
      items[child.index] = with_exact(items[child.index], v[child.index], child, worth_more);
    }
    return Datum::array(std::move(items));
  }
  if (!node.array && d.kind() == Kind::kObject && v.is_object()) {
    Datum::Members members = d.members();
    for (const ExactNode& child : node.children) {
      const auto found = v.find(child.key);
      if (found == v.end()) continue;
      // The search compares the names' bytes, which is also how compare() orders strings, so it
      // agrees with the order in which the members are stored.
      const auto at = std::lower_bound(members.begin(), members.end(), child.key,
                                       [](const auto& member, const std::string& key) {
                                         return member.first.string_value() < key;
                                       });
      if (at == members.end() || at->first.string_value() != child.key) continue;
      at->second = with_exact(at->second, *found, child, worth_more);
    }
    // Only values were replaced, so the members are still in order and need no sorting.
    return Datum::sorted_object(std::move(members));
  }
  return d;
}

// The same limits as in read_json, but for a Datum. Keys here may be of any kind, containers
// included, so a key is walked and paid for like a value: {"ab": 1} costs 8 + 10 + 8 = 26.
std::expected<void, std::string> check(const Datum& v, Budget& budget, std::size_t depth) {
  if (depth > budget.limits.max_depth) return std::unexpected("document nested too deeply");
  if (!budget.spend(8)) return std::unexpected("document too large");
  switch (v.kind()) {
    case Kind::kString:
      if (!budget.spend(v.string_value().size())) return std::unexpected("document too large");
      return {};
    case Kind::kArray:
    case Kind::kSet:
      for (const Datum& item : v.items()) {
        if (auto r = check(item, budget, depth + 1); !r) return r;
      }
      return {};
    case Kind::kObject:
      for (const auto& [key, item] : v.members()) {
        if (auto r = check(key, budget, depth + 1); !r) return r;
        if (auto r = check(item, budget, depth + 1); !r) return r;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

Datum Datum::null() {
  Datum d;
  d.kind_ = Kind::kNull;
  return d;
}

Datum Datum::boolean(bool value) {
  Datum d;
  d.kind_ = Kind::kBool;
  d.flag_ = value;
  return d;
}

// A number lives either in small_ or in the shared big form, both taken over as `value` holds
// them.
Datum Datum::number(const Number& value) {
  Datum d;
  d.kind_ = Kind::kNumber;
  d.small_ = value.small();
  d.payload_ = value.big();
  return d;
}

Datum Datum::number(const Number& value, bool written_as_float) {
  Datum d = number(value);
  // The flag is the value of a boolean and, for a number, the mark that it was written as a float;
  // kind_ says which. compare() does not look at the mark, so it does not affect equality.
  d.flag_ = written_as_float;
  return d;
}

namespace {
// The payload of a number that also keeps the text it was written with. It takes the place of the
// plain BigNumber, so written_ has to be read before payload_ is cast.
struct WrittenNumber {
  std::shared_ptr<const BigNumber> big;
  std::string text;
};
}  // namespace

Datum Datum::number(const Number& value, bool written_as_float, std::string_view text) {
  Datum d = number(value, written_as_float);
  // The text is kept only when it differs from the one the value would produce anyway, so other
  // numbers need no extra allocation.
  if (text.empty() || text == value.to_string()) return d;
  d.written_ = true;
  d.payload_ = std::make_shared<const WrittenNumber>(WrittenNumber{value.big(), std::string(text)});
  return d;
}

// May be called only when written_ is set, since the cast is wrong for other payloads.
bool Datum::written_big() const {
  return static_cast<const WrittenNumber*>(payload_.get())->big != nullptr;
}

// Empty when no separate text was kept. The view points into the payload and is valid only while
// some copy of this value holds it.
std::string_view Datum::number_text() const {
  if (kind_ != Kind::kNumber || !written_) return {};
  return static_cast<const WrittenNumber*>(payload_.get())->text;
}

Datum Datum::string(std::string value) {
  Datum d;
  d.kind_ = Kind::kString;
  d.payload_ = std::make_shared<const std::string>(std::move(value));
  return d;
}

Datum Datum::array(std::vector<Datum> items) { return with_items(Kind::kArray, std::move(items)); }

// Sorts and then drops equal neighbours, so {3, 1, 3} becomes 1, 3. Both steps are needed:
// set_contains does a binary search, and comparing two sets goes item by item.
Datum Datum::set(std::vector<Datum> items) {
  std::sort(items.begin(), items.end(), DatumLess());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return sorted_set(std::move(items));
}

// The items must already be in order and without duplicates; this is not checked, and a wrong
// order would make lookups miss members.
Datum Datum::sorted_set(std::vector<Datum> items) {
  return with_items(Kind::kSet, std::move(items));
}

Datum Datum::with_items(Kind kind, std::vector<Datum> items) {
  Datum d;
  d.kind_ = kind;
  // Containers use small_ for their weight. It is summed once here from the weights the items
  // already carry, and stays right because the payload is const. This and the depth must be worked
  // out before the items are moved away.
  d.small_ = items_weight(items);
  std::size_t deepest = 0;
  for (const Datum& item : items) deepest = std::max(deepest, item.depth());
  d.depth_ = level_above(deepest);
  d.payload_ = std::make_shared<const Items>(std::move(items));
  return d;
}

Datum Datum::object(Members members) {
  // The sort must be stable: members with equal keys stay in the order given, and the loop below
  // lets the later one win. a: 1, b: 2, a: 3 becomes a: 3, b: 2.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  Members unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return sorted_object(std::move(unique));
}

// The members must be sorted by key without repeats, which is not checked; find() relies on it.
Datum Datum::sorted_object(Members members) {
  Datum d;
  d.kind_ = Kind::kObject;
  std::int64_t w = 1;
  std::size_t deepest = 0;
  for (const auto& [key, value] : members) {
    w = add_weight(add_weight(w, key.weight()), value.weight());
    deepest = std::max({deepest, key.depth(), value.depth()});
  }
  d.small_ = w;
  d.depth_ = level_above(deepest);
  d.payload_ = std::make_shared<const Members>(std::move(members));
  return d;
}

Number Datum::number_value() const {
  // The two payload types differ, so written_ decides which cast is valid.
  if (written_) return Number(small_, static_cast<const WrittenNumber*>(payload_.get())->big);
  return Number(small_, std::static_pointer_cast<const BigNumber>(payload_));
}

// Another kind gives the empty string, so a caller for whom that differs from a real empty string
// has to check kind() first. items() and members() work the same way.
const std::string& Datum::string_value() const {
  if (kind_ != Kind::kString) return empty_string();
  return *static_cast<const std::string*>(payload_.get());
}

const std::vector<Datum>& Datum::items() const {
  if (kind_ != Kind::kArray && kind_ != Kind::kSet) return empty_items();
  return *static_cast<const Items*>(payload_.get());
}

const Datum::Members& Datum::members() const {
  if (kind_ != Kind::kObject) return empty_members();
  return *static_cast<const Members*>(payload_.get());
}

std::size_t Datum::size() const {
  switch (kind_) {
    case Kind::kString:
      // Strings are measured by utf8::length here, while weight() goes by their bytes.
      return utf8::length(string_value());
    case Kind::kArray:
    case Kind::kSet:
      return items().size();
    case Kind::kObject:
      return members().size();
    default:
      return 0;
  }
}

// A rough cost of handling the value, always at least 1 and found without walking a container. A
// string of 100 bytes weighs 1 + 100 / 32 = 4, and a big number a flat 16.
std::uint64_t Datum::weight() const {
  switch (kind_) {
    case Kind::kArray:
    case Kind::kSet:
    case Kind::kObject:
      return static_cast<std::uint64_t>(small_);
    case Kind::kString:
      return 1 + string_value().size() / 32;
    case Kind::kNumber:
      return is_small_number() ? 1 : 16;
    default:
      return 1;
  }
}

// Null when the key is missing or the value is not an object. The pointer leads into the shared
// payload, so it must not outlive the last copy of this value.
const Datum* Datum::find(const Datum& key) const {
  const Members& m = members();
  const auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& member, const Datum& k) {
    return compare(member.first, k) < 0;
  });
  // lower_bound stops at the first key that is not less, which may be a greater one, so equality
  // still has to be checked.
  if (it == m.end() || !(it->first == key)) return nullptr;
  return &it->second;
}

// The binary search needs sorted items, which an array does not promise, so this is meant for
// sets.
bool Datum::set_contains(const Datum& member) const {
  const Items& s = items();
  return std::binary_search(s.begin(), s.end(), member, DatumLess());
}

Datum Datum::get(const Datum& key) const {
  switch (kind_) {
    case Kind::kArray: {
      // An index that is not a small integer, such as 1.5, gives undefined and no error.
      if (key.kind() != Kind::kNumber || !key.is_small_number()) return {};
      const std::int64_t i = key.small_number();
      const Items& a = items();
      // Negative indexes do not count from the end. The sign is checked first, because the cast
      // would turn -1 into a huge position.
      if (i < 0 || static_cast<std::uint64_t>(i) >= a.size()) return {};
      return a[static_cast<std::size_t>(i)];
    }
    case Kind::kObject: {
      const Datum* v = find(key);
      return v == nullptr ? Datum() : *v;
    }
    case Kind::kSet:
      // Looking up a member of a set gives the member itself, and undefined when it is absent.
      return set_contains(key) ? key : Datum();
    default:
      return {};
  }
}

int compare(const Datum& a, const Datum& b) {
  // Values of different kinds are ordered by the position of their kind in the enum. Moving an
  // enumerator would change how sets and object keys are sorted.
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  // Copies of one value share it whole: nothing to walk.
  if (a.shared_part() != nullptr && a.shared_part() == b.shared_part()) return 0;
  switch (a.kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
      return 0;
    case Kind::kBool:
      return a.bool_value() == b.bool_value() ? 0 : (a.bool_value() ? 1 : -1);
    case Kind::kNumber:
      if (a.is_small_number() && b.is_small_number()) {
        return a.small_number() < b.small_number() ? -1
                                                   : (a.small_number() > b.small_number() ? 1 : 0);
      }
      // A small and a big number meet here by value, so 1 and 1.5 are ordered as numbers.
      return compare(a.number_value(), b.number_value());
    case Kind::kString: {
      // Compares bytes as unsigned, which for UTF-8 is the same as the order of code points.
      const int c = a.string_value().compare(b.string_value());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kArray:
    case Kind::kSet:
      if (&a.items() == &b.items()) return 0;
      return compare_items(a.items(), b.items());
    case Kind::kObject:
      if (&a.members() == &b.members()) return 0;
      return compare_members(a.members(), b.members());
  }
  return 0;
}

bool operator==(const Datum& a, const Datum& b) {
  if (a.kind() != b.kind()) return false;
  if (a.shared_part() != nullptr && a.shared_part() == b.shared_part()) return true;
  if (a.kind() == Kind::kString) return a.string_value() == b.string_value();
  if (a.kind() == Kind::kArray || a.kind() == Kind::kSet || a.kind() == Kind::kObject) {
    // Containers of different sizes are settled without walking their contents. Strings returned
    // earlier, since size() would have to go through all their characters.
    if (a.size() != b.size()) return false;
  }
  return compare(a, b) == 0;
}

const char* type_name(const Datum& value) {
  switch (value.kind()) {
    case Kind::kUndefined:
      return "undefined";
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kSet:
      return "set";
  }
  return "undefined";
}

std::string to_text(const Datum& value, std::size_t max_bytes) {
  std::string out;
  if (!write_text(value, out, max_bytes)) {
    // A false result means `out` is longer than the limit, so this always shortens it. The dots
    // come on top: "hello" with a limit of 3 gives "he... with the opening quote counted.
    out.resize(max_bytes);
    out += "...";
  }
  return out;
}

bool write_display(const Datum& value, std::string& out, std::size_t max_bytes) {
  // Only a string at the top is written bare; strings inside a container keep their quotes. The
  // text is appended, so the limit covers what `out` held before as well.
  if (value.kind() == Kind::kString) {
    out += value.string_value();
    return out.size() <= max_bytes;
  }
  // The size is checked again because write_text may return true with its last piece past the
  // limit.
  return write_text(value, out, max_bytes) && out.size() <= max_bytes;
}

std::string to_display(const Datum& value) {
  if (value.kind() == Kind::kString) return value.string_value();
  return to_text(value);
}

nlohmann::json to_json(const Datum& value) {
  switch (value.kind()) {
    case Kind::kUndefined:
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return value.bool_value();
    case Kind::kNumber: {
      const Number n = value.number_value();
      if (n.is_small()) return n.small();
      if (n.is_integer() && n.sign() > 0) {
        // Integers past 63 bits may still fit the unsigned form.
        const std::string text = n.to_string();
        // For texts of 20 digits the order of the characters is the order of the numbers, so this
        // keeps stoull within its range. 18446744073709551616 fails the test and is returned as a
        // double.
        if (text.size() < 20 || (text.size() == 20 && text <= "18446744073709551615")) {
          return std::stoull(text);
        }
      }
      return n.to_double();
    }
    case Kind::kString:
      return value.string_value();
    case Kind::kArray:
    // JSON has no sets, so one becomes an array in its sorted order.
    case Kind::kSet: {
      nlohmann::json out = nlohmann::json::array();
      for (const Datum& item : value.items()) out.push_back(to_json(item));
      return out;
    }
    case Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.members()) {
        // JSON names must be strings, so another kind of key is given its own JSON text as a name:
        // the key 1 becomes "1".
        const std::string name =
            key.kind() == Kind::kString ? key.string_value() : base::json::write(to_json(key));
        out[name] = to_json(item);
      }
      return out;
    }
  }
  return nullptr;
}

std::expected<Datum, std::string> from_json(const nlohmann::json& value,
                                            const DocumentLimits& limits,
                                            const std::stop_token& stop) {
  Budget budget{limits, &stop};
  return read_json(value, budget, 0);
}

// Builds two readings of the input: one with the numbers as their texts write them, one with the
// doubles the values hold. They share all parts in which no number was put in.
std::expected<InputReadings, std::string> object_from_json(std::span<const JsonMember> members,
                                                           const DocumentLimits& limits,
                                                           const std::stop_token& stop) {
  Budget budget{limits, &stop};
  // Pays for the object around the members, which read_json does not see; for the same reason the
  // members' values start at depth 1.
  if (!budget.spend(8)) return std::unexpected("document too large");
  Datum::Members written;
  Datum::Members held;
  written.reserve(members.size());
  held.reserve(members.size());
  std::size_t worth_more = 0;
  for (const auto& [name, value, text] : members) {
    if (!base::json::is_valid_utf8(name)) return std::unexpected("document holds invalid UTF-8");
    if (!budget.spend(name.size())) return std::unexpected("document too large");
    // Reset for each member, because it decides whether this member's text must be read.
    // worth_more runs on over all of them.
    budget.doubles = 0;
    auto d = read_json(*value, budget, 1);
    if (!d) return std::unexpected(std::move(d.error()));
    Datum as_written = *d;
    // Its text is read only when the value holds a double, which the text may write otherwise: a
    // value of integers and strings is read once.
    if (budget.doubles > 0 && !text.empty()) {
      auto exact = exact_numbers(text, limits, stop);
      if (!exact) return std::unexpected(std::move(exact.error()));
      as_written = with_exact(*d, *value, *exact, worth_more);
    }
    written.emplace_back(Datum::string(std::string(name)), std::move(as_written));
    held.emplace_back(Datum::string(std::string(name)), std::move(*d));
  }
  // Members come in the caller's order, so they are sorted here, and for a repeated name the last
  // one counts.
  InputReadings out{Datum::object(std::move(written)), std::nullopt};
  // The second reading is given only when some number's value really differs. Numbers that differ
  // only in being written as an integer do not count.
  if (worth_more > 0) out.held = Datum::object(std::move(held));
  return out;
}

// Applies the limits to a value that already exists, counting the top at depth 0. No stop is
// passed, so the walk ends only when it is done or a limit is passed.
std::expected<void, std::string> check_document(const Datum& value, const DocumentLimits& limits) {
  Budget budget{limits};
  return check(value, budget, 0);
}

}  // namespace qor::core::rego
