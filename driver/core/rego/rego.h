// The Rego evaluator that policy files are written for: modules are added one by one, an input
// document is set, and one rule's value is read back (undefined when no rule body holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class Clock;
}

namespace qor::core::rego {

// Every error carries one outermost message.
struct Error {
  // "<file>:<line>: <code>: <text>" where the error has a place in a module, else
  // "<code>: <text>".
  std::string message;
  // rego_parse_error, rego_compile_error, rego_type_error, rego_unsafe_var_error,
  // rego_recursion_error, rego_unsupported_error, rego_input_error, eval_conflict_error,
  // eval_type_error, eval_builtin_error, eval_limit_error or eval_cancel_error.
  std::string code = {};
  // For rego_unsupported_error: the construct refused, e.g. "built-in function http.send".
  std::string construct = {};
};

// A Rego value (JSON plus sets). Only what policy callers read of it is public.
class Value {
 public:
  struct Impl;
  explicit Value(std::shared_ptr<const Impl> impl);
  std::optional<bool> as_bool() const;  // nullopt unless the value is a boolean
  std::string debug_string() const;     // the value as written in messages
  const Impl& impl() const { return *impl_; }

  // A constant written in Rego ({"a": {1, 2}}, set(), ...).
  static std::expected<Value, Error> parse(std::string_view text);
  // JSON form: sets become arrays, keys that are not strings their JSON text.
  nlohmann::json to_json() const;
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::shared_ptr<const Impl> impl_;
};

// Bounds on what a module, a document and an evaluation may cost.
struct Limits {
  std::size_t max_module_bytes = 1u << 20;
  std::size_t max_document_bytes = 1u << 20;  // input and data: text plus 8 bytes per value
  std::size_t max_depth = 64;                 // nesting in modules and documents
  // Expressions evaluated, and the work of built-ins and of the evaluator priced in the same
  // steps (values walked and made, bytes copied and searched): a decision within the bound ends
  // within about 100 ms and makes at most 64 MiB of values.
  std::uint64_t max_steps = 1'000'000;
};

// What ends an evaluation early, read as it goes (about every tenth of a millisecond of work):
// a stop requested by the caller (eval_cancel_error), and a deadline on `clock`'s monotonic time
// (eval_limit_error).
struct Interrupt {
  std::stop_token stop;
  const base::Clock* clock = nullptr;  // no deadline without a clock
  std::int64_t deadline_ms = 0;
};

// One evaluator holding compiled modules. Copies share the compiled modules and nothing else,
// so a copy per evaluation is cheap and evaluations never see each other's state.
class Evaluator {
 public:
  Evaluator();
  ~Evaluator();
  Evaluator(const Evaluator&);
  Evaluator& operator=(const Evaluator&);
  Evaluator(Evaluator&&) noexcept;
  Evaluator& operator=(Evaluator&&) noexcept;

  // Parses and adds one module; `name` is the file name used in messages. A module that does not
  // compile together with those already added is not added.
  std::expected<void, Error> add_module(std::string_view name, std::string_view text);
  // Adds modules as add_module on each in turn would, but compiled together once instead of the
  // modules before each compiled again for it. On failure none is added, and `failed` (when
  // given) names the first that does not compile together with those before it: the error is
  // the one add_module would have given for it.
  struct ModuleText {
    std::string_view name;
    std::string_view text;
  };
  std::expected<void, Error> add_modules(std::span<const ModuleText> modules,
                                         std::size_t* failed = nullptr);
  // Sets the input document. Reading it ends early (eval_cancel_error) when the interrupt's stop
  // is requested meanwhile.
  std::expected<void, Error> set_input(const nlohmann::json& input);
  // Sets the input document to the object of `members`, each value read where it lies, never
  // copied into one document first (a call's arguments of a mebibyte are read once). A member
  // given with the JSON text its value was parsed from keeps the digits its numbers were written
  // with where a double holds fewer (18446744073709551617, 1000.00000000000001), as a document
  // read from that text would; the text must then be one JSON value without repeated names.
  struct InputMember {
    std::string_view name;
    const nlohmann::json* value;
    std::string_view text = {};
  };
  std::expected<void, Error> set_input_object(std::span<const InputMember> members);
  // Whether the input set_input_object set has a second reading: some number a member's text
  // writes otherwise than the double its value holds (18446744073709551617 where the value holds
  // 2^64, 1e-400 where it holds 0). read_input_as_held() then sets the input to it, each number
  // as its double holds it, which is what a caller acting on the parsed value acts on.
  bool input_has_held_reading() const;
  void read_input_as_held();
  // The value of a rule given by its full path ("data.qor.policy.allow"); nullopt when undefined.
  std::expected<std::optional<Value>, Error> eval_rule(std::string_view path);

  // Applies to modules added and evaluations run from now on.
  void set_limits(const Limits& limits);
  // Off by default: a built-in that fails (a type error, division by zero) is undefined. On, it
  // fails the evaluation.
  void set_strict_builtin_errors(bool strict);
  // Applies to evaluations run from now on; none by default.
  void set_interrupt(Interrupt interrupt);
  std::expected<void, Error> set_input(const Value& input);
  // The base data document under data (an object); empty by default.
  std::expected<void, Error> set_data(const nlohmann::json& data);
  std::expected<void, Error> set_data(const Value& data);

  struct Binding {
    std::string name;
    Value value;
  };
  // Every solution of a query ("data.a.p = x"), each with the values of its named variables.
  std::expected<std::vector<std::vector<Binding>>, Error> eval_query(std::string_view query);

  struct State;

 private:
  State& state();
  std::unique_ptr<State> state_;
};

}  // namespace qor::core::rego
