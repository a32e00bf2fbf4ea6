// Driver metadata: written and read forms, and the version check.
#include "driver/sdk/metadata.h"

#include <utility>

namespace qor::sdk {

// Converts the daemon's metadata record to the client's own, writes that as JSON, reads it back
// and checks versions. Text is parsed first and then handed to the overload for JSON values, which
// goes through the daemon's reader and from_daemon(). The compatibility check is a separate step:
// reading a record does not compare its versions.
DriverMetadata DriverMetadata::from_daemon(const core::daemon::DaemonMetadata& metadata) {
  // Values are matched to fields by position. The first five are all strings, so a wrong order
  // would compile and swap them silently.
  return DriverMetadata{metadata.driver_version,
                        metadata.contract_version,
                        metadata.tools_list_schema_version,
                        metadata.capability_version,
                        metadata.mcp_protocol_version,
                        metadata.pid,
                        metadata.embedded,
                        metadata.host_bundle_id};
}

std::string write_driver_metadata(const DriverMetadata& metadata) {
  base::json::Ordered object = base::json::Ordered::object();
  object["driver_version"] = metadata.driver_version;
  object["contract_version"] = metadata.contract_version;
  object["tools_list_schema_version"] = metadata.tools_list_schema_version;
  object["capability_version"] = metadata.capability_version;
  object["mcp_protocol_version"] = metadata.mcp_protocol_version;
  object["pid"] = metadata.pid;
  object["embedded"] = metadata.embedded;
  // Both branches are wrapped in Ordered because the conditional needs one common type.
  object["host_bundle_id"] = metadata.host_bundle_id ? base::json::Ordered(*metadata.host_bundle_id)
                                                     : base::json::Ordered(nullptr);
  return base::json::write_ordered(object);
}

std::expected<DriverMetadata, std::string> read_driver_metadata(const base::json::Value& value) {
  auto metadata = core::daemon::read_metadata_record(value, "struct DriverMetadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return DriverMetadata::from_daemon(*metadata);
}

std::expected<DriverMetadata, std::string> read_driver_metadata(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  return read_driver_metadata(*value);
}

std::optional<std::string> version_mismatch(const core::daemon::DaemonMetadata& metadata) {
  const struct {
    const char* label;
    const std::string& found;
    std::string_view required;
  } checks[] = {
      {"contract version", metadata.contract_version, kRequiredContractVersion},
      {"tools-list schema version", metadata.tools_list_schema_version,
       kRequiredToolsListSchemaVersion},
      {"capability version", metadata.capability_version, kRequiredCapabilityVersion},
      {"MCP protocol version", metadata.mcp_protocol_version, kRequiredMcpProtocolVersion},
  };
  // Table order decides which mismatch is reported: when contract and capability versions are both
  // wrong, only the contract version is named.
  for (const auto& check : checks) {
    // Compared as exact text, so a contract version of "0.8.1" is turned down just as "0.7.0" is.
    if (check.found != check.required) {
      return std::string(check.label) + " " + check.found + " does not match SDK " +
             std::string(check.required);
    }
  }
  return std::nullopt;
}

std::expected<void, DriverError> validate_daemon_metadata(
    const core::daemon::DaemonMetadata& metadata) {
  if (auto mismatch = version_mismatch(metadata)) {
    return std::unexpected(DriverError::protocol("incompatible daemon: " + *mismatch));
  }
  return {};
}

}  // namespace qor::sdk
