// The built-in functions policies may call, by name. Each takes evaluated arguments and gives a
// value, no value (undefined), or throws BuiltinError, which the evaluator turns into undefined
// or, with strict errors, into a failure of the whole evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/rego/datum.h"

namespace qor::core::rego {

struct CompiledPattern;
struct StatesPaid;

// A pattern ready to search with, and the states of its automata the evaluation's searches have
// made and paid for, kept from one search to the next as RE2 keeps them (regex_cache.h).
struct RegexUse {
  std::shared_ptr<const CompiledPattern> pattern;
  StatesPaid* paid = nullptr;  // never null
};

struct BuiltinError {
  const char* code;  // code::kEvalType or code::kBuiltin
  std::string text;  // without the function's name
};

class BuiltinContext;
using Args = std::span<const Datum>;
using BuiltinFn = Datum (*)(BuiltinContext& ctx, Args args);

// Text a built-in walks is charged by the work it takes, in units of about what a byte copied or
// compared costs: a byte searched costs 8, a code point decoded 16, a code point case-mapped
// through the Unicode tables 48. kTextUnitsPerStep units, summed over the call, make a step (about
// what a step of the evaluator itself costs), so the step bound bounds the work whatever the texts.
inline constexpr std::uint64_t kTextUnitsPerStep = 64;

// The price of work, in those units. Built-ins and the evaluator pay for what they will walk or
// make before they walk or make it, so the step bound bounds a decision's time whatever its
// values, and its memory too: every byte made costs at least a unit, so a decision within the
// bound makes at most max_steps * kUnitsPerStep bytes of values (64 MiB at 1,000,000 steps).
namespace price {
inline constexpr std::uint64_t kUnitsPerStep = kTextUnitsPerStep;
inline constexpr std::uint64_t kPart = 32;     // a part of a value walked or compared (weight)
inline constexpr std::uint64_t kElement = 64;  // an element of a new array, set or object
inline constexpr std::uint64_t kText = 128;    // a new string, besides a unit for each byte

// Saturating arithmetic for prices.
std::uint64_t sum(std::uint64_t a, std::uint64_t b);
std::uint64_t product(std::uint64_t a, std::uint64_t b);
// Walking a value whole: copying its parts or comparing it with another.
std::uint64_t walk(const Datum& value);
// Comparing two values: nothing for copies of one value or values of two kinds, otherwise at
// most a walk of the smaller.
std::uint64_t compare(const Datum& a, const Datum& b);
// Sorting `count` values whose weights sum to `weight`, or making a set or object of them.
std::uint64_t sort(std::uint64_t weight, std::size_t count);
// Finding `key` among the `count` sorted members of an object or set: each comparison reads the
// key and a member.
std::uint64_t lookup(const Datum& key, std::size_t count);
// `count` new elements of arrays, sets or objects.
std::uint64_t elements(std::size_t count);
// A new string of `bytes`.
std::uint64_t text(std::size_t bytes);
// The text of an integer of `decimal` digits written in `base` (2, 8, 10 or 16).
std::uint64_t integer_text(std::size_t decimal, unsigned base);
// Arithmetic on numbers with `a` and `b` significant digits (and their zeros to the point):
// adding walks both, multiplying and dividing each pair of digits.
std::uint64_t adding(const Number& a, const Number& b);
std::uint64_t multiplying(const Number& a, const Number& b);
std::uint64_t dividing(const Number& a, const Number& b);
}  // namespace price

// What a built-in may ask of the evaluation running it.
class BuiltinContext {
 public:
  virtual ~BuiltinContext() = default;
  // Pays for work about to be done (see price); throws when the evaluation cannot pay for it,
  // or has been cancelled or run past its deadline.
  virtual void pay(std::uint64_t units) = 0;
  // The same in steps.
  void charge(std::uint64_t steps) { pay(price::product(steps, price::kUnitsPerStep)); }
  // A compiled expression, kept for the evaluation and shared by every evaluation of the
  // program; compiling it is paid for once, by the evaluation that first meets it (a pattern
  // written in the policy was compiled when it loaded and costs nothing). Throws BuiltinError
  // when Go refuses the pattern, and fails the evaluation (eval_limit_error) when a bound of ours
  // does; refusals are kept too, so a refused pattern is not read again.
  virtual RegexUse regex(const Datum& pattern) = 0;
  // What `fn` gave for `argument` lately in this evaluation (the same shared string, not an
  // equal one), or nullptr; `keep` stores it. A loop applying one function to the same text then
  // does the work, and pays for it, once. Only the last few results are kept.
  virtual const Datum* kept(BuiltinFn fn, const Datum& argument) = 0;
  virtual void keep(BuiltinFn fn, const Datum& argument, const Datum& result) = 0;
};

class TextMeter {
 public:
  explicit TextMeter(BuiltinContext& ctx) : ctx_(ctx) {}
  void walked(std::uint64_t bytes) { add(bytes); }  // copied or compared
  void searched(std::uint64_t bytes) { add(8 * bytes); }
  void decoded(std::uint64_t code_points) { add(16 * code_points); }
  void mapped(std::uint64_t code_points) { add(48 * code_points); }

 private:
  // Charges as the walk goes, so a long walk stops at the bound instead of after it.
  void add(std::uint64_t units) {
    pending_ += units;
    if (pending_ >= kTextUnitsPerStep) {
      ctx_.pay(pending_);
      pending_ = 0;
    }
  }

  BuiltinContext& ctx_;
  std::uint64_t pending_ = 0;  // below one step
};

struct Builtin {
  std::string_view name;
  int arity;
  BuiltinFn fn;
};

// nullptr when no built-in has this name.
const Builtin* find_builtin(std::string_view name);

// Helpers the built-in files share.
[[noreturn]] void throw_type_error(int operand, std::string_view want, const Datum& got);
[[noreturn]] void throw_builtin_error(std::string text);
const std::string& want_string(const Datum& value, int operand);
Number want_number(const Datum& value, int operand);
std::int64_t want_int(const Datum& value, int operand);  // an integral number within 64 bits
const Datum& want_kind(const Datum& value, int operand, Kind kind);

// Each file adds its built-ins to the table.
void add_core_builtins(std::vector<Builtin>& table);
void add_string_builtins(std::vector<Builtin>& table);
void add_collection_builtins(std::vector<Builtin>& table);
void add_encoding_builtins(std::vector<Builtin>& table);
void add_json_builtins(std::vector<Builtin>& table);
void add_crypto_builtins(std::vector<Builtin>& table);
void add_yaml_builtins(std::vector<Builtin>& table);
void add_schema_builtins(std::vector<Builtin>& table);

// The digits of a positive integer written in decimal, in base 2, 8 or 16 (`bits` a digit).
std::string digits_in_base(std::string_view decimal, unsigned bits);

// Go's fmt.Sprintf over Rego values (the verbs policies use).
std::string format_values(std::string_view format, const std::vector<Datum>& args,
                          BuiltinContext& ctx);

}  // namespace qor::core::rego
