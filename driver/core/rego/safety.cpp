// The safety pass: finds an order for each body in which every variable is bound before it is
// read (refs bind their index variables, unification binds its pattern variables), as the
// evaluator relies on; refuses bodies that have none.
#include <algorithm>
#include <set>

#include "driver/core/rego/compiler_internal.h"
#include "driver/core/rego/failure.h"

namespace qor::core::rego {
namespace {

using Bits = std::vector<char>;

bool is_local(const Term& t) { return t.kind == TermKind::kVar && t.role == VarRole::kLocal; }
bool unbound_var(const Term& t, const Bits& b) {
  return is_local(t) && b[static_cast<std::size_t>(t.slot)] == 0;
}

bool has_pattern(const Term& t, const Bits& b) {
  if (unbound_var(t, b)) return true;
  if (t.kind == TermKind::kArray) {
    return std::any_of(t.args.begin(), t.args.end(),
                       [&](const Term& a) { return has_pattern(a, b); });
  }
  if (t.kind == TermKind::kObject) {
    for (std::size_t i = 1; i < t.args.size(); i += 2) {
      if (has_pattern(t.args[i], b)) return true;
    }
  }
  return false;
}

bool is_compr(const Term& t) {
  return t.kind == TermKind::kArrayCompr || t.kind == TermKind::kSetCompr ||
         t.kind == TermKind::kObjectCompr;
}

void collect_expr(const Expr& e, std::set<int>& used);

constexpr std::size_t kNotTried = ~std::size_t{0};

class Orderer {
 public:
  Orderer(const std::vector<std::string>& names, const std::string& file)
      : names_(names), file_(file) {}

  // Places, again and again, the first expression left that can be evaluated. Whether one can
  // depends only on which of the variables it reads are bound: one found unable to is not tried
  // again until one of those has been bound, so that a body written in the reverse of its order
  // takes as many tries as it has expressions, not their square.
  void body(Body& b, Bits& bound) {
    struct Pending {
      Expr expr;
      std::vector<int> reads;         // filled when it is first found unable
      std::size_t tried = kNotTried;  // the count of expressions placed then
    };
    std::vector<Pending> pending;
    pending.reserve(b.exprs.size());
    for (Expr& e : b.exprs) pending.push_back(Pending{std::move(e), {}, kNotTried});
    b.exprs.clear();
    // For each variable bound in this body, the count of expressions placed when it was.
    std::vector<std::size_t> bound_when(bound.size(), 0);
    auto unchanged = [&](const Pending& p) {
      if (p.tried == kNotTried) return false;
      return std::none_of(p.reads.begin(), p.reads.end(), [&](int slot) {
        const auto s = static_cast<std::size_t>(slot);
        return bound[s] != 0 && bound_when[s] > p.tried;
      });
    };
    while (!pending.empty()) {
      bool placed = false;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        if (unchanged(p)) continue;
        Bits next = bound;
        Bits needs(bound.size(), 0);
        if (!schedule(p.expr, next, needs)) {
          if (p.tried == kNotTried) {
            std::set<int> reads;
            collect_expr(p.expr, reads);
            p.reads.assign(reads.begin(), reads.end());
          }
          p.tried = b.exprs.size();
          continue;
        }
        nested(p.expr, bound);
        for (std::size_t s = 0; s < next.size(); ++s) {
          if (next[s] != 0 && bound[s] == 0) bound_when[s] = b.exprs.size() + 1;
        }
        bound = std::move(next);
        b.exprs.push_back(std::move(p.expr));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        placed = true;
        break;
      }
      if (!placed) {
        Bits next = bound;
        Bits needs(bound.size(), 0);
        schedule(pending[0].expr, next, needs);
        throw unsafe(needs, pending[0].expr.loc);
      }
    }
  }

  void head(Term& t, Bits& bound) {
    Bits needs(bound.size(), 0);
    Bits outs(bound.size(), 0);
    value(t, bound, needs, outs);
    if (any(needs)) throw unsafe(needs, t.loc);
    merge(bound, outs);
    comprehensions(t, bound);
  }

 private:
  static bool any(const Bits& b) { return std::find(b.begin(), b.end(), 1) != b.end(); }
  static void merge(Bits& into, const Bits& from) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = static_cast<char>(into[i] | from[i]);
  }

  Failure unsafe(const Bits& needs, Location loc) const {
    for (std::size_t i = 0; i < needs.size(); ++i) {
      if (needs[i] != 0 && names_[i] != "_") {
        return failure(code::kUnsafeVar, "var " + names_[i] + " is unsafe", file_, loc);
      }
    }
    return failure(code::kUnsafeVar, "expression is unsafe", file_, loc);
  }

  // A term to evaluate: unbound variables it reads go to `needs`, index variables of its
  // references (which the evaluation binds) to `outs`.
  void value(const Term& t, const Bits& b, Bits& needs, Bits& outs) const {
    switch (t.kind) {
      case TermKind::kScalar:
        return;
      case TermKind::kVar:
        if (unbound_var(t, b)) needs[static_cast<std::size_t>(t.slot)] = 1;
        return;
      case TermKind::kRef:
        value(t.args[0], b, needs, outs);
        for (std::size_t i = 1; i < t.args.size(); ++i) {
          const Term& seg = t.args[i];
          if (is_local(seg)) {
            if (unbound_var(seg, b)) outs[static_cast<std::size_t>(seg.slot)] = 1;
          } else if (seg.kind == TermKind::kArray || seg.kind == TermKind::kObject) {
            pattern(seg, b, needs, outs);
          } else {
            value(seg, b, needs, outs);
          }
        }
        return;
      case TermKind::kCall:
        for (std::size_t i = 1; i < t.args.size(); ++i) value(t.args[i], b, needs, outs);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr:
        for (int slot : t.body->free_slots) {
          if (b[static_cast<std::size_t>(slot)] == 0) needs[static_cast<std::size_t>(slot)] = 1;
        }
        return;
      default:
        for (const Term& a : t.args) value(a, b, needs, outs);
    }
  }

  // A term a unification may bind: unbound variables in pattern places go to `outs`.
  void pattern(const Term& t, const Bits& b, Bits& needs, Bits& outs) const {
    if (unbound_var(t, b)) {
      outs[static_cast<std::size_t>(t.slot)] = 1;
    } else if (t.kind == TermKind::kArray) {
      for (const Term& a : t.args) pattern(a, b, needs, outs);
    } else if (t.kind == TermKind::kObject) {
      for (std::size_t i = 0; i < t.args.size(); ++i) {
        if (i % 2 == 0) {
          value(t.args[i], b, needs, outs);
        } else {
          pattern(t.args[i], b, needs, outs);
        }
      }
    } else {
      value(t, b, needs, outs);
    }
  }

  // Evaluates `t` under `b` (as a value, or as a pattern to bind): false, with `needs` filled,
  // when it reads unbound variables; otherwise `b` takes what it binds.
  bool settles(const Term& t, Bits& b, Bits& needs, bool as_pattern) const {
    Bits n(b.size(), 0);
    Bits o(b.size(), 0);
    if (as_pattern) {
      pattern(t, b, n, o);
    } else {
      value(t, b, n, o);
    }
    if (any(n)) {
      merge(needs, n);
      return false;
    }
    merge(b, o);
    return true;
  }
  bool evaluable(const Term& t, Bits& b, Bits& needs) const { return settles(t, b, needs, false); }
  bool bindable(const Term& t, Bits& b, Bits& needs) const { return settles(t, b, needs, true); }

  static bool scalar_keys(const Term& t) {
    for (std::size_t i = 0; i < t.args.size(); i += 2) {
      if (t.args[i].kind != TermKind::kScalar) return false;
    }
    return true;
  }

  // Mirrors the evaluator's unification: a = b with `b` updated by what it binds.
  bool unify(const Term& a, const Term& c, Bits& b, Bits& needs) const {
    if (unbound_var(a, b) && unbound_var(c, b)) {
      needs[static_cast<std::size_t>(a.slot)] = 1;
      return false;
    }
    if (unbound_var(a, b)) {
      if (!evaluable(c, b, needs)) return false;
      b[static_cast<std::size_t>(a.slot)] = 1;
      return true;
    }
    if (unbound_var(c, b)) return unify(c, a, b, needs);
    if (a.kind == TermKind::kArray && c.kind == TermKind::kArray &&
        a.args.size() == c.args.size() && (has_pattern(a, b) || has_pattern(c, b))) {
      for (std::size_t i = 0; i < a.args.size(); ++i) {
        if (!unify(a.args[i], c.args[i], b, needs)) return false;
      }
      return true;
    }
    if (a.kind == TermKind::kObject && c.kind == TermKind::kObject &&
        a.args.size() == c.args.size() && scalar_keys(a) && scalar_keys(c) &&
        (has_pattern(a, b) || has_pattern(c, b))) {
      for (std::size_t i = 0; i < a.args.size(); i += 2) {
        const Term* other = nullptr;
        for (std::size_t j = 0; j < c.args.size(); j += 2) {
          if (c.args[j].value == a.args[i].value) other = &c.args[j + 1];
        }
        if (other == nullptr) return true;  // the keys differ: it fails at run time
        if (!unify(a.args[i + 1], *other, b, needs)) return false;
      }
      return true;
    }
    if (has_pattern(a, b)) return evaluable(c, b, needs) && bindable(a, b, needs);
    if (has_pattern(c, b)) return evaluable(a, b, needs) && bindable(c, b, needs);
    return evaluable(a, b, needs) && evaluable(c, b, needs);
  }

  bool schedule(const Expr& e, Bits& b, Bits& needs) const {
    const Bits before = b;
    for (const With& w : e.withs) {
      if (w.value_kind != WithValue::kTerm) continue;
      Bits o(b.size(), 0);
      value(w.value, before, needs, o);
      merge(needs, o);
    }
    bool ok = true;
    switch (e.kind) {
      case ExprKind::kSomeDecl:
        break;
      case ExprKind::kTerm:
        ok = evaluable(e.terms[0], b, needs);
        break;
      case ExprKind::kUnify:
      case ExprKind::kAssign:
        ok = unify(e.terms[0], e.terms[1], b, needs);
        break;
      case ExprKind::kSomeIn:
        ok = evaluable(e.terms.back(), b, needs);
        for (std::size_t i = 0; ok && i + 1 < e.terms.size(); ++i) {
          ok = bindable(e.terms[i], b, needs);
        }
        break;
      case ExprKind::kEvery: {
        Bits o(b.size(), 0);
        value(e.terms.back(), before, needs, o);
        merge(needs, o);
        for (int slot : e.body->free_slots) {
          if (before[static_cast<std::size_t>(slot)] == 0)
            needs[static_cast<std::size_t>(slot)] = 1;
        }
        b = before;
        break;
      }
    }
    if (e.negated) {
      // Nothing leaves a negation; its variables must be bound already, wildcards aside.
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != 0 && before[i] == 0 && names_[i] != "_") needs[i] = 1;
      }
      b = before;
    }
    return ok && !any(needs);
  }

  // Orders the bodies nested in a scheduled expression.
  void nested(Expr& e, const Bits& bound) {
    for (Term& t : e.terms) comprehensions(t, bound);
    for (With& w : e.withs) {
      if (w.value_kind == WithValue::kTerm) comprehensions(w.value, bound);
    }
    if (e.kind == ExprKind::kEvery) {
      Bits inner = bound;
      for (std::size_t i = 0; i + 1 < e.terms.size(); ++i) {
        for (int slot : e.terms[i].pattern_slots) inner[static_cast<std::size_t>(slot)] = 1;
      }
      body(*e.body, inner);
    }
  }

  void comprehensions(Term& t, const Bits& bound) {
    if (is_compr(t)) {
      Bits inner = bound;
      body(*t.body, inner);
      for (Term& h : t.args) head(h, inner);
      return;
    }
    for (Term& a : t.args) comprehensions(a, bound);
  }

  const std::vector<std::string>& names_;
  const std::string& file_;
};

void collect_used(const Term& t, std::set<int>& used);

void collect_expr(const Expr& e, std::set<int>& used) {
  // An `every`'s key and value are its own body's, not names of the body around it.
  const std::size_t own = e.kind == ExprKind::kEvery ? e.terms.size() - 1 : 0;
  for (std::size_t i = own; i < e.terms.size(); ++i) collect_used(e.terms[i], used);
  for (const Term& t : e.some_vars) collect_used(t, used);
  for (const With& w : e.withs) {
    if (w.value_kind == WithValue::kTerm) collect_used(w.value, used);
  }
  if (e.body) used.insert(e.body->free_slots.begin(), e.body->free_slots.end());
}

void collect_body(const Body& b, std::set<int>& used) {
  for (const Expr& e : b.exprs) collect_expr(e, used);
}

void collect_used(const Term& t, std::set<int>& used) {
  if (is_local(t)) used.insert(t.slot);
  if (is_compr(t)) {
    used.insert(t.body->free_slots.begin(), t.body->free_slots.end());
    return;
  }
  for (const Term& a : t.args) collect_used(a, used);
}

void set_free(Body& b, std::set<int> used) {
  for (int slot : b.locals) used.erase(slot);
  b.free_slots.assign(used.begin(), used.end());
}

}  // namespace

void fold_constant(Term& t, const std::string& file) {
  if (t.kind != TermKind::kArray && t.kind != TermKind::kSet && t.kind != TermKind::kObject) return;
  for (Term& a : t.args) fold_constant(a, file);
  for (const Term& a : t.args) {
    if (a.kind != TermKind::kScalar) return;
  }
  std::vector<Datum> items;
  items.reserve(t.args.size());
  for (Term& a : t.args) items.push_back(std::move(a.value));
  if (t.kind == TermKind::kArray) {
    t.value = Datum::array(std::move(items));
  } else if (t.kind == TermKind::kSet) {
    t.value = Datum::set(std::move(items));
  } else {
    Datum::Members members;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      members.emplace_back(std::move(items[i]), std::move(items[i + 1]));
    }
    // A key written twice must have one value: sorted, its members stand side by side (found in
    // n log n; comparing each member with those before it took a tenth of a second for 5,000).
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
    Datum::Members unique;
    unique.reserve(members.size());
    for (auto& m : members) {
      if (unique.empty() || !(unique.back().first == m.first)) {
        unique.push_back(std::move(m));
      } else if (!(unique.back().second == m.second)) {
        throw failure(code::kCompile, "object keys must be unique", file, t.loc);
      }
    }
    t.value = Datum::sorted_object(std::move(unique));
  }
  t.kind = TermKind::kScalar;
  t.args.clear();
  t.pattern_slots.clear();
}

void finish_term_slots(Term& t) {
  for (Term& a : t.args) finish_term_slots(a);
  if (t.body) finish_slots(*t.body);
  t.pattern_slots.clear();
  if (is_local(t)) {
    t.pattern_slots.push_back(t.slot);
  } else if (t.kind == TermKind::kArray) {
    for (const Term& a : t.args) {
      t.pattern_slots.insert(t.pattern_slots.end(), a.pattern_slots.begin(), a.pattern_slots.end());
    }
  } else if (t.kind == TermKind::kObject) {
    for (std::size_t i = 1; i < t.args.size(); i += 2) {
      const auto& s = t.args[i].pattern_slots;
      t.pattern_slots.insert(t.pattern_slots.end(), s.begin(), s.end());
    }
  }
  if (is_compr(t)) t.body->free_slots = comprehension_free_slots(t);
}

std::vector<int> comprehension_free_slots(const Term& compr) {
  std::set<int> used;
  for (const Term& h : compr.args) collect_used(h, used);
  collect_body(*compr.body, used);
  for (int slot : compr.body->locals) used.erase(slot);
  return {used.begin(), used.end()};
}

void finish_slots(Body& body) {
  for (Expr& e : body.exprs) {
    for (Term& t : e.terms) finish_term_slots(t);
    for (Term& t : e.some_vars) finish_term_slots(t);
    for (With& w : e.withs) finish_term_slots(w.value);
    if (e.body) {
      finish_slots(*e.body);
    }
  }
  std::set<int> used;
  collect_body(body, used);
  set_free(body, std::move(used));
}

void order_body(Body& body, std::vector<char>& bound, const std::vector<std::string>& names,
                const std::string& file) {
  Orderer(names, file).body(body, bound);
}

void check_head_term(Term& t, std::vector<char>& bound, const std::vector<std::string>& names,
                     const std::string& file) {
  Orderer(names, file).head(t, bound);
}

}  // namespace qor::core::rego
