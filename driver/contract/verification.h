// Records of the verify_state tool: the request (published as its input schema) and the
// result with one outcome per predicate, read back by the driver client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

Json timeout_schema();         // integer 0 to 10000, default 5000
Json tolerance_schema();       // number 0 to 100
Json stable_samples_schema();  // integer 1 to 5, default 2

// The request: one exact window and one to eight predicates combined with logical AND.
struct VerifyStateInput {
  static Json record_schema();  // the record schema before the input-document steps
  static Json input_schema();
};

enum class VerificationStatus : std::uint8_t { kSatisfied, kUnsatisfied, kUnknown };
template <>
struct EnumTraits<VerificationStatus> {
  static constexpr std::array<std::string_view, 3> kNames = {"satisfied", "unsatisfied", "unknown"};
};

// Why a predicate's result is unknown.
enum class UnknownReason : std::uint8_t {
  kInvalidPredicate,
  kUnsupportedPredicate,
  kUntrustedSource,
  kMultiMatch,
  kTargetMissing,
  kObservationUnavailable,
  kStabilityUnproven,
};
template <>
struct EnumTraits<UnknownReason> {
  static constexpr std::array<std::string_view, 7> kNames = {
      "invalid_predicate", "unsupported_predicate",   "untrusted_source",  "multi_match",
      "target_missing",    "observation_unavailable", "stability_unproven"};
};

// The outcome of one predicate. Reads from an object (other members ignored; the two optional
// members may be absent) or from an array of all four members.
struct PredicateOutcome {
  std::uint64_t index = 0;  // which predicate of the request's `expect`
  VerificationStatus status = VerificationStatus::kUnknown;
  std::optional<UnknownReason> unknown_reason{};
  std::optional<std::string> observed_json{};  // bounded JSON text of the matched state

  static Read<PredicateOutcome> read(const Json& value);
  static Json record_schema();
  bool operator==(const PredicateOutcome&) const = default;
};

// The result of one verify_state call: the predicates' overall status (logical AND), whether it
// held over the requested samples, and one outcome per predicate. Reads from an object (other
// members ignored) or an array of all five members; reading is its whole check.
struct VerifyStateOutput {
  VerificationStatus status = VerificationStatus::kUnknown;
  bool stable = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t samples = 0;
  std::vector<PredicateOutcome> predicates{};

  static Read<VerifyStateOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const VerifyStateOutput&) const = default;
};

}  // namespace qor::contract
