// One evaluation over a compiled program: top-down, depth first, with continuations for the
// solutions of each expression. Rule values are computed whole and cached for the evaluation;
// `with` gives a nested environment with its own cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "driver/core/rego/builtins.h"
#include "driver/core/rego/compiler.h"
#include "driver/core/rego/failure.h"

namespace qor::core::rego {

struct EvalLimits {
  std::uint64_t max_steps = 1'000'000;
  int max_rule_depth = 64;  // rules and functions evaluating one another
  // Native stack the evaluation may use; less on a thread whose stack ends sooner (see
  // kStackReserve).
  std::size_t max_stack_bytes = 2u << 20;
  std::uint64_t max_value_weight = 16'000'000;  // see Datum::weight
  std::size_t max_value_depth = 256;            // see Datum::depth
  // What ends the evaluation before its steps run out: a stop requested (eval_cancel_error), or
  // `clock`'s monotonic time reaching `deadline_ms` (eval_limit_error). Both are read as work is
  // paid for, every kPollUnits units and at the first step.
  std::stop_token stop;
  const base::Clock* clock = nullptr;  // no deadline without one
  std::int64_t deadline_ms = 0;
};

// A callable passed down without allocating; valid only during the call it is passed to.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: implicit on purpose, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// Each returns true to stop producing further solutions.
using Next = FnRef<bool()>;
using Yield = FnRef<bool(const Datum&)>;

class Evaluation final : public BuiltinContext {
 public:
  Evaluation(const Program& program, const Datum& data, const Datum& input, bool strict,
             const EvalLimits& limits);
  ~Evaluation() override;

  // The value at data.<path>; undefined when nothing defines it. Throws Failure.
  Datum eval_path(const std::vector<Datum>& path);
  // Every solution of a query: the values of its variables, in q.vars order. Throws Failure.
  std::vector<std::vector<Datum>> eval_query(const Query& q);

  // The patterns prepared from the data document's texts, searched with at no compile's cost.
  void use_data_patterns(const RegexCache* patterns) { data_patterns_ = patterns; }

  void pay(std::uint64_t units) override;
  RegexUse regex(const Datum& pattern) override;
  const Datum* kept(BuiltinFn fn, const Datum& argument) override;
  void keep(BuiltinFn fn, const Datum& argument, const Datum& result) override;

  struct Env;

  // What the evaluation leaves of its thread's stack for the work that does not check it: a
  // built-in, and walks of values (at most max_value_depth levels).
  static constexpr std::size_t kStackReserve = 256u << 10;
  // About a tenth of a millisecond of work between two reads of the stop and the clock.
  static constexpr std::uint64_t kPollUnits = 1024 * price::kUnitsPerStep;
  // Distinct patterns one evaluation keeps compiled (or refused); the oldest gives way.
  static constexpr std::size_t kMaxRegexes = 32;
  // Compiling a pattern: reading it ahead of RE2 (a class it names thousands of times costs
  // some ten units a byte) and a base, paid before; then what RE2 made of it (compile_steps of
  // its programs, which RE2 is held to) and the model's count of its automata's states.
  static constexpr std::uint64_t kReadUnitsPerByte = 16;
  static constexpr std::uint64_t kCompileUnits = 16 * price::kUnitsPerStep;

 private:
  using Path = std::vector<Datum>;

  // The evaluator's own step: no cap on one operation, which a step never nears.
  void step() {
    if (max_units_ - units_ < price::kUnitsPerStep) exceeded();
    units_ += price::kUnitsPerStep;
    if (units_ >= next_poll_) poll();
  }
  [[noreturn]] void exceeded();
  void poll();
  // Pays for compiling a pattern; one RE2 refused as past what this operation may pay for ends
  // the evaluation with a sentence that names the program's size.
  void pay_for_pattern(const PreparedPattern& made);
  // Ends the evaluation (eval_limit_error) where its recursion would take more stack than it may.
  void check_stack(Location loc) const;
  // Refuses values whose walk alone would outlast any step limit (nested shared parts).
  const Datum& checked(const Datum& value, Location loc) const;
  Failure error(const char* code_name, const std::string& text, Location loc) const;

  bool eval_body(const Body& body, std::size_t i, Next k);
  bool eval_expr(const Expr& e, Next k);
  bool eval_with(const Expr& e, std::size_t i, std::vector<Datum>& values, Next k);
  bool eval_plain(const Expr& e, Next k);
  bool eval_negated(const Expr& e, Next k);
  bool eval_some_in(const Expr& e, const Datum& collection, Next k);
  bool eval_every(const Expr& e, Next k);

  bool eval_term(const Term& t, Yield k);
  bool eval_items(const Term& t, std::size_t i, std::vector<Datum>& acc, Next k);
  bool eval_comprehension(const Term& t, Yield k);
  bool eval_ref(const Term& t, Yield k);
  bool walk(const Term& ref, std::size_t i, const Datum& current, Yield k);
  bool walk_data(const Term& ref, std::size_t i, const Node& node, const Datum* base, Path& path,
                 Yield k);
  bool eval_call(const Term& t, Yield k);
  bool eval_args(const Term& t, std::size_t i, std::vector<Datum>& args, Next k);

  bool bind(int slot, const Datum& value, Next k);
  bool unbound(const Term& t) const;
  bool has_unbound(const Term& t) const;
  bool unify(const Term& a, const Term& b, Next k);
  bool unify_items(const Term& a, const Term& b, std::size_t i, Next k);
  bool unify_objects(const Term& a, const Term& b, Next k);
  bool unify_pairs(const std::vector<std::pair<const Term*, const Term*>>& pairs, std::size_t i,
                   Next k);
  bool unify_value(const Datum& v, const Term& t, Next k);
  bool unify_value_items(const Datum& v, const Term& t, std::size_t i, Next k);
  bool unify_value_members(const Datum& v, const Term& t, std::size_t i, Next k);

  Datum invoke(const Term& site, const std::vector<Datum>& args);
  Datum call_builtin(const Builtin& b, const std::vector<Datum>& args, const Term& site);
  Datum call_function(const Node& f, const std::vector<Datum>& args, const Term& site);

  Datum merge_base(const Datum& virt, const Datum& base);
  Datum node_value(const Node& n, const Datum* base);
  Datum complete_value(const Node& n);
  Datum multi_value(const Node& n);
  struct Tree;
  // Gathers what the rules at `n` and below it give into `tree`.
  void gather(const Node& n, const Datum* base, Tree& tree);
  Datum extent(const Node& n, const Datum* base);
  // Evaluates one rule branch: each body solution's value goes to `k`; true when any did.
  bool rule_values(const Rule& r, Yield k);
  bool head_keys(const Rule& r, std::size_t i, std::vector<Datum>& keys, FnRef<bool()> k);

  bool has_overrides() const;
  // Pays for looking through the overrides for those that reach `path`.
  void pay_override_scan(const Path& path);
  Datum overridden(const Path& path, Datum value);
  bool exact_override(const Path& path);

  struct FrameScope;
  struct DepthScope;

  const Program& program_;
  const RegexCache* data_patterns_ = nullptr;
  const Datum& data_;
  bool strict_;
  EvalLimits limits_;
  std::uint64_t units_ = 0;      // work paid for
  std::uint64_t max_units_ = 0;  // what the step bound pays for
  std::uint64_t next_poll_ = 0;  // when the stop and the clock are read again
  int rule_depth_ = 0;
  std::uintptr_t stack_floor_ = 0;  // the lowest frame address the recursion may reach
  std::vector<Datum>* slots_ = nullptr;
  const std::string* file_ = nullptr;
  std::unique_ptr<Env> root_env_;
  Env* env_ = nullptr;
  // The last results kept by built-ins, replaced in turn: the argument is held too, so that its
  // address is not reused while the entry stands.
  struct Kept {
    BuiltinFn fn = nullptr;
    Datum argument;
    Datum result;
  };
  std::array<Kept, 4> kept_;
  std::size_t next_kept_ = 0;
  // The patterns met in this evaluation, oldest first, compiled or refused.
  struct KeptRegex {
    Datum pattern;
    std::shared_ptr<const PreparedPattern> prepared;
    std::unique_ptr<StatesPaid> paid = std::make_unique<StatesPaid>();
  };
  std::shared_ptr<const CompiledPattern> usable(const PreparedPattern& p) const;
  std::vector<KeptRegex> regexes_;
};

}  // namespace qor::core::rego
