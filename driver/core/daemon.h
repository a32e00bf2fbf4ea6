// The driver daemon's socket protocol: the request, reply and metadata records with their writer
// and strict readers, the default socket path, and the one-shot exchange (connect, one request
// line, one reply line, close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/socket_io.h"

namespace qor::core::daemon {

enum class ToolObservationOrigin { kMcpProxy, kDirect };
enum class DaemonClientKind { kCli, kPythonSdk, kTypescriptSdk, kUnknown };

std::string_view to_string(ToolObservationOrigin origin);
std::string_view to_string(DaemonClientKind kind);

struct DaemonRequest {
  std::string method;
  std::optional<std::string> name = std::nullopt;
  // Present-but-null is written as "args":null.
  std::optional<base::json::Value> args = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<ToolObservationOrigin> observation_origin = std::nullopt;
  std::optional<DaemonClientKind> client_kind = std::nullopt;
};

struct DaemonResponse {
  bool ok = false;
  std::optional<base::json::Value> result;  // never holds null: a null result reads as absent
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
};

struct DaemonMetadata {
  std::string driver_version;
  std::string contract_version;
  std::string tools_list_schema_version;
  std::string capability_version;
  std::string mcp_protocol_version;
  std::uint32_t pid = 0;
  bool embedded = false;
  std::optional<std::string> host_bundle_id;

  bool operator==(const DaemonMetadata&) const = default;
};

// One compact JSON object, members in the record's order, absent ones left out; no newline.
std::string write_request(const DaemonRequest& request);

// What parsing one reply line may build: with the line cap, a reply cannot take more than a few
// times that cap in memory, however it is made up (at worst about 160 bytes a value).
inline constexpr std::size_t kMaxReplyValues = 1'048'576;

// How a helper's reply line is parsed: strictly, building at most `max_values` values.
base::json::ParseOptions reply_parse_options(std::size_t max_values = kMaxReplyValues);

// Strict readers: an object (unknown members skipped, required ones present) or an array of
// exactly the record's fields in order. The error is the reader's text.
std::expected<DaemonResponse, std::string> read_response_line(
    std::string_view line, std::size_t max_values = kMaxReplyValues);
std::expected<DaemonResponse, std::string> read_response(const base::json::Value& value);
std::expected<DaemonMetadata, std::string> read_metadata(const base::json::Value& value);
// As read_metadata, for another record with the same eight fields: `record_name` is what a type
// error names ("struct DriverMetadata").
std::expected<DaemonMetadata, std::string> read_metadata_record(const base::json::Value& value,
                                                                std::string_view record_name);

// $HOME/Library/Caches/<namespace>/<namespace>.sock, with "/tmp" for an unset or non-UTF-8 HOME.
std::string socket_path_for_namespace(std::string_view name);

// Time-outs of one exchange. The defaults are the protocol's; callers with tighter needs (the
// host's start-up probe) and tests pass their own.
struct ExchangeLimits {
  std::int64_t write_timeout_ms = 5'000;     // each write call
  std::int64_t read_timeout_ms = 10'000;     // each read call
  std::int64_t write_deadline_ms = 120'000;  // the whole request, from the start of the write
  std::int64_t read_deadline_ms = 120'000;   // the whole reply, from the end of the write
  // The whole exchange, from before the connect to the reply; 0 for none beyond the limits above.
  // No connect, write or read then waits past it.
  std::int64_t whole_ms = 0;
  std::size_t max_reply_bytes = socket_io::kMaxReplyLineBytes;
  std::size_t max_reply_values = kMaxReplyValues;
  const base::Clock* clock = nullptr;  // the real clock when null
  // Who must serve the socket; a connection to anyone else is refused (kPeer) before a byte goes.
  std::optional<socket_io::Peer> peer = std::nullopt;
};

enum class ErrorKind {
  kConnect,   // the socket could not be reached
  kIo,        // setting up, writing or reading failed
  kTimedOut,  // a deadline passed
  kClosed,    // the daemon closed without a byte of reply
  kJson,      // the reply is not a valid record
  kRefused,   // the daemon answered, but not with what was asked (metadata only)
  kPeer,      // the socket is served by another process than the expected one
};

struct Error {
  ErrorKind kind;
  std::string message;
};

// One exchange on a fresh connection; the reply is returned as read, "ok" false included.
std::expected<DaemonResponse, Error> send_request(std::string_view socket_path,
                                                  const DaemonRequest& request,
                                                  const ExchangeLimits& limits = {});

// Sends {"method":"metadata"} and reads the daemon's metadata from the reply.
std::expected<DaemonMetadata, Error> request_daemon_metadata(std::string_view socket_path,
                                                             const ExchangeLimits& limits = {});

}  // namespace qor::core::daemon
