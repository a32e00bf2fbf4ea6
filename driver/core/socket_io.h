// Blocking Unix-socket primitives of the driver daemon protocol: close-on-exec descriptors,
// connecting with per-call time-outs, writing a whole request without SIGPIPE,
// and reading one reply line under a deadline and a length cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"

namespace qor::core::socket_io {

// A reply line longer than this is refused: above the 16 MiB result cap with room for the
// envelope, and low enough that a peer that never ends its line cannot grow memory for ever.
inline constexpr std::size_t kMaxReplyLineBytes = 32u * 1024 * 1024;

// A deadline for a message: "120s" for whole seconds, "500ms" otherwise.
std::string describe_duration(std::int64_t ms);

using base::UniqueFd;

enum class IoErrorKind {
  kOther,        // the system's error, `code` holds its number
  kTimedOut,     // a deadline passed
  kWriteZero,    // a write took no byte
  kInvalidData,  // bytes that are not what the protocol allows
  kWrongPeer,    // the socket is served by another process than the one expected
};

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  int code = 0;
  std::string message;
};

// The system's error `code` (an errno value) with its own text.
IoError os_error(int code);

// A process at the other end of a Unix socket, as the kernel recorded it when that process began
// to listen (SO_PEERCRED): it cannot be claimed by anyone else.
struct Peer {
  std::uint32_t uid = 0;  // its effective user
  std::int32_t pid = 0;
  bool operator==(const Peer&) const = default;
};

// The peer of the connected socket `fd`.
std::expected<Peer, IoError> peer_of(int fd);

// A stream socket connected to `path`, close-on-exec. The write time-out is set before the
// connection too, so a listener whose queue is full cannot hold the connect for ever. With
// `expected`, a socket served by any other process is refused (kWrongPeer) before a byte is sent.
std::expected<UniqueFd, IoError> connect_unix(std::string_view path, std::int64_t write_timeout_ms,
                                              const std::optional<Peer>& expected = std::nullopt);

// Per-call time-outs of the socket: the write time-out first, then the read time-out.
std::expected<void, IoError> set_timeouts(int fd, std::int64_t write_timeout_ms,
                                          std::int64_t read_timeout_ms);

// A second close-on-exec descriptor of the same socket.
std::expected<UniqueFd, IoError> duplicate(int fd);

// Writes every byte of `bytes` to the connected socket `fd`, whose write time-out the caller set,
// retrying interrupted and timed-out writes. Fails with kTimedOut once `deadline_ms` (on
// `clock`'s monotonic time) has passed with bytes still unwritten, also while the peer keeps
// taking a few bytes at a time. Never raises SIGPIPE: a closed peer is an error value.
std::expected<void, IoError> write_all_with_retry(int fd, std::string_view bytes,
                                                  std::int64_t deadline_ms,
                                                  const base::Clock& clock = base::real_clock());

enum class ReadLineFailure {
  kTimedOut,  // the deadline passed before a whole line arrived
  kTooLong,   // the line grew past the cap without ending
  kIo,        // the system's read error
};

struct ReadLineError {
  ReadLineFailure failure;
  IoError io;                // for kIo
  std::size_t received = 0;  // bytes of the unfinished line held when it failed
};

// `timeout_ms` for one blocking call that starts now, shortened so that it cannot wait past
// `deadline_ms` on `clock`; at least 1 ms, since the kernel takes 0 for "no time-out".
std::int64_t call_timeout_within(std::int64_t timeout_ms, std::int64_t deadline_ms,
                                 const base::Clock& clock);

// Reads lines from a socket whose read time-out the caller set, keeping bytes that follow a line
// for the next one.
class LineReader {
 public:
  // `call_timeout_ms`, when set, is the read time-out the caller set on the socket: the reader
  // then shortens it for each read that would otherwise wait past the line's deadline.
  LineReader(int fd, std::size_t read_bytes, std::size_t max_line_bytes = kMaxReplyLineBytes,
             std::int64_t call_timeout_ms = 0);

  // The next line without its "\n"; a last line that ends with the stream instead comes back as
  // it is; nothing when the stream ended with no byte of a line. Reads that time out are retried
  // until `deadline_ms` on `clock`; the deadline is also checked after every read that brought
  // bytes but no line end, so a trickling peer is cut off too.
  std::expected<std::optional<std::string>, ReadLineError> read_line(
      std::int64_t deadline_ms, const base::Clock& clock = base::real_clock());

  // Bytes that arrived after the last line and before anyone asked for the next: held from an
  // earlier read, or already waiting on the socket. Never blocks. A peer that answers one
  // request per line has none when a request is about to be written.
  bool unasked_bytes() const;

 private:
  int fd_;
  std::size_t read_bytes_;
  std::size_t max_line_bytes_;
  std::int64_t call_timeout_ms_;
  std::int64_t applied_timeout_ms_;  // what the socket's read time-out is now
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no "\n"
};

}  // namespace qor::core::socket_io
