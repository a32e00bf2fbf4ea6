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

namespace re2 {
class RE2;
}

namespace qor::core::rego {

struct BuiltinError {
  const char* code;  // code::kEvalType or code::kBuiltin
  std::string text;  // without the function's name
};

class BuiltinContext;
using Args = std::span<const Datum>;
using BuiltinFn = Datum (*)(BuiltinContext& ctx, Args args);

// What a built-in may ask of the evaluation running it.
class BuiltinContext {
 public:
  virtual ~BuiltinContext() = default;
  // Counts work (elements made, bytes written) against the evaluation's step limit.
  virtual void charge(std::uint64_t units) = 0;
  // A compiled expression shared by every evaluation of the program; throws BuiltinError.
  virtual std::shared_ptr<const re2::RE2> regex(const std::string& pattern) = 0;
  // What `fn` gave for `argument` lately in this evaluation (the same shared string, not an
  // equal one), or nullptr; `keep` stores it. A loop applying one function to the same text then
  // does the work, and pays for it, once. Only the last few results are kept.
  virtual const Datum* kept(BuiltinFn fn, const Datum& argument) = 0;
  virtual void keep(BuiltinFn fn, const Datum& argument, const Datum& result) = 0;
};

// Text a built-in walks is charged by the work it takes, in units of about what a byte copied or
// compared costs: a byte searched and a code point decoded cost 8, a code point case-mapped
// through the Unicode tables 16. kTextUnitsPerStep units, summed over the call, make a step (about
// what a step of the evaluator itself costs), so the step bound bounds the work whatever the texts.
inline constexpr std::uint64_t kTextUnitsPerStep = 64;

class TextMeter {
 public:
  explicit TextMeter(BuiltinContext& ctx) : ctx_(ctx) {}
  void walked(std::uint64_t bytes) { add(bytes); }  // copied or compared
  void searched(std::uint64_t bytes) { add(8 * bytes); }
  void decoded(std::uint64_t code_points) { add(8 * code_points); }
  void mapped(std::uint64_t code_points) { add(16 * code_points); }

 private:
  // Charges as the walk goes, so a long walk stops at the bound instead of after it.
  void add(std::uint64_t units) {
    pending_ += units;
    if (pending_ >= kTextUnitsPerStep) {
      ctx_.charge(pending_ / kTextUnitsPerStep);
      pending_ %= kTextUnitsPerStep;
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

// Go's fmt.Sprintf over Rego values (the verbs policies use).
std::string format_values(std::string_view format, const std::vector<Datum>& args,
                          BuiltinContext& ctx);

}  // namespace qor::core::rego
