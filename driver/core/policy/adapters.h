// The fixed catalogue of enforcement adapters (one kind of protected effect each, with the rules
// that govern it) and the selection of the adapters that govern one tool call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/policy/risk.h"

namespace qor::core::authorization {

// 0 when the adapter's capability is exposed, 2 when it is not (one value per status slot).
using AdapterExposure = std::array<std::uint8_t, 4>;

// How each permission mode admits a call under the adapter (applied by request-bound consent).
enum class StandardModeRule : std::uint8_t {
  kBuiltInStandard = 0,
  kExplicitStandardGrant = 1,
  kDriverOwnershipInStandard = 2,
  kUnrestrictedOnly = 3,
  kNeverAgentControllable = 4,
};

// One catalogue row. Decisions read only `id` and `standard_mode_rule`; the other fields
// document the adapter.
struct EnforcementAdapterDescriptor {
  std::string_view id;
  std::span<const std::string_view> tools;
  std::string_view resource_kind;
  std::span<const std::string_view> binding_fields;
  std::string_view grant_policy;
  std::span<const std::string_view> revoked_on;
  std::string_view mode_policy;
  std::optional<std::string_view> grant_kind;
  std::optional<std::string_view> refusal_code;
  std::optional<std::uint64_t> idle_grant_seconds;
  std::optional<std::uint64_t> absolute_grant_seconds;
  AdapterExposure exposure;
  StandardModeRule standard_mode_rule;
  RiskClass risk_class;
};

// The fifteen rows, in catalogue order; static data for the life of the program.
std::span<const EnforcementAdapterDescriptor> enforcement_adapter_catalogue();

// The row with exactly this id; nullptr when the catalogue declares none.
const EnforcementAdapterDescriptor* find_enforcement_adapter(std::string_view id);

// The rows that govern one call, in selection order, without repeats. Unknown tools and
// malformed arguments select fewer rows, never an error.
std::vector<const EnforcementAdapterDescriptor*> enforcement_adapters_for_call(
    std::string_view name, const base::json::Value& arguments);

}  // namespace qor::core::authorization
