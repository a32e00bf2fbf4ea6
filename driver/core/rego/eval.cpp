// The evaluator. Every function taking a continuation calls it once per solution and returns
// true when the continuation asked to stop; bindings are undone before it returns.
#include "driver/core/rego/eval.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "driver/core/rego/failure.h"

namespace qor::core::rego {

struct Mock {
  const Builtin* target_builtin = nullptr;
  const Node* target_function = nullptr;
  WithValue kind = WithValue::kTerm;
  Datum value;
  const Builtin* builtin = nullptr;
  const Node* function = nullptr;
};

struct Evaluation::Env {
  Datum input;
  std::vector<std::pair<std::vector<Datum>, Datum>> overrides;  // data paths replaced by with
  std::size_t override_parts = 0;  // each override and each place of its path: what a copy makes
  std::vector<Mock> mocks;
  std::unordered_map<const Node*, Datum> cache;

  // Copies what a nested environment starts from: the input, the overrides, and the mocks
  // unless it runs without them.
  void inherit(const Env& outer, bool with_mocks, BuiltinContext& ctx) {
    const std::size_t mocked = with_mocks ? outer.mocks.size() : 0;
    ctx.pay(price::elements(price::sum(outer.override_parts, mocked)));
    input = outer.input;
    overrides = outer.overrides;
    override_parts = outer.override_parts;
    if (with_mocks) mocks = outer.mocks;
  }
};

struct Evaluation::FrameScope {
  Evaluation& ev;
  std::vector<Datum> slots;
  std::vector<Datum>* saved_slots;
  const std::string* saved_file;
  FrameScope(Evaluation& e, const Rule& r)
      : ev(e),
        slots(static_cast<std::size_t>(r.slot_count)),
        saved_slots(e.slots_),
        saved_file(e.file_) {
    ev.slots_ = &slots;
    ev.file_ = &r.module->name;
  }
  ~FrameScope() {
    ev.slots_ = saved_slots;
    ev.file_ = saved_file;
  }
};

struct Evaluation::DepthScope {
  Evaluation& ev;
  DepthScope(Evaluation& e, Location loc) : ev(e) {
    if (++ev.rule_depth_ > ev.limits_.max_rule_depth) {
      throw ev.error(code::kLimit, "rules nested too deeply", loc);
    }
  }
  ~DepthScope() { --ev.rule_depth_; }
};

// What the rules give for one place in the data tree and below it, gathered before it becomes a
// value: the places they lead through (children), a value a rule gave for the place (leaf), and
// what `contains` rules gave for it (members). Rules may meet at a place only where what they
// give agrees; a rule's value is one leaf, so another rule adding to it below is a conflict too.
struct Evaluation::Tree {
  std::map<Datum, Tree, DatumLess> children;
  Datum leaf;
  std::vector<Datum> members;
  bool is_set = false;
  const Rule* by = nullptr;  // a rule that gave the leaf or the members

  // Not for a place nothing reached (there is none below the one gathered into). The members
  // were paid for as they were gathered; the objects made and the values compared are paid here.
  Datum build(BuiltinContext& ctx) const {
    Datum object;
    if (!children.empty()) {
      ctx.pay(price::elements(children.size()));
      Datum::Members out;
      out.reserve(children.size());
      for (const auto& [key, child] : children) out.emplace_back(key, child.build(ctx));
      object = Datum::sorted_object(std::move(out));
    }
    const Datum set = is_set ? Datum::set(members) : Datum();
    const Datum value = leaf.defined() ? leaf : (is_set ? set : object);
    if (is_set) ctx.pay(price::compare(set, value));
    if (!children.empty()) ctx.pay(price::compare(object, value));
    if ((is_set && !(set == value)) || (!children.empty() && !(object == value))) {
      throw conflict(by);
    }
    return value;
  }

  void put_leaf(const Datum& v, const Rule* rule) {
    if (leaf.defined() && !(leaf == v)) throw conflict(rule);
    leaf = v;
    by = rule;
  }

  static Failure conflict(const Rule* rule) {
    return rule == nullptr ? failure(code::kConflict, "object keys must be unique")
                           : failure(code::kConflict, "object keys must be unique",
                                     rule->module->name, rule->loc);
  }
};

namespace {

const std::string kQueryFile = "query";

// The lowest address of the calling thread's stack (0 when it cannot be found), looked up once
// per thread: for the main thread the lookup reads the process's memory map.
std::uintptr_t stack_end() {
  thread_local const std::uintptr_t kEnd = [] {
    std::uintptr_t end = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return end;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) end = reinterpret_cast<std::uintptr_t>(low);
    pthread_attr_destroy(&attr);
    return end;
  }();
  return kEnd;
}

// `value` with `replacement` set at `rel`. A text steps into an object and a number into an
// array that is there, within its bounds (a with never changes an array's length); any other
// value on the way is replaced by objects made from the rest of the path, which may hold no
// number. Throws the conflict error Rego gives for a path it refuses, without a place.
Datum set_at(const Datum& value, const std::vector<Datum>& rel, std::size_t i,
             const Datum& replacement) {
  if (i == rel.size()) return replacement;
  const Datum& key = rel[i];
  if (value.kind() == Kind::kArray && key.kind() == Kind::kNumber) {
    const auto index = key.number_value().to_int64();
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= value.items().size()) {
      throw failure(code::kConflict,
                    "bad document path: array index must be an integer within the bounds of a "
                    "known array");
    }
    std::vector<Datum> items = value.items();
    Datum& item = items[static_cast<std::size_t>(*index)];
    item = set_at(item, rel, i + 1, replacement);
    return Datum::array(std::move(items));
  }
  if (value.kind() == Kind::kObject && key.kind() == Kind::kString) {
    Datum::Members members = value.members();
    const auto it =
        std::lower_bound(members.begin(), members.end(), key,
                         [](const auto& m, const Datum& k) { return compare(m.first, k) < 0; });
    if (it != members.end() && it->first == key) {
      it->second = set_at(it->second, rel, i + 1, replacement);
    } else {
      members.insert(it, {key, set_at(Datum(), rel, i + 1, replacement)});
    }
    return Datum::sorted_object(std::move(members));
  }
  const auto rest = rel.begin() + static_cast<std::ptrdiff_t>(i);
  if (std::any_of(rest, rel.end(), [](const Datum& seg) { return seg.kind() == Kind::kNumber; })) {
    throw failure(code::kConflict,
                  "bad document path: number path elements may only index into a known array");
  }
  Datum out = replacement;
  for (std::size_t j = rel.size(); j-- > i;) out = Datum::sorted_object({{rel[j], out}});
  return out;
}

// What setting a value at `rel` inside `value` copies and makes: every object or array on the
// way there, and an object of one member for each place of the path past them.
std::uint64_t replace_price(const Datum& value, const std::vector<Datum>& rel) {
  std::uint64_t units = 0;
  Datum current = value;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (current.kind() != Kind::kObject && current.kind() != Kind::kArray) {
      return price::sum(units, price::elements(2 * (rel.size() - i)));
    }
    // An object's members are pairs of values.
    const std::size_t count =
        current.kind() == Kind::kObject ? 2 * current.members().size() : current.items().size();
    units = price::sum(units, price::sum(price::elements(count), price::lookup(rel[i], count)));
    current = current.get(rel[i]);
  }
  return units;
}

// Applies a with on input or data to `env`, checking its path as Rego does first: every element
// a text or a number, and on data a number only into an array that earlier replacements of data
// put there (the documents and rules below them are not known at that point). Throws Failure
// without a place. Each value copied on the way is paid for first.
void replace_document(Evaluation::Env& env, const With& w, const Datum& value,
                      BuiltinContext& ctx) {
  auto is_number = [](const Datum& seg) { return seg.kind() == Kind::kNumber; };
  for (const Datum& seg : w.path) {
    if (seg.kind() != Kind::kString && !is_number(seg)) {
      throw failure(code::kConflict, "bad document path");
    }
  }
  if (w.target_kind == WithTarget::kInput) {
    ctx.pay(replace_price(env.input, w.path));
    env.input = set_at(env.input, w.path, 0, value);
    return;
  }
  if (std::any_of(w.path.begin(), w.path.end(), is_number)) {
    Datum replaced;
    for (const auto& [path, v] : env.overrides) {
      ctx.pay(replace_price(replaced, path));
      replaced = set_at(replaced, path, 0, v);
    }
    ctx.pay(replace_price(replaced, w.path));
    set_at(replaced, w.path, 0, value);
  }
  ctx.pay(price::elements(1 + w.path.size()));
  env.overrides.emplace_back(w.path, value);
  env.override_parts += 1 + w.path.size();
}

bool has_prefix(const std::vector<Datum>& path, const std::vector<Datum>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!(path[i] == prefix[i])) return false;
  }
  return true;
}

// Calls `f(key, value)` for every element of an array (index, item), set (member, member) or
// object (key, value) until it returns true; true when it did.
template <class F>
bool each_entry(const Datum& c, F&& f) {
  switch (c.kind()) {
    case Kind::kArray: {
      const auto& items = c.items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (f(Datum::integer(static_cast<std::int64_t>(i)), items[i])) return true;
      }
      return false;
    }
    case Kind::kSet:
      for (const Datum& m : c.items()) {
        if (f(m, m)) return true;
      }
      return false;
    case Kind::kObject:
      for (const auto& [key, value] : c.members()) {
        if (f(key, value)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool is_collection(const Datum& c) {
  return c.kind() == Kind::kArray || c.kind() == Kind::kSet || c.kind() == Kind::kObject;
}

}  // namespace

Evaluation::Evaluation(const Program& program, const Datum& data, const Datum& input, bool strict,
                       const EvalLimits& limits)
    : program_(program),
      data_(data),
      strict_(strict),
      limits_(limits),
      max_units_(std::min(price::product(limits.max_steps, price::kUnitsPerStep),
                          ~std::uint64_t{0} - kPollUnits)),
      root_env_(std::make_unique<Env>()) {
  root_env_->input = input;
  env_ = root_env_.get();
  file_ = &kQueryFile;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  stack_floor_ = std::max(here > limits.max_stack_bytes ? here - limits.max_stack_bytes : 0,
                          stack_end() + kStackReserve);
}

Evaluation::~Evaluation() = default;

void Evaluation::pay(std::uint64_t units) {
  if (units > max_units_ - units_) exceeded();
  // Nothing reads the stop or the clock while one operation runs: none may take more than half
  // of what the bound allows, so both are read at least twice within it.
  if (units > max_units_ / 2) {
    throw failure(code::kLimit, "an operation would take more than half of the limit of " +
                                    std::to_string(limits_.max_steps) + " steps");
  }
  units_ += units;
  if (units_ >= next_poll_) poll();
}

void Evaluation::exceeded() {
  throw failure(code::kLimit,
                "evaluation exceeded the limit of " + std::to_string(limits_.max_steps) + " steps");
}

void Evaluation::poll() {
  next_poll_ = units_ + kPollUnits;
  if (limits_.stop.stop_requested()) throw failure(code::kCancel, kCancelledText);
  if (limits_.clock != nullptr && limits_.clock->monotonic_ms() >= limits_.deadline_ms) {
    throw failure(code::kLimit, "evaluation exceeded its time limit");
  }
}

const Datum& Evaluation::checked(const Datum& value, Location loc) const {
  if (value.weight() > limits_.max_value_weight) {
    throw error(code::kLimit, "value too large", loc);
  }
  if (value.depth() > limits_.max_value_depth) {
    throw error(code::kLimit, "value nested too deeply", loc);
  }
  return value;
}

void Evaluation::check_stack(Location loc) const {
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor_) {
    throw error(code::kLimit, "evaluation nested too deeply", loc);
  }
}

std::shared_ptr<const CompiledPattern> Evaluation::usable(const PreparedPattern& p) const {
  if (p.compiled) return p.compiled;
  // A bound of ours is no answer about the pattern: the decision fails, closed, whether or not
  // built-in errors are strict.
  if (p.bound) throw failure(code::kLimit, p.refusal);
  throw BuiltinError{code::kBuiltin, p.refusal};
}

RegexUse Evaluation::regex(const Datum& pattern) {
  const std::string& text = pattern.string_value();
  // A pattern met before in this evaluation (the same text) is not compiled or paid for again,
  // refused or not.
  for (const KeptRegex& k : regexes_) {
    bool same = k.pattern.shared_part() == pattern.shared_part();
    if (!same && k.pattern.string_value().size() == text.size()) {
      pay(text.size());
      same = k.pattern.string_value() == text;
    }
    if (same) return {usable(*k.prepared), k.paid.get()};
  }
  pay(text.size());  // finding it among the program's
  std::shared_ptr<const PreparedPattern> prepared = program_.regexes.find(text);
  if (prepared == nullptr && data_patterns_ != nullptr) prepared = data_patterns_->find(text);
  if (prepared == nullptr) {
    // Compiled once for the program: the decision that first meets it pays for reading it and
    // for what RE2 makes of it, held to what one operation may still pay for.
    pay(price::sum(price::product(text.size(), kReadUnitsPerByte), kCompileUnits));
    auto plan = plan_pattern(text);
    if (!plan) {
      prepared = std::make_shared<const PreparedPattern>(refused_pattern(plan.error()));
    } else {
      const std::uint64_t affordable =
          std::min(max_units_ - units_, max_units_ / 2) / price::kUnitsPerStep;
      // Compiled outside any lock: other decisions of the program go on meanwhile.
      PreparedPattern made = compile_pattern(*plan, affordable);
      pay_for_pattern(made);
      auto kept = std::make_shared<const PreparedPattern>(std::move(made));
      if (kept->compiled) program_.regexes.keep(text, kept);
      prepared = std::move(kept);
    }
  }
  if (regexes_.size() == kMaxRegexes) regexes_.erase(regexes_.begin());
  regexes_.push_back({pattern, prepared});
  return {usable(*prepared), regexes_.back().paid.get()};
}

void Evaluation::pay_for_pattern(const PreparedPattern& made) {
  // RE2 was held to what the operation could pay for: what it made is within it.
  pay(std::min(price::product(made.steps, price::kUnitsPerStep), max_units_ / 2));
  if (made.bound) {
    throw failure(code::kLimit, made.refusal + ", more than one operation may make within the " +
                                    "limit of " + std::to_string(limits_.max_steps) + " steps");
  }
}

const Datum* Evaluation::kept(BuiltinFn fn, const Datum& argument) {
  for (const Kept& k : kept_) {
    if (k.fn == fn && argument.shared_part() != nullptr &&
        k.argument.shared_part() == argument.shared_part()) {
      return &k.result;
    }
  }
  return nullptr;
}

void Evaluation::keep(BuiltinFn fn, const Datum& argument, const Datum& result) {
  kept_[next_kept_] = {fn, argument, result};
  next_kept_ = (next_kept_ + 1) % kept_.size();
}

Failure Evaluation::error(const char* code_name, const std::string& text, Location loc) const {
  return failure(code_name, text, *file_, loc);
}

// --- queries

Datum Evaluation::eval_path(const std::vector<Datum>& path) {
  Term ref;
  ref.kind = TermKind::kRef;
  Term head;
  head.kind = TermKind::kVar;
  head.role = VarRole::kData;
  ref.args.push_back(std::move(head));
  for (const Datum& seg : path) {
    Term t;
    t.value = seg;
    ref.args.push_back(std::move(t));
  }
  Datum result;
  eval_term(ref, [&](const Datum& v) {
    result = v;
    return true;
  });
  return result;
}

std::vector<std::vector<Datum>> Evaluation::eval_query(const Query& q) {
  std::vector<Datum> slots(static_cast<std::size_t>(q.slot_count));
  slots_ = &slots;
  std::vector<std::vector<Datum>> out;
  eval_body(q.body, 0, [&] {
    std::vector<Datum> row;
    for (const auto& [name, slot] : q.vars) row.push_back(slots[static_cast<std::size_t>(slot)]);
    out.push_back(std::move(row));
    return false;
  });
  slots_ = nullptr;
  return out;
}

// --- bodies and expressions

bool Evaluation::eval_body(const Body& body, std::size_t i, Next k) {
  if (i == body.exprs.size()) return k();
  return eval_expr(body.exprs[i], [&] { return eval_body(body, i + 1, k); });
}

bool Evaluation::eval_expr(const Expr& e, Next k) {
  step();
  check_stack(e.loc);
  if (!e.withs.empty()) {
    std::vector<Datum> values;
    return eval_with(e, 0, values, k);
  }
  return e.negated ? eval_negated(e, k) : eval_plain(e, k);
}

bool Evaluation::eval_with(const Expr& e, std::size_t i, std::vector<Datum>& values, Next k) {
  check_stack(e.loc);
  if (i < e.withs.size()) {
    const With& w = e.withs[i];
    if (w.value_kind != WithValue::kTerm) {
      values.emplace_back();
      const bool r = eval_with(e, i + 1, values, k);
      values.pop_back();
      return r;
    }
    return eval_term(w.value, [&](const Datum& v) {
      values.push_back(v);
      const bool r = eval_with(e, i + 1, values, k);
      values.pop_back();
      return r;
    });
  }
  auto env = std::make_unique<Env>();
  env->inherit(*env_, true, *this);
  for (std::size_t j = 0; j < e.withs.size(); ++j) {
    const With& w = e.withs[j];
    switch (w.target_kind) {
      case WithTarget::kInput:
      case WithTarget::kData:
        // The value stands that many places down its document, which withs nested in each
        // other can deepen past any value made elsewhere.
        if (price::sum(values[j].depth(), w.path.size()) > limits_.max_value_depth) {
          throw error(code::kLimit, "value nested too deeply", e.loc);
        }
        try {
          replace_document(*env, w, values[j], *this);
        } catch (const Failure& f) {
          // A refused path is named at the with; the bound or a cancel is the evaluation's.
          if (f.code != code::kConflict) throw;
          throw error(f.code.c_str(), f.text, e.loc);
        }
        break;
      case WithTarget::kBuiltin:
      case WithTarget::kFunction: {
        Mock m;
        m.target_builtin = w.target_builtin;
        m.target_function = w.target_function;
        m.kind = w.value_kind;
        m.value = values[j];
        m.builtin = w.value_builtin;
        m.function = w.value_function;
        env->mocks.push_back(std::move(m));
        break;
      }
    }
  }
  Env* outer = env_;
  Env* inner = env.get();
  env_ = inner;
  // The replacement holds for this expression only, not for what follows it.
  auto resume = [&] {
    env_ = outer;
    const bool r = k();
    env_ = inner;
    return r;
  };
  const bool r = e.negated ? eval_negated(e, resume) : eval_plain(e, resume);
  env_ = outer;
  return r;
}

bool Evaluation::eval_negated(const Expr& e, Next k) {
  bool found = false;
  eval_plain(e, [&] {
    found = true;
    return true;
  });
  return found ? false : k();
}

bool Evaluation::eval_plain(const Expr& e, Next k) {
  switch (e.kind) {
    case ExprKind::kTerm:
      return eval_term(e.terms[0], [&](const Datum& v) { return v.is_false() ? false : k(); });
    case ExprKind::kUnify:
    case ExprKind::kAssign:
      return unify(e.terms[0], e.terms[1], k);
    case ExprKind::kSomeDecl:
      return k();
    case ExprKind::kSomeIn:
      return eval_term(e.terms.back(), [&](const Datum& c) { return eval_some_in(e, c, k); });
    case ExprKind::kEvery:
      return eval_every(e, k);
  }
  return false;
}

bool Evaluation::eval_some_in(const Expr& e, const Datum& c, Next k) {
  const Term* key = e.has_key ? &e.terms[0] : nullptr;
  const Term& value = e.terms[e.has_key ? 1 : 0];
  auto one = [&](const Datum& kd, const Datum& vd) {
    step();
    if (key == nullptr) return unify_value(vd, value, k);
    return unify_value(kd, *key, [&] { return unify_value(vd, value, k); });
  };
  return each_entry(c, one);
}

bool Evaluation::eval_every(const Expr& e, Next k) {
  const Term* key = e.has_key ? &e.terms[0] : nullptr;
  const Term& value = e.terms[e.has_key ? 1 : 0];
  return eval_term(e.terms.back(), [&](const Datum& domain) {
    auto holds = [&](const Datum& kd, const Datum& vd) {
      step();
      bool found = false;
      auto body = [&] {
        found = true;
        return true;
      };
      auto with_value = [&] {
        return unify_value(vd, value, [&] { return eval_body(*e.body, 0, body); });
      };
      if (key == nullptr) {
        with_value();
      } else {
        unify_value(kd, *key, with_value);
      }
      return found;
    };
    if (!is_collection(domain)) return false;
    if (each_entry(domain, [&](const Datum& kd, const Datum& vd) { return !holds(kd, vd); })) {
      return false;
    }
    return k();
  });
}

// --- terms

bool Evaluation::eval_term(const Term& t, Yield k) {
  // Elements of an array, arguments and references recurse as well as nested terms do.
  check_stack(t.loc);
  switch (t.kind) {
    case TermKind::kScalar:
      return k(t.value);
    case TermKind::kVar:
      switch (t.role) {
        case VarRole::kLocal: {
          const Datum& v = (*slots_)[static_cast<std::size_t>(t.slot)];
          if (!v.defined()) throw error(code::kUnsafeVar, "var " + t.name + " is unbound", t.loc);
          return k(v);
        }
        case VarRole::kInput:
          if (!env_->input.defined()) return false;
          return k(Datum(env_->input));
        case VarRole::kData: {
          Path path;
          Datum v = has_overrides() ? overridden(path, extent(program_.root, &data_))
                                    : extent(program_.root, &data_);
          return k(v);
        }
        case VarRole::kUnresolved:
          break;
      }
      throw error(code::kCompile, "unresolved name " + t.name, t.loc);
    case TermKind::kRef:
      return eval_ref(t, k);
    case TermKind::kArray:
    case TermKind::kSet:
    case TermKind::kObject: {
      std::vector<Datum> acc;
      acc.reserve(t.args.size());
      return eval_items(t, 0, acc, [&] {
        pay(price::elements(acc.size()));
        if (t.kind == TermKind::kArray) return k(checked(Datum::array(acc), t.loc));
        // A set sorts its members, an object its keys (every other item, from the first).
        const bool set = t.kind == TermKind::kSet;
        std::uint64_t weight = 0;
        bool sorted = true;
        for (const Datum& v : acc) {
          if (sorted) weight = price::sum(weight, v.weight());
          sorted = set || !sorted;
        }
        pay(price::sort(weight, set ? acc.size() : acc.size() / 2));
        if (t.kind == TermKind::kSet) return k(checked(Datum::set(acc), t.loc));
        std::map<Datum, Datum, DatumLess> members;
        for (std::size_t i = 0; i < acc.size(); i += 2) {
          const auto [it, fresh] = members.emplace(acc[i], acc[i + 1]);
          if (!fresh) pay(price::compare(it->second, acc[i + 1]));
          if (!fresh && !(it->second == acc[i + 1])) {
            throw error(code::kConflict, "object keys must be unique", t.loc);
          }
        }
        return k(
            checked(Datum::sorted_object(Datum::Members(members.begin(), members.end())), t.loc));
      });
    }
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr:
    case TermKind::kObjectCompr:
      return eval_comprehension(t, k);
    case TermKind::kCall:
      return eval_call(t, k);
  }
  return false;
}

bool Evaluation::eval_items(const Term& t, std::size_t i, std::vector<Datum>& acc, Next k) {
  if (i == t.args.size()) return k();
  return eval_term(t.args[i], [&](const Datum& v) {
    acc.push_back(v);
    const bool r = eval_items(t, i + 1, acc, k);
    acc.pop_back();
    return r;
  });
}

bool Evaluation::eval_comprehension(const Term& t, Yield k) {
  std::vector<Datum> items;
  std::uint64_t weight = 0;
  std::map<Datum, Datum, DatumLess> members;
  eval_body(*t.body, 0, [&] {
    if (t.kind != TermKind::kObjectCompr) {
      return eval_term(t.args[0], [&](const Datum& v) {
        step();
        items.push_back(v);
        weight = price::sum(weight, v.weight());
        return false;
      });
    }
    return eval_term(t.args[0], [&](const Datum& key) {
      return eval_term(t.args[1], [&](const Datum& v) {
        step();
        pay(price::sum(price::lookup(key, members.size()), price::kElement));
        const auto [it, fresh] = members.emplace(key, v);
        if (!fresh) pay(price::compare(it->second, v));
        if (!fresh && !(it->second == v)) {
          throw error(code::kConflict, "object keys must be unique", t.loc);
        }
        return false;
      });
    });
  });
  switch (t.kind) {
    case TermKind::kArrayCompr:
      return k(checked(Datum::array(std::move(items)), t.loc));
    case TermKind::kSetCompr:
      pay(price::sort(weight, items.size()));
      return k(checked(Datum::set(std::move(items)), t.loc));
    default:
      return k(
          checked(Datum::sorted_object(Datum::Members(members.begin(), members.end())), t.loc));
  }
}

bool Evaluation::eval_ref(const Term& t, Yield k) {
  const Term& head = t.args[0];
  if (head.kind == TermKind::kVar && head.role == VarRole::kData) {
    Path path;
    return walk_data(t, 1, program_.root, &data_, path, k);
  }
  if (head.kind == TermKind::kVar && head.role == VarRole::kInput) {
    if (!env_->input.defined()) return false;
    const Datum input = env_->input;
    return walk(t, 1, input, k);
  }
  return eval_term(head, [&](const Datum& h) { return walk(t, 1, h, k); });
}

bool Evaluation::walk(const Term& ref, std::size_t i, const Datum& cur, Yield k) {
  if (i == ref.args.size()) return k(cur);
  check_stack(ref.loc);
  const Term& seg = ref.args[i];
  // Members are found by comparing keys: a long key is paid for at each comparison, and each
  // step into a value is a step of its own.
  auto lookup = [&](const Datum& key) {
    step();
    if (cur.kind() == Kind::kObject) pay(price::lookup(key, cur.members().size()));
    if (cur.kind() == Kind::kSet) pay(price::lookup(key, cur.items().size()));
    return cur.get(key);
  };
  if (seg.kind == TermKind::kScalar) {
    const Datum child = lookup(seg.value);
    return child.defined() ? walk(ref, i + 1, child, k) : false;
  }
  const bool enumerate =
      unbound(seg) ||
      ((seg.kind == TermKind::kArray || seg.kind == TermKind::kObject) && has_unbound(seg));
  if (!enumerate) {
    return eval_term(seg, [&](const Datum& key) {
      const Datum child = lookup(key);
      return child.defined() ? walk(ref, i + 1, child, k) : false;
    });
  }
  auto visit = [&](const Datum& key, const Datum& value) {
    step();
    return unify_value(key, seg, [&] { return walk(ref, i + 1, value, k); });
  };
  return each_entry(cur, visit);
}

bool Evaluation::walk_data(const Term& ref, std::size_t i, const Node& node, const Datum* base,
                           Path& path, Yield k) {
  check_stack(ref.loc);
  if (has_overrides() && exact_override(path)) {
    const Datum v = overridden(path, Datum());
    return v.defined() ? walk(ref, i, v, k) : false;
  }
  if (node.has_rules() || i == ref.args.size()) {
    Datum v = node_value(node, base);
    if (has_overrides()) v = overridden(path, v);
    return v.defined() ? walk(ref, i, v, k) : false;
  }
  const Term& seg = ref.args[i];
  const Datum* base_object = base != nullptr && base->kind() == Kind::kObject ? base : nullptr;
  // Each place stepped through is found among the rules' places and looked up in the cache.
  auto descend = [&](const Datum& key) {
    step();
    path.push_back(key);
    const Node* child = node.child(key);
    if (base_object != nullptr) pay(price::lookup(key, base_object->members().size()));
    const Datum* child_base = base_object != nullptr ? base_object->find(key) : nullptr;
    bool r = false;
    if (child != nullptr) {
      r = walk_data(ref, i + 1, *child, child_base, path, k);
    } else {
      Datum v = child_base != nullptr ? *child_base : Datum();
      if (has_overrides()) v = overridden(path, v);
      r = v.defined() ? walk(ref, i + 1, v, k) : false;
    }
    path.pop_back();
    return r;
  };
  if (seg.kind == TermKind::kScalar) return descend(seg.value);
  const bool enumerate =
      unbound(seg) ||
      ((seg.kind == TermKind::kArray || seg.kind == TermKind::kObject) && has_unbound(seg));
  if (!enumerate) return eval_term(seg, [&](const Datum& key) { return descend(key); });
  std::set<Datum, DatumLess> keys;
  for (const auto& [key, child] : node.children) keys.insert(key);
  if (base_object != nullptr) {
    pay(price::sum(price::sort(base_object->weight(), base_object->members().size()),
                   price::elements(base_object->members().size())));
    for (const auto& member : base_object->members()) keys.insert(member.first);
  }
  if (has_overrides()) pay_override_scan(path);
  for (const auto& [opath, value] : env_->overrides) {
    if (opath.size() > path.size() && has_prefix(opath, path)) {
      const Datum& key = opath[path.size()];
      pay(price::sum(price::lookup(key, keys.size()), price::kElement));
      keys.insert(key);
    }
  }
  for (const Datum& key : keys) {
    step();
    if (unify_value(key, seg, [&] { return descend(key); })) return true;
  }
  return false;
}

bool Evaluation::eval_call(const Term& t, Yield k) {
  std::vector<Datum> args;
  args.reserve(t.args.size() - 1);
  return eval_args(t, 1, args, [&] {
    step();
    const Datum r = invoke(t, args);
    return r.defined() ? k(checked(r, t.loc)) : false;
  });
}

bool Evaluation::eval_args(const Term& t, std::size_t i, std::vector<Datum>& args, Next k) {
  if (i == t.args.size()) return k();
  return eval_term(t.args[i], [&](const Datum& v) {
    args.push_back(v);
    const bool r = eval_args(t, i + 1, args, k);
    args.pop_back();
    return r;
  });
}

// --- unification

bool Evaluation::bind(int slot, const Datum& value, Next k) {
  auto& cell = (*slots_)[static_cast<std::size_t>(slot)];
  cell = value;
  const bool r = k();
  (*slots_)[static_cast<std::size_t>(slot)] = Datum();
  return r;
}

bool Evaluation::unbound(const Term& t) const {
  return t.kind == TermKind::kVar && t.role == VarRole::kLocal &&
         !(*slots_)[static_cast<std::size_t>(t.slot)].defined();
}

bool Evaluation::has_unbound(const Term& t) const {
  for (int slot : t.pattern_slots) {
    if (!(*slots_)[static_cast<std::size_t>(slot)].defined()) return true;
  }
  return false;
}

bool Evaluation::unify(const Term& a, const Term& b, Next k) {
  if (unbound(a)) {
    if (unbound(b)) throw error(code::kUnsafeVar, "var " + a.name + " is unbound", a.loc);
    return eval_term(b, [&](const Datum& v) { return bind(a.slot, v, k); });
  }
  if (unbound(b)) return eval_term(a, [&](const Datum& v) { return bind(b.slot, v, k); });
  if (a.kind == TermKind::kArray && b.kind == TermKind::kArray && a.args.size() == b.args.size() &&
      (has_unbound(a) || has_unbound(b))) {
    return unify_items(a, b, 0, k);
  }
  if (a.kind == TermKind::kObject && b.kind == TermKind::kObject &&
      a.args.size() == b.args.size() && (has_unbound(a) || has_unbound(b))) {
    return unify_objects(a, b, k);
  }
  if (has_unbound(a)) return eval_term(b, [&](const Datum& v) { return unify_value(v, a, k); });
  if (has_unbound(b)) return eval_term(a, [&](const Datum& v) { return unify_value(v, b, k); });
  return eval_term(a, [&](const Datum& v) { return unify_value(v, b, k); });
}

bool Evaluation::unify_objects(const Term& a, const Term& b, Next k) {
  // Both sides may hold variables: pair the values by key, then unify pair by pair.
  auto key_of = [&](const Term& t) {
    Datum key;
    eval_term(t, [&](const Datum& v) {
      key = v;
      return true;
    });
    return key;
  };
  std::vector<std::pair<const Term*, const Term*>> pairs;
  for (std::size_t i = 0; i < a.args.size(); i += 2) {
    const Datum key = key_of(a.args[i]);
    const Term* other = nullptr;
    for (std::size_t j = 0; j < b.args.size() && other == nullptr; j += 2) {
      if (key.defined() && key_of(b.args[j]) == key) other = &b.args[j + 1];
    }
    if (other == nullptr) return false;
    pairs.emplace_back(&a.args[i + 1], other);
  }
  return unify_pairs(pairs, 0, k);
}

bool Evaluation::unify_pairs(const std::vector<std::pair<const Term*, const Term*>>& pairs,
                             std::size_t i, Next k) {
  if (i == pairs.size()) return k();
  return unify(*pairs[i].first, *pairs[i].second, [&] { return unify_pairs(pairs, i + 1, k); });
}

bool Evaluation::unify_items(const Term& a, const Term& b, std::size_t i, Next k) {
  if (i == a.args.size()) return k();
  return unify(a.args[i], b.args[i], [&] { return unify_items(a, b, i + 1, k); });
}

bool Evaluation::unify_value(const Datum& v, const Term& t, Next k) {
  check_stack(t.loc);
  switch (t.kind) {
    case TermKind::kScalar:
      pay(price::compare(t.value, v));
      return t.value == v ? k() : false;
    case TermKind::kVar:
      if (t.role == VarRole::kLocal) {
        const Datum& current = (*slots_)[static_cast<std::size_t>(t.slot)];
        if (!current.defined()) return bind(t.slot, v, k);
        pay(price::compare(current, v));
        return current == v ? k() : false;
      }
      break;
    case TermKind::kArray:
      if (!has_unbound(t)) break;
      if (v.kind() != Kind::kArray || v.items().size() != t.args.size()) return false;
      return unify_value_items(v, t, 0, k);
    case TermKind::kObject:
      if (!has_unbound(t)) break;
      if (v.kind() != Kind::kObject || v.members().size() * 2 != t.args.size()) return false;
      return unify_value_members(v, t, 0, k);
    default:
      break;
  }
  return eval_term(t, [&](const Datum& tv) {
    pay(price::compare(tv, v));
    return tv == v ? k() : false;
  });
}

bool Evaluation::unify_value_items(const Datum& v, const Term& t, std::size_t i, Next k) {
  if (i == t.args.size()) return k();
  return unify_value(v.items()[i], t.args[i], [&] { return unify_value_items(v, t, i + 1, k); });
}

bool Evaluation::unify_value_members(const Datum& v, const Term& t, std::size_t i, Next k) {
  if (i == t.args.size()) return k();
  return eval_term(t.args[i], [&](const Datum& key) {
    pay(price::lookup(key, v.members().size()));
    const Datum* member = v.find(key);
    if (member == nullptr) return false;
    return unify_value(*member, t.args[i + 1], [&] { return unify_value_members(v, t, i + 2, k); });
  });
}

// --- calls

Datum Evaluation::invoke(const Term& site, const std::vector<Datum>& args) {
  // Every call under `with`s looks through all of their replacements.
  if (!env_->mocks.empty()) pay(price::product(env_->mocks.size(), price::kPart));
  for (auto it = env_->mocks.rbegin(); it != env_->mocks.rend(); ++it) {
    const Mock& m = *it;
    const bool hit = (site.builtin != nullptr && m.target_builtin == site.builtin) ||
                     (site.function != nullptr && m.target_function == site.function);
    if (!hit) continue;
    switch (m.kind) {
      case WithValue::kTerm:
        return m.value;
      case WithValue::kBuiltin:
        if (m.builtin->arity != static_cast<int>(args.size())) return {};
        return call_builtin(*m.builtin, args, site);
      case WithValue::kFunction: {
        if (m.function->arity != static_cast<int>(args.size())) return {};
        // A replacement runs with the original functions, not with other replacements.
        Env plain;
        plain.inherit(*env_, false, *this);
        Env* outer = env_;
        env_ = &plain;
        Datum r;
        try {
          r = call_function(*m.function, args, site);
        } catch (...) {
          env_ = outer;
          throw;
        }
        env_ = outer;
        return r;
      }
    }
  }
  if (site.builtin != nullptr) return call_builtin(*site.builtin, args, site);
  return call_function(*site.function, args, site);
}

Datum Evaluation::call_builtin(const Builtin& b, const std::vector<Datum>& args, const Term& site) {
  try {
    return b.fn(*this, Args(args));
  } catch (const BuiltinError& e) {
    if (strict_) throw error(e.code, std::string(b.name) + ": " + e.text, site.loc);
    return {};
  }
}

Datum Evaluation::call_function(const Node& f, const std::vector<Datum>& args, const Term& site) {
  // Called by the query itself, the function names itself in a conflict, as Rego words it.
  const bool top = rule_depth_ == 0;
  DepthScope depth(*this, site.loc);
  std::vector<Datum> results;
  const Rule* first = nullptr;
  for (const Rule* r : f.functions) {
    for (const Rule* b = r; b != nullptr; b = b->else_rule.get()) {
      FrameScope frame(*this, *b);
      bool matched = false;
      bool produced = false;
      std::function<bool(std::size_t)> params = [&](std::size_t i) -> bool {
        if (i == b->params.size()) {
          matched = true;
          auto emit = [&] {
            if (!b->value) {
              produced = true;
              if (std::find(results.begin(), results.end(), Datum::boolean(true)) ==
                  results.end()) {
                results.push_back(Datum::boolean(true));
              }
              return true;
            }
            return eval_term(*b->value, [&](const Datum& v) {
              produced = true;
              for (const Datum& r : results) pay(price::compare(r, v));
              if (std::find(results.begin(), results.end(), v) == results.end()) {
                results.push_back(v);
              }
              if (results.size() > 1) {
                throw error(code::kConflict,
                            top ? "function " + f.path_text() +
                                      " produced conflicting values for the same inputs"
                                : "functions must not produce multiple outputs for same inputs",
                            b->loc);
              }
              return b->constant_value;
            });
          };
          if (!b->body) return emit();
          return eval_body(*b->body, 0, emit);
        }
        return unify_value(args[i], b->params[i], [&] { return params(i + 1); });
      };
      params(0);
      if (produced && first == nullptr) first = r;
      if (!matched || produced) break;
    }
  }
  if (!results.empty()) return results[0];
  if (f.default_function != nullptr) {
    const Rule& d = *f.default_function;
    FrameScope frame(*this, d);
    Datum out;
    eval_term(*d.value, [&](const Datum& v) {
      out = v;
      return true;
    });
    return out;
  }
  return {};
}

// --- rules

bool Evaluation::rule_values(const Rule& r, Yield k) {
  FrameScope frame(*this, r);
  bool produced = false;
  auto emit = [&] {
    if (!r.value) {
      produced = true;
      return k(Datum::boolean(true));
    }
    return eval_term(*r.value, [&](const Datum& v) {
      produced = true;
      return k(v);
    });
  };
  if (r.body) {
    eval_body(*r.body, 0, emit);
  } else {
    emit();
  }
  return produced;
}

Datum Evaluation::node_value(const Node& n, const Datum* base) {
  const auto cached = env_->cache.find(&n);
  if (cached != env_->cache.end()) return cached->second;
  Datum v;
  if (n.is_function()) {
    v = Datum();
  } else if (!n.complete.empty() || n.default_rule != nullptr) {
    v = complete_value(n);
  } else if (!n.multi.empty()) {
    v = multi_value(n);
  } else {
    v = extent(n, base);
  }
  env_->cache.emplace(&n, v);
  return v;
}

Datum Evaluation::complete_value(const Node& n) {
  const bool top = rule_depth_ == 0;
  Datum result;
  const Rule* from = nullptr;
  for (const Rule* r : n.complete) {
    if (result.defined()) {
      // A rule that can only give the value already found cannot conflict with it.
      bool same = true;
      for (const Rule* b = r; b != nullptr && same; b = b->else_rule.get()) {
        same = b->constant_value &&
               (b->value ? b->value->value == result : result == Datum::boolean(true));
      }
      if (same) continue;
    }
    DepthScope depth(*this, r->loc);
    for (const Rule* b = r; b != nullptr; b = b->else_rule.get()) {
      const bool produced = rule_values(*b, [&](const Datum& v) {
        if (result.defined()) pay(price::compare(v, result));
        if (!result.defined()) {
          result = v;
          from = r;
        } else if (!(v == result)) {
          // Worded as the reference evaluator words it: the rule names itself when the query
          // asked for it and the second value came from the rule that gave the first, or from
          // an else branch.
          const bool same_rule = from == r;
          const bool from_else = b != r;
          throw error(code::kConflict,
                      n.ref_head || (top && (same_rule || from_else))
                          ? "rule " + n.path_text() + " produced conflicting values"
                          : "complete rules must not produce multiple outputs",
                      b->loc);
        }
        return b->constant_value;
      });
      if (produced) break;
    }
  }
  if (!result.defined() && n.default_rule != nullptr) {
    const Rule& d = *n.default_rule;
    FrameScope frame(*this, d);
    eval_term(*d.value, [&](const Datum& v) {
      result = v;
      return true;
    });
  }
  return result;
}

Datum Evaluation::multi_value(const Node& n) {
  std::vector<Datum> members;
  std::uint64_t weight = 0;
  for (const Rule* r : n.multi) {
    DepthScope depth(*this, r->loc);
    rule_values(*r, [&](const Datum& v) {
      step();
      members.push_back(v);
      weight = price::sum(weight, v.weight());
      return false;
    });
  }
  pay(price::sort(weight, members.size()));
  return Datum::set(std::move(members));
}

bool Evaluation::head_keys(const Rule& r, std::size_t i, std::vector<Datum>& keys,
                           FnRef<bool()> k) {
  if (i == r.ref.size()) return k();
  return eval_term(r.ref[i], [&](const Datum& key) {
    keys.push_back(key);
    const bool stop = head_keys(r, i + 1, keys, k);
    keys.pop_back();
    return stop;
  });
}

void Evaluation::gather(const Node& n, const Datum* base, Tree& tree) {
  for (const Rule* r : n.dynamic) {
    DepthScope depth(*this, r->loc);
    for (const Rule* b = r; b != nullptr; b = b->else_rule.get()) {
      FrameScope frame(*this, *b);
      bool produced = false;
      std::vector<Datum> keys;
      auto insert = [&](const Datum& v) {
        step();
        produced = true;
        Tree* t = &tree;
        for (const Datum& key : keys) {
          pay(price::lookup(key, t->children.size()));
          auto it = t->children.find(key);
          if (it == t->children.end()) {
            // A place made for a key: its member of the map (and the map's links), each byte
            // made a unit at least.
            pay(price::sum(price::kElement, sizeof(std::pair<const Datum, Tree>) + 32));
            it = t->children.try_emplace(key).first;
          }
          t = &it->second;
        }
        if (b->head == HeadKind::kContains) {
          t->is_set = true;
          // Sorted into a set when built: about two comparisons for every halving.
          pay(price::product(price::lookup(v, t->members.size() + 1), 2));
          t->members.push_back(v);
          t->by = b;
        } else {
          if (t->leaf.defined()) pay(price::compare(t->leaf, v));
          t->put_leaf(v, b);
        }
        return false;
      };
      auto emit = [&] {
        return head_keys(*b, b->ground_prefix, keys, [&] {
          if (!b->value) return insert(Datum::boolean(true));
          return eval_term(*b->value, [&](const Datum& v) { return insert(v); });
        });
      };
      if (b->body) {
        eval_body(*b->body, 0, emit);
      } else {
        emit();
      }
      if (produced) break;
    }
  }
  const Datum* base_object = base != nullptr && base->kind() == Kind::kObject ? base : nullptr;
  for (const auto& [key, child] : n.children) {
    if (child->is_function()) continue;
    if (base_object != nullptr) pay(price::lookup(key, base_object->members().size()));
    const Datum* child_base = base_object != nullptr ? base_object->find(key) : nullptr;
    pay(price::lookup(key, tree.children.size()));
    const auto met = tree.children.find(key);
    if (!child->complete.empty() || child->default_rule != nullptr) {
      const Datum v = node_value(*child, child_base);
      if (!v.defined()) continue;
      Tree& t = tree.children[key];
      if (t.leaf.defined()) pay(price::compare(t.leaf, v));
      t.put_leaf(v, !child->complete.empty() ? child->complete[0] : child->default_rule);
    } else if (!child->multi.empty()) {
      Tree& t = tree.children[key];
      t.is_set = true;
      const Datum v = node_value(*child, child_base);
      // Sorted again with the members rules above gave, when built.
      const std::size_t count = t.members.size() + v.items().size();
      pay(price::sum(price::elements(v.items().size()), price::sort(v.weight(), count)));
      t.members.insert(t.members.end(), v.items().begin(), v.items().end());
      t.by = child->multi[0];
    } else if (met != tree.children.end()) {
      // Rules above reach into this place: what it holds is gathered with theirs.
      gather(*child, child_base, met->second);
    } else {
      const Datum v = node_value(*child, child_base);
      if (v.defined()) tree.children[key].leaf = v;
    }
  }
}

// Base data merged under virtual values: objects member by member, otherwise base wins.
Datum Evaluation::merge_base(const Datum& virt, const Datum& base) {
  if (virt.kind() != Kind::kObject || base.kind() != Kind::kObject) return base;
  const std::size_t count = virt.members().size() + base.members().size();
  pay(price::sum(price::elements(count), price::sort(virt.weight(), virt.members().size())));
  std::map<Datum, Datum, DatumLess> out(virt.members().begin(), virt.members().end());
  for (const auto& [key, value] : base.members()) {
    pay(price::lookup(key, out.size()));
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, value);
    } else {
      it->second = merge_base(it->second, value);
    }
  }
  return Datum::sorted_object(Datum::Members(out.begin(), out.end()));
}

Datum Evaluation::extent(const Node& n, const Datum* base) {
  Tree tree;
  gather(n, base, tree);
  std::map<Datum, Datum, DatumLess> members;
  for (const auto& [key, child] : tree.children) {
    pay(price::sum(price::lookup(key, members.size()), price::kElement));
    members.emplace(key, child.build(*this));
  }
  if (base != nullptr && base->kind() == Kind::kObject) {
    for (const auto& [key, value] : base->members()) {
      pay(price::sum(price::lookup(key, members.size()), price::kElement));
      auto it = members.find(key);
      if (it == members.end()) {
        members.emplace(key, value);
      } else {
        it->second = merge_base(it->second, value);
      }
    }
  }
  return Datum::sorted_object(Datum::Members(members.begin(), members.end()));
}

// --- with on data

bool Evaluation::has_overrides() const { return !env_->overrides.empty(); }

void Evaluation::pay_override_scan(const Path& path) {
  // Each override is compared with the path place by place, and a place no more than walked.
  std::uint64_t walked = price::kPart;
  for (const Datum& key : path) walked = price::sum(walked, price::walk(key));
  pay(price::product(env_->overrides.size(), walked));
}

bool Evaluation::exact_override(const Path& path) {
  pay_override_scan(path);
  for (const auto& [opath, value] : env_->overrides) {
    if (opath.size() == path.size() && has_prefix(opath, path)) return true;
  }
  return false;
}

Datum Evaluation::overridden(const Path& path, Datum value) {
  pay_override_scan(path);
  const auto& ov = env_->overrides;
  std::size_t start = 0;
  for (std::size_t j = ov.size(); j-- > 0;) {
    if (ov[j].first.size() == path.size() && has_prefix(ov[j].first, path)) {
      value = ov[j].second;
      start = j + 1;
      break;
    }
  }
  for (std::size_t j = start; j < ov.size(); ++j) {
    if (ov[j].first.size() > path.size() && has_prefix(ov[j].first, path)) {
      const std::vector<Datum> rel(ov[j].first.begin() + static_cast<std::ptrdiff_t>(path.size()),
                                   ov[j].first.end());
      pay(replace_price(value, rel));
      value = set_at(value, rel, 0, ov[j].second);
    }
  }
  return value;
}

}  // namespace qor::core::rego
