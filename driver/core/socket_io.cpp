// Blocking Unix-socket primitives: descriptors, time-outs, whole writes and line reads.
#include "driver/core/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qor::core::socket_io {
namespace {

// Connects to a Unix socket, sends whole requests and reads replies line by line, returning
// failures as values. Writing and reading are bounded in two layers: the socket's per-call
// time-out wakes a blocked call, then the surrounding loop compares the monotonic clock with the
// message's deadline and retries or gives up. So the time-outs must be set before the loops run.
// LineReader also adjusts the read time-out itself when told its starting value, and carries
// surplus bytes from one call to the next.
timeval to_timeval(std::int64_t ms) {
  timeval value{};
  // 1500 ms becomes 1 s and 500000 us.
  value.tv_sec = static_cast<time_t>(ms / 1000);
  value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  // A zero timeval would mean "no time-out" to the kernel.
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  return value;
}

std::expected<void, IoError> set_timeout(int fd, int option, std::int64_t ms) {
  const timeval value = to_timeval(ms);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// The kernel reports an expired SO_RCVTIMEO or SO_SNDTIMEO as EAGAIN, so on these blocking sockets
// that code means the wait ran out.
bool timed_out(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

}  // namespace

// 1500 gives "1500ms", not a fraction of seconds, and 0 gives "0s".
std::string describe_duration(std::int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

IoError os_error(int code) {
  return IoError{IoErrorKind::kOther, code, std::system_category().message(code)};
}

std::expected<Peer, IoError> peer_of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (length != sizeof credentials) return std::unexpected(os_error(EPROTO));
  return Peer{static_cast<std::uint32_t>(credentials.uid),
              static_cast<std::int32_t>(credentials.pid)};
}

std::expected<UniqueFd, IoError> connect_unix(std::string_view path, std::int64_t write_timeout_ms,
                                              const std::optional<Peer>& expected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL, and cannot hold one itself.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(os_error(ENOENT));
  }
  // The address was zero-initialised, so the byte after the copied path is already its terminating
  // NUL.
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (auto set = set_timeout(fd.get(), SO_SNDTIMEO, write_timeout_ms); !set) {
    return std::unexpected(set.error());
  }
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (expected) {
    auto peer = peer_of(fd.get());
    if (!peer) return std::unexpected(peer.error());
    // Both uid and pid must match; the same user running another process is refused too.
    if (*peer != *expected) {
      return std::unexpected(IoError{IoErrorKind::kWrongPeer, 0,
                                     "socket served by pid " + std::to_string(peer->pid) +
                                         " of uid " + std::to_string(peer->uid) + ", not by pid " +
                                         std::to_string(expected->pid) + " of uid " +
                                         std::to_string(expected->uid)});
    }
  }
  return fd;
}

std::expected<void, IoError> set_timeouts(int fd, std::int64_t write_timeout_ms,
                                          std::int64_t read_timeout_ms) {
  if (auto set = set_timeout(fd, SO_SNDTIMEO, write_timeout_ms); !set) return set;
  return set_timeout(fd, SO_RCVTIMEO, read_timeout_ms);
}

// F_DUPFD_CLOEXEC sets the flag in the same step, leaving no moment in which another thread's fork
// and exec could inherit the copy. Both descriptors share one socket, so a time-out set through
// either applies to both.
std::expected<UniqueFd, IoError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error(errno));
  return UniqueFd(copy);
}

std::expected<void, IoError> write_all_with_retry(int fd, std::string_view bytes,
                                                  std::int64_t deadline_ms,
                                                  const base::Clock& clock) {
  std::size_t written = 0;
  const auto drained_too_slowly = [&] {
    return IoError{IoErrorKind::kTimedOut, ETIMEDOUT,
                   "daemon did not drain the socket in time (wrote " + std::to_string(written) +
                       "/" + std::to_string(bytes.size()) + " bytes)"};
  };
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      // Checked only while bytes remain: a send that finishes the request counts as success even
      // after the deadline.
      if (written < bytes.size() && clock.monotonic_ms() >= deadline_ms) {
        return std::unexpected(drained_too_slowly());
      }
      continue;
    }
    if (n == 0) {
      return std::unexpected(
          IoError{IoErrorKind::kWriteZero, 0, "daemon closed the connection mid-request"});
    }
    // Saved at once, since the clock call and the building of messages below may change errno.
    const int code = errno;
    if (code == EINTR) continue;
    if (timed_out(code)) {
      if (clock.monotonic_ms() >= deadline_ms) return std::unexpected(drained_too_slowly());
      continue;
    }
    return std::unexpected(os_error(code));
  }
  return {};
}

// With a time-out of 5000, a deadline of 1200 and a clock at 1000 this gives 200; once the clock
// reaches 1200 it gives 1.
std::int64_t call_timeout_within(std::int64_t timeout_ms, std::int64_t deadline_ms,
                                 const base::Clock& clock) {
  const std::int64_t now = clock.monotonic_ms();
  if (deadline_ms <= now) return 1;
  // No overflow: the deadline is past now.
  return std::max<std::int64_t>(1, std::min(timeout_ms, deadline_ms - now));
}

// The applied value starts equal to the caller's, so no setsockopt call is made until a deadline
// comes nearer than that.
LineReader::LineReader(int fd, std::size_t read_bytes, std::size_t max_line_bytes,
                       std::int64_t call_timeout_ms)
    : fd_(fd),
      read_bytes_(read_bytes),
      max_line_bytes_(max_line_bytes),
      call_timeout_ms_(call_timeout_ms),
      applied_timeout_ms_(call_timeout_ms) {}

// Each round searches the buffer first and reads the socket only when no line end is held, so a
// line that is already buffered is returned even after the deadline. After a time-out the partial
// line stays in the buffer, and a later call can carry on with it.
std::expected<std::optional<std::string>, ReadLineError> LineReader::read_line(
    std::int64_t deadline_ms, const base::Clock& clock) {
  const auto fail = [&](ReadLineFailure failure, IoError io = {}) {
    return std::unexpected(ReadLineError{failure, std::move(io), buffer_.size()});
  };
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      // The cap counts the line without its "\n", so a line of exactly max_line_bytes_ passes.
      if (end > max_line_bytes_) return fail(ReadLineFailure::kTooLong);
      // What follows the line moves to the front and has not been searched. From "ab\ncd\nef" this
      // call returns "ab" and keeps "cd\nef"; the next must search from 0 to find "cd".
      scanned_ = 0;
      if (end + 1 == buffer_.size()) {
        // The usual case, one reply and nothing after it: the buffer is the line, not copied.
        buffer_.pop_back();
        return std::optional<std::string>(std::exchange(buffer_, {}));
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return std::optional<std::string>(std::move(line));
    }
    // The next search starts at the new bytes, so a long line arriving in small pieces is not
    // rescanned from its start on each read.
    scanned_ = buffer_.size();
    if (buffer_.size() > max_line_bytes_) return fail(ReadLineFailure::kTooLong);

    if (call_timeout_ms_ > 0) {
      const std::int64_t wait = call_timeout_within(call_timeout_ms_, deadline_ms, clock);
      // The time-out is set only when it changes, which also lengthens it again when a later line
      // has more time than the last one.
      if (wait != applied_timeout_ms_) {
        if (auto set = set_timeout(fd_, SO_RCVTIMEO, wait); !set) {
          return fail(ReadLineFailure::kIo, set.error());
        }
        applied_timeout_ms_ = wait;
      }
    }
    const std::size_t held = buffer_.size();
    // Grow, receive into the new tail, then trim to what arrived, so that the buffer holds only
    // received bytes. With 3 held, a read size of 4096 and 5 received, the size goes from 3 to
    // 4099 to 8; a failed read returns it to 3.
    buffer_.resize(held + read_bytes_);
    const ssize_t n = ::recv(fd_, buffer_.data() + held, read_bytes_, 0);
    const int code = errno;
    buffer_.resize(held + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>();
      if (buffer_.size() > max_line_bytes_) return fail(ReadLineFailure::kTooLong);
      std::string line = std::move(buffer_);
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      buffer_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (n < 0) {
      if (code == EINTR) continue;
      if (!timed_out(code)) return fail(ReadLineFailure::kIo, os_error(code));
    }
    // A read that timed out, or one that brought bytes but no line end yet.
    if (buffer_.find('\n', scanned_) == std::string::npos && clock.monotonic_ms() >= deadline_ms) {
      return fail(ReadLineFailure::kTimedOut);
    }
  }
}

// MSG_PEEK leaves the byte on the socket for the next read_line. End of stream and read errors
// both give false, so false does not mean that the peer is still connected.
bool LineReader::unasked_bytes() const {
  if (!buffer_.empty()) return true;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace qor::core::socket_io
