// Loopback HTTP and HTTPS servers with scripted replies, for tests. They can misbehave on purpose
// (lie about Content-Length, stall, close mid-body) so clients are tested against real sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace fixtures {

struct ScriptedReply {
  int status = 200;
  // Sent as given, in order. With "Connection: close" among them the server closes the
  // connection after this reply (so a lying length ends in a truncated read, not a stall).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to send (may lie); default the body's size. Not sent when `headers` already
  // holds a Content-Length, or when `chunked`.
  std::optional<std::uint64_t> declared_length;
  bool chunked = false;  // chunked transfer encoding instead of a length
  std::chrono::milliseconds delay_before_head{0};
  // Runs on the server's thread before the head is sent; the reply waits until it returns (a test
  // holds a reply while it acts on the client).
  std::function<void()> before_head;
  // Called when the client hangs up while the reply is held back by a delay (a server that stops
  // calls nothing), on the server's thread.
  std::function<void()> on_client_gone;
  std::chrono::milliseconds delay_mid_body{0};  // after the first half of the body
  bool close_mid_body = false;                  // send half the body, then close abruptly
  // Send nothing and reset the connection (after delay_before_head), as a peer that crashed
  // mid-exchange does.
  bool reset = false;
  // After the body: more of it, a piece per call (never empty), `more_every` apart, until the
  // producer gives nullopt, the client goes away or the server stops. An endless or trickling
  // body; a chunked reply frames each piece.
  std::function<std::optional<std::string>()> more;
  std::chrono::milliseconds more_every{0};
};

struct RecordedRequest {
  std::string method, target, path, query;                   // target = path + ("?" + query)
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in order
  std::string body;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name (case-insensitive) arrived.
  std::size_t header_count(std::string_view name) const;
};

// A reply (200 unless told) holding `value` as compact JSON, with its content type.
ScriptedReply json_reply(const base::json::Value& value, int status = 200);

class LoopbackServer {
 public:
  enum class Tls { kOff, kOn };
  // kIssuedByCa: a leaf signed by the server's test CA (the CA in ca_file()).
  // kSelfSigned: a self-signed leaf for the same names, which no client trusts.
  // kExpired: a leaf signed by the test CA whose validity ended a day ago.
  enum class Cert { kIssuedByCa, kSelfSigned, kExpired };

  // Binds 127.0.0.1 on a free port, or on `port` when it is not 0 (a port in use ends the
  // process). With TLS, serves a leaf certificate for `host_names` (plus the IP 127.0.0.1, so
  // base_url() works) signed by a test CA generated at start. A leaf for the wrong host is simply
  // a server made with other host names.
  explicit LoopbackServer(Tls tls = Tls::kOff, std::vector<std::string> host_names = {"localhost"},
                          Cert cert = Cert::kIssuedByCa, std::uint16_t port = 0);
  ~LoopbackServer();  // stops and joins everything, open keep-alive connections included
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"

  // The reply for one path (the query is ignored when matching).
  void script(std::string path, ScriptedReply reply);
  // Replies for one path, in turn; the last one repeats.
  void script_sequence(std::string path, std::vector<ScriptedReply> replies);
  // For paths without a script. Without a handler, unscripted paths give 404.
  void set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted TCP connections
  // Connections still open: a client that hangs up, even while its reply is held back by a
  // delay, stops counting as soon as the server notices (within a few milliseconds).
  std::size_t open_connections() const;

  std::string ca_file() const;  // path of a PEM file holding the test CA (TLS only; else "")
  std::string ca_pem() const;   // the same PEM text

  // curl connect-to mapping so "https://<host>:<as_port>/" reaches this server unchanged:
  // "<host>:<as_port>:127.0.0.1:<port>".
  std::string connect_to(std::string_view host, std::uint16_t as_port = 443) const;
  // connect_to() plus, with TLS, ca_file() as the extra CA.
  base::HttpRouting routing(std::string_view host, std::uint16_t as_port = 443) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener that only counts connections and answers nothing useful: it accepts and closes at
// once. A redirect target, or an environment proxy that must see no traffic.
class CountingListener {
 public:
  CountingListener();  // binds 127.0.0.1 on a free port
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "http://127.0.0.1:<port>/" of a port that was free a moment ago and has nothing listening: a
// console that refuses the connection.
std::string refusing_url();

}  // namespace fixtures
