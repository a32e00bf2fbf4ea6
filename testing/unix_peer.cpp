// A scripted Unix-socket peer: an accept thread and one handler thread per connection.
#include "testing/unix_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fixtures {

// The connection borrows the descriptor and never closes it; UnixPeer does that once the handler
// threads have been joined.
UnixPeerConnection::UnixPeerConnection(int fd, std::function<void(std::string)> record)
    : fd_(fd), record_(std::move(record)) {}

UnixPeerConnection::~UnixPeerConnection() = default;

std::optional<std::string> UnixPeerConnection::read_line() {
  for (;;) {
    // One recv may bring several lines or part of one, so the buffer is searched before reading
    // again. After "a\nb" arrives, "a" is returned and "b" waits for its newline.
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      record_(line);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // On end of stream or an error, an unfinished last line is neither returned nor recorded.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads straight from the socket, so bytes that read_line() has already buffered are not counted.
// `most` must be at least 1, since a zero-length read returns 0, which means closed here.
bool UnixPeerConnection::read_some(std::size_t most) {
  std::string chunk(most, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool UnixPeerConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A short send is continued from the remaining bytes.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void UnixPeerConnection::wait_for_close() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void UnixPeerConnection::wait_without_reading() {
  // POLLRDHUP reports that the client closed its side even while unread data is still queued.
  pollfd watch{fd_, POLLRDHUP, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
}

// Shuts the socket down but keeps the descriptor, so its number cannot be reused while UnixPeer
// still lists it.
void UnixPeerConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

UnixPeer::UnixPeer(Handler handler, std::filesystem::path path) : handler_(std::move(handler)) {
  if (path.empty()) {
    dir_.emplace();
    path = dir_->path() / "peer.sock";
  }
  path_ = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict limit leaves room for the terminating zero, which the zeroed address already holds.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path_.data(), path_.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen on " + path_);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

UnixPeer::~UnixPeer() {
  // Wakes the accept call and every handler blocked in a read.
  ::shutdown(listener_, SHUT_RDWR);
  // Once this thread has ended, nothing adds to `threads_` or `open_fds_`, so the loops after the
  // locked block can walk them without the mutex.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding the mutex: a handler that is still recording a line needs it to finish.
  for (auto& thread : threads_) thread.join();
  for (const int fd : open_fds_) ::close(fd);
  ::close(listener_);
  ::unlink(path_.c_str());
}

std::vector<std::string> UnixPeer::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void UnixPeer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int index = accepted_.fetch_add(1);
    // The descriptor and its thread are listed under one lock. The callback inside takes the same
    // mutex later, on the handler's own thread.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      UnixPeerConnection connection(fd, [this](std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      });
      handler_(connection, index);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace fixtures
