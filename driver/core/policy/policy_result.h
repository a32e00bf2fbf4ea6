// What loading and evaluating a permission policy give back: a chained loading error whose
// outermost message is what callers show, and the decision on one tool call.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qor::core::policy {

class PolicyError {
 public:
  explicit PolicyError(std::string message) : chain_{std::move(message)} {}
  // This error wrapped under an outer context message.
  PolicyError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  // The outermost message, the only one callers show.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: inner: cause", for trying policies by hand.
  std::string full() const {
    std::string out;
    for (const auto& part : chain_) out += (out.empty() ? "" : ": ") + part;
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

struct PolicyDecision {
  enum class Kind { kAllowed, kDenied, kEvaluationFailed };
  Kind kind = Kind::kDenied;
  std::string text;  // the reason of a denial, the message of a failed evaluation

  static PolicyDecision allowed() { return {Kind::kAllowed, {}}; }
  static PolicyDecision denied(std::string reason) { return {Kind::kDenied, std::move(reason)}; }
  static PolicyDecision evaluation_failed(std::string message) {
    return {Kind::kEvaluationFailed, std::move(message)};
  }
  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

}  // namespace qor::core::policy
