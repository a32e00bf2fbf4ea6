// The daemon protocol's records, readers and writer, and the one-shot exchange over a socket.
#include "driver/core/daemon.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/encoding.h"

namespace qor::core::daemon {
namespace {

using base::json::Value;

constexpr std::size_t kRequestRoom = 128;
constexpr std::size_t kReadBytes = 65'536;

std::string json_text(std::string_view text) { return base::json::write(Value(std::string(text))); }

void append_member(std::string& out, std::string_view key, std::string_view written_value) {
  out += out.size() > 1 ? "," : "";
  out += json_text(key);
  out += ':';
  out += written_value;
}

}  // namespace

std::string_view to_string(ToolObservationOrigin origin) {
  switch (origin) {
    case ToolObservationOrigin::kMcpProxy:
      return "mcp_proxy";
    case ToolObservationOrigin::kDirect:
      return "direct";
  }
  return "direct";
}

std::string_view to_string(DaemonClientKind kind) {
  switch (kind) {
    case DaemonClientKind::kCli:
      return "cli";
    case DaemonClientKind::kPythonSdk:
      return "python_sdk";
    case DaemonClientKind::kTypescriptSdk:
      return "typescript_sdk";
    case DaemonClientKind::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string write_request(const DaemonRequest& request) {
  std::string out;
  out.reserve(kRequestRoom);
  out += '{';
  append_member(out, "method", json_text(request.method));
  if (request.name) append_member(out, "name", json_text(*request.name));
  if (request.args) append_member(out, "args", base::json::write(*request.args));
  if (request.session_id) append_member(out, "session_id", json_text(*request.session_id));
  if (request.observation_origin) {
    append_member(out, "observation_origin", json_text(to_string(*request.observation_origin)));
  }
  if (request.client_kind)
    append_member(out, "client_kind", json_text(to_string(*request.client_kind)));
  out += '}';
  return out;
}

std::expected<DaemonResponse, std::string> read_response(const Value& value) {
  auto object = base::json::record_members(value, "struct DaemonResponse",
                                           {"ok", "result", "error", "exit_code"});
  if (!object) return std::unexpected(object.error());
  DaemonResponse response;
  auto ok = base::json::get_bool(*object, "ok");
  if (!ok) return std::unexpected(ok.error());
  response.ok = *ok;
  if (const auto found = object->find("result"); found != object->end() && !found->is_null()) {
    response.result = *found;
  }
  auto error = base::json::get_optional_string(*object, "error");
  if (!error) return std::unexpected(error.error());
  response.error = std::move(*error);
  auto exit_code = base::json::get_optional_i64(*object, "exit_code");
  if (!exit_code) return std::unexpected(exit_code.error());
  if (*exit_code) {
    if (**exit_code < std::numeric_limits<std::int32_t>::min() ||
        **exit_code > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected("member \"exit_code\": " + std::to_string(**exit_code) +
                             " is out of range for a signed 32-bit integer");
    }
    response.exit_code = static_cast<std::int32_t>(**exit_code);
  }
  return response;
}

base::json::ParseOptions reply_parse_options(std::size_t max_values) {
  base::json::ParseOptions options;
  options.max_values = max_values;
  return options;
}

std::expected<DaemonResponse, std::string> read_response_line(std::string_view line,
                                                              std::size_t max_values) {
  auto value = base::json::parse(line, reply_parse_options(max_values));
  if (!value) return std::unexpected(value.error().text());
  // The result is moved out of the parsed reply, not copied: its tree is built once.
  std::optional<Value> result;
  if (value->is_object()) {
    if (auto found = value->find("result"); found != value->end() && !found->is_null()) {
      result = std::move(*found);
      *found = nullptr;
    }
  }
  auto response = read_response(*value);
  if (response && result) response->result = std::move(*result);
  return response;
}

std::expected<DaemonMetadata, std::string> read_metadata_record(const Value& value,
                                                                std::string_view record_name) {
  auto object = base::json::record_members(
      value, record_name,
      {"driver_version", "contract_version", "tools_list_schema_version", "capability_version",
       "mcp_protocol_version", "pid", "embedded", "host_bundle_id"});
  if (!object) return std::unexpected(object.error());
  DaemonMetadata metadata;
  for (auto [key, field] :
       {std::pair{"driver_version", &metadata.driver_version},
        std::pair{"contract_version", &metadata.contract_version},
        std::pair{"tools_list_schema_version", &metadata.tools_list_schema_version},
        std::pair{"capability_version", &metadata.capability_version},
        std::pair{"mcp_protocol_version", &metadata.mcp_protocol_version}}) {
    auto text = base::json::get_string(*object, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto pid = base::json::get_u32(*object, "pid");
  if (!pid) return std::unexpected(pid.error());
  metadata.pid = *pid;
  auto embedded = base::json::get_bool(*object, "embedded");
  if (!embedded) return std::unexpected(embedded.error());
  metadata.embedded = *embedded;
  auto bundle = base::json::get_optional_string(*object, "host_bundle_id");
  if (!bundle) return std::unexpected(bundle.error());
  metadata.host_bundle_id = std::move(*bundle);
  return metadata;
}

std::expected<DaemonMetadata, std::string> read_metadata(const Value& value) {
  return read_metadata_record(value, "struct DaemonMetadata");
}

std::string socket_path_for_namespace(std::string_view name) {
  const char* home = std::getenv("HOME");
  std::string folder =
      home != nullptr && base::json::is_valid_utf8(home) ? std::string(home) : "/tmp";
  std::string path = std::move(folder);
  path += "/Library/Caches/";
  path += name;
  path += '/';
  path += name;
  path += ".sock";
  return path;
}

std::expected<DaemonResponse, Error> send_request(std::string_view socket_path,
                                                  const DaemonRequest& request,
                                                  const ExchangeLimits& limits) {
  const base::Clock& clock = limits.clock != nullptr ? *limits.clock : base::real_clock();
  const auto io_failure = [](const socket_io::IoError& error) {
    return std::unexpected(Error{
        error.kind == socket_io::IoErrorKind::kTimedOut ? ErrorKind::kTimedOut : ErrorKind::kIo,
        error.message});
  };

  const std::int64_t whole_deadline =
      limits.whole_ms > 0 ? base::deadline_after(clock.monotonic_ms(), limits.whole_ms)
                          : std::numeric_limits<std::int64_t>::max();
  // A phase's deadline: its own limit from now, within the whole exchange's.
  const auto deadline_in = [&](std::int64_t ms) {
    return std::min(base::deadline_after(clock.monotonic_ms(), ms), whole_deadline);
  };

  auto socket = socket_io::connect_unix(
      socket_path, socket_io::call_timeout_within(limits.write_timeout_ms, whole_deadline, clock),
      limits.peer);
  if (!socket) {
    const bool wrong_peer = socket.error().kind == socket_io::IoErrorKind::kWrongPeer;
    return std::unexpected(
        Error{wrong_peer ? ErrorKind::kPeer : ErrorKind::kConnect,
              "connect to " + std::string(socket_path) + ": " + socket.error().message});
  }
  if (auto set = socket_io::set_timeouts(
          socket->get(),
          socket_io::call_timeout_within(limits.write_timeout_ms, whole_deadline, clock),
          limits.read_timeout_ms);
      !set) {
    return io_failure(set.error());
  }
  auto writer = socket_io::duplicate(socket->get());
  if (!writer) return io_failure(writer.error());

  std::string line = write_request(request);
  line += '\n';
  if (auto written = socket_io::write_all_with_retry(writer->get(), line,
                                                     deadline_in(limits.write_deadline_ms), clock);
      !written) {
    return io_failure(written.error());
  }

  socket_io::LineReader reader(socket->get(), kReadBytes, limits.max_reply_bytes,
                               limits.read_timeout_ms);
  auto reply = reader.read_line(deadline_in(limits.read_deadline_ms), clock);
  if (!reply) {
    switch (reply.error().failure) {
      case socket_io::ReadLineFailure::kTimedOut:
        return std::unexpected(Error{
            ErrorKind::kTimedOut, "timed out after " +
                                      socket_io::describe_duration(limits.read_deadline_ms) +
                                      " waiting for daemon response (received " +
                                      std::to_string(reply.error().received) + " bytes so far)"});
      case socket_io::ReadLineFailure::kTooLong:
        return std::unexpected(Error{
            ErrorKind::kJson,
            "daemon response line exceeds " + std::to_string(limits.max_reply_bytes) + " bytes"});
      case socket_io::ReadLineFailure::kIo:
        break;
    }
    return io_failure(reply.error().io);
  }
  if (!*reply)
    return std::unexpected(Error{ErrorKind::kClosed, "daemon closed connection without response"});

  // Parsed where it lies; only a line that is not UTF-8 is copied, with U+FFFD in its place.
  const std::string& text = **reply;
  auto response = base::json::is_valid_utf8(text)
                      ? read_response_line(text, limits.max_reply_values)
                      : read_response_line(base::utf8_lossy(text), limits.max_reply_values);
  if (!response) return std::unexpected(Error{ErrorKind::kJson, std::move(response.error())});
  return std::move(*response);
}

std::expected<DaemonMetadata, Error> request_daemon_metadata(std::string_view socket_path,
                                                             const ExchangeLimits& limits) {
  auto response = send_request(socket_path, DaemonRequest{.method = "metadata"}, limits);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!response->ok) {
    return std::unexpected(
        Error{ErrorKind::kRefused,
              "daemon metadata request failed: " + response->error.value_or("unknown error")});
  }
  if (!response->result) {
    return std::unexpected(Error{ErrorKind::kRefused, "daemon metadata response omitted result"});
  }
  auto metadata = read_metadata(*response->result);
  if (!metadata) return std::unexpected(Error{ErrorKind::kJson, std::move(metadata.error())});
  return std::move(*metadata);
}

}  // namespace qor::core::daemon
