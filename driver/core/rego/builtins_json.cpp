// JSON built-ins: json.marshal and its options, json.unmarshal, json.is_valid, json.size, and
// the document edits json.filter, json.remove, json.patch (RFC 6902) and object.subset. Values
// are immutable: an edit makes anew only the containers on its path, sharing the rest.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/go_text.h"

namespace qor::core::rego {
namespace json_builtins {
namespace {

// Turns built-in calls into operand checks, then a walk over the values that returns a new Datum,
// with work charged to ctx along the way and no state kept between calls. Filter and remove share
// one route: parse_paths reads the paths, path_tree merges them, and filtered or removed walks
// value and tree together. Patch instead applies its operations one by one, reading with value_at
// and rebuilding with edited, while subset recurses on its own. A malformed operand throws a
// BuiltinError, often through operand_error, but a well-formed patch that does not apply gives an
// undefined Datum. The table in add makes the functions callable by name.
[[noreturn]] void operand_error(std::string text) {
  throw BuiltinError{code::kEvalType, std::move(text)};
}

Datum json_marshal(BuiltinContext& ctx, Args a) {
  std::string out;
  go_text::write_json(a[0], out, ctx);
  ctx.pay(price::kText);
  return Datum::string(std::move(out));
}

// Options: "pretty" (a boolean), "prefix" and "indent" (texts; either one alone asks for the
// indented layout, tab-indented unless told otherwise).
Datum json_marshal_with_options(BuiltinContext& ctx, Args a) {
  // Operand numbers in checks and messages count from 1, while Args is indexed from 0, so a[1] is
  // operand 2.
  const Datum& opts = want_kind(a[1], 2, Kind::kObject);
  go_text::JsonLayout layout;
  layout.indent = "\t";
  bool implicit = false;
  // Kept apart from implicit because the options may come in any order: an explicit "pretty" has
  // to win wherever it stands.
  std::optional<bool> explicit_pretty;
  for (const auto& [key, value] : opts.members()) {
    if (key.kind() != Kind::kString) {
      operand_error("operand 2 failed to stringify key " + to_text(key, 64));
    }
    const std::string& name = key.string_value();
    if (name == "prefix" || name == "indent") {
      if (value.kind() != Kind::kString) {
        operand_error("operand 2 key " + name + " failed cast to string");
      }
      (name == "prefix" ? layout.prefix : layout.indent) = value.string_value();
      implicit = true;
    } else if (name == "pretty") {
      if (value.kind() != Kind::kBool) operand_error("operand 2 key pretty failed cast to bool");
      explicit_pretty = value.bool_value();
    } else {
      operand_error("operand 2 object contained unknown key " + name);
    }
  }
  // With {"indent": "  "} alone, implicit is true and the layout is pretty; with {"indent": "  ",
  // "pretty": false} the explicit false wins and the text is not indented. No options at all also
  // gives pretty false.
  layout.pretty = explicit_pretty.value_or(implicit);
  std::string out;
  if (layout.pretty) {
    // The first line is prefixed too, which Go's indenting leaves to the caller.
    TextMeter(ctx).walked(layout.prefix.size());
    out = layout.prefix;
  }
  go_text::write_json(a[0], out, ctx, layout);
  ctx.pay(price::kText);
  return Datum::string(std::move(out));
}

Datum json_unmarshal(BuiltinContext& ctx, Args a) {
  return go_text::read_json(want_string(a[0], 1), ctx, "json.unmarshal");
}

Datum json_is_valid(BuiltinContext& ctx, Args a) {
  // A value that is not a string is answered with false, not with an error, unlike in
  // json_unmarshal.
  if (a[0].kind() != Kind::kString) return Datum::boolean(false);
  return Datum::boolean(go_text::valid_json(a[0].string_value(), ctx));
}

// The bytes json.marshal would write.
Datum json_size(BuiltinContext& ctx, Args a) {
  // The whole text is built just to be measured, so this must make the same write_json call as
  // json_marshal, without a layout, for the two to agree.
  std::string out;
  go_text::write_json(a[0], out, ctx);
  return Datum::integer(static_cast<std::int64_t>(out.size()));
}

// --- paths

using Path = std::vector<Datum>;

// A path is a text ("a/b/c", a leading "/" dropped, ~1 and ~0 read as JSON Pointer reads them)
// or an array of segments.
Path parse_path(const Datum& p, BuiltinContext& ctx) {
  Path out;
  if (p.kind() == Kind::kString) {
    const std::string& s = p.string_value();
    TextMeter(ctx).walked(s.size());
    // The empty text is the empty path, with no segments. "/" is different: nothing is left after
    // its slash, yet the loop below still runs once and gives one empty segment.
    if (s.empty()) return out;
    // This drops the whole run of leading slashes, so "//a" reads like "/a". Slashes further on do
    // count: "a//b" gives "a", "" and "b".
    const std::size_t from = s.find_first_not_of('/');
    const std::string_view rest =
        from == std::string::npos ? std::string_view() : std::string_view(s).substr(from);
    // There is one segment more than there are slashes: "a/b/c" has two slashes and costs three
    // elements.
    ctx.pay(price::elements(std::count(rest.begin(), rest.end(), '/') + 1));
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = rest.find('/', start);
      // On the last segment slash is npos, and substr cuts the oversized length down to the end of
      // the text.
      std::string part(rest.substr(start, slash - start));
      // Unescaping takes two passes, ~1 first and ~0 second. "~01" passes the first unchanged and
      // becomes "~1" in the second; in the other order it would first become "~1" and then wrongly
      // "/".
      std::string unescaped;
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '~' && i + 1 < part.size() && part[i + 1] == '1') {
          unescaped.push_back('/');
          ++i;
        } else {
          unescaped.push_back(part[i]);
        }
      }
      std::string plain;
      for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '~' && i + 1 < unescaped.size() && unescaped[i + 1] == '0') {
          plain.push_back('~');
          ++i;
        } else {
          plain.push_back(unescaped[i]);
        }
      }
      out.push_back(Datum::string(std::move(plain)));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }
  if (p.kind() == Kind::kArray) {
    ctx.pay(price::elements(p.items().size()));
    // Segments given as an array are taken as they stand: no splitting or unescaping, and they may
    // be of any kind, so a set member that is not a string can be named only this way.
    return p.items();
  }
  operand_error(
      "operand 2 must be one of {set, array} containing string paths or array of path segments "
      "but got " +
      std::string(type_name(p)));
}

std::vector<Path> parse_paths(const Datum& paths, BuiltinContext& ctx) {
  if (paths.kind() != Kind::kArray && paths.kind() != Kind::kSet) {
    throw_type_error(2, "one of {set, array}", paths);
  }
  std::vector<Path> out;
  // One malformed path fails the whole call, since parse_path throws.
  for (const Datum& p : paths.items()) out.push_back(parse_path(p, ctx));
  return out;
}

// The paths as a tree; a path that ends at a node keeps everything below it (a shorter path
// wins over a longer one it leads to).
struct PathTree {
  // A node with whole set has no children: path_tree clears them when it sets the flag and never
  // goes below such a node afterwards.
  bool whole = false;
  std::map<Datum, PathTree, DatumLess> children;

  // Looks up without inserting; nullptr means that no path goes through this key.
  const PathTree* child(const Datum& key) const {
    const auto it = children.find(key);
    return it == children.end() ? nullptr : &it->second;
  }
};

PathTree path_tree(const std::vector<Path>& paths, BuiltinContext& ctx) {
  PathTree root;
  for (const Path& path : paths) {
    // An empty path is skipped, so it names nothing rather than everything, and the root is never
    // whole. json_remove relies on that.
    if (path.empty()) continue;
    // Past the levels a value has, a path reaches no container: its node there keeps or removes
    // nothing more, whatever follows, so the tree (and the walks of it) stay that shallow.
    const std::size_t depth = std::min(path.size(), go_text::kMaxLevels + 1);
    PathTree* node = &root;
    // The loop stops at a whole node, so "a/b" after "a" adds nothing. In the other order, "a"
    // reaches the node that holds "b", marks it whole and clears it, so the tree is the same
    // either way.
    for (std::size_t i = 0; i < depth && !node->whole; ++i) {
      ctx.pay(price::lookup(path[i], node->children.size()));
      // The subscript creates the child if it is missing, which is how the tree grows.
      node = &node->children[path[i]];
      // Compared with path.size(), not depth: a path cut short by the level limit never marks its
      // last node whole.
      if (i + 1 == path.size()) {
        node->whole = true;
        node->children.clear();
      }
    }
  }
  return root;
}

// Array positions are looked up in the tree as decimal texts, the form that parse_path gives the
// segments of a text path.
Datum index_key(std::size_t i) { return Datum::string(std::to_string(i)); }

// The parts of `v` the tree names.
Datum filtered(const Datum& v, const PathTree& tree, BuiltinContext& ctx) {
  if (tree.whole) return v;
  switch (v.kind()) {
    case Kind::kArray: {
      std::vector<Datum> out;
      // Kept elements close up: filtering [10, 20, 30] by "0" and "2" gives [10, 30].
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        const Datum key = index_key(i);
        ctx.pay(price::lookup(key, tree.children.size()));
        if (const PathTree* sub = tree.child(key)) out.push_back(filtered(v.items()[i], *sub, ctx));
      }
      return Datum::array(std::move(out));
    }
    case Kind::kSet: {
      std::vector<Datum> out;
      for (const Datum& item : v.items()) {
        ctx.pay(price::lookup(item, tree.children.size()));
        if (const PathTree* sub = tree.child(item)) out.push_back(filtered(item, *sub, ctx));
      }
      // Filtering inside members can change their order or make two of them equal, so the set is
      // built afresh.
      return Datum::set(std::move(out));
    }
    case Kind::kObject: {
      Datum::Members out;
      for (const auto& [key, value] : v.members()) {
        ctx.pay(price::lookup(key, tree.children.size()));
        if (const PathTree* sub = tree.child(key))
          out.emplace_back(key, filtered(value, *sub, ctx));
      }
      // Keys are unchanged and come out in the order they had in v, so the object needs no
      // sorting.
      return Datum::sorted_object(std::move(out));
    }
    default:
      // A path that leads on below a scalar still keeps it: filtering {"a": 1} by "a/b" gives
      // {"a": 1}. If "a" held an object without "b", that object would be kept but empty.
      return v;
  }
}

// `v` without the parts the tree names; nullopt where the tree takes it whole.
std::optional<Datum> removed(const Datum& v, const PathTree* tree, BuiltinContext& ctx) {
  // No path comes through here, so the value is shared whole and its inside is not walked.
  if (tree == nullptr) return v;
  if (tree->whole) return std::nullopt;
  switch (v.kind()) {
    case Kind::kArray: {
      // Later elements move up into the places of those removed, as JSON Patch removes them.
      std::vector<Datum> out;
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        const Datum key = index_key(i);
        // Besides the lookup, each element is paid for as an element, because those no path names
        // are copied into the result too.
        ctx.pay(price::sum(price::lookup(key, tree->children.size()), price::kElement));
        // Positions are those of the original array, so removing "0" and "1" from [10, 20, 30]
        // gives [30] whatever order the paths came in.
        if (auto kept = removed(v.items()[i], tree->child(key), ctx)) out.push_back(*kept);
      }
      return Datum::array(std::move(out));
    }
    case Kind::kSet: {
      std::vector<Datum> out;
      for (const Datum& item : v.items()) {
        ctx.pay(price::sum(price::lookup(item, tree->children.size()), price::kElement));
        if (auto kept = removed(item, tree->child(item), ctx)) out.push_back(*kept);
      }
      return Datum::set(std::move(out));
    }
    case Kind::kObject: {
      Datum::Members out;
      for (const auto& [key, value] : v.members()) {
        ctx.pay(price::sum(price::lookup(key, tree->children.size()), price::kElement));
        if (auto kept = removed(value, tree->child(key), ctx)) out.emplace_back(key, *kept);
      }
      return Datum::sorted_object(std::move(out));
    }
    default:
      // The path goes on below a scalar, where there is nothing to remove, so the scalar stays.
      return v;
  }
}

Datum json_filter(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  const PathTree tree = path_tree(parse_paths(a[1], ctx), ctx);
  return filtered(obj, tree, ctx);
}

Datum json_remove(BuiltinContext& ctx, Args a) {
  const Datum& obj = want_kind(a[0], 1, Kind::kObject);
  const PathTree tree = path_tree(parse_paths(a[1], ctx), ctx);
  // The dereference holds because removed gives nullopt only for a whole node, and path_tree never
  // marks the root whole.
  return *removed(obj, &tree, ctx);
}

// --- json.patch

// An array index as JSON Pointer writes it: "0" or digits without a leading zero, within the
// array (or one past its end, where `append` allows it).
std::optional<std::size_t> array_index(const Datum& key, std::size_t size, bool append) {
  // Stays empty for a key that cannot be an index, such as a negative number or a boolean, and the
  // range check below then refuses it.
  std::optional<std::uint64_t> i;
  if (key.kind() == Kind::kString) {
    const std::string& s = key.string_value();
    // "-" stands for the place after the last element. Without append it falls through to the
    // digit check and is refused.
    if (append && s == "-") return size;
    // Eighteen digits always fit in 64 bits, so stoull cannot overflow and throw. "0" passes,
    // "007" does not.
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0') ||
        s.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    i = std::stoull(s);
  } else if (key.kind() == Kind::kNumber && key.is_small_number() && key.small_number() >= 0) {
    i = static_cast<std::uint64_t>(key.small_number());
  }
  // For an array of 3, index 2 is accepted, 3 only with append, and 4 never.
  if (!i || *i > size || (*i == size && !append)) return std::nullopt;
  return static_cast<std::size_t>(*i);
}

// The value at `path`, or undefined.
Datum value_at(const Datum& doc, const Path& path, BuiltinContext& ctx) {
  // An empty path leaves this as it is, so the result is the whole document.
  Datum at = doc;
  for (const Datum& key : path) {
    switch (at.kind()) {
      case Kind::kObject: {
        ctx.pay(price::lookup(key, at.members().size()));
        const Datum* v = at.find(key);
        if (v == nullptr) return {};
        at = *v;
        break;
      }
      case Kind::kArray: {
        const auto i = array_index(key, at.items().size(), false);
        if (!i) return {};
        at = at.items()[*i];
        break;
      }
      case Kind::kSet:
        ctx.pay(price::lookup(key, at.items().size()));
        if (!at.set_contains(key)) return {};
        // A set member is named by its own value, so the step lands on the key itself and later
        // segments go on inside it.
        at = key;
        break;
      default:
        return {};
    }
  }
  return at;
}

enum class Edit { kAdd, kRemove, kReplace };

// `doc` with one edit at `path` (not empty), making anew the containers on the way; undefined
// where the edit does not apply. Each container on the way is walked, so its size is paid for.
Datum edited(const Datum& doc, const Path& path, std::size_t at, Edit edit, const Datum& value,
             BuiltinContext& ctx) {
  // `at` is the depth of the recursion, the position in path of the segment that applies to doc;
  // it must be below path.size(), so callers handle the empty path themselves.
  const Datum& key = path[at];
  const bool last = at + 1 == path.size();
  switch (doc.kind()) {
    case Kind::kObject: {
      ctx.pay(price::sum(price::lookup(key, doc.members().size()),
                         price::elements(doc.members().size() + 1)));
      const Datum* current = doc.find(key);
      Datum::Members members = doc.members();
      if (!last) {
        // Missing parents are not created: adding at "/a/b" needs "a" to be there already.
        if (current == nullptr) return {};
        Datum inner = edited(*current, path, at + 1, edit, value, ctx);
        // An undefined result from below is passed straight up, so a failed edit never leaves a
        // half-built container.
        if (!inner.defined()) return {};
        for (auto& m : members) {
          if (m.first == key) m.second = std::move(inner);
        }
        return Datum::sorted_object(std::move(members));
      }
      if (edit != Edit::kAdd && current == nullptr) return {};
      if (edit == Edit::kRemove) {
        // find_if is sure to find the key, since a remove with no current value has already
        // returned; erasing end() would be undefined behaviour.
        members.erase(std::find_if(members.begin(), members.end(),
                                   [&](const auto& m) { return m.first == key; }));
        return Datum::sorted_object(std::move(members));
      }
      // Add and replace meet here. If the key exists, the list now holds it twice, old entry
      // first, so the result depends on Datum::object settling duplicates in favour of the later
      // one; sorted_object would not fit, as the new key is also out of order.
      members.emplace_back(key, value);
      return Datum::object(std::move(members));
    }
    case Kind::kArray: {
      const auto& items = doc.items();
      ctx.pay(price::elements(items.size() + 1));
      // Only the last segment of an add may point one past the end: on an array of 3, add at "/3"
      // appends, while replace at "/3" does not apply.
      const auto i = array_index(key, items.size(), last && edit == Edit::kAdd);
      if (!i) return {};
      std::vector<Datum> out = items;
      if (!last) {
        Datum inner = edited(items[*i], path, at + 1, edit, value, ctx);
        if (!inner.defined()) return {};
        out[*i] = std::move(inner);
      } else if (edit == Edit::kAdd) {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(*i), value);
      } else if (edit == Edit::kRemove) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(*i));
      } else {
        out[*i] = value;
      }
      return Datum::array(std::move(out));
    }
    case Kind::kSet: {
      // A set's member is its own path: adding puts the value in, whatever the last segment.
      const auto& items = doc.items();
      ctx.pay(price::sum(price::lookup(key, items.size()), price::elements(items.size() + 1)));
      const bool has = doc.set_contains(key);
      std::vector<Datum> out = items;
      if (!last) {
        if (!has) return {};
        Datum inner = edited(key, path, at + 1, edit, value, ctx);
        if (!inner.defined()) return {};
        // The changed member is a different value, so the old one has to go out before the new one
        // is put in. Datum::set then restores order and uniqueness.
        std::erase(out, key);
        out.push_back(std::move(inner));
        return Datum::set(std::move(out));
      }
      if (edit != Edit::kAdd && !has) return {};
      // Replace runs both this line and the next, taking out the named member and putting in
      // value; remove runs only this one, and add only the next.
      if (edit != Edit::kAdd) std::erase(out, key);
      if (edit != Edit::kRemove) out.push_back(value);
      return Datum::set(std::move(out));
    }
    default:
      return {};
  }
}

Datum json_patch(BuiltinContext& ctx, Args a) {
  // The document may be of any kind. Each operation works on the result of the one before, and
  // a[0] itself is left untouched.
  Datum doc = a[0];
  const Datum& ops = want_kind(a[1], 2, Kind::kArray);
  for (const Datum& op : ops.items()) {
    if (op.kind() != Kind::kObject)
      operand_error("operand 2 must be an array of JSON-Patch objects");
    // The reference points into op, which outlives the loop body, so it stays valid while doc is
    // reassigned.
    auto attribute = [&](const char* name) -> const Datum& {
      const Datum* v = op.find(Datum::string(name));
      if (v == nullptr) {
        operand_error(std::string("operand 2 patch is missing '") + name + "' attribute");
      }
      return *v;
    };
    auto path_attribute = [&](const char* name) { return parse_path(attribute(name), ctx); };
    const Datum& name = attribute("op");
    if (name.kind() != Kind::kString)
      operand_error("operand 2 patch attribute 'op' must be a string");
    const std::string& kind = name.string_value();
    // Read before the operation is known, so a missing "path" is reported even when "op" holds an
    // unknown name.
    const Path path = path_attribute("path");
    if (kind == "add" || kind == "replace") {
      const Datum& value = attribute("value");
      if (path.empty()) {
        doc = value;
      } else {
        doc = edited(doc, path, 0, kind == "add" ? Edit::kAdd : Edit::kReplace, value, ctx);
      }
    } else if (kind == "remove") {
      // Removing the whole document leaves it undefined, and the check at the end of the loop then
      // makes the whole patch undefined.
      doc = path.empty() ? Datum() : edited(doc, path, 0, Edit::kRemove, Datum(), ctx);
    } else if (kind == "move" || kind == "copy") {
      const Path from = path_attribute("from");
      // Taken as a value, not a reference, because a move replaces doc before the value is put in.
      const Datum value = value_at(doc, from, ctx);
      if (!value.defined()) return {};
      if (kind == "move") {
        if (from.empty()) return {};
        doc = edited(doc, from, 0, Edit::kRemove, Datum(), ctx);
        if (!doc.defined()) return {};
      }
      // After a move's removal, path is resolved in the shortened document: moving "/0" to "/2" in
      // ["a", "b", "c"] first leaves ["b", "c"], where index 2 is one past the end, and gives
      // ["b", "c", "a"].
      doc = path.empty() ? value : edited(doc, path, 0, Edit::kAdd, value, ctx);
    } else if (kind == "test") {
      const Datum& value = attribute("value");
      const Datum found = value_at(doc, path, ctx);
      // A path that leads nowhere fails the test before any comparison. A failed test makes the
      // whole patch undefined; it does not throw.
      if (!found.defined()) return {};
      ctx.pay(price::compare(found, value));
      if (!(found == value)) return {};
    } else {
      operand_error("operand 2 must be an array of JSON-Patch objects");
    }
    // Patches apply together or not at all.
    if (!doc.defined()) return {};
  }
  return doc;
}

// --- object.subset

bool equal_paid(const Datum& x, const Datum& y, BuiltinContext& ctx) {
  // Paid before comparing, so the charge comes ahead of the work.
  ctx.pay(price::compare(x, y));
  return x == y;
}

// Whether `sub` appears in `super` as a run of consecutive elements, by Knuth-Morris-Pratt:
// each element is compared a bounded number of times.
bool contains_run(const std::vector<Datum>& super, const std::vector<Datum>& sub,
                  BuiltinContext& ctx) {
  // Also keeps the loops below from reading sub[0] of an empty array.
  if (sub.empty()) return true;
  if (sub.size() > super.size()) return false;
  ctx.pay(price::elements(sub.size()));
  // fallback[i] is the length of the longest run that both starts sub and ends at i, short of the
  // whole of sub[0..i]. For [1, 1, 2] it is 0, 1, 0.
  std::vector<std::size_t> fallback(sub.size(), 0);
  for (std::size_t i = 1, k = 0; i < sub.size(); ++i) {
    while (k > 0 && !equal_paid(sub[i], sub[k], ctx)) k = fallback[k - 1];
    if (equal_paid(sub[i], sub[k], ctx)) ++k;
    fallback[i] = k;
  }
  // k counts the elements of sub matched so far. For [1, 1, 2] in [1, 1, 1, 2], k is 2 when the
  // third 1 fails against the 2; it falls back to 1, matches again to 2, and the final 2 completes
  // the run without going back in super.
  for (std::size_t i = 0, k = 0; i < super.size(); ++i) {
    while (k > 0 && !equal_paid(super[i], sub[k], ctx)) k = fallback[k - 1];
    if (equal_paid(super[i], sub[k], ctx)) ++k;
    // Returning at once also keeps k below sub.size(), so sub[k] is always in range.
    if (k == sub.size()) return true;
  }
  return false;
}

bool set_within(const Datum& super, const Datum& sub, BuiltinContext& ctx) {
  for (const Datum& item : sub.items()) {
    ctx.pay(price::lookup(item, super.items().size()));
    // Members must match whole: {{"a": 1}} is not within {{"a": 1, "b": 2}}, although the inner
    // objects alone would pass subset.
    if (!super.set_contains(item)) return false;
  }
  return true;
}

bool subset(const Datum& super, const Datum& sub, BuiltinContext& ctx) {
  const Kind a = super.kind();
  const Kind b = sub.kind();
  if (a == Kind::kObject && b == Kind::kObject) {
    for (const auto& [key, value] : sub.members()) {
      ctx.pay(price::lookup(key, super.members().size()));
      const Datum* there = super.find(key);
      // Only object values are compared in depth, so {"a": {"b": 1}} is a subset of {"a": {"b": 1,
      // "c": 2}}. An empty sub object is a subset of every object.
      if (there == nullptr || !subset(*there, value, ctx)) return false;
    }
    return true;
  }
  if (a == Kind::kSet && b == Kind::kSet) return set_within(super, sub, ctx);
  if (a == Kind::kArray && b == Kind::kArray) return contains_run(super.items(), sub.items(), ctx);
  if (a == Kind::kArray && b == Kind::kSet) {
    // Every member somewhere in the array, in any order: the array sorted once, then looked up.
    ctx.pay(price::sum(price::sort(super.weight(), super.items().size()),
                       price::elements(super.items().size())));
    return set_within(Datum::set(super.items()), sub, ctx);
  }
  // Scalars and all other pairings of kinds must be equal. object_subset rejects these at the top,
  // so they come up only for values inside objects.
  return equal_paid(super, sub, ctx);
}

Datum object_subset(BuiltinContext& ctx, Args a) {
  const Datum& super = a[0];
  const Datum& sub = a[1];
  auto collection = [](Kind k) {
    return k == Kind::kObject || k == Kind::kSet || k == Kind::kArray;
  };
  if (!collection(super.kind())) throw_type_error(1, "one of {object, set, array}", super);
  if (!collection(sub.kind())) throw_type_error(2, "one of {object, set, array}", sub);
  // The mixed pairing goes one way: an array may be tested for a set's members, but a set may not
  // be tested for an array.
  const bool paired =
      super.kind() == sub.kind() || (super.kind() == Kind::kArray && sub.kind() == Kind::kSet);
  if (!paired) {
    operand_error("both arguments to object.subset must be of the same type or array and set");
  }
  return Datum::boolean(subset(super, sub, ctx));
}

}  // namespace

void add(std::vector<Builtin>& t) {
  // The number in each row is the operand count and must cover every a[i] the function reads,
  // since the functions here index Args without checking its size.
  t.insert(t.end(), {
                        {"json.marshal", 1, json_marshal},
                        {"json.marshal_with_options", 2, json_marshal_with_options},
                        {"json.unmarshal", 1, json_unmarshal},
                        {"json.is_valid", 1, json_is_valid},
                        {"json.size", 1, json_size},
                        {"json.filter", 2, json_filter},
                        {"json.remove", 2, json_remove},
                        {"json.patch", 2, json_patch},
                        {"object.subset", 2, object_subset},
                    });
}

}  // namespace json_builtins

void add_json_builtins(std::vector<Builtin>& t) { json_builtins::add(t); }

}  // namespace qor::core::rego
