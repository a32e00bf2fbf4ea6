// Program assembly: the rule tree, and name resolution of rules and queries.
#include "driver/core/rego/compiler.h"

#include <algorithm>
#include <set>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/compiler_internal.h"
#include "driver/core/rego/eval.h"
#include "driver/core/rego/failure.h"

namespace qor::core::rego {
namespace {

// Turns parsed policy modules into a Program, and query texts into a Query. Builder parses the
// sources, hangs each rule on a tree of Nodes keyed by data path, checks the tree for conflicts
// and then has a Resolver give every name of a rule branch a slot, a data path or a function. All
// rules must be placed before names are resolved, because calls and with targets look up their
// functions in the finished tree. compile_program then folds constant built-in calls and prepares
// the regex patterns it gathers, in that order. Queries use the same Resolver against a finished
// Program. Failures are reported by throwing.
struct PathLess {
  bool operator()(const std::vector<Datum>& a, const std::vector<Datum>& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), DatumLess());
  }
};
using NameSet = std::set<std::string, std::less<>>;

// Decides which segments path_text prints after a dot. "a_1" passes; "1a", "a-b" and the empty
// string do not, and are printed in brackets.
bool plain_name(const std::string& s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The head gets its role here, and the segments are scalars, because resolve_term splices these
// args into a longer reference without resolving the head again.
Term data_ref(const std::vector<Datum>& path, Location loc) {
  Term ref;
  ref.kind = TermKind::kRef;
  ref.loc = loc;
  Term head;
  head.kind = TermKind::kVar;
  head.loc = loc;
  head.name = "data";
  head.role = VarRole::kData;
  ref.args.push_back(std::move(head));
  for (const Datum& seg : path) {
    Term t;
    t.kind = TermKind::kScalar;
    t.loc = loc;
    t.value = seg;
    ref.args.push_back(std::move(t));
  }
  return ref;
}

// An empty path gives the root. The result points into the tree, which keeps owning the node; null
// means that some segment has no child.
const Node* find_node(const Node& root, const std::vector<Datum>& path) {
  const Node* n = &root;
  for (const Datum& seg : path) {
    n = n->child(seg);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// The names of a callee or with target (`a.b.c`, `a["b"]`), or false when it has other parts.
bool name_path(const Term& t, std::string& root, std::vector<Datum>& rest) {
  if (t.kind == TermKind::kVar) {
    root = t.name;
    return true;
  }
  if (t.kind != TermKind::kRef || t.args[0].kind != TermKind::kVar) return false;
  root = t.args[0].name;
  for (std::size_t i = 1; i < t.args.size(); ++i) {
    if (t.args[i].kind != TermKind::kScalar) return false;
    rest.push_back(t.args[i].value);
  }
  return true;
}

// `regex` with the rest ["match"] gives "regex.match". A segment that is no string gives an empty
// name instead of a partial one.
std::string dotted(const std::string& root, const std::vector<Datum>& rest) {
  std::string out = root;
  for (const Datum& d : rest) {
    if (d.kind() != Kind::kString) return {};
    out += "." + d.string_value();
  }
  return out;
}

Failure unsupported_builtin(const std::string& name, const std::string& file, Location loc) {
  Failure f = failure(code::kUnsupported,
                      "built-in function " + name +
                          " is not supported, and no rule defines a function of that name",
                      file, loc);
  f.construct = "built-in function " + name;
  return f;
}

// A call of a function that a module added later may still define.
struct UndefinedFunction {
  // Wrapped in a type of its own so that Builder::run can catch this one case and go on, while a
  // plain Failure still ends the build.
  Failure failure;
};

// How many more places of data paths names may stand for (ParseLimits::max_named_places).
struct NamedPlaces {
  // Only `left` goes down; `limit` is kept for the message. One pair serves all the rules of a
  // build, so the bound is on the whole policy and not on one rule.
  std::size_t left;
  std::size_t limit;
};

// Resolves the names of one rule branch, or of a query.
class Resolver {
 public:
  // A query passes null for both module and rule_names; then no import or rule name exists and
  // only input and data are global. The resolver keeps references to program, file and places, so
  // these must outlive it.
  Resolver(const Program& program, const Module* module, const NameSet* rule_names,
           const std::string& file, NamedPlaces& places)
      : program_(program), module_(module), rule_names_(rule_names), file_(file), places_(places) {}

  const std::vector<std::string>& slot_names() const { return names_; }

  // Parameters come first, so the body sees them as declared; head keys and value come last, so
  // they see the body's variables. All share one scope: in f(x) a body with `x := 1` fails,
  // because x is already declared.
  void rule_branch(Rule& r) {
    std::vector<int> scratch;
    Scope top;
    // new_slot writes through `locals` without a check, so a branch with no body needs a list to
    // write to; what lands in `scratch` is dropped.
    top.locals = r.body ? &r.body->locals : &scratch;
    for (Term& p : r.params) declare_pattern(p, top);
    if (r.body) resolve_body(*r.body, top);
    for (std::size_t i = 1; i < r.ref.size(); ++i) resolve_term(r.ref[i], top, false);
    if (r.value) resolve_term(*r.value, top, false);
  }

  // Reports the variables of the outermost scope only. Names owned by a comprehension or an every
  // stay inside it, and wildcards are in neither map, as they take their slots directly from
  // new_slot.
  void query(Body& b, std::vector<std::pair<std::string, int>>& vars) {
    Scope top;
    top.locals = &b.locals;
    resolve_body(b, top);
    for (const auto& [name, slot] : top.declared) vars.emplace_back(name, slot);
    for (const auto& [name, slot] : top.implicit) vars.emplace_back(name, slot);
    // The two maps run in order of name; sorting by slot restores the order in which the resolver
    // first met the variables.
    std::sort(vars.begin(), vars.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
  }

 private:
  // The names of one body. `declared` holds those of :=, some and patterns, and `implicit` those
  // that are merely used, each with its slot. `implicit_names` lists the names prepare_scope found
  // the body to use undeclared, before they have slots. Scopes live on the stack of the resolving
  // calls, so `parent` is valid only during the walk.
  struct Scope {
    Scope* parent = nullptr;
    std::map<std::string, int, std::less<>> declared;
    std::map<std::string, int, std::less<>> implicit;
    NameSet implicit_names;
    std::vector<int>* locals = nullptr;
  };

  Failure error(const char* code_name, const std::string& text, Location loc) const {
    return failure(code_name, text, file_, loc);
  }

  // Slots are numbered across the whole branch or query, not per body, so an inner `x` that
  // shadows an outer one gets a different slot. The body's `locals` records which slots belong to
  // it.
  int new_slot(const std::string& name, Scope& s) {
    names_.push_back(name);
    const int slot = static_cast<int>(names_.size()) - 1;
    s.locals->push_back(slot);
    return slot;
  }

  bool is_rule_name(std::string_view name) const {
    return rule_names_ != nullptr && rule_names_->count(name) != 0;
  }

  const Import* find_import(std::string_view name) const {
    if (module_ == nullptr) return nullptr;
    for (const Import& imp : module_->imports) {
      if (imp.alias == name) return &imp;
    }
    return nullptr;
  }

  bool is_global(std::string_view name) const {
    return name == "input" || name == "data" || is_rule_name(name) || find_import(name) != nullptr;
  }

  // Searches from the innermost scope outwards, so the nearest declaration wins. Only declarations
  // already passed are found, which makes the order of resolution matter.
  std::optional<int> declared_slot(std::string_view name, Scope& s) const {
    for (Scope* p = &s; p != nullptr; p = p->parent) {
      const auto it = p->declared.find(name);
      if (it != p->declared.end()) return it->second;
    }
    return std::nullopt;
  }

  // Counts the places of a path a name stands for against the bound.
  void spend(std::size_t places, Location loc) {
    // Compared before subtracting: the counter is unsigned and would wrap round to a huge
    // allowance if it went below zero.
    if (places > places_.left) {
      throw error(code::kCompile,
                  "policy too large: its names stand for more than " +
                      std::to_string(places_.limit) + " places of data paths",
                  loc);
    }
    places_.left -= places;
  }

  // A global name as the reference it stands for.
  Term global_ref(const std::string& name, Location loc) {
    if (is_rule_name(name)) {
      std::vector<Datum> path = module_->package;
      path.push_back(Datum::string(name));
      spend(path.size(), loc);
      return data_ref(path, loc);
    }
    const Import* imp = find_import(name);
    std::vector<Datum> path;
    // Element 0 of an import path is its root. data_ref always writes `data` there, so an import
    // from input has its head changed afterwards.
    for (std::size_t i = 1; i < imp->path.size(); ++i) path.push_back(Datum::string(imp->path[i]));
    spend(path.size(), loc);
    Term ref = data_ref(path, loc);
    if (imp->path[0] == "input") {
      ref.args[0].name = "input";
      ref.args[0].role = VarRole::kInput;
    }
    // An import of a bare root, such as input itself, becomes the plain variable and not a
    // reference without segments.
    if (ref.args.size() == 1) return ref.args[0];
    return ref;
  }

  int declare(const std::string& name, Scope& s, Location loc) {
    // The test of `implicit` catches a use before the declaration: in `y = x; x := 1` the first
    // expression has already given x an implicit slot, so the second fails here.
    if (s.declared.count(name) != 0 || s.implicit.count(name) != 0) {
      throw error(code::kCompile, "var " + name + " assigned above", loc);
    }
    const int slot = new_slot(name, s);
    s.declared.emplace(name, slot);
    return slot;
  }

  // --- names used by a body, found before resolving it
  void collect_term_names(const Term& t, NameSet& names) const {
    switch (t.kind) {
      case TermKind::kVar:
        if (!t.wildcard) names.insert(t.name);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr:
        return;  // a scope of its own
      case TermKind::kCall:
        // Argument 0 is the callee. Counting it would turn `count` in `count(xs)` into a variable
        // of the body.
        for (std::size_t i = 1; i < t.args.size(); ++i) collect_term_names(t.args[i], names);
        return;
      default:
        for (const Term& a : t.args) collect_term_names(a, names);
    }
  }

  void collect_pattern_names(const Term& t, NameSet& names) const {
    if (t.kind == TermKind::kVar) {
      if (!t.wildcard) names.insert(t.name);
    } else if (t.kind == TermKind::kArray) {
      for (const Term& a : t.args) collect_pattern_names(a, names);
    } else if (t.kind == TermKind::kObject) {
      // Object args alternate key and value, so only the odd positions can declare names: {"a": x}
      // yields x.
      for (std::size_t i = 1; i < t.args.size(); i += 2) collect_pattern_names(t.args[i], names);
    }
  }

  // Needed because an inner body may be resolved before the outer one reaches the same name. In
  // `count([1 | q[x]]) > 0; x = 2` the comprehension comes first, yet x belongs to the outer body;
  // with x already in implicit_names, resolve_var can tell. Without this pass the two uses would
  // get separate slots.
  void prepare_scope(const Body& b, Scope& s) const {
    NameSet used;
    NameSet declared;
    for (const Expr& e : b.exprs) {
      switch (e.kind) {
        case ExprKind::kSomeDecl:
          for (const Term& v : e.some_vars) declared.insert(v.name);
          break;
        case ExprKind::kAssign:
          collect_pattern_names(e.terms[0], declared);
          collect_term_names(e.terms[1], used);
          break;
        case ExprKind::kSomeIn:
          // The last term is the collection; those before it are patterns. In `some k, v in xs`, k
          // and v are declared and xs is used.
          for (std::size_t i = 0; i + 1 < e.terms.size(); ++i) {
            collect_pattern_names(e.terms[i], declared);
          }
          collect_term_names(e.terms.back(), used);
          break;
        case ExprKind::kEvery:
          // Only the domain belongs to this body. The key, the value and the inner body get a
          // scope of their own in resolve_expr.
          collect_term_names(e.terms.back(), used);
          break;
        default:
          for (const Term& t : e.terms) collect_term_names(t, used);
      }
      for (const With& w : e.withs) collect_term_names(w.value, used);
    }
    for (const std::string& n : used) {
      // Parent scopes are not consulted here, so a name that an outer body declares can be listed
      // as well. That does no harm, as resolve_var looks for declarations first.
      if (declared.count(n) == 0 && !is_global(n)) s.implicit_names.insert(n);
    }
  }

  // --- resolution
  void resolve_body(Body& b, Scope& s) {
    prepare_scope(b, s);
    for (Expr& e : b.exprs) resolve_expr(e, s);
  }

  void resolve_expr(Expr& e, Scope& s) {
    switch (e.kind) {
      case ExprKind::kSomeDecl:
        for (Term& v : e.some_vars) {
          v.role = VarRole::kLocal;
          v.slot = v.wildcard ? new_slot("_", s) : declare(v.name, s, v.loc);
        }
        break;
      case ExprKind::kAssign:
        // The right side is resolved before the left declares its names. With an outer `x := 1`,
        // an inner `x := x + 1` therefore reads the outer slot and then creates a new one.
        resolve_term(e.terms[1], s, false);
        declare_pattern(e.terms[0], s);
        break;
      case ExprKind::kUnify:
        resolve_term(e.terms[0], s, false);
        resolve_term(e.terms[1], s, false);
        break;
      case ExprKind::kTerm: {
        // Passing true allows one argument more than the arity, which only a call standing as a
        // whole expression may have.
        resolve_term(e.terms[0], s, true);
        Term& t = e.terms[0];
        // count(xs, n) has three args with the callee, so 2 > 1 holds and the expression becomes
        // the unification n = count(xs). From here on the call has exactly the arguments its
        // function takes.
        if (t.kind == TermKind::kCall && static_cast<int>(t.args.size()) - 1 > arity(t)) {
          // f(x, out): the last argument receives the result.
          Term out = std::move(t.args.back());
          t.args.pop_back();
          // `t` refers into e.terms, so the call has to be moved out before clear() destroys the
          // element.
          Term call = std::move(t);
          e.terms.clear();
          e.terms.push_back(std::move(out));
          e.terms.push_back(std::move(call));
          e.kind = ExprKind::kUnify;
        }
        break;
      }
      case ExprKind::kSomeIn:
        // The collection is resolved before the patterns are declared, so the names being
        // introduced are not visible in it.
        resolve_term(e.terms.back(), s, false);
        for (std::size_t i = 0; i + 1 < e.terms.size(); ++i) declare_pattern(e.terms[i], s);
        break;
      case ExprKind::kEvery: {
        resolve_term(e.terms.back(), s, false);
        Scope inner;
        inner.parent = &s;
        // Key and value are declared in the inner scope but recorded in the body's own locals, so
        // their slots belong to the every and not to the body around it.
        inner.locals = &e.body->locals;
        for (std::size_t i = 0; i + 1 < e.terms.size(); ++i) declare_pattern(e.terms[i], inner);
        resolve_body(*e.body, inner);
        break;
      }
    }
    for (With& w : e.withs) resolve_with(w, s);
  }

  // Variables found in nested arrays and object values become new declarations; any other term is
  // resolved as usual and is a value to match. Declaring one name twice in a pattern, as in [x,
  // x], fails in declare.
  void declare_pattern(Term& t, Scope& s) {
    switch (t.kind) {
      case TermKind::kVar:
        t.role = VarRole::kLocal;
        t.slot = t.wildcard ? new_slot("_", s) : declare(t.name, s, t.loc);
        return;
      case TermKind::kArray:
        for (Term& a : t.args) declare_pattern(a, s);
        fold_constant(t, file_);
        return;
      case TermKind::kObject:
        for (std::size_t i = 0; i < t.args.size(); ++i) {
          if (i % 2 == 0) {
            // An object key selects what to match, so it is resolved against existing names and
            // never declares one.
            resolve_term(t.args[i], s, false);
          } else {
            declare_pattern(t.args[i], s);
          }
        }
        fold_constant(t, file_);
        return;
      default:
        resolve_term(t, s, false);
    }
  }

  void resolve_var(Term& t, Scope& s) {
    if (t.wildcard) {
      t.role = VarRole::kLocal;
      // Each wildcard gets a fresh slot, so two of them in one expression never have to be equal.
      t.slot = new_slot("_", s);
      return;
    }
    // Comes before the global names, so a declared local hides a rule, an import, input or data of
    // the same name. It also comes before the search for an owner, since implicit_names may list
    // names that an outer scope has declared.
    if (const auto slot = declared_slot(t.name, s)) {
      t.role = VarRole::kLocal;
      t.slot = *slot;
      return;
    }
    if (t.name == "input") {
      t.role = VarRole::kInput;
      return;
    }
    if (t.name == "data") {
      t.role = VarRole::kData;
      return;
    }
    if (is_rule_name(t.name) || find_import(t.name) != nullptr) {
      t = global_ref(t.name, t.loc);
      return;
    }
    // A name the body around a comprehension (or an every) uses is that body's variable, even
    // where the inner body uses it too: the outermost body that uses it owns it.
    Scope* owner = nullptr;
    // There is no break on purpose: the last match is the outermost scope.
    for (Scope* p = &s; p != nullptr; p = p->parent) {
      if (p->implicit.count(t.name) != 0 || p->implicit_names.count(t.name) != 0) owner = p;
    }
    if (owner != nullptr) {
      t.role = VarRole::kLocal;
      const auto it = owner->implicit.find(t.name);
      if (it != owner->implicit.end()) {
        t.slot = it->second;
      } else {
        // The slot goes to the owner and not to `s`, so it is listed in the locals of the outer
        // body even when an inner one meets the name first.
        t.slot = new_slot(t.name, *owner);
        owner->implicit.emplace(t.name, t.slot);
      }
      return;
    }
    // Reached by names that no prepared body claims, such as one that stands only in a rule's
    // head, or one used before its own := in the same body. Recording it lets later uses share the
    // slot and makes the late declaration fail.
    t.role = VarRole::kLocal;
    t.slot = new_slot(t.name, s);
    s.implicit.emplace(t.name, t.slot);
  }

  // Rewrites the term in place. `top` matters only to calls: it lets an extra output argument
  // through, and nested terms always get false.
  void resolve_term(Term& t, Scope& s, bool top) {
    switch (t.kind) {
      case TermKind::kScalar:
        return;
      case TermKind::kVar:
        resolve_var(t, s);
        return;
      case TermKind::kRef: {
        resolve_term(t.args[0], s, false);
        if (t.args[0].kind == TermKind::kRef) {
          // A global name expanded to a path: splice it in.
          Term head = std::move(t.args[0]);
          // In package a.b, r[i].x first has its head expanded to data.a.b.r and then becomes the
          // single reference data.a.b.r[i].x. The spliced segments are scalars, so the loop below
          // passes over them without effect.
          std::vector<Term> args = std::move(head.args);
          for (std::size_t i = 1; i < t.args.size(); ++i) args.push_back(std::move(t.args[i]));
          t.args = std::move(args);
        }
        for (std::size_t i = 1; i < t.args.size(); ++i) resolve_term(t.args[i], s, false);
        return;
      }
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        for (Term& a : t.args) resolve_term(a, s, false);
        fold_constant(t, file_);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr: {
        Scope inner;
        inner.parent = &s;
        inner.locals = &t.body->locals;
        resolve_body(*t.body, inner);
        // The head is resolved after the body and in the same inner scope, so it sees the
        // variables the body introduced.
        for (Term& h : t.args) resolve_term(h, inner, false);
        return;
      }
      case TermKind::kCall:
        resolve_call(t, s, top);
        return;
    }
  }

  // Valid only after resolve_call, which sets either the built-in or the function. A function's
  // arity comes from its node, one more reason why rules are placed before names are resolved.
  int arity(const Term& call) const {
    return call.builtin != nullptr ? call.builtin->arity : call.function->arity;
  }

  // The function node at a data path, or a type error.
  const Node* function_at(const std::vector<Datum>& path, Location loc) const {
    const Node* n = find_node(program_.root, path);
    if (n == nullptr || !n->is_function()) {
      Failure f = error(code::kType, "undefined function " + path_text(path), loc);
      // Only a module's call is thrown in the wrapped form. A query runs against a finished
      // program, so there the missing function is a plain failure.
      if (module_ != nullptr) throw UndefinedFunction{std::move(f)};
      throw f;
    }
    return n;
  }

  // The data path a name path stands for, when its root is data, a rule or a data import.
  bool data_path(const std::string& root, const std::vector<Datum>& rest, Scope& s,
                 std::vector<Datum>& path, Location loc) {
    // A declared local hides the data name. Each return of false leaves `path` untouched, so
    // callers can go on to try a built-in.
    if (declared_slot(root, s)) return false;
    if (root == "data") {
      // A path written out from data spends nothing; the bound is for places that a shorter name
      // expands to.
      path = rest;
      return true;
    }
    if (is_rule_name(root)) {
      path = module_->package;
      path.push_back(Datum::string(root));
      path.insert(path.end(), rest.begin(), rest.end());
      spend(path.size(), loc);
      return true;
    }
    if (const Import* imp = find_import(root); imp != nullptr && imp->path[0] == "data") {
      for (std::size_t i = 1; i < imp->path.size(); ++i) {
        path.push_back(Datum::string(imp->path[i]));
      }
      path.insert(path.end(), rest.begin(), rest.end());
      spend(path.size(), loc);
      return true;
    }
    return false;
  }

  void resolve_call(Term& t, Scope& s, bool top) {
    if (t.operator_call) {
      t.builtin = find_builtin(t.name);
    } else {
      std::string root;
      std::vector<Datum> rest;
      name_path(t.args[0], root, rest);
      std::vector<Datum> path;
      if (declared_slot(root, s) || root == "input") {
        throw error(code::kType, "cannot call " + t.name, t.loc);
      }
      // Data functions are tried before built-ins, so a rule named `count` in the package is
      // called in place of the built-in of that name.
      if (data_path(root, rest, s, path, t.loc)) {
        t.function = function_at(path, t.loc);
        t.name = path_text(path);
      } else {
        t.builtin = find_builtin(t.name);
        if (t.builtin == nullptr) throw unsupported_builtin(t.name, file_, t.loc);
      }
    }
    for (std::size_t i = 1; i < t.args.size(); ++i) resolve_term(t.args[i], s, false);
    const int given = static_cast<int>(t.args.size()) - 1;
    const int want = arity(t);
    // With arity 1, count(xs, n) has given == 2. That passes as a whole expression, where
    // resolve_expr makes n the result, and is an arity mismatch anywhere else.
    if (given != want && !(top && given == want + 1)) {
      throw error(code::kType,
                  t.name + ": arity mismatch: expected " + std::to_string(want) +
                      " arguments, got " + std::to_string(given),
                  t.loc);
    }
  }

  // Sorts the target into input, data, a function or a built-in, and the value into a function, a
  // built-in or an ordinary term. The order of the tests decides: locals hide global names, and a
  // name counts as a built-in only when nothing else claims it.
  void resolve_with(With& w, Scope& s) {
    std::string root;
    std::vector<Datum> rest;
    if (!name_path(w.target, root, rest)) {
      throw error(code::kCompile, "a with target must be input, data or a function", w.loc);
    }
    std::vector<Datum> path;
    if (root == "input" && !declared_slot(root, s)) {
      w.target_kind = WithTarget::kInput;
      w.path = rest;
    } else if (const Import* imp = find_import(root);
               imp != nullptr && imp->path[0] == "input" && !declared_slot(root, s)) {
      w.target_kind = WithTarget::kInput;
      // With `import input.user as u`, the target u.name gives the path ["user", "name"] below
      // input.
      for (std::size_t i = 1; i < imp->path.size(); ++i) {
        w.path.push_back(Datum::string(imp->path[i]));
      }
      w.path.insert(w.path.end(), rest.begin(), rest.end());
    } else if (data_path(root, rest, s, path, w.loc)) {
      const Node* n = find_node(program_.root, path);
      if (n != nullptr && n->is_function()) {
        w.target_kind = WithTarget::kFunction;
        w.target_function = n;
      } else {
        // A path with no node, or with one that is no function, is replaced as data, so a with may
        // also set places that no rule defines.
        w.target_kind = WithTarget::kData;
        w.path = path;
      }
    } else if (declared_slot(root, s) || s.implicit_names.count(root) != 0) {
      throw error(code::kCompile, "a with target must be input, data or a function", w.loc);
    } else {
      const std::string name = dotted(root, rest);
      w.target_kind = WithTarget::kBuiltin;
      w.target_builtin = find_builtin(name);
      if (w.target_builtin == nullptr) throw unsupported_builtin(name, file_, w.loc);
    }

    // A name of a function or built-in replaces the function; anything else is a value.
    std::string vroot;
    std::vector<Datum> vrest;
    // A name that turns out to be data but not a function falls through to the end and is resolved
    // as an ordinary term.
    if (name_path(w.value, vroot, vrest) && !declared_slot(vroot, s)) {
      std::vector<Datum> vpath;
      if (data_path(vroot, vrest, s, vpath, w.value.loc)) {
        const Node* n = find_node(program_.root, vpath);
        if (n != nullptr && n->is_function()) {
          w.value_kind = WithValue::kFunction;
          w.value_function = n;
          return;
        }
      } else if (vroot != "input" && find_import(vroot) == nullptr) {
        const std::string name = dotted(vroot, vrest);
        if (const Builtin* b = find_builtin(name)) {
          w.value_kind = WithValue::kBuiltin;
          w.value_builtin = b;
          return;
        }
        if (!vrest.empty() && s.implicit_names.count(vroot) == 0) {
          throw unsupported_builtin(name, file_, w.value.loc);
        }
      }
    }
    w.value_kind = WithValue::kTerm;
    resolve_term(w.value, s, false);
  }

  const Program& program_;
  const Module* module_;
  const NameSet* rule_names_;
  const std::string& file_;
  NamedPlaces& places_;
  std::vector<std::string> names_;
};

class Builder {
 public:
  Builder(Program& program, const ParseLimits& limits) : p_(program), limits_(limits) {}

  // The phases depend on each other: all names and nodes of all modules must exist before the
  // first rule is compiled, as rules may refer to other modules. Conflicts are checked only once
  // every rule is placed, since the two sides may come from different files.
  void run() {
    for (const ModuleSource& src : p_.sources) {
      p_.modules.push_back(std::make_unique<Module>(parse_module(src.text, src.name, limits_)));
    }
    for (auto& m : p_.modules) {
      ensure(m->package);
      // Keyed by package and not by module, so files of the same package see each other's rules by
      // bare name. Only the first part of a rule's path is entered: `a.b := 1` registers `a`.
      auto& names = package_rules_[m->package];
      for (Rule& r : m->rules) names.insert(r.ref[0].name);
    }
    for (auto& m : p_.modules) {
      for (Rule& r : m->rules) place(r, *m);
    }
    validate(p_.root);
    for (auto& m : p_.modules) {
      const NameSet& names = package_rules_[m->package];
      for (Rule& r : m->rules) {
        try {
          compile_rule(r, *m, names);
        } catch (UndefinedFunction& u) {
          // Only the first undefined function is kept. The loop goes on, so a later rule with
          // another kind of error still refuses the policy at once.
          if (!p_.pending) p_.pending = std::move(u.failure);
        }
      }
    }
    check_recursion(p_);
  }

 private:
  // Creates whatever nodes are missing on the way, with the key and parent link that
  // Node::path_text climbs. Nodes are held by pointer, so references to them stay valid while the
  // tree grows.
  Node& ensure(const std::vector<Datum>& path) {
    Node* n = &p_.root;
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto& slot = n->children[path[i]];
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->key = path[i];
        slot->parent = n;
      }
      n = slot.get();
    }
    return *n;
  }

  Failure error(const char* code_name, const std::string& text, const Module& m,
                Location loc) const {
    return failure(code_name, text, m.name, loc);
  }

  // Hangs only the first branch on the tree; the others are reached through else_rule. Module and
  // ground_prefix are therefore copied to every branch here.
  void place(Rule& r, Module& m) {
    for (Rule* b = &r; b != nullptr; b = b->else_rule.get()) b->module = &m;
    // Each place on the way is a level of the data tree, which the compiler and the evaluator
    // walk by recursion.
    if (m.package.size() + r.ref.size() > limits_.max_depth) {
      throw error(code::kCompile, "rule path nested too deeply", m, r.loc);
    }
    std::vector<Datum> path = m.package;
    path.push_back(Datum::string(r.ref[0].name));
    // Counts the leading constant parts; the name itself is the first. For p.q[x].r it stops at 2
    // of 4, and the rule goes to the node of p.q as a dynamic one.
    std::size_t ground = 1;
    for (; ground < r.ref.size(); ++ground) {
      fold_constant(r.ref[ground], m.name);
      if (r.ref[ground].kind != TermKind::kScalar) break;
      path.push_back(r.ref[ground].value);
    }
    for (Rule* b = &r; b != nullptr; b = b->else_rule.get()) b->ground_prefix = ground;
    Node& n = ensure(path);
    const std::string where = path_text(path);
    if (r.head == HeadKind::kFunction) {
      if (ground != r.ref.size()) {
        throw error(code::kCompile, "function name " + where + " must be a constant path", m,
                    r.loc);
      }
      const int arity = static_cast<int>(r.params.size());
      // The arity stays negative until the first function rule sets it. All rules of one function
      // must agree, because calls are checked against this single number.
      if (n.arity >= 0 && n.arity != arity) {
        throw error(code::kType, "conflicting rules " + where + " found", m, r.loc);
      }
      n.arity = arity;
      if (r.is_default) {
        if (n.default_function != nullptr) {
          throw error(code::kType, "multiple default rules " + where + " found", m, r.loc);
        }
        n.default_function = &r;
      } else {
        n.functions.push_back(&r);
      }
      return;
    }
    if (ground != r.ref.size()) {
      if (r.is_default) {
        throw error(code::kCompile, "default rule " + where + " must have a constant path", m,
                    r.loc);
      }
      n.dynamic.push_back(&r);
      return;
    }
    if (r.ref.size() > 1) n.ref_head = true;
    if (r.head == HeadKind::kContains) {
      n.multi.push_back(&r);
    } else if (r.is_default) {
      if (n.default_rule != nullptr) {
        throw error(code::kType, "multiple default rules " + where + " found", m, r.loc);
      }
      n.default_rule = &r;
    } else {
      n.complete.push_back(&r);
    }
  }

  // `p := 1` beside `p contains x` is mixed: two kinds at one node. `p := 1` beside `p.q := 2` is
  // covering: p already has a whole value, so nothing may lie below it. Dynamic rules alone do not
  // cover, so p[x] and p.q can live together. Several complete rules at one node pass as well.
  void validate(const Node& n) {
    const bool single = !n.complete.empty() || n.default_rule != nullptr;
    // Rules of different kinds for one name, or one whose value leaves no room for rules below.
    const bool mixed = (n.is_function() && (single || !n.multi.empty() || !n.dynamic.empty())) ||
                       (single && (!n.multi.empty() || !n.dynamic.empty())) ||
                       (!n.multi.empty() && !n.dynamic.empty());
    const bool covering = (n.is_function() || single || !n.multi.empty()) && !n.children.empty();
    if (mixed || covering) {
      // The message needs just one place to point at, so the first rule of the first kind that has
      // any is taken.
      const Rule* r = !n.complete.empty()         ? n.complete[0]
                      : !n.multi.empty()          ? n.multi[0]
                      : !n.functions.empty()      ? n.functions[0]
                      : !n.dynamic.empty()        ? n.dynamic[0]
                      : n.default_rule != nullptr ? n.default_rule
                                                  : n.default_function;
      throw failure(code::kType,
                    mixed ? "conflicting rules " + n.path_text() + " found"
                          : "rule " + n.path_text() + " conflicts with other rules",
                    r != nullptr ? r->module->name : std::string(),
                    r != nullptr ? r->loc : Location{});
    }
    for (const auto& [key, child] : n.children) validate(*child);
  }

  void compile_rule(Rule& r, const Module& m, const NameSet& names) {
    for (Rule* b = &r; b != nullptr; b = b->else_rule.get()) {
      // Each else branch has its own resolver, and so its own slots counted from 0; only the
      // budget in places_ is shared.
      Resolver resolver(p_, &m, &names, m.name, places_);
      resolver.rule_branch(*b);
      const auto& slot_names = resolver.slot_names();
      b->slot_names = slot_names;
      b->slot_count = static_cast<int>(slot_names.size());
      if (b->body) finish_slots(*b->body);
      for (Term& p : b->params) finish_term_slots(p);
      for (Term& t : b->ref) finish_term_slots(t);
      if (b->value) finish_term_slots(*b->value);

      std::vector<char> bound(slot_names.size(), 0);
      // Parameters get their values from the call, so their slots count as bound before any
      // expression of the body has run.
      for (const Term& p : b->params) {
        for (int slot : p.pattern_slots) bound[static_cast<std::size_t>(slot)] = 1;
      }
      if (b->body) order_body(*b->body, bound, slot_names, m.name);
      // The parts before ground_prefix are the constants place() found; only those after it can
      // hold variables that the body must bind.
      for (std::size_t i = b->ground_prefix; i < b->ref.size(); ++i) {
        check_head_term(b->ref[i], bound, slot_names, m.name);
      }
      if (b->value) check_head_term(*b->value, bound, slot_names, m.name);
      b->constant_value = !b->value || b->value->kind == TermKind::kScalar;
    }
  }

  Program& p_;
  const ParseLimits& limits_;
  // Initialized from limits_, so it has to stay declared after it.
  NamedPlaces places_{limits_.max_named_places, limits_.max_named_places};
  std::map<std::vector<Datum>, NameSet, PathLess> package_rules_;
};

// Every call of a built-in whose arguments are all constants is folded, when the policy loads,
// into the value it gives: a pattern a policy builds of constants (concat of its parts) is then a
// literal, prepared with the others, and no decision computes it again. A call that fails or is
// undefined, or whose value is large, is left to the decisions, which meet it as before; so are
// the built-ins a `with` replaces anywhere in the policy, those that write to a trace, and the
// searches of regex.*, whose patterns are prepared at load anyway. The folds of a policy share
// one decision's step bound.
class Folder {
 public:
  explicit Folder(const Program& program)
      : evaluation_(program, empty(), empty(), false, limits()) {
    for (const auto& m : program.modules) {
      for (const Rule& r : m->rules) {
        // Every rule body is scanned before the first fold, because a with in the last module can
        // replace a built-in called in the first.
        for (const Rule* b = &r; b != nullptr; b = b->else_rule.get()) mocked(b->body.get());
      }
    }
  }

  void rule(Rule& r) {
    for (Rule* b = &r; b != nullptr; b = b->else_rule.get()) {
      if (b->value) term(*b->value);
      if (b->body) body(*b->body);
      // Computed again because folding can turn a value that was a call into a scalar, which
      // compile_rule had marked as not constant.
      b->constant_value = !b->value || b->value->kind == TermKind::kScalar;
    }
  }

 private:
  static const Datum& empty() {
    static const Datum kEmpty = Datum::object({});
    return kEmpty;
  }
  static EvalLimits limits() {
    EvalLimits l;
    l.max_steps = 1'000'000;
    return l;
  }
  // 65536. A value heavier than this stays a call, so that the loaded policy does not carry it
  // around.
  static constexpr std::uint64_t kMaxFoldedWeight = 1 << 16;

  // Accepts null because else branches, expressions and terms may have no body, which spares each
  // caller the test.
  void mocked(const Body* b) {
    if (b == nullptr) return;
    for (const Expr& e : b->exprs) {
      for (const With& w : e.withs) {
        if (w.target_builtin != nullptr) mocked_.insert(w.target_builtin);
      }
      mocked(e.body.get());
      for (const Term& t : e.terms) mocked_in(t);
    }
  }
  void mocked_in(const Term& t) {
    for (const Term& a : t.args) mocked_in(a);
    mocked(t.body.get());
  }

  void body(Body& b) {
    for (Expr& e : b.exprs) {
      for (Term& t : e.terms) term(t);
      for (With& w : e.withs) term(w.value);
      if (e.body) body(*e.body);
    }
  }

  void term(Term& t) {
    // Arguments are folded before the term that holds them, so one walk folds nested calls from
    // the inside out. In concat("", [lower("A"), "b"]) the call of lower becomes "a", the array
    // becomes a constant, and the outer call then gives "ab".
    for (Term& a : t.args) term(a);
    if (t.body) body(*t.body);
    // A collection of values folded is a value too (an object is left as it is: a key twice,
    // it is the decision's to refuse).
    if (t.kind == TermKind::kArray || t.kind == TermKind::kSet) {
      fold_constant(t, "");
      return;
    }
    if (t.kind != TermKind::kCall || t.builtin == nullptr || spent_) return;
    const Builtin& b = *t.builtin;
    // The callee first, then its arguments (one more would be its output, to unify).
    if (static_cast<std::size_t>(b.arity) + 1 != t.args.size() || mocked_.contains(&b) ||
        b.name == "trace" || b.name == "print" || b.name.starts_with("regex.")) {
      return;
    }
    std::vector<Datum> args;
    for (std::size_t i = 1; i < t.args.size(); ++i) {
      if (t.args[i].kind != TermKind::kScalar) return;
      args.push_back(t.args[i].value);
    }
    Datum value;
    try {
      value = b.fn(evaluation_, Args(args.data(), args.size()));
    } catch (const BuiltinError&) {
      return;
    } catch (const Failure& f) {
      // The folds' bound is spent: the rest is left to the decisions.
      if (f.code == std::string(code::kLimit)) spent_ = true;
      return;
    }
    if (!value.defined() || value.weight() > kMaxFoldedWeight) return;
    // The fields of the call are reset along with the kind, so that nothing later sees a scalar
    // that still names a built-in.
    t.kind = TermKind::kScalar;
    t.value = std::move(value);
    t.args.clear();
    t.name.clear();
    t.builtin = nullptr;
    t.operator_call = false;
    t.pattern_slots.clear();
  }

  Evaluation evaluation_;
  std::set<const Builtin*> mocked_;
  bool spent_ = false;
};

// The patterns a policy holds, so that they are prepared once, when it loads: those written as
// literal arguments of regex.*, and, when some regex.* takes its pattern from elsewhere, the
// texts it may be read from (rules' constant values and literal collections), each in the order
// met. Rules nest no deeper than the parser allows; the walk stops at kMaxGatherDepth all the
// same (what lies deeper is compiled by decisions).
constexpr int kMaxGatherDepth = 256;

struct Gathered {
  std::vector<std::string> patterns;
  // Runs in step with `patterns`: entry i is where pattern i was written. compile_program uses
  // that index to place the error, so the two must be appended together.
  std::vector<std::pair<const std::string*, Location>> places;  // of the patterns
  std::vector<std::string> texts;
  bool patterns_from_elsewhere = false;
  const std::string* file = nullptr;  // of the module being gathered
};

bool collection(TermKind kind) {
  return kind == TermKind::kArray || kind == TermKind::kObject || kind == TermKind::kSet;
}

void gather_patterns(const Body& body, Gathered& out, int depth);

// `held`: the term is a value a pattern may be read from (a rule's value, a member of a
// literal collection).
void gather_patterns(const Term& t, Gathered& out, int depth, bool held = false) {
  if (depth > kMaxGatherDepth) return;
  // A bare string counts only when held, so the "abc" of `x == "abc"` is not gathered. A scalar of
  // another kind is always passed on, since a constant collection was folded into one and may
  // contain strings.
  if (t.kind == TermKind::kScalar && (held || t.value.kind() != Kind::kString)) {
    gather_texts(t.value, out.texts);
  }
  if (t.kind == TermKind::kCall && t.builtin != nullptr) {
    const std::string_view name = t.builtin->name;
    // The position of the pattern, with the callee at 0: regex.replace takes the subject first and
    // the pattern second, the other two take the pattern first. 0 stands for a call that is of no
    // interest here.
    const std::size_t at = name == "regex.replace"                             ? 2
                           : name == "regex.match" || name == "regex.is_valid" ? 1
                                                                               : 0;
    if (at != 0 && at < t.args.size()) {
      if (t.args[at].kind == TermKind::kScalar && t.args[at].value.kind() == Kind::kString) {
        out.patterns.push_back(t.args[at].value.string_value());
        out.places.emplace_back(out.file, t.args[at].loc);
      } else {
        // For example regex.match(patterns[i], s). One such call is enough to make compile_program
        // keep the gathered texts.
        out.patterns_from_elsewhere = true;
      }
    }
  }
  const bool members_held = collection(t.kind);
  for (const Term& a : t.args) gather_patterns(a, out, depth + 1, members_held);
  if (t.body) gather_patterns(*t.body, out, depth + 1);
}

void gather_patterns(const Body& body, Gathered& out, int depth) {
  if (depth > kMaxGatherDepth) return;
  for (const Expr& e : body.exprs) {
    for (const Term& t : e.terms) gather_patterns(t, out, depth + 1);
    for (const With& w : e.withs) gather_patterns(w.value, out, depth + 1);
    if (e.body) gather_patterns(*e.body, out, depth + 1);
  }
}

void gather_patterns(const Rule& rule, Gathered& out) {
  for (const Rule* r = &rule; r != nullptr; r = r->else_rule.get()) {
    for (const Term& t : r->ref) gather_patterns(t, out, 0);
    // A rule's value is held, as another rule may read its pattern from there.
    if (r->value) gather_patterns(*r->value, out, 0, true);
    if (r->body) gather_patterns(*r->body, out, 0);
  }
}

}  // namespace

std::string Node::path_text() const {
  std::vector<Datum> path;
  // Climbs to the root, which has no parent and adds no key; hence the reversal afterwards.
  for (const Node* n = this; n->parent != nullptr; n = n->parent) path.push_back(n->key);
  std::reverse(path.begin(), path.end());
  // The qualifier is needed: inside the class the member path_text hides the free function.
  return rego::path_text(path);
}

std::string path_text(const std::vector<Datum>& path) {
  std::string out = "data";
  for (const Datum& seg : path) {
    if (seg.kind() == Kind::kString && plain_name(seg.string_value())) {
      out += "." + seg.string_value();
    } else {
      out += "[" + to_text(seg) + "]";
    }
  }
  return out;
}

std::shared_ptr<const Program> compile_program(std::vector<ModuleSource> sources,
                                               const ParseLimits& limits, const Program* earlier) {
  auto program = std::make_shared<Program>();
  program->sources = std::move(sources);
  Builder(*program, limits).run();
  // With a pending failure, the rule that raised it was abandoned halfway through resolution, so
  // nothing is folded. The program is still returned, with the failure kept in `pending`.
  if (!program->pending) {
    Folder folder(*program);
    for (const auto& m : program->modules) {
      for (Rule& r : m->rules) folder.rule(r);
    }
  }
  // Comes after folding, so that a pattern put together by constant calls is gathered as the
  // literal it has become.
  Gathered gathered;
  for (const auto& m : program->modules) {
    gathered.file = &m->name;
    for (const Rule& r : m->rules) gather_patterns(r, gathered);
  }
  // The texts matter only when some call reads its pattern from a value. Otherwise preparing them
  // would be work for nothing.
  if (!gathered.patterns_from_elsewhere) gathered.texts.clear();
  // A pattern that would fail every decision that meets it refuses the policy instead.
  auto prepared = program->regexes.prepare(gathered.patterns, gathered.texts,
                                           earlier != nullptr ? &earlier->regexes : nullptr);
  if (!prepared) {
    // The index is present only when the error belongs to one of the literal patterns; any other
    // error is thrown without a place.
    if (const auto i = prepared.error().pattern) {
      const auto& [file, loc] = gathered.places[*i];
      throw failure(code::kCompile, prepared.error().text, *file, loc);
    }
    throw failure(code::kCompile, prepared.error().text);
  }
  return program;
}

Query compile_query(const Program& program, std::string_view text, const ParseLimits& limits) {
  // Static because the resolver keeps a reference to the name and does not copy it.
  static const std::string kFile = "query";
  Query q;
  q.body = parse_query(text, kFile, limits);
  NamedPlaces places{limits.max_named_places, limits.max_named_places};
  Resolver resolver(program, nullptr, nullptr, kFile, places);
  resolver.query(q.body, q.vars);
  finish_slots(q.body);
  const auto& names = resolver.slot_names();
  // Nothing is bound at the start: unlike a rule, a query has no parameters.
  std::vector<char> bound(names.size(), 0);
  order_body(q.body, bound, names, kFile);
  q.slot_count = static_cast<int>(names.size());
  // Variables whose names begin with an underscore are not reported, but they keep their slots.
  // slot_count is taken from all the names and must not be reduced to match vars.
  q.vars.erase(std::remove_if(q.vars.begin(), q.vars.end(),
                              [](const auto& v) { return v.first.starts_with("_"); }),
               q.vars.end());
  return q;
}

Datum compile_constant(std::string_view text, const ParseLimits& limits) {
  static const std::string kFile = "value";
  Term t = parse_term(text, kFile, limits);
  // No resolver runs here, so the text has to fold to a scalar by itself; one that contains a
  // variable is refused below.
  fold_constant(t, kFile);
  if (t.kind != TermKind::kScalar) {
    throw failure(code::kCompile, "not a constant value", kFile, t.loc);
  }
  return t.value;
}

}  // namespace qor::core::rego
