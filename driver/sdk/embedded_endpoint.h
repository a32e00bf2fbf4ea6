// The helper's Unix socket: its default path, the clearing of a stale socket before a launch
// (never a live listener or a foreign file), the check that the child's socket is private to the
// user, and a clean-up that never removes a file someone else put at the path since.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// A folder made for one helper's socket: removed when it goes, once nothing is left in it (a
// socket not proven to be the child's stays, and so does its folder).
class SocketFolder {
 public:
  SocketFolder() = default;
  explicit SocketFolder(std::string path) : path_(std::move(path)) {}
  SocketFolder(SocketFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SocketFolder& operator=(SocketFolder&& other) noexcept;
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  ~SocketFolder();

  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
};

// Where the helper's socket goes when the caller names none.
struct DefaultSocket {
  std::string path;
  SocketFolder folder;  // the folder made for it; none in $XDG_RUNTIME_DIR
};

// "qor-<pid>-<first 8 bytes of instance_id>.sock" in a folder that only this user may enter, so
// no other user can bind the path first or reach the socket: $XDG_RUNTIME_DIR when it is such a
// folder (ours, a real folder, mode 0700 or narrower) and the path stays under 100 bytes, else a
// fresh folder of ours (mode 0700) made in the temporary folder (TMPDIR, else "/tmp"; "/tmp" when
// TMPDIR would make the path 100 bytes or longer). The error is the system's text.
std::expected<DefaultSocket, std::string> default_socket_path(std::string_view instance_id);

// Validates the path, then removes a stale socket left at it (one nobody accepts on, examined
// twice with the same identity). A non-socket, a link or a live listener is refused and left.
std::expected<void, EndpointError> prepare_endpoint(std::string_view path);

// True when a socket file exists at the path.
bool endpoint_may_be_ready(std::string_view path);

// The socket's identity, provided it is a socket of this user with permission bits exactly 0600.
// The error is the message for the host's Io error.
std::expected<EndpointIdentity, std::string> capture_endpoint_identity(std::string_view path);

// Removes the path only while it still names the file with `identity`; reports nothing.
void cleanup_owned_endpoint(std::string_view path, const EndpointIdentity& identity);

// Removes a socket of this user at the path, whoever bound it; reports nothing. Only for a path
// that default_socket_path chose (a folder nobody else may enter, a name of this process and
// attempt), once the child launched on it is reaped.
void remove_left_socket(std::string_view path);

}  // namespace qor::sdk
