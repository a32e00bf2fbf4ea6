// The syntax tree of Rego modules and queries. The parser fills the syntax; the compiler then
// resolves names in a copy (variable slots, data paths, call targets) and reorders bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/rego/datum.h"

namespace qor::core::rego {

struct Builtin;
struct Node;
struct Body;
struct Module;

struct Location {
  int line = 0;
  int column = 0;
};

enum class TermKind : std::uint8_t {
  kScalar,  // also composites the compiler folded into a constant
  kVar,
  kRef,  // args: [head, segment...]
  kArray,
  kObject,  // args: [key, value, key, value...]
  kSet,
  kArrayCompr,   // args: [head], body
  kSetCompr,     // args: [head], body
  kObjectCompr,  // args: [key, value], body
  kCall,         // args: [callee, argument...]
};

// What a variable names once resolved.
enum class VarRole : std::uint8_t { kUnresolved, kLocal, kInput, kData };

struct Term {
  TermKind kind = TermKind::kScalar;
  Location loc;
  Datum value;             // kScalar
  std::string name;        // kVar: as written; kCall: the callee as written
  std::vector<Term> args;  // see TermKind
  std::shared_ptr<Body> body;

  // kVar, after compiling
  VarRole role = VarRole::kUnresolved;
  int slot = -1;
  bool wildcard = false;
  // kCall: operators and membership only ever mean the built-in.
  bool operator_call = false;
  // kCall, after compiling: exactly one target is set.
  const Builtin* builtin = nullptr;
  const Node* function = nullptr;
  // kArray, kObject, kVar: slots of variables in positions a unification can bind.
  std::vector<int> pattern_slots;
  // As parsed: how many levels of terms lie below this one (through arguments, the body of a
  // comprehension, or the segments of a reference); 0 for a name or a constant.
  std::uint32_t height = 0;
};

enum class ExprKind : std::uint8_t {
  kTerm,      // terms: [term]; holds unless undefined or false
  kUnify,     // terms: [a, b]   a = b
  kAssign,    // terms: [a, b]   a := b
  kSomeDecl,  // some x, y
  kSomeIn,    // terms: [key?, value, collection]
  kEvery,     // terms: [key?, value, domain], body
};

enum class WithTarget : std::uint8_t { kInput, kData, kBuiltin, kFunction };
enum class WithValue : std::uint8_t { kTerm, kBuiltin, kFunction };

struct With {
  Location loc;
  Term target;
  Term value;
  // after compiling
  WithTarget target_kind = WithTarget::kInput;
  std::vector<Datum> path;  // kInput, kData: below the root
  const Builtin* target_builtin = nullptr;
  const Node* target_function = nullptr;
  WithValue value_kind = WithValue::kTerm;
  const Builtin* value_builtin = nullptr;
  const Node* value_function = nullptr;
};

struct Expr {
  ExprKind kind = ExprKind::kTerm;
  Location loc;
  bool negated = false;
  bool has_key = false;  // kSomeIn, kEvery
  std::vector<Term> terms;
  std::vector<Term> some_vars;  // kSomeDecl
  std::shared_ptr<Body> body;   // kEvery
  std::vector<With> withs;
};

struct Body {
  Location loc;
  std::vector<Expr> exprs;
  // As parsed: the greatest height of a term in it, a nested `every` body counting one more.
  std::uint32_t height = 0;
  // after compiling: slots this body (not the one around it) owns, and those it uses from
  // the bodies around it.
  std::vector<int> locals;
  std::vector<int> free_slots;
};

enum class HeadKind : std::uint8_t { kValue, kContains, kFunction };

struct Rule {
  Location loc;
  bool is_default = false;
  HeadKind head = HeadKind::kValue;
  // [name var, segment...], relative to the package.
  std::vector<Term> ref;
  std::vector<Term> params;    // kFunction
  std::optional<Term> value;   // the value, or the member for kContains; true when absent
  bool assign = false;         // written with :=
  std::shared_ptr<Body> body;  // null: always holds
  std::shared_ptr<Rule> else_rule;

  // after compiling
  const Module* module = nullptr;
  int slot_count = 0;
  bool constant_value = false;    // the value term is a constant
  std::size_t ground_prefix = 1;  // ref terms that name the rule's node in the data tree
  std::vector<std::string> slot_names;

  Rule() = default;
  Rule(const Rule&) = default;
  Rule(Rule&&) = default;
  Rule& operator=(const Rule&) = default;
  Rule& operator=(Rule&&) = default;
  // An else chain is let go one branch after another: thousands of branches must not recurse.
  ~Rule() {
    std::shared_ptr<Rule> next = std::move(else_rule);
    while (next && next.use_count() == 1) next = std::move(next->else_rule);
  }
};

struct Import {
  Location loc;
  std::vector<std::string> path;  // e.g. {"data", "lib", "util"}
  std::string alias;
};

struct Module {
  std::string name;  // file name used in messages
  Location loc;
  std::vector<Datum> package;  // path below data
  std::vector<Import> imports;
  std::vector<Rule> rules;
};

}  // namespace qor::core::rego
