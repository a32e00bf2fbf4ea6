// Stand-in until the evaluator is built: every module is refused at load.
#include "driver/core/rego/rego.h"

namespace qor::core::rego {

struct Value::Impl {};
struct Evaluator::State {};

Value::Value(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
std::optional<bool> Value::as_bool() const { return std::nullopt; }
std::string Value::debug_string() const { return {}; }

Evaluator::Evaluator() : state_(std::make_unique<State>()) {}
Evaluator::~Evaluator() = default;
Evaluator::Evaluator(const Evaluator&) : state_(std::make_unique<State>()) {}
Evaluator& Evaluator::operator=(const Evaluator&) { return *this; }
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;

std::expected<void, Error> Evaluator::add_module(std::string_view, std::string_view) {
  return std::unexpected(Error{"Rego policies are not supported by this build"});
}
std::expected<void, Error> Evaluator::set_input(const nlohmann::json&) { return {}; }
std::expected<std::optional<Value>, Error> Evaluator::eval_rule(std::string_view) {
  return std::unexpected(Error{"Rego policies are not supported by this build"});
}

}  // namespace qor::core::rego
