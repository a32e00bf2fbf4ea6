// Single-instance claim and hand-over over a Unix socket, with the peer's user checked on both
// ends (SO_PEERCRED) so no other user can feed or impersonate the running instance.
#include "platform/webview/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json.h"

namespace platform::webview::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// Settles by an exclusive flock() which process holds a name in a folder, and carries later
// launches to that holder over a Unix socket beside the lock file. claim() decides the role by the
// lock alone: the winner replaces the socket and listens, the loser goes through hand_over(). The
// primary must then call serve(), since until then a launch only queues on the socket and gets no
// answer. Messages have no length prefix: the sender shuts its writing side to end one, and the
// server replies and closes. close() undoes claim() in reverse order.
constexpr std::size_t kMaxMessage = 1024 * 1024;
// Bounds a whole exchange, not one step: connect retries, sending and the wait for the ack on one
// side, reading and replying on the other.
constexpr auto kExchangeBound = std::chrono::seconds(5);
constexpr std::string_view kAck = "ok\n";
// Claims that find the lock file replaced under them before the claim gives up.
constexpr int kInstanceClaimAttempts = 16;

// Reads errno, so it has to run before another call can change it.
Error os_error(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// A folder that only this user may write: ours, a real folder (not a link), no group or other
// write permission.
bool private_folder(const std::filesystem::path& path, bool strict_mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Strict refuses even read access: 0755 & 077 leaves 055. Otherwise only write bits count: 0755
  // & 022 is 0 and passes, 0775 leaves 020 and fails.
  const mode_t forbidden = strict_mode ? 077 : 022;
  return (st.st_mode & forbidden) == 0;
}

// The name becomes part of two file names, so without a slash or a leading dot it cannot lead out
// of the folder. The spelled-out ranges do not depend on the locale.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::expected<sockaddr_un, Error> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The >= keeps a byte for the ending null: with Linux's 108-byte sun_path, 107 bytes of path fit
  // and 108 are refused instead of cut.
  if (text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(Error("the instance socket path is too long: " + text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel supplies these credentials, not the peer. The connecting side sees those of the
// process that called listen(), the accepting side those of the one that called connect(). A
// failed lookup counts as another user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return length == sizeof(cred) && cred.uid == ::getuid();
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so a signal that interrupts poll() does not lengthen the wait. A
    // remainder under one millisecond truncates to 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or an error on the descriptor also lands here; the send() or recv() that follows
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which ends the process by
    // default. send() may take only part of the data; the loop sends the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most `limit` bytes; nullopt on time-out, error or
// a longer message.
std::optional<std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds `limit`. With the ack's 3 bytes as the
    // limit, "ok\n" passes and a fourth byte gives nullopt.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Owns one descriptor and closes it on every way out of its scope. release() passes the ownership
// to the caller and leaves -1, which the destructor skips.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Succeeds only when the exact ack comes back, which the server sends after its `deliver` has
// returned. Any other ending is an error, so the caller never takes an unconfirmed launch as
// handed over.
std::expected<void, Error> hand_over(const std::filesystem::path& socket_path,
                                     const Handover& handover) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const auto deadline = Clock::now() + kExchangeBound;
  // The holder may still be starting: its lock is taken before its socket listens.
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return std::unexpected(os_error("socket"));
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
      // ENOENT means the socket is not bound yet, ECONNREFUSED that nobody listens on it yet,
      // EAGAIN that the queue of waiting connections is full. These can pass, so a new socket is
      // tried every 50 ms until the deadline; other errors end the attempt at once.
      if ((errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) &&
          Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return std::unexpected(os_error("the running instance cannot be reached"));
    }
    if (!peer_is_us(fd.fd)) {
      return std::unexpected(Error("the instance socket belongs to another user"));
    }
    // The shutdown gives the server's read_all() its end of stream. Without it both sides would
    // wait for each other until the time ran out.
    if (!write_all(fd.fd, encode_handover(handover), deadline) || ::shutdown(fd.fd, SHUT_WR) != 0) {
      return std::unexpected(Error("the running instance did not take the launch"));
    }
    auto ack = read_all(fd.fd, kAck.size(), deadline);
    if (!ack || *ack != kAck) {
      return std::unexpected(Error("the running instance did not acknowledge the launch"));
    }
    return {};
  }
}

}  // namespace

std::expected<std::filesystem::path, Error> runtime_folder() {
  // An unset, empty or relative value, or a folder others may write, is not an error: the
  // temporary folder is used instead.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (private_folder(xdg, false)) return std::filesystem::path(xdg);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::filesystem::path folder = base / ("veldro-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("cannot create " + folder.string()));
  }
  // EEXIST was accepted above, and in a shared temporary folder anybody may have made that name
  // first, so the folder is checked after mkdir(), whoever made it.
  if (!private_folder(folder, true)) {
    return std::unexpected(Error(folder.string() + " is not a private folder of this user"));
  }
  return folder;
}

std::string encode_handover(const Handover& handover) {
  base::json::Value message = base::json::Value::object();
  message["argv"] = handover.argv;
  message["cwd"] = handover.cwd;
  return base::json::write(message);
}

// Accepts exactly the two members encode_handover() writes; a new member there has to be allowed
// here too, or the primary drops the launch. An empty argv array is valid.
std::expected<Handover, Error> decode_handover(std::string_view text) {
  base::json::ParseOptions options;
  options.max_bytes = kMaxMessage;
  options.max_depth = 4;
  auto parsed = base::json::parse(text, options);
  if (!parsed) return std::unexpected(Error("bad hand-over: " + parsed.error().text()));
  if (!parsed->is_object()) return std::unexpected(Error("bad hand-over: not an object"));
  if (auto only = base::json::only_members(*parsed, {"argv", "cwd"}); !only) {
    return std::unexpected(Error("bad hand-over: " + only.error()));
  }
  auto cwd = base::json::get_string(*parsed, "cwd");
  if (!cwd) return std::unexpected(Error("bad hand-over: " + cwd.error()));
  auto argv = parsed->find("argv");
  if (argv == parsed->end() || !argv->is_array()) {
    return std::unexpected(Error("bad hand-over: member \"argv\": expected an array"));
  }
  Handover out;
  out.cwd = std::move(*cwd);
  for (const base::json::Value& arg : *argv) {
    if (!arg.is_string()) {
      return std::unexpected(Error("bad hand-over: member \"argv\": expected strings"));
    }
    out.argv.push_back(arg.get<std::string>());
  }
  return out;
}

// The serving thread polls stop_pipe[0]; close() writes to stop_pipe[1] to wake it from a poll()
// without a time limit.
struct SingleInstance::Server {
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
};

// The lock and the listener stay in Fd guards until the last step has succeeded, so an early
// return closes them, and the destructor of the half-made instance finds only -1 descriptors and
// removes no files.
std::expected<std::unique_ptr<SingleInstance>, Error> SingleInstance::claim(
    std::string_view identifier, const std::filesystem::path& folder, const Handover& handover) {
  if (!valid_identifier(identifier)) {
    return std::unexpected(Error("invalid instance name \"" + std::string(identifier) + "\""));
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  const std::filesystem::path lock_path = folder / (std::string(identifier) + ".lock");
  self->socket_path_ = folder / (std::string(identifier) + ".sock");
  // Checked before the lock file is opened, so a path that is too long leaves nothing behind.
  auto address = socket_address(self->socket_path_);
  if (!address) return std::unexpected(address.error());

  // The holder removes the lock file when it ends, while it still holds the lock: a lock taken
  // on a file that is no longer at the path was taken on the file of an instance that ended,
  // and is taken again on the file now there.
  Fd lock;
  for (int attempt = 0;; ++attempt) {
    Fd opened(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (opened.fd < 0) return std::unexpected(os_error("cannot open " + lock_path.string()));
    if (::flock(opened.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        return std::unexpected(os_error("cannot lock " + lock_path.string()));
      }
      if (auto sent = hand_over(self->socket_path_, handover); !sent) {
        return std::unexpected(sent.error());
      }
      self->role_ = Role::kHandedOver;
      return self;
    }
    struct stat held {};
    struct stat named {};
    // Example: we open inode 10, its holder removes it and ends, and another launch creates inode
    // 11 at the path. Our lock on 10 then excludes nobody; the numbers differ, so the next round
    // opens 11 and finds it locked. A missing path fails lstat() and is retried as well.
    if (::fstat(opened.fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lock.fd = opened.release();
      break;
    }
    if (attempt + 1 >= kInstanceClaimAttempts) {
      return std::unexpected(Error("cannot lock " + lock_path.string() + ": it keeps changing"));
    }
  }

  // We hold the lock, so a socket left at the path belongs to an instance that ended.
  ::unlink(self->socket_path_.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return std::unexpected(os_error("socket"));
  // bind() creates the socket file with the mode the umask leaves, so group and others get no
  // access from the first moment. The umask belongs to the whole process, hence its return right
  // after.
  const mode_t old_mask = ::umask(077);
  const int bound =
      ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error("cannot bind " + self->socket_path_.string()));
  if (::listen(listener.fd, 8) != 0) return std::unexpected(os_error("listen"));
  self->role_ = Role::kPrimary;
  self->lock_path_ = lock_path;
  self->lock_fd_ = lock.release();
  self->listen_fd_ = listener.release();
  return self;
}

SingleInstance::~SingleInstance() { close(); }

// Does nothing for a handed-over instance, after close() or when already serving. `deliver` must
// not call close(), which joins the thread `deliver` runs on.
void SingleInstance::serve(std::function<void(Handover)> deliver) {
  if (role_ != Role::kPrimary || listen_fd_ < 0 || server_) return;
  auto server = std::make_unique<Server>();
  if (::pipe2(server->stop_pipe, O_CLOEXEC) != 0) return;
  const int listen_fd = listen_fd_;
  const int stop_fd = server->stop_pipe[0];
  server->thread = std::thread([listen_fd, stop_fd, deliver = std::move(deliver)] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so waiting launches cannot put off a stop.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.fd < 0) continue;
      // Only a launch by the same user may reach the running instance.
      if (!peer_is_us(client.fd)) continue;
      const auto deadline = Clock::now() + kExchangeBound;
      auto text = read_all(client.fd, kMaxMessage, deadline);
      if (!text) continue;
      auto handover = decode_handover(*text);
      // Leaving the round closes the client without an ack, which its hand_over() reports as an
      // error.
      if (!handover) continue;
      // Runs before the ack, so an ack means delivered. The deadline set before reading still
      // counts: when `deliver` outlasts it, no ack is sent.
      deliver(std::move(*handover));
      (void)write_all(client.fd, kAck, deadline);
    }
  });
  server_ = std::move(server);
}

void SingleInstance::close() {
  if (server_) {
    if (server_->stop_pipe[1] >= 0) {
      const char byte = 0;
      (void)!::write(server_->stop_pipe[1], &byte, 1);
    }
    // Joined before any descriptor is closed, since the thread uses their plain numbers, which the
    // system may give out again. This waits for an exchange in progress.
    if (server_->thread.joinable()) server_->thread.join();
    for (int fd : server_->stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
    server_.reset();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    // Removed before it is released, so nobody can take a lock on a file that then goes.
    ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
    // The -1 makes a second call, such as the destructor's after an explicit close(), leave alone
    // files that may by then belong to a new holder.
    lock_fd_ = -1;
  }
}

}  // namespace platform::webview::gtk
