// The Rego evaluator that policy files are written for: modules are added one by one, an input
// document is set, and one rule's value is read back (undefined when no rule body holds).
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qor::core::rego {

// A Rego value (JSON plus sets). Only what policy callers read of it is public.
class Value {
 public:
  struct Impl;
  explicit Value(std::shared_ptr<const Impl> impl);
  std::optional<bool> as_bool() const;  // nullopt unless the value is a boolean
  std::string debug_string() const;     // the value as written in messages
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Every error carries one outermost message.
struct Error {
  std::string message;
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

  // Parses and adds one module; `name` is the file name used in messages.
  std::expected<void, Error> add_module(std::string_view name, std::string_view text);
  // Sets the input document.
  std::expected<void, Error> set_input(const nlohmann::json& input);
  // The value of a rule given by its full path ("data.qor.policy.allow"); nullopt when undefined.
  std::expected<std::optional<Value>, Error> eval_rule(std::string_view path);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qor::core::rego
