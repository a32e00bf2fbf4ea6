// The helper's Unix socket: its default path, the clearing of a stale socket before a launch
// (never a live listener or a foreign file), the check that the child's socket is private to the
// user, and a clean-up that never removes a file someone else put at the path since.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::sdk {

// Device and inode of the socket file, from a status query that does not follow links.
struct EndpointIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const EndpointIdentity&) const = default;
};

struct EndpointError {
  bool invalid_path = false;  // the path itself failed validation (an options error)
  std::string socket_path;
  std::string message;
};

// "qor-<pid>-<first 8 bytes of instance_id>.sock" in the user's temporary folder (TMPDIR, else
// "/tmp"), or in "/tmp" when that path would be 100 bytes or longer.
std::string default_socket_path(std::string_view instance_id);

// Validates the path, then removes a stale socket left at it (one nobody accepts on, examined
// twice with the same identity). A non-socket, a link or a live listener is refused and left.
std::expected<void, EndpointError> prepare_endpoint(std::string_view path);

// True when a socket file exists at the path.
bool endpoint_may_be_ready(std::string_view path);

// The socket's identity, provided it is a socket with permission bits exactly 0600. The error is
// the message for the host's Io error.
std::expected<EndpointIdentity, std::string> capture_endpoint_identity(std::string_view path);

// Removes the path only while it still names the file with `identity`; reports nothing.
void cleanup_owned_endpoint(std::string_view path, const EndpointIdentity& identity);

}  // namespace qor::sdk
