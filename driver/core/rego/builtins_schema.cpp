// json.verify_schema and json.match_schema: JSON Schema drafts 4, 6 and 7 (and a schema that
// names none, which may use the keywords of any), checked and reported as Rego's validator does:
// the same error types, fields, texts and order. References reach into the schema itself only
// ("#", "#/definitions/x"): nothing is fetched. Every subschema visited is paid for, and
// references followed without going deeper into the document are bounded, so a schema that
// refers to itself fails the decision instead of running on.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/go_text.h"
#include "driver/core/rego/regex_cache.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace schema_builtins {
namespace {

// A schema that cannot be read, in the validator's words.
struct SchemaError {
  // Thrown only through schema_error(), and caught by both builtins: verify_schema turns the text
  // into a [false, message] answer, match_schema raises it again as a builtin error.
  std::string text;
};

// Being noreturn, it lets callers check first and then use the value with no else branch, as
// want_number() does.
[[noreturn]] void schema_error(std::string text) { throw SchemaError{std::move(text)}; }

// Subschemas followed (through combinators and references) at one place of a document before
// the walk goes a level deeper into it.
constexpr int kMaxSchemaLevels = 512;

// The draft changes three things while reading: whether a boolean may stand as a subschema (not in
// draft 4), whether the exclusive bounds are booleans or numbers, and whether if/then/else are
// read (draft 7 and hybrid). kHybrid takes both forms of the bounds.
enum class Draft { kHybrid, kDraft4, kDraft6, kDraft7 };

// The error text for an unknown type in Parser::node() spells out this same list by hand, so a
// change here needs one there too.
constexpr const char* kJsonTypes[] = {"array", "boolean", "integer", "number",
                                      "null",  "object",  "string"};

// One entry of a flat table. Subschemas are held as int indexes into the deque that
// Parser::parse() returns, with -1 for absent, so a schema that refers back to itself is just an
// index that repeats and needs no ownership cycle.
struct Schema {
  bool boolean = false;  // true or false as a whole schema (draft 6 on)
  bool accepts = true;
  std::string ref;
  // Filled in by the second pass of Parser::parse(). Once it is 0 or more, Validator::recursive()
  // jumps there and looks at nothing else in this entry.
  int ref_target = -1;
  std::vector<std::string> types;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::pair<std::string, int>> pattern_properties;
  // A bool allows or forbids the members that nothing else describes; an int is the index of the
  // schema they must meet.
  std::variant<bool, int> additional_properties = true;
  // For each trigger name, either the keys that must then be present too, or the index of a schema
  // that the whole object must meet.
  std::vector<std::pair<std::string, std::variant<std::vector<std::string>, int>>> dependencies;
  // True means items[0] applies to every element. False means items[i] applies to element i, and
  // additional_items governs the elements past the list. With an empty list neither is consulted.
  bool items_single = false;
  std::vector<int> items;
  std::variant<bool, int> additional_items = true;
  // The boolean form of the exclusive keywords ends up here as well: the parser moves the plain
  // bound into the exclusive field, so the validator sees just one form.
  std::optional<Number> multiple_of, minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<std::int64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  std::optional<std::string> pattern;
  std::string format;
  std::vector<std::string> required;
  bool unique_items = false;
  int contains = -1;
  // Held as canonical() text, like the enumeration below, so that comparing values at validation
  // time is comparing strings.
  std::optional<std::string> constant;
  std::optional<std::vector<std::string>> enumeration;
  std::vector<int> any_of, all_of, one_of;
  int negated = -1, if_schema = -1, then_schema = -1, else_schema = -1, property_names = -1;
};

bool is_number(const Datum& v) { return v.kind() == Kind::kNumber; }

// A value as its JSON with every number read as a float64 first: how the validator compares
// values (1 and 1.0 are one value).
void canonical(const Datum& v, std::string& out, BuiltinContext& ctx) {
  switch (v.kind()) {
    case Kind::kNumber: {
      const double d = v.number_value().to_double();
      // JSON has no text for infinity or NaN, so a double that is not finite is written as null.
      out += std::isfinite(d) ? go_text::format_float_json(d) : "null";
      return;
    }
    case Kind::kArray:
    case Kind::kSet: {
      out.push_back('[');
      bool first = true;
      for (const Datum& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        canonical(item, out, ctx);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      // Members are written in the order members() gives them, so two objects have equal text only
      // when that order agrees for both.
      for (const auto& [key, item] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        go_text::write_json(key, out, ctx);
        out.push_back(':');
        canonical(item, out, ctx);
      }
      out.push_back('}');
      return;
    }
    default:
      // Null, booleans and strings hold no numbers to normalise, so the ordinary JSON writer
      // serves for them.
      go_text::write_json(v, out, ctx);
  }
}

// Entry point for the comparisons: it pays for the whole walk before starting, because the
// recursive overload has no payment of its own. Call this one from outside, not the other.
std::string canonical(const Datum& v, BuiltinContext& ctx) {
  std::string out;
  ctx.pay(price::walk(v));
  canonical(v, out, ctx);
  return out;
}

// Go's %v of a big.Float made from a number: ten significant digits, as Text('g', 10) gives.
std::string number_text(const Number& n) {
  // The longest output has a sign, ten digits, a point and a three-digit exponent, far below 64
  // bytes. %g drops trailing zeros: 2.50 gives "2.5", and 1234567890123 gives "1.23456789e+12".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.10g", n.to_double());
  std::string out(buffer);
  // C writes e+06 as Go does; Go writes no leading zeros in a three-digit exponent either way.
  return out;
}

// The kind is tested first because number_value() is only meaningful for a number.
bool is_integral(const Datum& v) {
  return v.kind() == Kind::kNumber && v.number_value().is_integer();
}

// --- reading a schema

class Parser {
 public:
  // Keeps a reference to the root, which must outlive the parser: parse() goes back to it for each
  // reference it has to resolve.
  Parser(const Datum& root, BuiltinContext& ctx) : root_(root), ctx_(ctx) {}

  // Works in two passes: node() reads the tree from the root, then the loop resolves references,
  // which may read more of the tree. Call it once per Parser, since the table is moved out at the
  // end.
  std::deque<Schema> parse() {
    draft_ = Draft::kHybrid;
    if (root_.kind() == Kind::kObject) {
      if (const Datum* s = root_.find(Datum::string("$schema")); s && s->kind() == Kind::kString) {
        const std::string& url = s->string_value();
        // The draft is chosen by a piece of the URL, so scheme and trailing "#" do not matter. A
        // URL with none of the three pieces leaves the hybrid rules in force.
        if (url.find("draft-04") != std::string::npos) draft_ = Draft::kDraft4;
        if (url.find("draft-06") != std::string::npos) draft_ = Draft::kDraft6;
        if (url.find("draft-07") != std::string::npos) draft_ = Draft::kDraft7;
      }
    } else if (root_.kind() != Kind::kBool || draft_ == Draft::kDraft4) {
      schema_error("Expected: valid schema, given: Invalid JSON");
    }
    // The root must be the first node read: it gets index 0, which is where Validator::run()
    // starts, and it is registered under the empty pointer, which is what "#" resolves to.
    node(root_, "", 0);
    // References, each to a place in the schema read as a schema of its own (once).
    for (std::size_t i = 0; i < schemas_.size(); ++i) {
      // The loop goes by index and reads size() on each turn because node() below appends entries,
      // and those may hold references that this same loop must still reach.
      if (schemas_[i].ref.empty()) continue;
      const std::string pointer = pointer_of(schemas_[i].ref);
      // A place already read is reused, which is what makes cycles finite. If /definitions/x holds
      // {"$ref": "#/definitions/x"}, the first reference reads it as a new entry, and that entry's
      // own reference then finds itself here.
      const auto known = by_pointer_.find(pointer);
      if (known != by_pointer_.end()) {
        schemas_[i].ref_target = known->second;
        continue;
      }
      const Datum target = at_pointer(pointer, schemas_[i].ref);
      // Nesting starts again from 0, since the target is read as a schema of its own. node() grows
      // the table while this assignment is pending; that works because the right side is evaluated
      // first and a deque keeps its elements in place when appended to.
      schemas_[i].ref_target = node(target, pointer, 0);
    }
    return std::move(schemas_);
  }

 private:
  // "#/a/b" as a JSON Pointer ("/a/b"), percent-escapes read.
  static std::string pointer_of(const std::string& ref) {
    if (ref.empty() || ref[0] != '#') {
      schema_error("Reference " + ref + " reaches outside the schema, which is not read");
    }
    std::string out;
    // "#/definitions/a%20b" becomes "/definitions/a b". The "~0" and "~1" escapes stay as they
    // are, because the result is looked up in by_pointer_, whose keys carry them, and at_pointer()
    // decodes them itself.
    for (std::size_t i = 1; i < ref.size(); ++i) {
      // Both digits must lie inside the string. A '%' without two hex digits after it is copied as
      // an ordinary character.
      if (ref[i] == '%' && i + 2 < ref.size() &&
          std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(ref.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(ref[i]);
      }
    }
    return out;
  }

  // Walks from the root one token per turn and returns the value found there. The empty pointer is
  // the root itself; `ref` serves only for the error text.
  Datum at_pointer(const std::string& pointer, const std::string& ref) const {
    Datum at = root_;
    if (pointer.empty()) return at;
    if (pointer[0] != '/') schema_error("Reference " + ref + " must be canonical");
    std::size_t pos = 1;
    while (true) {
      const std::size_t slash = pointer.find('/', pos);
      std::string part =
          pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string token;
      for (std::size_t i = 0; i < part.size(); ++i) {
        // Both escapes are decoded in one pass, so the result of one is never read as the start of
        // another: "~01" gives '~' and then '1', that is "~1", and not "/".
        if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
          token.push_back(part[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          token.push_back(part[i]);
        }
      }
      // Stays undefined when the key is missing, the index is not a plain number or the value has
      // no children; all of these end in the one error below.
      Datum next;
      if (at.kind() == Kind::kObject) {
        if (const Datum* v = at.find(Datum::string(token))) next = *v;
      } else if (at.kind() == Kind::kArray && !token.empty() &&
                 token.find_first_not_of("0123456789") == std::string::npos && token.size() < 10) {
        // Fewer than ten digits, so the largest index tried is 999999999 and stoll cannot
        // overflow.
        next = at.get(Datum::integer(std::stoll(token)));
      }
      if (!next.defined()) schema_error("Object has no key '" + token + "'");
      at = next;
      if (slash == std::string::npos) return at;
      pos = slash + 1;
    }
  }

  // Every entry of the table is made and paid for here. The caller gets an index, which stays
  // valid however far the table grows.
  int add() {
    ctx_.pay(price::kElement);
    schemas_.emplace_back();
    return static_cast<int>(schemas_.size()) - 1;
  }

  // A subschema at `pointer`; `level` counts the schema's own nesting.
  int child(const Datum& v, const std::string& pointer, int level, const char* keyword) {
    // Booleans count as schemas in every draft but 4, and the message names what the current draft
    // accepts. Places where a plain boolean has its own meaning, such as additionalProperties,
    // test for it themselves and call node() directly.
    if (v.kind() != Kind::kObject && !(v.kind() == Kind::kBool && draft_ != Draft::kDraft4)) {
      schema_error(std::string("Invalid type. Expected: ") +
                   (draft_ == Draft::kDraft4 ? "object" : "object/boolean") +
                   ", given: " + keyword);
    }
    return node(v, pointer, level + 1);
  }

  // Inverse of the decoding in at_pointer(). A property called "a/b" is registered as "a~1b", so
  // it cannot be taken for a path of two steps. Going character by character keeps the '~' it
  // writes from being escaped again.
  static std::string escape_token(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // Takes the parent's pointer and adds keyword and position itself, so the second anyOf of the
  // root is registered as "/anyOf/1". Callers must not pass a pointer that already ends in the
  // keyword.
  std::vector<int> schema_list(const Datum& v, const std::string& pointer, int level,
                               const char* keyword) {
    if (v.kind() != Kind::kArray) {
      schema_error(std::string(keyword) + " must be of an array");
    }
    std::vector<int> out;
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      out.push_back(
          child(v.items()[i], pointer + "/" + keyword + "/" + std::to_string(i), level, keyword));
    }
    return out;
  }

  Number want_number(const Datum& v, const char* keyword) const {
    if (!is_number(v)) schema_error(std::string(keyword) + " must be of a number");
    return v.number_value();
  }

  // An integer that does not fit in 64 bits gives an empty optional and is refused with the same
  // text as a fraction. Whatever is returned is 0 or more.
  std::int64_t want_count(const Datum& v, const char* keyword) const {
    if (!is_integral(v)) schema_error(std::string(keyword) + " must be of an integer");
    const auto n = v.number_value().to_int64();
    if (!n) schema_error(std::string(keyword) + " must be of an integer");
    if (*n < 0) schema_error(std::string(keyword) + " must be greater than or equal to 0");
    return *n;
  }

  // Compiles the pattern just to learn whether it can be compiled, so a bad one fails while the
  // schema is read and not halfway through a document. Validator::matches() asks for the regex
  // again by its text.
  std::string pattern_checked(const std::string& pattern) {
    try {
      ctx_.regex(Datum::string(pattern));
    } catch (const BuiltinError&) {
      schema_error("Invalid regex pattern '" + pattern + "'");
    }
    return pattern;
  }

  // Reads one schema value into a new entry and returns its index, calling itself through child()
  // for the subschemas. The first problem throws, so the order of the keyword blocks decides which
  // error is reported for a schema with several.
  int node(const Datum& v, const std::string& pointer, int level) {
    // The recursion uses the call stack, so depth is bounded. This ends the call with a limit
    // failure and not with a schema error.
    if (level > static_cast<int>(go_text::kMaxLevels)) {
      throw failure(code::kLimit, "json schema nested more than " +
                                      std::to_string(go_text::kMaxLevels) + " levels deep");
    }
    // The entry is made and registered before any child is read, so a parent comes before its
    // children in the table. From here on it is reached as schemas_[self], since the children
    // append to the same table.
    const int self = add();
    by_pointer_.emplace(pointer, self);
    // Boolean subschemas were screened by child(); the root and the targets of references arrive
    // here directly.
    if (v.kind() == Kind::kBool) {
      schemas_[self].boolean = true;
      schemas_[self].accepts = v.bool_value();
      return self;
    }
    // The root and the ordinary subschemas have had their kind checked by now. This catches a
    // reference to a place that holds something else, such as a number or an array.
    if (v.kind() != Kind::kObject) schema_error("Expected: valid schema, given: Invalid JSON");
    auto get = [&](const char* keyword) { return v.find(Datum::string(keyword)); };
    auto here = [&](const char* keyword) { return pointer + "/" + keyword; };

    if (const Datum* ref = get("$ref")) {
      if (ref->kind() != Kind::kString) schema_error("$ref must be of a string");
      schemas_[self].ref = ref->string_value();
      // Beside a reference every other keyword is ignored.
      return self;
    }
    // One name and a list of names are brought to the same vector, so the checks for unknown and
    // repeated names are written once.
    if (const Datum* type = get("type")) {
      std::vector<std::string> names;
      if (type->kind() == Kind::kString) {
        names.push_back(type->string_value());
      } else if (type->kind() == Kind::kArray) {
        for (const Datum& t : type->items()) {
          if (t.kind() != Kind::kString) {
            schema_error("Invalid type. Expected: string/array of strings, given: type");
          }
          names.push_back(t.string_value());
        }
      } else {
        schema_error("Invalid type. Expected: string/array of strings, given: type");
      }
      for (const std::string& name : names) {
        if (std::find(std::begin(kJsonTypes), std::end(kJsonTypes), name) == std::end(kJsonTypes)) {
          schema_error("has a primitive type that is NOT VALID -- given: /" + name +
                       "/ Expected valid values are:[array boolean integer number null object "
                       "string]");
        }
        auto& types = schemas_[self].types;
        if (std::find(types.begin(), types.end(), name) != types.end()) {
          schema_error(name + " type is duplicated");
        }
        types.push_back(name);
      }
    }
    if (const Datum* props = get("properties")) {
      if (props->kind() != Kind::kObject) schema_error("properties must be of an object");
      for (const auto& [name, sub] : props->members()) {
        // Keys are strings by this point, because json_document() passes everything through JSON
        // text.
        const int c = child(sub, here("properties") + "/" + escape_token(name.string_value()),
                            level, "properties");
        schemas_[self].properties.emplace_back(name.string_value(), c);
      }
    }
    if (const Datum* props = get("patternProperties")) {
      if (props->kind() != Kind::kObject) schema_error("patternProperties must be of an object");
      for (const auto& [name, sub] : props->members()) {
        // Checked before the subschema is read, so a bad pattern is reported ahead of any error
        // inside its schema.
        pattern_checked(name.string_value());
        const int c =
            child(sub, here("patternProperties") + "/" + escape_token(name.string_value()), level,
                  "patternProperties");
        schemas_[self].pattern_properties.emplace_back(name.string_value(), c);
      }
    }
    if (const Datum* more = get("additionalProperties")) {
      if (more->kind() == Kind::kBool) {
        schemas_[self].additional_properties = more->bool_value();
      } else if (more->kind() == Kind::kObject) {
        // Goes to node() and not child(), because the boolean form was handled just above and is
        // allowed in draft 4 as well.
        schemas_[self].additional_properties = node(*more, here("additionalProperties"), level + 1);
      } else {
        schema_error("additionalProperties must be of a boolean/valid schema");
      }
    }
    if (const Datum* deps = get("dependencies")) {
      if (deps->kind() != Kind::kObject) schema_error("dependencies must be of an object");
      for (const auto& [name, dep] : deps->members()) {
        // An array lists the keys that must come along; any other value has to be a schema, which
        // child() enforces.
        if (dep.kind() == Kind::kArray) {
          std::vector<std::string> keys;
          for (const Datum& k : dep.items()) {
            if (k.kind() != Kind::kString) schema_error("dependency items must be string");
            keys.push_back(k.string_value());
          }
          schemas_[self].dependencies.emplace_back(name.string_value(), std::move(keys));
        } else {
          const int c = child(dep, here("dependencies") + "/" + escape_token(name.string_value()),
                              level, "dependencies");
          schemas_[self].dependencies.emplace_back(name.string_value(), c);
        }
      }
    }
    if (const Datum* items = get("items")) {
      if (items->kind() == Kind::kArray) {
        // schema_list() adds "/items/0" and so on itself, hence the bare pointer; the single form
        // below passes a pointer that already ends in the keyword.
        schemas_[self].items = schema_list(*items, pointer, level, "items");
      } else if (items->kind() == Kind::kObject || items->kind() == Kind::kBool) {
        schemas_[self].items_single = true;
        schemas_[self].items.push_back(child(*items, here("items"), level, "items"));
      } else {
        schema_error("items must be of an object/array");
      }
    }
    if (const Datum* more = get("additionalItems")) {
      if (more->kind() == Kind::kBool) {
        schemas_[self].additional_items = more->bool_value();
      } else if (more->kind() == Kind::kObject) {
        schemas_[self].additional_items = node(*more, here("additionalItems"), level + 1);
      } else {
        schema_error("additionalItems must be of a boolean/valid schema");
      }
    }
    if (const Datum* m = get("multipleOf")) {
      const Number n = want_number(*m, "multipleOf");
      // Zero and negative divisors are refused here, so Validator::number() can divide by this
      // value without a check.
      if (n.sign() <= 0)
        schema_error(m->number_value().to_string() + " must be strictly greater than 0");
      schemas_[self].multiple_of = n;
    }
    if (const Datum* m = get("minimum")) schemas_[self].minimum = want_number(*m, "minimum");
    if (const Datum* m = get("maximum")) schemas_[self].maximum = want_number(*m, "maximum");
    // Must come after minimum and maximum are read, because the boolean form modifies them.
    // {"minimum": 5, "exclusiveMinimum": true} leaves minimum empty and sets exclusive_minimum to
    // 5, so the value 5 fails with "number_gt" alone. The numeric form stands by itself and leaves
    // a plain bound in place, so both may then apply.
    for (const bool upper : {false, true}) {
      const char* keyword = upper ? "exclusiveMaximum" : "exclusiveMinimum";
      const char* bound = upper ? "maximum" : "minimum";
      const Datum* m = get(keyword);
      if (m == nullptr) continue;
      std::optional<Number>& plain = upper ? schemas_[self].maximum : schemas_[self].minimum;
      std::optional<Number>& exclusive =
          upper ? schemas_[self].exclusive_maximum : schemas_[self].exclusive_minimum;
      if (m->kind() == Kind::kBool && (draft_ == Draft::kDraft4 || draft_ == Draft::kHybrid)) {
        // A boolean only modifies its bound, so it is an error without one even when it is false.
        if (!plain) schema_error(std::string(keyword) + " cannot be used without " + bound);
        if (m->bool_value()) {
          exclusive = plain;
          plain.reset();
        }
      } else if (is_number(*m) && draft_ != Draft::kDraft4) {
        exclusive = m->number_value();
      } else {
        // Reached by a value of the wrong kind and also by the form belonging to another draft,
        // such as a number in draft 4 or a boolean in draft 7.
        schema_error(std::string("Invalid type. Expected: ") +
                     (draft_ == Draft::kDraft4   ? "boolean"
                      : draft_ == Draft::kHybrid ? "boolean/number"
                                                 : "number") +
                     ", given: " + keyword);
      }
    }
    if (const Datum* m = get("minLength")) schemas_[self].min_length = want_count(*m, "minLength");
    if (const Datum* m = get("maxLength")) schemas_[self].max_length = want_count(*m, "maxLength");
    // Compared only when both are given; equal limits are fine and ask for one exact length. The
    // property and item limits below follow the same rule.
    if (schemas_[self].min_length && schemas_[self].max_length &&
        *schemas_[self].min_length > *schemas_[self].max_length) {
      schema_error("minLength cannot be greater than maxLength");
    }
    if (const Datum* m = get("pattern")) {
      if (m->kind() != Kind::kString) schema_error("pattern must be of a string");
      schemas_[self].pattern = pattern_checked(m->string_value());
    }
    if (const Datum* m = get("format")) {
      if (m->kind() != Kind::kString) schema_error("format must be of a string");
      schemas_[self].format = m->string_value();
    }
    if (const Datum* m = get("minProperties")) {
      schemas_[self].min_properties = want_count(*m, "minProperties");
    }
    if (const Datum* m = get("maxProperties")) {
      schemas_[self].max_properties = want_count(*m, "maxProperties");
    }
    if (schemas_[self].min_properties && schemas_[self].max_properties &&
        *schemas_[self].min_properties > *schemas_[self].max_properties) {
      schema_error("minProperties cannot be greater than maxProperties");
    }
    if (const Datum* m = get("required")) {
      if (m->kind() != Kind::kArray) schema_error("required must be of an array");
      for (const Datum& r : m->items()) {
        if (r.kind() != Kind::kString) schema_error("required items must be string");
        auto& required = schemas_[self].required;
        // A repeated name is refused, so the validator reports a missing property at most once for
        // each schema.
        if (std::find(required.begin(), required.end(), r.string_value()) != required.end()) {
          schema_error("required items must be unique");
        }
        required.push_back(r.string_value());
      }
    }
    if (const Datum* m = get("minItems")) schemas_[self].min_items = want_count(*m, "minItems");
    if (const Datum* m = get("maxItems")) schemas_[self].max_items = want_count(*m, "maxItems");
    if (schemas_[self].min_items && schemas_[self].max_items &&
        *schemas_[self].min_items > *schemas_[self].max_items) {
      schema_error("minItems cannot be greater than maxItems");
    }
    if (const Datum* m = get("uniqueItems")) {
      if (m->kind() != Kind::kBool) schema_error("uniqueItems must be of a boolean");
      schemas_[self].unique_items = m->bool_value();
    }
    if (const Datum* m = get("contains")) {
      schemas_[self].contains = child(*m, here("contains"), level, "contains");
    }
    if (const Datum* m = get("const")) schemas_[self].constant = canonical(*m, ctx_);
    if (const Datum* m = get("enum")) {
      if (m->kind() != Kind::kArray) schema_error("enum must be of an array");
      std::vector<std::string> values;
      for (const Datum& e : m->items()) {
        // Uniqueness is judged on the canonical text, the same text the validator compares with,
        // so [1, 1.0] is refused as a duplicate.
        std::string text = canonical(e, ctx_);
        if (std::find(values.begin(), values.end(), text) != values.end()) {
          schema_error("enum items must be unique");
        }
        values.push_back(std::move(text));
      }
      schemas_[self].enumeration = std::move(values);
    }
    if (const Datum* m = get("anyOf"))
      schemas_[self].any_of = schema_list(*m, pointer, level, "anyOf");
    if (const Datum* m = get("allOf"))
      schemas_[self].all_of = schema_list(*m, pointer, level, "allOf");
    if (const Datum* m = get("oneOf"))
      schemas_[self].one_of = schema_list(*m, pointer, level, "oneOf");
    if (const Datum* m = get("not")) schemas_[self].negated = child(*m, here("not"), level, "not");
    // Drafts 4 and 6 ignore these three keywords altogether. A then or else without an if is still
    // read, so errors in it are reported, but Validator::combinators() never applies it.
    if (draft_ != Draft::kDraft4 && draft_ != Draft::kDraft6) {
      if (const Datum* m = get("if")) schemas_[self].if_schema = child(*m, here("if"), level, "if");
      if (const Datum* m = get("then"))
        schemas_[self].then_schema = child(*m, here("then"), level, "then");
      if (const Datum* m = get("else"))
        schemas_[self].else_schema = child(*m, here("else"), level, "else");
    }
    if (const Datum* m = get("propertyNames")) {
      schemas_[self].property_names = child(*m, here("propertyNames"), level, "propertyNames");
    }
    // Definitions are read where a reference reaches them.
    return self;
  }

  // A reference and not a copy: at_pointer() starts from it after the first pass, so the caller's
  // value has to stay alive until parse() returns.
  const Datum& root_;
  BuiltinContext& ctx_;
  Draft draft_ = Draft::kHybrid;
  // Appending to a deque does not move the elements it holds, so references such as `types` and
  // `plain` in node() stay good; a vector would give no such promise.
  std::deque<Schema> schemas_;
  // Every place read so far, keyed by its JSON Pointer with "~" escapes. It makes each place be
  // read once for all the references that spell it the same way.
  std::map<std::string, int> by_pointer_;
};

// --- validating

struct ResultError {
  // The short machine name, such as "invalid_type", returned under "type".
  std::string type;
  std::string context;  // "(root).a.0"
  std::string description;
};

// Outcome of checking one value against one schema. Only the errors decide validity; the score
// just ranks failed alternatives of anyOf, oneOf and contains, so that the one that got furthest
// is reported.
struct Result {
  std::vector<ResultError> errors;
  int score = 0;
  bool valid() const { return errors.empty(); }
  // Appends after the errors already present, so the order of add() and merge() calls is the order
  // the user sees.
  void merge(Result&& other) {
    for (auto& e : other.errors) errors.push_back(std::move(e));
    score += other.score;
  }
};

std::string field_of(const std::string& context) {
  // Drops the seven characters of "(root).": "(root).a.0" becomes "a.0". An error on the document
  // itself keeps "(root)" as its field.
  if (context.starts_with("(root).")) return context.substr(7);
  return context;
}

// Reads YYYY-MM-DD from position i and leaves i just past it, without asking for the end of the
// text, so that date-time can go on from there. After a failure i may have moved, so a caller that
// wants another try needs a fresh position.
bool is_date(std::string_view s, std::size_t& i) {
  // Takes exactly n digits and advances only if all of them are digits; the range is checked after
  // that.
  auto digits = [&](std::size_t n, int low, int high, int& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (s[i + k] < '0' || s[i + k] > '9') return false;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v >= low && v <= high;
  };
  int year = 0;
  int month = 0;
  int day = 0;
  // Each i >= size test stands before the s[i++] it protects, so the order of these conditions
  // matters.
  if (!digits(4, 0, 9999, year) || i >= s.size() || s[i++] != '-' || !digits(2, 1, 12, month) ||
      i >= s.size() || s[i++] != '-' || !digits(2, 1, 31, day)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not. February is decided on the next line and not by the table,
  // so 2023-02-29 is refused because 29 is more than 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 ? (leap ? 29 : 28) : kDays[month - 1]);
}

// HH:MM:SS, an optional fraction, and (where `zone`) Z or an offset.
bool is_time(std::string_view s, std::size_t& i, bool zone) {
  // Reads two digits from 0 up to `high` and steps past them. Seconds stop at 59, so "23:59:60"
  // does not hold.
  auto two = [&](int high) {
    if (i + 2 > s.size() || s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
      return false;
    }
    const int v = (s[i] - '0') * 10 + (s[i + 1] - '0');
    i += 2;
    return v <= high;
  };
  if (!two(23) || i >= s.size() || s[i++] != ':' || !two(59) || i >= s.size() || s[i++] != ':' ||
      !two(59)) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    // At least one digit must follow the point: "12:00:00." is refused.
    const std::size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return false;
  }
  // The text must end here when no zone is expected, and right after the Z or the offset when one
  // is, so trailing characters always fail.
  if (!zone) return i == s.size();
  if (i < s.size() && s[i] == 'Z') return ++i == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  return two(23) && i < s.size() && s[i++] == ':' && two(59) && i == s.size();
}

bool format_holds(const std::string& format, const std::string& s, BuiltinContext& ctx) {
  std::size_t i = 0;
  if (format == "date") return is_date(s, i) && i == s.size();
  if (format == "time") {
    // The first attempt moves its position even when it fails, so the second one, without a zone,
    // needs its own. The date-time branch keeps four for the same reason.
    std::size_t j = 0;
    return is_time(s, i, true) || is_time(s, j, false);
  }
  if (format == "date-time") {
    std::size_t a = 0, b = 0, c = 0, d = 0;
    // A time alone or a date alone is accepted as a date-time too. In the combined form the zone
    // is required: "2020-01-01T10:00:00Z" holds, and the same text without the Z does not.
    if (is_time(s, a, false) || is_time(s, b, true)) return true;
    if (is_date(s, c) && c == s.size()) return true;
    return is_date(s, d) && d < s.size() && s[d++] == 'T' && is_time(s, d, true);
  }
  if (format == "ipv4" || format == "ipv6") {
    // Sixteen bytes is what inet_pton writes for IPv6, the larger of the two families.
    unsigned char buffer[16];
    const bool v4 = inet_pton(AF_INET, s.c_str(), buffer) == 1;
    const bool v6 = inet_pton(AF_INET6, s.c_str(), buffer) == 1;
    if (format == "ipv4") return (v4 || v6) && s.find('.') != std::string::npos;
    return (v4 || v6) && s.find(':') != std::string::npos;
  }
  if (format == "email" || format == "idn-email") {
    // Splits at the last '@' and asks for something on both sides, with no blanks or angle
    // brackets anywhere.
    const auto at = s.rfind('@');
    return at != std::string::npos && at > 0 && at + 1 < s.size() &&
           s.find_first_of(" \t\r\n<>") == std::string::npos;
  }
  if (format == "hostname") {
    if (s.empty() || s.size() > 255) return false;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = s.find('.', start);
      const std::string_view label = std::string_view(s).substr(
          start, dot == std::string::npos ? std::string::npos : dot - start);
      // An empty label covers a leading dot, a doubled dot and a trailing dot: after "a." the last
      // label is empty, so the name is refused.
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
      }
      for (char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      if (dot == std::string::npos) return true;
      start = dot + 1;
    }
  }
  if (format == "uri" || format == "uri-reference" || format == "iri" ||
      format == "iri-reference") {
    if (s.find('\\') != std::string::npos) return false;
    for (char c : s) {
      // Rejects control characters, the space (0x20) and DEL. Bytes from 0x80 up pass, so text
      // beyond ASCII is accepted in all four formats.
      if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
    }
    if (format == "uri-reference" || format == "iri-reference") return true;
    // An absolute form needs a scheme before the first colon: a letter, then letters, digits, '+',
    // '-' or '.'. The reference forms have already returned, since they may be relative.
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(s[0]))) {
      return false;
    }
    for (std::size_t k = 1; k < colon; ++k) {
      const char c = s[k];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    return true;
  }
  if (format == "uuid") {
    if (s.size() != 36) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      // Works in both directions: a dash anywhere else fails, and so does another character where
      // a dash belongs.
      if (dash != (s[k] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
    }
    return true;
  }
  if (format == "regex") {
    try {
      ctx.regex(Datum::string(s));
      return true;
    } catch (const BuiltinError&) {
      return false;
    }
  }
  if (format == "json-pointer") {
    if (!s.empty() && s[0] != '/') return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      // A '~' is valid only as "~0" or "~1", so one at the very end fails as well.
      if (s[k] == '~' && (k + 1 >= s.size() || (s[k + 1] != '0' && s[k + 1] != '1'))) return false;
    }
    return true;
  }
  if (format == "relative-json-pointer") {
    std::size_t k = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    // Needs a number without leading zeros: "0" is fine, "01" is not. What follows is nothing, a
    // single final '#', or a JSON Pointer, so "2/a" is checked as "/a".
    if (k == 0 || (k > 1 && s[0] == '0')) return false;
    if (k == s.size() || (s[k] == '#' && k + 1 == s.size())) return true;
    return format_holds("json-pointer", s.substr(k), ctx);
  }
  return true;  // formats the validator does not know are not checked
}

// Walks document and schema together. recursive() handles one value against one schema and hands
// it to combinators(), to the method for its kind and to common(); these come back to recursive()
// for subschemas, either directly or through sub() when the outcome has to be judged before it is
// merged.
class Validator {
 public:
  Validator(const std::deque<Schema>& schemas, BuiltinContext& ctx) : s_(schemas), ctx_(ctx) {}

  Result run(const Datum& document) {
    Result r;
    recursive(0, document, r, "(root)", 0);
    return r;
  }

 private:
  // Error texts are paid for by length before they are stored, since a document can produce very
  // many of them.
  void add(Result& r, const char* type, const std::string& context, std::string description) {
    ctx_.pay(price::text(description.size() + context.size()));
    r.errors.push_back({type, context, std::move(description)});
  }

  // Checks into a fresh Result, so the caller can look at the outcome and then merge or drop it.
  // It adds one to `followed`; callers that step down into an element or a member pass -1, which
  // makes the count start again at 0.
  Result sub(int schema, const Datum& value, const std::string& context, int followed) {
    Result r;
    recursive(schema, value, r, context, followed + 1);
    return r;
  }

  // One type is written bare, several as "[string,null]" in the schema's order.
  static std::string types_text(const std::vector<std::string>& types) {
    if (types.size() == 1) return types[0];
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) out += (i > 0 ? "," : "") + types[i];
    return out + "]";
  }

  static bool has_type(const Schema& s, const char* type) {
    return std::find(s.types.begin(), s.types.end(), type) != s.types.end();
  }

  void recursive(int index, const Datum& value, Result& r, const std::string& context,
                 int followed) {
    // The count rises on each reference or combinator and returns to 0 on going into a member or
    // an element. A schema that only refers to itself therefore stops here, while recursion that
    // follows the document's own depth does not count towards it.
    if (followed > kMaxSchemaLevels) {
      throw failure(code::kLimit, "json.match_schema: schema refers to itself past " +
                                      std::to_string(kMaxSchemaLevels) +
                                      " levels without going deeper into the document");
    }
    ctx_.pay(price::kElement);
    const Schema& s = s_[static_cast<std::size_t>(index)];
    if (s.ref_target >= 0) {
      // The target reports straight into the same Result under the same context, so a reference
      // leaves no trace in errors or score.
      recursive(s.ref_target, value, r, context, followed + 1);
      return;
    }
    // A whole-schema true or false, and a value of another type, end the walk unscored.
    if (s.boolean) {
      if (!s.accepts) add(r, "false", context, "False always fails validation");
      return;
    }
    const bool typed = !s.types.empty();
    const char* given = nullptr;
    bool ok_type = true;
    switch (value.kind()) {
      case Kind::kNull:
        given = "null";
        ok_type = has_type(s, "null");
        break;
      case Kind::kNumber: {
        // A whole number meets both "integer" and "number", while a fraction meets only "number".
        const bool integer = value.number_value().is_integer();
        given = integer ? "integer" : "number";
        ok_type = has_type(s, "number") || (integer && has_type(s, "integer"));
        break;
      }
      case Kind::kArray:
        given = "array";
        ok_type = has_type(s, "array");
        break;
      case Kind::kObject:
        given = "object";
        ok_type = has_type(s, "object");
        break;
      case Kind::kBool:
        given = "boolean";
        ok_type = has_type(s, "boolean");
        break;
      default:
        given = "string";
        ok_type = has_type(s, "string");
    }
    // ok_type is also false when the schema names no types, so it counts only together with
    // `typed`.
    if (typed && !ok_type) {
      add(r, "invalid_type", context,
          "Invalid type. Expected: " + types_text(s.types) + ", given: " + given);
      // Nothing else is checked after a wrong type, and the score stays untouched, so an
      // alternative of the wrong type ranks below one that failed on a later check.
      return;
    }
    // The sequence of calls from here on fixes the order of the reported errors: combinators
    // first, then the kind's own checks and the const/enum checks. Strings differ from the other
    // kinds in running common() first.
    combinators(s, value, r, context, followed);
    switch (value.kind()) {
      case Kind::kNumber:
        number(s, value, r, context);
        common(s, value, r, context);
        break;
      case Kind::kArray:
        array(s, value, r, context, followed);
        common(s, value, r, context);
        break;
      case Kind::kObject:
        object(s, value, r, context, followed);
        common(s, value, r, context);
        // Declared properties are visited after all checks on the object itself. An absent one is
        // passed over, since absence is an error only through `required`. Going into a member
        // starts the count of followed schemas again at 0.
        for (const auto& [name, child] : s.properties) {
          ctx_.pay(price::lookup(Datum::string(name), value.members().size()));
          if (const Datum* v = value.find(Datum::string(name))) {
            recursive(child, *v, r, context + "." + name, 0);
          }
        }
        break;
      case Kind::kString:
        common(s, value, r, context);
        string(s, value.string_value(), r, context);
        break;
      default:
        common(s, value, r, context);
    }
    ++r.score;
  }

  void combinators(const Schema& s, const Datum& value, Result& r, const std::string& context,
                   int followed) {
    if (!s.any_of.empty()) {
      bool valid = false;
      std::optional<Result> best;
      // Stops at the first alternative that holds; errors of earlier ones are dropped then. The
      // strict comparison keeps the first of equal scores. For "a" against [{"type": "integer"},
      // {"type": "string", "minLength": 3}], the first scores 0 and the second 4, so the summary
      // is followed by the length error.
      for (int alternative : s.any_of) {
        if (valid) break;
        Result result = sub(alternative, value, context, followed);
        valid = result.valid();
        if (!valid && (!best || result.score > best->score)) best = std::move(result);
      }
      if (!valid) {
        add(r, "number_any_of", context, "Must validate at least one schema (anyOf)");
        if (best) r.merge(std::move(*best));
      }
    }
    if (!s.one_of.empty()) {
      int validated = 0;
      std::optional<Result> best;
      // Unlike anyOf, every alternative has to run, because a second match is also a failure.
      // Details are merged only when none matched; with two or more matches the summary error
      // stands alone.
      for (int alternative : s.one_of) {
        Result result = sub(alternative, value, context, followed);
        if (result.valid()) {
          ++validated;
        } else if (validated == 0 && (!best || result.score > best->score)) {
          best = std::move(result);
        }
      }
      if (validated != 1) {
        add(r, "number_one_of", context, "Must validate one and only one schema (oneOf)");
        if (validated == 0 && best) r.merge(std::move(*best));
      }
    }
    if (!s.all_of.empty()) {
      std::size_t validated = 0;
      for (int part : s.all_of) {
        Result result = sub(part, value, context, followed);
        if (result.valid()) ++validated;
        // Merged whether it holds or not, so a part that holds still adds its score. The detailed
        // errors thus come before the allOf summary, the reverse of anyOf and oneOf.
        r.merge(std::move(result));
      }
      if (validated != s.all_of.size()) {
        add(r, "number_all_of", context, "Must validate all the schemas (allOf)");
      }
    }
    // Only the verdict is used; the errors that make the inner schema fail are what is wanted
    // here, so they are discarded.
    if (s.negated >= 0 && sub(s.negated, value, context, followed).valid()) {
      add(r, "number_not", context, "Must not validate the schema (not)");
    }
    if (!s.dependencies.empty() && value.kind() == Kind::kObject) {
      for (const auto& [name, dependency] : s.dependencies) {
        // A dependency applies only when its trigger property is present.
        if (value.find(Datum::string(name)) == nullptr) continue;
        if (const auto* keys = std::get_if<std::vector<std::string>>(&dependency)) {
          for (const std::string& key : *keys) {
            if (value.find(Datum::string(key)) == nullptr) {
              add(r, "missing_dependency", context, "Has a dependency on " + key);
            }
          }
        } else {
          // The schema applies to the whole object and not to the trigger's value, so the context
          // stays the same and the step counts as followed.
          recursive(std::get<int>(dependency), value, r, context, followed + 1);
        }
      }
    }
    if (s.if_schema >= 0) {
      // The errors of `if` are never reported; it merely selects the branch. A branch that fails
      // gives its summary first and its own errors after it, and one that holds adds nothing, not
      // even its score.
      const bool holds = sub(s.if_schema, value, context, followed).valid();
      if (holds && s.then_schema >= 0) {
        Result then = sub(s.then_schema, value, context, followed);
        if (!then.valid()) {
          add(r, "condition_then", context, "Must validate \"then\" as \"if\" was valid");
          r.merge(std::move(then));
        }
      }
      if (!holds && s.else_schema >= 0) {
        Result otherwise = sub(s.else_schema, value, context, followed);
        if (!otherwise.valid()) {
          add(r, "condition_else", context, "Must validate \"else\" as \"if\" was not valid");
          r.merge(std::move(otherwise));
        }
      }
    }
    ++r.score;
  }

  void common(const Schema& s, const Datum& value, Result& r, const std::string& context) {
    if (s.constant || s.enumeration) {
      // Made once for both keywords and only if one of them is set, as it walks the whole value.
      const std::string text = canonical(value, ctx_);
      const std::string field = field_of(context);
      if (s.constant && text != *s.constant) {
        add(r, "const", context, field + " does not match: " + *s.constant);
      }
      if (s.enumeration) {
        const auto& allowed = *s.enumeration;
        // The search may compare the value with every allowed text, so the charge grows with both.
        ctx_.pay(price::product(allowed.size(), text.size() + 1));
        if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
          std::string list;
          for (std::size_t i = 0; i < allowed.size(); ++i) list += (i > 0 ? ", " : "") + allowed[i];
          add(r, "enum", context, field + " must be one of the following: " + list);
        }
      }
    }
    ++r.score;
  }

  void number(const Schema& s, const Datum& value, Result& r, const std::string& context) {
    const Number n = value.number_value();
    if (s.multiple_of) {
      ctx_.pay(price::dividing(n, *s.multiple_of));
      const auto q = Number::divide(n, *s.multiple_of);
      // With no quotient at all, the value counts as not being a multiple. 6 by 2 gives 3 and
      // holds; 7 by 2 gives 3.5 and fails.
      if (!q || !q->is_integer()) {
        add(r, "multiple_of", context, "Must be a multiple of " + number_text(*s.multiple_of));
      }
    }
    // Four independent checks: the plain bounds let the limit itself through, the exclusive ones
    // do not, so for a limit of 5 the value 5 fails only as exclusive.
    if (s.maximum && compare(n, *s.maximum) > 0) {
      add(r, "number_lte", context, "Must be less than or equal to " + number_text(*s.maximum));
    }
    if (s.exclusive_maximum && compare(n, *s.exclusive_maximum) >= 0) {
      add(r, "number_lt", context, "Must be less than " + number_text(*s.exclusive_maximum));
    }
    if (s.minimum && compare(n, *s.minimum) < 0) {
      add(r, "number_gte", context, "Must be greater than or equal to " + number_text(*s.minimum));
    }
    if (s.exclusive_minimum && compare(n, *s.exclusive_minimum) <= 0) {
      add(r, "number_gt", context, "Must be greater than " + number_text(*s.exclusive_minimum));
    }
    ++r.score;
  }

  void string(const Schema& s, const std::string& value, Result& r, const std::string& context) {
    if (s.min_length || s.max_length) {
      TextMeter(ctx_).decoded(value.size());
      // The limits are on the length that utf8::length() counts, not on bytes.
      const auto length = static_cast<std::int64_t>(utf8::length(value));
      if (s.min_length && length < *s.min_length) {
        add(r, "string_gte", context,
            "String length must be greater than or equal to " + std::to_string(*s.min_length));
      }
      if (s.max_length && length > *s.max_length) {
        add(r, "string_lte", context,
            "String length must be less than or equal to " + std::to_string(*s.max_length));
      }
    }
    if (s.pattern && !matches(*s.pattern, value)) {
      add(r, "pattern", context, "Does not match pattern '" + *s.pattern + "'");
    }
    if (!s.format.empty()) {
      TextMeter(ctx_).decoded(value.size());
      if (!format_holds(s.format, value, ctx_)) {
        add(r, "format", context, "Does not match format '" + s.format + "'");
      }
    }
    ++r.score;
  }

  // The parser has already compiled every pattern of the schema once, so one that cannot be
  // compiled was refused before any document is checked. The match itself is paid for in
  // priced_match().
  bool matches(const std::string& pattern, const std::string& text) {
    const RegexUse use = ctx_.regex(Datum::string(pattern));
    return priced_match(ctx_, use, text);
  }

  void array(const Schema& s, const Datum& value, Result& r, const std::string& context,
             int followed) {
    const auto& items = value.items();
    (void)followed;
    if (s.items_single) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        // An element is one level deeper in the document, so -1 is passed and sub() turns it into
        // 0.
        r.merge(sub(s.items[0], items[i], context + "." + std::to_string(i), -1));
      }
    } else if (!s.items.empty()) {
      // Only positions present in both are paired; a short array is not an error here, since that
      // is left to minItems.
      const std::size_t shared = std::min(s.items.size(), items.size());
      for (std::size_t i = 0; i < shared; ++i) {
        r.merge(sub(s.items[i], items[i], context + "." + std::to_string(i), -1));
      }
      if (s.items.size() < items.size()) {
        if (const bool* allowed = std::get_if<bool>(&s.additional_items)) {
          // One error for the array, however many extra elements it has, whereas a schema for the
          // extras is applied to each of them.
          if (!*allowed)
            add(r, "array_no_additional_items", context, "No additional items allowed on array");
        } else {
          for (std::size_t i = s.items.size(); i < items.size(); ++i) {
            r.merge(sub(std::get<int>(s.additional_items), items[i],
                        context + "." + std::to_string(i), -1));
          }
        }
      }
    }
    const auto count = static_cast<std::int64_t>(items.size());
    if (s.min_items && count < *s.min_items) {
      add(r, "array_min_items", context,
          "Array must have at least " + std::to_string(*s.min_items) + " items");
    }
    if (s.max_items && count > *s.max_items) {
      add(r, "array_max_items", context,
          "Array must have at most " + std::to_string(*s.max_items) + " items");
    }
    if (s.unique_items) {
      // Canonical text to the last index that had it. For [1, 1, 1] the reports are items[0,1] and
      // items[1,2], each element against the one before it and not against the first.
      std::map<std::string, std::size_t> seen;
      for (std::size_t j = 0; j < items.size(); ++j) {
        std::string text = canonical(items[j], ctx_);
        // Pays for the lookup in the ordered map: about log2 of its size comparisons, each up to
        // the length of the text.
        ctx_.pay(price::product(text.size() + 1, std::bit_width(seen.size() + 1)));
        const auto it = seen.find(text);
        if (it != seen.end()) {
          add(r, "unique", context,
              "array items[" + std::to_string(it->second) + "," + std::to_string(j) +
                  "] must be unique");
        }
        seen[std::move(text)] = j;
      }
    }
    if (s.contains >= 0) {
      bool validated = false;
      std::optional<Result> best;
      // Ends at the first element that matches. In an empty array nothing can match, so the error
      // is given with no details after it.
      for (std::size_t i = 0; i < items.size() && !validated; ++i) {
        Result result = sub(s.contains, items[i], context + "." + std::to_string(i), -1);
        if (result.valid()) {
          validated = true;
        } else if (!best || result.score > best->score) {
          best = std::move(result);
        }
      }
      if (!validated) {
        add(r, "contains", context, "At least one of the items must match");
        if (best) r.merge(std::move(*best));
      }
    }
    ++r.score;
  }

  void object(const Schema& s, const Datum& value, Result& r, const std::string& context,
              int followed) {
    (void)followed;
    const auto& members = value.members();
    const auto count = static_cast<std::int64_t>(members.size());
    if (s.min_properties && count < *s.min_properties) {
      add(r, "array_min_properties", context,
          "Must have at least " + std::to_string(*s.min_properties) + " properties");
    }
    if (s.max_properties && count > *s.max_properties) {
      add(r, "array_max_properties", context,
          "Must have at most " + std::to_string(*s.max_properties) + " properties");
    }
    for (const std::string& name : s.required) {
      ctx_.pay(price::lookup(Datum::string(name), members.size()));
      // Each required name that is present raises the score, so among failed alternatives the one
      // with more of its required properties ranks higher.
      if (value.find(Datum::string(name)) != nullptr) {
        ++r.score;
      } else {
        add(r, "required", context, name + " is required");
      }
    }
    for (const auto& [key, item] : members) {
      const std::string& name = key.string_value();
      bool described = false;
      for (const auto& [property, child] : s.properties) {
        if (property == name) described = true;
      }
      bool by_pattern = false;
      // Every pattern that matches applies, also to a declared property, whose own schema is
      // applied later in recursive(). additionalProperties gets just the members that neither a
      // name nor a pattern covers.
      for (const auto& [pattern, child] : s.pattern_properties) {
        if (matches(pattern, name)) {
          by_pattern = true;
          r.merge(sub(child, item, context + "." + name, -1));
        }
      }
      if (by_pattern) ++r.score;
      if (described || by_pattern) continue;
      if (const bool* allowed = std::get_if<bool>(&s.additional_properties)) {
        if (!*allowed) {
          add(r, "additional_property_not_allowed", context,
              "Additional property " + name + " is not allowed");
        }
      } else {
        r.merge(sub(std::get<int>(s.additional_properties), item, context + "." + name, -1));
      }
    }
    if (s.property_names >= 0) {
      for (const auto& [key, item] : members) {
        // The name itself is the value under check. It is reported under the object's context and
        // counted as followed, since the walk has not gone into the member.
        Result result = sub(s.property_names, key, context, followed);
        if (!result.valid()) {
          add(r, "invalid_property_name", context,
              "Property name of \"" + key.string_value() + "\" does not match");
          r.merge(std::move(result));
        }
      }
    }
    ++r.score;
  }

  // Held by reference and indexed throughout the walk, so the table must outlive the validator;
  // match_schema keeps it in a local for this reason.
  const std::deque<Schema>& s_;
  BuiltinContext& ctx_;
};

// A schema or document given as JSON text or as an object, read as JSON reads it (keys that are
// not texts as their JSON, sets as arrays).
Datum json_document(const Datum& v, BuiltinContext& ctx, std::string_view name) {
  if (v.kind() == Kind::kString) return go_text::read_json(v.string_value(), ctx, name);
  // A boolean schema can therefore come in only as the JSON text "true" or "false", not as a Rego
  // boolean.
  if (v.kind() != Kind::kObject) throw_builtin_error("wrong type, expected string or object");
  std::string text;
  // Writing the object out and reading it back is what gives Parser and Validator plain JSON to
  // work on, with string keys and no sets.
  go_text::write_json(v, text, ctx);
  return go_text::read_json(text, ctx, name);
}

// Reads the schema and throws the table away; only whether parse() throws matters. Both unreadable
// JSON and an invalid schema become a [false, message] result, while other exceptions, such as
// exceeded limits, are not caught here.
Datum verify_schema(BuiltinContext& ctx, Args a) {
  auto refused = [](const std::string& text) {
    return Datum::array({Datum::boolean(false), Datum::string("jsonschema: " + text)});
  };
  try {
    const Datum schema = json_document(a[0], ctx, "json.verify_schema");
    Parser(schema, ctx).parse();
  } catch (const BuiltinError& e) {
    return refused(e.text);
  } catch (const SchemaError& e) {
    return refused(e.text);
  }
  return Datum::array({Datum::boolean(true), Datum::null()});
}

// The document is read first, so if both arguments are unreadable the error concerns the document.
// In contrast to verify_schema, a bad schema raises a builtin error; only the document's
// mismatches come back as data.
Datum match_schema(BuiltinContext& ctx, Args a) {
  const Datum document = json_document(a[0], ctx, "json.match_schema");
  const Datum schema = json_document(a[1], ctx, "json.match_schema");
  std::deque<Schema> schemas;
  try {
    schemas = Parser(schema, ctx).parse();
  } catch (const SchemaError& e) {
    throw_builtin_error(e.text);
  }
  const Result result = Validator(schemas, ctx).run(document);
  std::vector<Datum> errors;
  for (const ResultError& e : result.errors) {
    // The shortened field appears twice in each entry: by itself and as the prefix of "error", as
    // in "a.0: Must be less than 3".
    const std::string field = field_of(e.context);
    errors.push_back(Datum::object({
        {Datum::string("error"), Datum::string(field + ": " + e.description)},
        {Datum::string("type"), Datum::string(e.type)},
        {Datum::string("field"), Datum::string(field)},
        {Datum::string("desc"), Datum::string(e.description)},
    }));
  }
  return Datum::array({Datum::boolean(result.valid()), Datum::array(std::move(errors))});
}

}  // namespace

void add(std::vector<Builtin>& t) {
  // The number is how many arguments the function reads: a[0] alone, or a[0] for the document and
  // a[1] for the schema.
  t.insert(t.end(), {
                        {"json.verify_schema", 1, verify_schema},
                        {"json.match_schema", 2, match_schema},
                    });
}

}  // namespace schema_builtins

void add_schema_builtins(std::vector<Builtin>& t) { schema_builtins::add(t); }

}  // namespace qor::core::rego
