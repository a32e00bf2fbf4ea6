// Fuzz target: policy and manifest text from outside must never crash, leak or hang the strict
// YAML reader or the policy compiler, and a canonical origin must be its own canonical origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/core/policy/manifest.h"
#include "driver/core/policy/yaml_policy.h"
#include "driver/core/policy/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto document =
          qor::core::yaml::parse_document(text, qor::core::yaml::Duplicates::kRefuse)) {
    (void)qor::core::yaml::read_json(*document);
  }
  (void)qor::core::policy::YamlPolicy::parse(text);
  (void)qor::core::session_manifest::parse_duration(text);
  if (const auto origin = qor::core::session_manifest::canonical_origin(text)) {
    const auto again = qor::core::session_manifest::canonical_origin(*origin);
    if (!again || *again != *origin) std::abort();
  }
  return 0;
}
