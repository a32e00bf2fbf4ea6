// The one HTTP client of the program, over libcurl. Each use states its policy: allowed schemes,
// time limits and reply cap. Proxies (including the environment's) are never used, redirects are
// never followed, and TLS is always verified against the system trust store, parsed once per
// process and shared by every connection.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Where requests really go. Empty in production. Tests map a host name onto a loopback port
// (curl's connect-to: "host:443:127.0.0.1:54321") and add their own CA, without touching the
// scheme, host or port rules of the code under test.
struct HttpRouting {
  std::vector<std::string> connect_to;
  std::string extra_ca_file;  // trusted in addition to the system store
};

// Exchanges of one client with one origin (scheme, host, port) that run at once; further ones
// wait for one of them to end, within their own time limit.
inline constexpr int kConnectionsPerHost = 6;

struct HttpPolicy {
  std::vector<std::string> schemes{"https"};  // lowercase, without ":"
  std::int64_t connect_timeout_ms = 5'000;
  std::int64_t total_timeout_ms = 10'000;  // whole exchange, unless the request overrides it
  std::uint64_t reply_cap = 1024 * 1024;   // inclusive; unless the request overrides it
  HttpRouting routing;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;                    // read by base::Url; curl gets its serialisation
  HttpHeaders headers;                // sent in this order
  std::optional<std::string> bearer;  // "Authorization: Bearer <token>", never logged
  std::optional<std::string> body;    // sent as is when present
  std::optional<std::int64_t> total_timeout_ms;
  std::optional<std::uint64_t> reply_cap;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when absent
  HttpHeaders headers;       // names lowercased, in arrival order
  std::string body;
  std::uint64_t elapsed_ms = 0;  // from just before sending to the end of the body
};

enum class HttpFailure {
  kRefusedUrl,  // not a valid URL, a scheme the policy does not allow, or a method, header or
                // bearer that cannot be sent as given; nothing was sent
  kNoAnswer,    // connection, TLS or send failed, or no reply head arrived
  kReadFailed,  // the reply head arrived but reading the body failed
  kOverCap,     // the declared length or the body read so far passed the cap
  kTimedOut,    // a time limit passed (a limit of zero or less: nothing was sent)
  kStopped,     // a callback of the receiver ended the exchange
  kCancelled,   // the caller's stop token asked the exchange to end (maybe before sending)
};

struct HttpError {
  HttpFailure failure;
  std::string detail;  // curl's text; never holds the bearer
  // With kNoAnswer: the peer was never reached (its name did not resolve, it refused the
  // connection, or the TLS handshake failed), as opposed to a connection that broke.
  bool unreachable = false;
};

// Takes a reply as it arrives, for bodies followed piece by piece or judged by their head before
// any of them is read. With a receiver the response's body stays empty and the reply cap still
// holds. Any callback that returns false ends the exchange at once (kStopped); each may be empty.
struct HttpReceiver {
  // The final reply head: status and headers (names lowercased, in arrival order).
  std::function<bool(long status, const HttpHeaders& headers)> on_head;
  // The body, piece by piece, in order.
  std::function<bool(std::string_view piece)> on_body;
  // Asked all through the exchange, about once a second even while nothing arrives.
  std::function<bool()> keep_going;
};

class HttpClient {
 public:
  explicit HttpClient(HttpPolicy policy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once; connections are pooled per client, at most
  // kConnectionsPerHost to one origin at once (a send waits for a free one). A stop
  // requested on `stop` abandons the exchange at once, from any thread: the call returns
  // kCancelled and the connection it was using is closed, not pooled.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token stop = {}) const;
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const HttpReceiver& receiver,
                                              std::stop_token stop = {}) const;

  const HttpPolicy& policy() const;

 private:
  std::expected<HttpResponse, HttpError> exchange(const HttpRequest& request,
                                                  const HttpReceiver* receiver,
                                                  const std::stop_token& stop) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Process-wide TLS and curl initialisation; runs once, whoever calls first. HttpClient calls it
// on its first send.
void initialize_tls();

namespace http_testing {
// Whole-system tests that hold a peer's reply past its time limit cap every time limit of every
// client at `cap_ms` (0 lifts the cap), so that a stalled exchange costs them seconds, not
// minutes. A whole exchange's limit above the cap ends it once its reply has not come, or come
// slower than 64 KiB a second, for the cap's whole seconds; a reply that keeps coming faster
// runs to the exchange's own limit, however long a busy machine makes it take. Process-wide; the
// program never sets it.
void cap_time_limits(std::int64_t cap_ms);
// Tests of what a connection sends in pieces give every new connection of every client a send
// buffer of `bytes` (0 leaves the system's). Process-wide; the program never sets it.
void shrink_send_buffers(int bytes);
// Whether initialize_tls has run in this process.
bool tls_started();
}  // namespace http_testing

namespace http_detail {
// What a client with an extra CA trusts: the roots of curl's default CA file, then the extra CA
// (PEM). Exposed for tests.
std::expected<std::string, std::string> trust_bundle(const std::string& extra_ca_file);
// How many times this process has parsed a set of trusted roots: once for the system's, once per
// distinct extra CA in use, never per client or connection. Exposed for tests.
std::uint64_t trust_parses();
}  // namespace http_detail

}  // namespace base
