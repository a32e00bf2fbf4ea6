// The driver client's record of a driver's metadata, its JSON forms, and the compatibility check
// applied to a daemon's metadata before the client talks to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/core/daemon.h"
#include "driver/sdk/errors.h"

namespace qor::sdk {

inline constexpr std::string_view kRequiredContractVersion = "0.8.0";
inline constexpr std::string_view kRequiredToolsListSchemaVersion = "1";
inline constexpr std::string_view kRequiredCapabilityVersion = "1";
inline constexpr std::string_view kRequiredMcpProtocolVersion = "2025-06-18";

struct DriverMetadata {
  std::string driver_version;
  std::string contract_version;
  std::string tools_list_schema_version;
  std::string capability_version;
  std::string mcp_protocol_version;
  std::uint32_t pid = 0;
  bool embedded = false;
  std::optional<std::string> host_bundle_id;

  static DriverMetadata from_daemon(const core::daemon::DaemonMetadata& metadata);
  bool operator==(const DriverMetadata&) const = default;
};

// All eight keys in the record's order; an absent bundle identifier is written as null.
std::string write_driver_metadata(const DriverMetadata& metadata);
// An object (host_bundle_id may be missing or null, other keys ignored) or an array of the eight
// values in order. In text a key given twice is an error.
std::expected<DriverMetadata, std::string> read_driver_metadata(std::string_view text);
std::expected<DriverMetadata, std::string> read_driver_metadata(const base::json::Value& value);

// The first of the four required versions the metadata does not carry exactly, as
// "contract version 0.9.0 does not match SDK 0.8.0"; nothing when all four match.
std::optional<std::string> version_mismatch(const core::daemon::DaemonMetadata& metadata);

// Protocol "incompatible daemon: <mismatch>" when a required version differs.
std::expected<void, DriverError> validate_daemon_metadata(
    const core::daemon::DaemonMetadata& metadata);

}  // namespace qor::sdk
