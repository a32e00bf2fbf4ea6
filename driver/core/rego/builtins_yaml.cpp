// yaml.unmarshal, yaml.is_valid and yaml.marshal, read and written as Rego's YAML library does
// (YAML 1.1 scalars: yes, on and 0x1F are values; the first document only; merge keys), over
// libyaml, whose parser is event-driven and keeps its own stacks, so no text's nesting reaches the
// native stack, and whose words are the errors Rego reports. A name given twice in one mapping is
// refused. Aliases are paid for as the copies they stand for, so a text whose aliases multiply
// fails the decision rather than the machine.
#include <unicode/uchar.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/go_text.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace yaml_builtins {
namespace {

// Puts the prefix on the text and throws through throw_builtin_error, so a caller needs no return
// after it; the lookups and switches below lean on it not returning.
[[noreturn]] void yaml_error(std::string text) { throw_builtin_error("yaml: " + std::move(text)); }

// --- scalars, resolved as YAML 1.1 plain scalars are

struct Scalar {
  // The kind says which field holds the value: flag for kBool, i for kInt, u for kUint, f for
  // kFloat, s for kString. kNull and kMerge use none of them. A fresh Scalar is a kString, so code
  // that only fills s has already made a text.
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kMerge } kind = kString;
  bool flag = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
};

// An empty text gives false. That is how parse_integer turns away a lone sign or a bare "0x",
// which have no digits left once the prefix is taken off.
bool all_of(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// Go's strconv.ParseInt / ParseUint with base 0 (0x, 0o, 0b and a leading 0 for octal), without
// underscores (taken out before).
std::optional<Scalar> parse_integer(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is left to base 10. Otherwise a leading zero picks the base: "0x1F" is 31, "0o17"
  // and "017" are both 15, and "08" fails the octal digit check below, so resolve_plain goes on to
  // read it as the float 8.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  const std::string_view allowed = base == 16  ? "0123456789abcdefABCDEF"
                                   : base == 8 ? "01234567"
                                   : base == 2 ? "01"
                                               : "0123456789";
  // Every character is checked before strtoull runs, because strtoull would skip leading spaces,
  // take a second sign and stop quietly at the first character it does not know.
  if (!all_of(digits, allowed)) return std::nullopt;
  errno = 0;
  const std::string text(digits);
  const unsigned long long magnitude = std::strtoull(text.c_str(), nullptr, base);
  // Past 64 bits the text is no integer here, and resolve_plain tries it as a float:
  // 18446744073709551616 ends up as a double.
  if (errno == ERANGE) return std::nullopt;
  Scalar out;
  if (negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it is let through here and given
    // by name below, since negating it as a signed value would overflow. One further,
    // -9223372036854775809, is refused and becomes a float.
    if (magnitude > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
    out.kind = Scalar::kInt;
    out.i = magnitude == static_cast<unsigned long long>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) {
    out.kind = Scalar::kInt;
    out.i = static_cast<std::int64_t>(magnitude);
  } else {
    // kUint is used only above INT64_MAX, from 9223372036854775808 to 18446744073709551615, so a
    // value that fits a signed integer has one form only. json_name relies on the difference when
    // it refuses such keys.
    out.kind = Scalar::kUint;
    out.u = magnitude;
  }
  return out;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yaml_style_float(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Digits after the point are optional when some stood before it, so the result is ignored:
      // "5." is a float.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Go's ParseFloat for what reaches it here (decimal text): nullopt out of range.
std::optional<double> parse_float(std::string_view s) {
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // strtod must have used the whole text, which also refuses one with a NUL byte inside. ERANGE
  // alone is not enough to refuse: it is set for underflow too, and a tiny value such as 1e-400 is
  // kept as whatever strtod returned, while 1e400 gives nullopt.
  if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(d))) return std::nullopt;
  return d;
}

// A plain scalar's value, as YAML 1.1 resolves it.
Scalar resolve_plain(std::string_view in) {
  Scalar out;
  static const std::map<std::string_view, int> kWords = {
      {"y", 1},     {"Y", 1},     {"yes", 1},   {"Yes", 1},   {"YES", 1},   {"true", 1},
      {"True", 1},  {"TRUE", 1},  {"on", 1},    {"On", 1},    {"ON", 1},    {"n", 0},
      {"N", 0},     {"no", 0},    {"No", 0},    {"NO", 0},    {"false", 0}, {"False", 0},
      {"FALSE", 0}, {"off", 0},   {"Off", 0},   {"OFF", 0},   {"", 2},      {"~", 2},
      {"null", 2},  {"Null", 2},  {"NULL", 2},  {".nan", 3},  {".NaN", 3},  {".NAN", 3},
      {".inf", 4},  {".Inf", 4},  {".INF", 4},  {"+.inf", 4}, {"+.Inf", 4}, {"+.INF", 4},
      {"-.inf", 5}, {"-.Inf", 5}, {"-.INF", 5}, {"<<", 6},
  };
  if (const auto it = kWords.find(in); it != kWords.end()) {
    switch (it->second) {
      case 0:
      case 1:
        out.kind = Scalar::kBool;
        out.flag = it->second == 1;
        return out;
      case 2:
        out.kind = Scalar::kNull;
        return out;
      case 3:
      case 4:
      case 5:
        out.kind = Scalar::kFloat;
        out.f = it->second == 3 ? std::nan("") : (it->second == 4 ? HUGE_VAL : -HUGE_VAL);
        return out;
      default:
        out.kind = Scalar::kMerge;
        return out;
    }
  }
  const char first = in.empty() ? 0 : in[0];
  if (first == '.') {
    if (const auto d = parse_float(in); d && yaml_style_float(in)) {
      out.kind = Scalar::kFloat;
      out.f = *d;
      return out;
    }
  } else if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    // Underscores go only from the copy that is parsed: "1_000" is the integer 1000, but "1_a"
    // fails both tries and stays text with its underscore, because the fallback copies the input
    // itself.
    std::string plain;
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    // Integers come before floats because a run of digits satisfies both tests; the other order
    // would make 12 a float and read 017 as 17 instead of 15.
    if (auto integer = parse_integer(plain)) return *integer;
    if (yaml_style_float(plain)) {
      if (const auto d = parse_float(plain)) {
        out.kind = Scalar::kFloat;
        out.f = *d;
        return out;
      }
    }
  }
  out.kind = Scalar::kString;
  out.s = std::string(in);
  return out;
}

// --- reading

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A completed piece of the document. Anchors keep the whole Node and not just its value, so an
// alias can later serve as a mapping's key (through resolved) or as the source of a merge (through
// mapping).
struct Node {
  Datum value;
  bool scalar = false;
  Scalar resolved;  // for a scalar key
  bool merge = false;
  bool mapping = false;  // a mapping (or an alias of one), for merges
  std::size_t line = 0;
};

// Pulls one event at a time and builds the value bottom up: step turns an event into a Node,
// deliver hands that to the innermost open Frame, and close turns a finished Frame into a Node
// that is delivered in turn. The parser reads straight from the caller's bytes, so the text must
// outlive the Reader. One Reader reads one text.
class Reader {
 public:
  Reader(std::string_view text, BuiltinContext& ctx) : text_(text), ctx_(ctx), meter_(ctx) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Stops as soon as the first document's root is complete and asks the parser for no further
  // event, so mistakes that stand only in later documents go unreported.
  Datum read() {
    meter_.searched(text_.size());
    next();
    if (event_.type != YAML_STREAM_START_EVENT) fail();
    next();
    // A text without any document, such as one holding only comments, goes from stream start
    // straight to stream end and reads as null.
    if (event_.type == YAML_STREAM_END_EVENT) return Datum::null();
    if (event_.type != YAML_DOCUMENT_START_EVENT) fail();
    next();
    std::optional<Node> root;
    while (!root) {
      root = step();
      // The next event is fetched only while the root is unfinished. step reads event_ in place,
      // so it must be done with the current event before next releases it.
      if (!root) next();
    }
    return root->value;
  }

 private:
  // One open sequence or mapping. A sequence fills items only; a mapping fills the other lists.
  // lines runs parallel to members, one entry for each, and close uses the same index for both.
  struct Frame {
    bool mapping = false;
    std::string anchor;
    std::size_t line = 0;
    std::vector<Datum> items;
    // A mapping's members as read: each name, the line it is on, and whether a merge gave it.
    std::vector<std::pair<Datum, Datum>> members;
    std::vector<std::size_t> lines;
    std::vector<Datum::Members> merged;  // in the order of the merges
    // Says whose turn it is in a mapping: empty means the next node is a name, set means the next
    // node is that name's value. deliver clears it after each pair.
    std::optional<Node> key;
  };

  void next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      // Cleared before the parser is called, so if the parse fails and fail throws, the destructor
      // does not delete the event a second time.
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) fail();
    has_event_ = true;
  }

  // Go's words for a parse error: "yaml: line N: problem".
  [[noreturn]] void fail() {
    std::size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line;
      if (parser_.error == YAML_SCANNER_ERROR) ++line;
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    std::string where = line != 0 ? "line " + std::to_string(line) + ": " : "";
    yaml_error(where + (parser_.problem != nullptr ? parser_.problem
                                                   : "unknown problem parsing YAML content"));
  }

  // libyaml leaves the pointer null when a node has no anchor or tag. That becomes empty text,
  // which the callers take to mean there is none. The copy is needed because the event owns the
  // characters and next frees them.
  static std::string text_of(const yaml_char_t* s) {
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
  }

  // The current event as a completed node, or nullopt when it opened a container (or completed
  // one that is not the document's).
  std::optional<Node> step() {
    switch (event_.type) {
      case YAML_SCALAR_EVENT:
        return deliver(scalar());
      case YAML_ALIAS_EVENT:
        return deliver(alias());
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before the push, so exactly kMaxLevels containers may be open at once. It throws
        // a failure with the limit code and not a yaml_error, keeping it apart from faults in the
        // text.
        if (frames_.size() >= go_text::kMaxLevels) {
          throw failure(code::kLimit, "yaml.unmarshal: text nested more than " +
                                          std::to_string(go_text::kMaxLevels) + " levels deep");
        }
        Frame f;
        f.mapping = event_.type == YAML_MAPPING_START_EVENT;
        f.anchor = text_of(f.mapping ? event_.data.mapping_start.anchor
                                     : event_.data.sequence_start.anchor);
        f.line = event_.start_mark.line;
        // Noted from the opening event until close, so that an alias met inside the container it
        // names is told apart from an alias to a name never defined.
        if (!f.anchor.empty()) open_anchors_.insert(f.anchor);
        frames_.push_back(std::move(f));
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return deliver(close());
      default:
        fail();
    }
  }

  // A node completed: the document's, or a part of the container open around it.
  std::optional<Node> deliver(Node node) {
    // Nothing is open around the node, so it is the root. close pops its Frame before its result
    // is delivered, which is why the outermost container arrives here too.
    if (frames_.empty()) return node;
    // The parser's events for a node cost some four elements made.
    ctx_.pay(4 * price::kElement);
    Frame& f = frames_.back();
    if (!f.mapping) {
      f.items.push_back(std::move(node.value));
      return std::nullopt;
    }
    if (!f.key) {
      f.key = std::move(node);
      return std::nullopt;
    }
    Node key = std::move(*f.key);
    f.key.reset();
    // Merged mappings are only set aside here. They are applied in close, when all the written
    // names are known, so it does not matter whether the merge key stands before or after the
    // names that override it.
    if (key.merge) {
      merge_into(f, node);
    } else {
      f.members.emplace_back(json_name(key), std::move(node.value));
      f.lines.push_back(key.line);
    }
    return std::nullopt;
  }

  // A merge key's value: a mapping, or a sequence of mappings (the earlier winning).
  void merge_into(Frame& f, const Node& value) {
    if (value.mapping) {
      f.merged.push_back(value.value.members());
      return;
    }
    // The scalar test comes with the kind test so that only a real sequence, or an alias of one,
    // is taken apart. Each item must be a mapping: one wrong item fails the read even when others
    // before it were good.
    if (value.value.kind() == Kind::kArray && !value.scalar) {
      auto items = value.value.items();
      for (const Datum& item : items) {
        if (item.kind() != Kind::kObject) {
          yaml_error("map merge requires map or sequence of maps as the value");
        }
        f.merged.push_back(item.members());
      }
      return;
    }
    yaml_error("map merge requires map or sequence of maps as the value");
  }

  // A key as a JSON name: what Rego's YAML reader makes of it.
  static Datum json_name(const Node& key) {
    if (!key.scalar) {
      yaml_error("invalid map key: " + to_text(key.value, 64));
    }
    const Scalar& s = key.resolved;
    switch (s.kind) {
      case Scalar::kString:
        return Datum::string(s.s);
      case Scalar::kInt:
        return Datum::string(std::to_string(s.i));
      case Scalar::kBool:
        return Datum::string(s.flag ? "true" : "false");
      case Scalar::kFloat: {
        if (std::isnan(s.f)) return Datum::string(".nan");
        if (std::isinf(s.f)) return Datum::string(s.f > 0 ? ".inf" : "-.inf");
        return Datum::string(go_text::format_float_g(s.f, true));
      }
      // Reached for null keys and for integers above INT64_MAX, which are refused by type. A merge
      // key does not come here, since deliver takes it aside first.
      default:
        throw_builtin_error(std::string("unsupported map key of type: ") +
                            (s.kind == Scalar::kUint ? "uint64" : "<nil>"));
    }
  }

  // Takes the Frame off the stack before building the Node, so that deliver then sees the
  // enclosing container on top.
  Node close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Node out;
    out.line = f.line;
    if (!f.mapping) {
      out.value = Datum::array(std::move(f.items));
    } else {
      out.mapping = true;
      // Names written twice are refused; a name a merge gives yields to one written.
      std::map<Datum, std::size_t, DatumLess> seen;
      for (std::size_t i = 0; i < f.members.size(); ++i) {
        ctx_.pay(price::lookup(f.members[i].first, seen.size()));
        if (!seen.emplace(f.members[i].first, i).second) {
          // The stored line counts from zero, hence the one added. The line named is that of the
          // second use, since the first went into seen without trouble.
          yaml_error("unmarshal errors:\n  line " + std::to_string(f.lines[i] + 1) + ": key " +
                     go_text::quote(f.members[i].first.string_value()) + " already set in map");
        }
      }
      Datum::Members members = std::move(f.members);
      // Holds the names already taken, first the written ones, then each merged one as it is
      // added. With a: 1 written and merges {a: 2, b: 3} and {b: 4}, a is turned down, b: 3 is
      // added, and b: 4 finds b taken, leaving a: 1, b: 3.
      std::set<Datum, DatumLess> given;
      for (const auto& m : members) given.insert(m.first);
      for (const Datum::Members& merged : f.merged) {
        for (const auto& m : merged) {
          ctx_.pay(price::sum(price::lookup(m.first, given.size()), price::kElement));
          if (given.insert(m.first).second) members.push_back(m);
        }
      }
      out.value = Datum::object(std::move(members));
    }
    if (!f.anchor.empty()) {
      // The name stops being open only once the value is complete, and then becomes usable by
      // aliases. Giving the same anchor again replaces the earlier value for the aliases that
      // follow.
      open_anchors_.erase(f.anchor);
      anchors_[f.anchor] = out;
    }
    return out;
  }

  Node alias() {
    const std::string name = text_of(event_.data.alias.anchor);
    // Must come before the lookup: an open anchor may be missing from anchors_ or may still hold
    // an earlier value under the same name, and neither is what the alias refers to.
    if (open_anchors_.count(name) != 0) yaml_error("anchor '" + name + "' value contains itself");
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) yaml_error("unknown anchor '" + name + "' referenced");
    // The copy it stands for, paid for as if made.
    ctx_.pay(price::walk(it->second.value));
    return it->second;
  }

  Node scalar() {
    const auto& e = event_.data.scalar;
    // A view into the event, good only until the next event is fetched; what is kept gets copied.
    // The length is taken from the event because the text may hold NUL bytes.
    const std::string_view value(reinterpret_cast<const char*>(e.value), e.length);
    const std::string tag = text_of(e.tag);
    Node out;
    out.scalar = true;
    out.line = event_.start_mark.line;
    // Only an unquoted scalar without a tag is resolved, so "yes" in quotes stays text and a
    // quoted "<<" is an ordinary name, not a merge. A !!str tag, or a tag outside YAML's own
    // prefix, also leaves the text as it is.
    const bool plain = e.style == YAML_PLAIN_SCALAR_STYLE && (tag.empty() || tag == "?");
    if (plain) {
      out.resolved = resolve_plain(value);
    } else if (tag.starts_with(kTagPrefix) && tag != std::string(kTagPrefix) + "str") {
      out.resolved = tagged(value, tag.substr(kTagPrefix.size()));
    } else {
      out.resolved.s = std::string(value);
    }
    out.merge = out.resolved.kind == Scalar::kMerge;
    out.value = scalar_value(out.resolved);
    const std::string anchor = text_of(e.anchor);
    if (!anchor.empty()) anchors_[anchor] = out;
    return out;
  }

  // A scalar with a tag of YAML's own: read as that type, or refused as Go refuses it.
  static Scalar tagged(std::string_view value, const std::string& type) {
    if (type == "binary") {
      std::string compact;
      // Encoded data is usually broken over several lines, so white space is dropped before
      // decoding.
      for (char c : value) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
      }
      go_text::Base64Decoded d = go_text::decode_base64(compact, false, true);
      if (d.bad) yaml_error("!!binary value contains invalid base64 data");
      Scalar out;
      out.s = std::move(d.bytes);
      return out;
    }
    // The text is resolved even when it was quoted, so !!int "5" is the integer 5.
    Scalar out = resolve_plain(value);
    const char* resolved = out.kind == Scalar::kNull                               ? "null"
                           : out.kind == Scalar::kBool                             ? "bool"
                           : out.kind == Scalar::kInt || out.kind == Scalar::kUint ? "int"
                           : out.kind == Scalar::kFloat                            ? "float"
                           : out.kind == Scalar::kMerge                            ? "merge"
                                                                                   : "str";
    if (type == "null" || type == "bool" || type == "int" || type == "float") {
      // The one conversion allowed: !!float 3 becomes 3.0. The other way is refused, and !!int 3.5
      // reports that a !!float cannot be decoded as a !!int.
      if (type == "float" && (out.kind == Scalar::kInt || out.kind == Scalar::kUint)) {
        out.f = out.kind == Scalar::kInt ? static_cast<double>(out.i) : static_cast<double>(out.u);
        out.kind = Scalar::kFloat;
        return out;
      }
      if (type != resolved) {
        yaml_error("cannot decode !!" + std::string(resolved) + " `" + std::string(value) +
                   "` as a !!" + type);
      }
      return out;
    }
    // Other tags of YAML's (timestamps, sets...) read as text.
    Scalar text;
    text.s = std::string(value);
    return text;
  }

  Datum scalar_value(const Scalar& s) {
    switch (s.kind) {
      case Scalar::kNull:
      // A merge key has no value of its own. The null is a filler that deliver ignores, as it
      // looks at the node's merge flag.
      case Scalar::kMerge:
        return Datum::null();
      case Scalar::kBool:
        return Datum::boolean(s.flag);
      case Scalar::kInt:
        return Datum::integer(s.i);
      case Scalar::kUint:
        return Datum::number(*Number::parse(std::to_string(s.u)));
      case Scalar::kFloat: {
        // A float reaches Rego as the text Go's JSON writer gives it, which JSON refuses for
        // infinities and NaN.
        if (!std::isfinite(s.f)) {
          throw_builtin_error(std::string("json: unsupported value: ") +
                              (std::isnan(s.f) ? "NaN" : (s.f > 0 ? "+Inf" : "-Inf")));
        }
        const std::string text = go_text::format_float_json(s.f);
        const Number::Read n = Number::read(text, Number::Grammar::kJson);
        return Datum::number(n.number, !Number::integer_text(text), text);
      }
      case Scalar::kString: {
        ctx_.pay(price::text(s.s.size()));
        return Datum::string(s.s);
      }
    }
    return Datum::null();
  }

  std::string_view text_;
  BuiltinContext& ctx_;
  TextMeter meter_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::vector<Frame> frames_;
  // Completed anchored nodes by name. Names of containers still being read are in open_anchors_
  // instead, until close moves them over.
  std::map<std::string, Node> anchors_;
  std::set<std::string> open_anchors_;
};

Datum yaml_unmarshal(BuiltinContext& ctx, Args a) {
  return Reader(want_string(a[0], 1), ctx).read();
}

// Reads the whole value and throws it away, so it costs what yaml.unmarshal costs. Anything but a
// string is false and not an error. Only BuiltinError is turned into false; whatever else is
// thrown on the way passes on to the caller.
Datum yaml_is_valid(BuiltinContext& ctx, Args a) {
  if (a[0].kind() != Kind::kString) return Datum::boolean(false);
  try {
    Reader(a[0].string_value(), ctx).read();
    return Datum::boolean(true);
  } catch (const BuiltinError&) {
    return Datum::boolean(false);
  }
}

// --- writing

// Go's YAML writer orders a mapping's names naturally: runs of digits by their value, letters
// before other characters.
bool natural_less(std::string_view a, std::string_view b) {
  std::vector<char32_t> ar;
  std::vector<char32_t> br;
  for (std::size_t p = 0; p < a.size();) ar.push_back(utf8::next(a, p));
  for (std::size_t p = 0; p < b.size();) br.push_back(utf8::next(b, p));
  auto letter = [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; };
  auto digit = [](char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
  };
  for (std::size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) continue;
    const bool al = letter(ar[i]);
    const bool bl = letter(br[i]);
    if (al && bl) return ar[i] < br[i];
    // bl is true when the letter is in b, so at the first difference the name without a letter
    // there comes first: "a1" before "ab".
    if (al || bl) return bl;
    std::int64_t an = 0;
    std::int64_t bn = 0;
    // When a run differs at a zero, digits shared before it still matter. For "a100" and "a12" the
    // difference is at the third character; the shared 1 before it starts both counts at 1, giving
    // 100 and 12, so "a12" comes first. Without that the counts would be 0 and 2, and the order
    // would turn round.
    if (ar[i] == '0' || br[i] == '0') {
      for (std::size_t j = i; j > 0 && digit(ar[j - 1]); --j) {
        if (ar[j - 1] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    std::size_t ai = i;
    std::size_t bi = i;
    for (; ai < ar.size() && digit(ar[ai]); ++ai)
      an = an * 10 + static_cast<std::int64_t>(ar[ai] - '0');
    for (; bi < br.size() && digit(br[bi]); ++bi)
      bn = bn * 10 + static_cast<std::int64_t>(br[bi] - '0');
    if (an != bn) return an < bn;
    // Equal values with a different number of digits: the shorter run comes first, so "a1" goes
    // before "a01".
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ : a YAML 1.1 base-60 number, which is quoted.
bool base60_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 2) ++i;
    if (i == from || (i - from == 2 && s[from] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Whether a plain text would read back as a timestamp (YYYY-M-D, with a time after T, t or a
// space): such a text is quoted.
bool timestamp(std::string_view s) {
  std::size_t i = 0;
  // Reads up to most digits and moves i past them, so the calls below must stay in the order of
  // the text. At most nine digits are ever asked for, which keeps v within an int.
  auto number = [&](std::size_t least, std::size_t most, int low, int high) {
    const std::size_t from = i;
    int v = 0;
    while (i < s.size() && i - from < most && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    return i - from >= least && v >= low && v <= high;
  };
  auto at = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!number(4, 4, 0, 9999) || !at('-') || !number(1, 2, 1, 12) || !at('-') ||
      !number(1, 2, 1, 31)) {
    return false;
  }
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  if (!number(1, 2, 0, 23) || !at(':') || !number(1, 2, 0, 59) || !at(':') ||
      !number(1, 2, 0, 59)) {
    return false;
  }
  if (at('.') && !number(1, 9, 0, 999999999)) return false;
  // With a space the time must end here, without a zone; with T or t a zone must follow. So
  // "2024-01-05 10:00:00" is a timestamp and "2024-01-05T10:00:00" is not, until Z or an offset
  // such as +02:00 is added.
  if (i == s.size()) return sep == ' ';
  if (sep == ' ') return false;
  if (at('Z')) return i == s.size();
  if (!at('+') && !at('-')) return false;
  return number(2, 2, 0, 23) && at(':') && number(2, 2, 0, 59) && i == s.size();
}

// Text as JSON carries it: invalid UTF-8 becomes U+FFFD.
std::string valid_text(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t size = 0;
    const char32_t c = go_text::decode_rune(s, pos, size);
    // The size tells a bad byte from a real U+FFFD in the text: the real one takes three bytes and
    // is copied as it stands.
    if (c == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(pos, size));
    }
    pos += size;
  }
  return out;
}

// Drives libyaml's emitter with events and gathers its output in out_. The emitter holds a pointer
// to this object, which is why it cannot be copied. A Writer serves one value: write ends the
// stream and moves the text out.
class Writer {
 public:
  explicit Writer(BuiltinContext& ctx) : ctx_(ctx) {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_output(&emitter_, &Writer::write_out, this);
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::string write(const Datum& v) {
    // The text is at most this long: each value a line indented to its level, each byte of a
    // text escaped at worst, long texts folded. Paid for before a byte is written.
    ctx_.pay(price::walk(v));
    ctx_.pay(price::text(bound(v, 0)));
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    emit(e);
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    emit(e);
    node(v);
    yaml_document_end_event_initialize(&e, 1);
    emit(e);
    yaml_stream_end_event_initialize(&e);
    emit(e);
    return std::move(out_);
  }

 private:
  static int write_out(void* self, unsigned char* buffer, std::size_t size) {
    static_cast<Writer*>(self)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // An upper estimate made before anything is written. A string of 100 bytes at level 3 has a line
  // of 3 * 2 + 8 = 14, so it counts 1000 + 14 + 7 * 14 = 1112, the 7 being its possible folds.
  static std::uint64_t bound(const Datum& v, std::uint64_t level) {
    const std::uint64_t line = price::sum(price::product(level, 2), 8);
    switch (v.kind()) {
      case Kind::kString: {
        const std::uint64_t bytes = v.string_value().size();
        return price::sum(price::sum(price::product(bytes, 10), line),
                          price::product(bytes / 16 + 1, line));
      }
      case Kind::kNumber:
        return price::sum(line, 32 + v.number_text().size() + 2 * Number::kMaxDigits);
      case Kind::kArray:
      case Kind::kSet: {
        std::uint64_t total = line;
        for (const Datum& item : v.items()) total = price::sum(total, bound(item, level + 1));
        return total;
      }
      case Kind::kObject: {
        std::uint64_t total = line;
        for (const auto& [key, item] : v.members()) {
          total = price::sum(total, price::sum(bound(key, level + 1), bound(item, level + 1)));
        }
        return total;
      }
      default:
        return line;
    }
  }

  // The emitter takes over the event and frees it even when it fails, so no caller deletes one.
  // The same yaml_event_t can therefore be filled again right after.
  void emit(yaml_event_t& e) {
    if (!yaml_emitter_emit(&emitter_, &e)) {
      throw_builtin_error(std::string("yaml: ") +
                          (emitter_.problem != nullptr ? emitter_.problem : "cannot write value"));
    }
  }

  void plain(const std::string& text) { scalar(text, YAML_PLAIN_SCALAR_STYLE); }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t e;
    // libyaml copies the text, so the cast does not lead to a write into it. Both implicit flags
    // are set because no tag is given, and the emitter refuses a scalar that has neither a tag nor
    // such a flag.
    yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                 static_cast<int>(text.size()), 1, 1, style);
    emit(e);
  }

  // A text as Go's YAML writer styles it: literal when it has line breaks, plain when it would
  // read back as the same text, double-quoted otherwise.
  void string(std::string_view raw) {
    const std::string s = valid_text(raw);
    if (s.find('\n') != std::string::npos) {
      // All three tests are needed, as resolve_plain knows neither base 60 nor dates. Plain is
      // only a request: where the text's own characters rule it out, such as a colon followed by a
      // space, the emitter picks a quoted style itself.
      scalar(s, YAML_LITERAL_SCALAR_STYLE);
    } else if (resolve_plain(s).kind == Scalar::kString && !base60_float(s) && !timestamp(s)) {
      scalar(s, YAML_PLAIN_SCALAR_STYLE);
    } else {
      scalar(s, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    }
  }

  // A number's JSON text read back as YAML reads it: an integer, a float written as Go writes
  // one, or (out of a double's range) the text itself.
  void number(const Datum& v) {
    std::string text(v.number_text());
    if (text.empty())
      text = v.is_small_number() ? std::to_string(v.small_number()) : v.number_value().to_string();
    // Resolving the text first settles its form: 100 stays an integer, while 1E2 and integers too
    // big for 64 bits are written as doubles are.
    const Scalar s = resolve_plain(text);
    switch (s.kind) {
      case Scalar::kInt:
        plain(std::to_string(s.i));
        return;
      case Scalar::kUint:
        plain(std::to_string(s.u));
        return;
      case Scalar::kFloat:
        plain(go_text::format_float_g(s.f));
        return;
      default:
        string(text);
    }
  }

  void node(const Datum& v) {
    yaml_event_t e;
    switch (v.kind()) {
      case Kind::kUndefined:
      case Kind::kNull:
        plain("null");
        return;
      case Kind::kBool:
        plain(v.bool_value() ? "true" : "false");
        return;
      case Kind::kNumber:
        number(v);
        return;
      case Kind::kString:
        string(v.string_value());
        return;
      case Kind::kArray:
      case Kind::kSet:
        yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(e);
        for (const Datum& item : v.items()) node(item);
        yaml_sequence_end_event_initialize(&e);
        emit(e);
        return;
      case Kind::kObject: {
        // Names as JSON gives them (a key that is not a text as its JSON), a later value for a
        // name replacing an earlier, in Go's natural order.
        std::vector<std::pair<std::string, const Datum*>> members;
        for (const auto& [key, item] : v.members()) {
          std::string name;
          if (key.kind() == Kind::kString) {
            name = key.string_value();
          } else {
            go_text::write_json(key, name, ctx_);
          }
          members.emplace_back(std::move(name), &item);
        }
        // Sorting by bytes brings equal names together for the pass below, and being stable it
        // keeps them in the order they were read, so the last one wins. The number 1 and the text
        // "1" as keys meet here, as both are named "1".
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::pair<std::string, const Datum*>> unique;
        for (auto& m : members) {
          if (!unique.empty() && unique.back().first == m.first) {
            unique.back().second = m.second;
          } else {
            unique.push_back(std::move(m));
          }
        }
        ctx_.pay(price::sort(v.weight(), unique.size()));
        // A second sort, since natural order is for the output only; it runs on names that are
        // already distinct.
        std::stable_sort(unique.begin(), unique.end(), [](const auto& x, const auto& y) {
          return natural_less(x.first, y.first);
        });
        yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(e);
        for (const auto& [name, item] : unique) {
          string(name);
          node(*item);
        }
        yaml_mapping_end_event_initialize(&e);
        emit(e);
        return;
      }
    }
  }

  BuiltinContext& ctx_;
  yaml_emitter_t emitter_{};
  std::string out_;
};

Datum yaml_marshal(BuiltinContext& ctx, Args a) { return Datum::string(Writer(ctx).write(a[0])); }

}  // namespace

// Appends to whatever the table already holds. The functions themselves are in the unnamed
// namespace, so these entries are how code elsewhere reaches them.
void add(std::vector<Builtin>& t) {
  t.insert(t.end(), {
                        {"yaml.marshal", 1, yaml_marshal},
                        {"yaml.unmarshal", 1, yaml_unmarshal},
                        {"yaml.is_valid", 1, yaml_is_valid},
                    });
}

}  // namespace yaml_builtins

void add_yaml_builtins(std::vector<Builtin>& t) { yaml_builtins::add(t); }

}  // namespace qor::core::rego
