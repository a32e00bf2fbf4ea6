// Loopback HTTP and HTTPS servers with scripted replies, for tests. Plain POSIX sockets and
// OpenSSL with a thread per connection, so a reply can lie about its length, stall or close
// mid-body, which ready-made servers will not do.
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/test_certs.h"

namespace fixtures {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "loopback server: %s failed\n", what);
  std::abort();
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lowercase(a) == lowercase(b); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A SIGPIPE from writing to a socket the client already closed must not end the test process;
// blocked in this thread, the write fails with EPIPE instead.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Listens on 127.0.0.1 at `port`, or a free port for 0; returns the socket and the port.
std::pair<int, std::uint16_t> listen_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  // Room for a burst of connects: a full queue drops SYNs, which cost the client 1, 3, 7 s each.
  if (listen(fd, SOMAXCONN) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return {fd, ntohs(addr.sin_port)};
}

// An accept loop that can be woken and stopped: poll on the listener and a pipe.
class Acceptor {
 public:
  explicit Acceptor(std::uint16_t wanted = 0) {
    auto [fd, port] = listen_loopback(wanted);
    listen_fd_ = fd;
    port_ = port;
    if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  }
  ~Acceptor() {
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::uint16_t port() const { return port_; }
  // Next accepted socket, or -1 once stop() was called.
  int accept_next() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0) return -1;
      if (fds[0].revents != 0) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // Heads and bodies go out in separate writes; without this each reply would wait
          // for the client's delayed acknowledgement.
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          return fd;
        }
      }
    }
  }
  void stop() {
    char byte = 0;
    [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
  }

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// One accepted connection, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Bytes read into `out`; false at end of stream or on an error.
  bool read_some(std::string& out) {
    char buf[16 * 1024];
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Script {
  std::vector<ScriptedReply> replies;
  std::size_t next = 0;
};

}  // namespace

ScriptedReply json_reply(const base::json::Value& value, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = base::json::write(value);
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

struct LoopbackServer::Impl {
  explicit Impl(std::uint16_t port) : acceptor(port) {}

  Tls tls;
  TempDir dir;
  std::string ca_pem;
  std::string ca_path;
  SSL_CTX* ssl_ctx = nullptr;
  Acceptor acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Script, std::less<>> scripts;
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> connections{0};
  std::thread accept_thread;

  void setup_tls(const std::vector<std::string>& host_names, Cert cert) {
    TestCa ca;
    ca_pem = ca.cert_pem();
    ca_path = dir.write("ca.pem", ca_pem).string();
    std::vector<std::string> names = host_names;
    names.push_back("127.0.0.1");
    CertAndKey leaf = cert == Cert::kIssuedByCa ? ca.issue_leaf(names)
                      : cert == Cert::kExpired  ? ca.issue_expired_leaf(names)
                                                : make_self_signed_leaf(names);
    ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (ssl_ctx == nullptr) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
    std::string leaf_path = dir.write("leaf.pem", leaf.cert_pem).string();
    std::string key_path = dir.write("leaf.key", leaf.key_pem).string();
    if (SSL_CTX_use_certificate_file(ssl_ctx, leaf_path.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("loading the leaf certificate");
    if (SSL_CTX_use_PrivateKey_file(ssl_ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("loading the leaf key");
  }

  // Waits up to `delay` before going on with the reply on `fd`; false when the server is
  // stopping or the client hung up meanwhile (so a held reply does not outlive its client), and
  // then `gone` is told about a client that hung up.
  bool pause(std::chrono::milliseconds delay, int fd, const std::function<void()>& gone = {}) {
    constexpr std::chrono::milliseconds kSlice{5};
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      {
        std::unique_lock lock(mu);
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice);
        if (cv.wait_for(lock, slice, [&] { return stopping; })) return false;
      }
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        if (gone) gone();
        return false;
      }
    }
  }

  ScriptedReply reply_for(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> fallback;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      auto it = scripts.find(request.path);
      if (it != scripts.end() && !it->second.replies.empty()) {
        Script& s = it->second;
        ScriptedReply reply = s.replies[std::min(s.next, s.replies.size() - 1)];
        if (s.next < s.replies.size()) ++s.next;
        return reply;
      }
      fallback = handler;
    }
    if (fallback) return fallback(request);
    ScriptedReply not_found;
    not_found.status = 404;
    not_found.headers = {{"Content-Type", "text/plain"}};
    not_found.body = "not found";
    return not_found;
  }

  // Reads one request; nullopt at end of stream or on a malformed request. `keep_alive` says
  // whether the client allows another request on this connection.
  std::optional<RecordedRequest> read_request(Stream& stream, std::string& buffer,
                                              bool& keep_alive) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !stream.read_some(buffer)) return std::nullopt;
    }
    std::string_view head(buffer.data(), head_end);
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string version(line.substr(sp2 + 1));
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n");
      std::string_view h = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      request.headers.emplace_back(lowercase(trim(h.substr(0, colon))),
                                   std::string(trim(h.substr(colon + 1))));
    }
    buffer.erase(0, head_end + 4);
    if (request.header("transfer-encoding")) return std::nullopt;  // clients here send lengths
    std::uint64_t length = 0;
    if (auto cl = request.header("content-length")) {
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec != std::errc() || end != cl->data() + cl->size() || cl->empty() ||
          length > kMaxRequestBody)
        return std::nullopt;
    }
    auto expect = request.header("expect");
    if (expect && iequals(*expect, "100-continue") && buffer.size() < length) {
      if (!stream.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    while (buffer.size() < length) {
      if (!stream.read_some(buffer)) return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    auto connection = request.header("connection");
    keep_alive = version != "HTTP/1.0" && !(connection && iequals(*connection, "close"));
    return request;
  }

  // Sends one reply; false when the connection must end.
  bool send_reply(Stream& stream, int fd, const RecordedRequest& request,
                  const ScriptedReply& reply) {
    if (reply.before_head) reply.before_head();
    if (reply.delay_before_head.count() > 0 &&
        !pause(reply.delay_before_head, fd, reply.on_client_gone)) {
      return false;
    }
    if (reply.reset) {
      linger abortive{1, 0};  // the close that ends the connection sends a reset
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      return false;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      if (iequals(name, "content-length")) has_length = true;
    }
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
          "\r\n";
    }
    head += "\r\n";
    if (!stream.write_all(head)) return false;
    bool no_body = request.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                   (reply.status >= 100 && reply.status < 200);
    if (no_body) return true;

    std::string_view body = reply.body;
    std::string_view first = body.substr(0, body.size() / 2);
    std::string_view second = body.substr(first.size());
    auto send_part = [&](std::string_view part) {
      if (!reply.chunked) return stream.write_all(part);
      if (part.empty()) return true;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      return stream.write_all(size) && stream.write_all(part) && stream.write_all("\r\n");
    };
    if (!send_part(first)) return false;
    if (reply.delay_mid_body.count() > 0 && !pause(reply.delay_mid_body, fd)) return false;
    if (reply.close_mid_body) return false;
    if (!send_part(second)) return false;
    while (reply.more) {
      if (reply.more_every.count() > 0 && !pause(reply.more_every, fd)) return false;
      auto piece = reply.more();
      if (!piece) break;
      if (!send_part(*piece)) return false;
    }
    if (reply.chunked && !stream.write_all("0\r\n\r\n")) return false;
    return true;
  }

  void serve(int fd) {
    block_sigpipe_in_this_thread();
    SSL* ssl = nullptr;
    if (ssl_ctx != nullptr) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ssl = nullptr;
        finish(fd);
        return;
      }
    }
    Stream stream(fd, ssl);
    std::string buffer;
    for (;;) {
      bool keep_alive = false;
      auto request = read_request(stream, buffer, keep_alive);
      if (!request) break;
      ScriptedReply reply = reply_for(*request);
      if (!send_reply(stream, fd, *request, reply) || !keep_alive) break;
      // A reply that says "Connection: close" ends the connection, whatever its length said.
      bool reply_closes = std::any_of(reply.headers.begin(), reply.headers.end(), [](auto& h) {
        return iequals(h.first, "connection") && iequals(trim(h.second), "close");
      });
      if (reply_closes) break;
    }
    // An abrupt end on purpose: no TLS close_notify, so a client sees a truncated stream.
    if (ssl != nullptr) {
      ERR_clear_error();
      SSL_free(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    close(fd);
  }

  void accept_loop() {
    block_sigpipe_in_this_thread();
    for (;;) {
      int fd = acceptor.accept_next();
      if (fd < 0) return;
      connections.fetch_add(1);
      std::lock_guard lock(mu);
      if (stopping) {
        close(fd);
        return;
      }
      open_fds.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Wakes threads blocked reading keep-alive connections; each closes its own socket.
      for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    acceptor.stop();
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu);
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
  }
};

LoopbackServer::LoopbackServer(Tls tls, std::vector<std::string> host_names, Cert cert,
                               std::uint16_t port)
    : impl_(std::make_unique<Impl>(port)) {
  impl_->tls = tls;
  if (tls == Tls::kOn) impl_->setup_tls(host_names, cert);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->acceptor.port(); }

std::string LoopbackServer::base_url() const {
  return std::string(impl_->tls == Tls::kOn ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port());
}

void LoopbackServer::script(std::string path, ScriptedReply reply) {
  script_sequence(std::move(path), {std::move(reply)});
}

void LoopbackServer::script_sequence(std::string path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(path)] = Script{std::move(replies), 0};
}

void LoopbackServer::set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t LoopbackServer::connections() const { return impl_->connections.load(); }

std::size_t LoopbackServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_fds.size();
}

std::string LoopbackServer::ca_file() const { return impl_->ca_path; }

std::string LoopbackServer::ca_pem() const { return impl_->ca_pem; }

std::string LoopbackServer::connect_to(std::string_view host, std::uint16_t as_port) const {
  return std::string(host) + ":" + std::to_string(as_port) + ":127.0.0.1:" + std::to_string(port());
}

base::HttpRouting LoopbackServer::routing(std::string_view host, std::uint16_t as_port) const {
  base::HttpRouting routing;
  routing.connect_to = {connect_to(host, as_port)};
  routing.extra_ca_file = ca_file();
  return routing;
}

struct CountingListener::Impl {
  Acceptor acceptor;
  std::atomic<std::size_t> connections{0};
  std::thread thread;
};

CountingListener::CountingListener() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      int fd = impl->acceptor.accept_next();
      if (fd < 0) return;
      impl->connections.fetch_add(1);
      close(fd);
    }
  });
}

CountingListener::~CountingListener() {
  impl_->acceptor.stop();
  impl_->thread.join();
}

std::uint16_t CountingListener::port() const { return impl_->acceptor.port(); }

std::string CountingListener::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::size_t CountingListener::connections() const { return impl_->connections.load(); }

std::string refusing_url() {
  // A free port, listened on and closed again: nothing answers there.
  const auto [fd, port] = listen_loopback(0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace fixtures
