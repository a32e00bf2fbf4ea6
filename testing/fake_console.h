// A fake company console over the loopback server: replies scripted per route (method and path),
// a record of every request it received, and a script file format that the program
// veldro-fake-console reads, so a person can point the application at it. Plain http on
// 127.0.0.1 is a console address the application accepts, so the code under test runs unchanged;
// the desktop and folder routes need https, which it serves with a leaf of a test CA.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/loopback_server.h"

namespace fixtures {

class FakeConsole {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
  // Asked about a request that no route answers: its reply, or nothing to leave it to the echo
  // mode or the 404.
  using Fallback = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;
  enum class Scheme { kHttp, kHttps };

  // Listens on 127.0.0.1: on a free port, or on `port` when it is not 0. With kHttps its leaf
  // (for localhost and 127.0.0.1) is issued by a test CA made at start (ca_file()).
  explicit FakeConsole(std::uint16_t port = 0, Scheme scheme = Scheme::kHttp);

  // "http://127.0.0.1:<port>/" or "https://127.0.0.1:<port>/" (the port left out when it is
  // 443): an address the console rules accept.
  std::string address() const;
  std::uint16_t port() const;
  // The PEM file of the test CA behind the https leaf; empty for http.
  std::string ca_file() const;

  // Replies for one route, matched by exact method and path (the query is ignored). A sequence
  // is answered in turn and its last reply repeats; a handler decides each reply itself. A route
  // set again replaces the earlier one. Unscripted routes answer 404 with a JSON error.
  void route(std::string method, std::string path, ScriptedReply reply);
  void route_json(std::string method, std::string path, const base::json::Value& value,
                  int status = 200);
  void route_sequence(std::string method, std::string path, std::vector<ScriptedReply> replies);
  void route_handler(std::string method, std::string path, Handler handler);
  // Consulted for requests no route answers, before the echo mode; one at a time (a later one
  // replaces it).
  void fallback(Fallback fallback);

  // Echo mode: every request under "/hosted/" that no route answers gets a 200 JSON reply of what
  // arrived: {"method", "path", "query" (null when there is none), "bearer" (the token of an
  // "authorization: Bearer" header, else null), "headers" ([name, value] pairs, names lowercased,
  // in arrival order), "body_length"}. Scripted routes still answer first.
  void echo_hosted(bool on = true);
  static ScriptedReply echo(const RecordedRequest& request);

  // Adds every route of a script (see load_script), and its echo mode.
  void apply_script(const base::json::Value& script);

  // Called with every request and the status of its reply, on the server's thread.
  void on_request(std::function<void(const RecordedRequest&, int status)> observer);

  // Every request received, in arrival order; or those of one route.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

  // A 200 (or `status`) reply holding `value` as compact JSON.
  static ScriptedReply json(const base::json::Value& value, int status = 200);

  // Reads a script: {"routes": [{"method": "GET", "path": "/hosted/me", "replies": [reply...]}],
  // "echo_hosted": true} (the echo optional) where each reply is {"status": 200, "json": <any
  // value>} or {"status": 200, "body": "text"}, with optional "headers" (an object of strings;
  // a redirect is a 3xx with "Location"), "delay_ms" (before the head), "declared_length" (a
  // Content-Length that may lie; with "Connection: close" among the headers a short body ends
  // the connection), "delay_mid_body_ms" (a slow body) and "close_mid_body" (a cut body). Read
  // strictly: unknown members, duplicate keys and wrong types are refused with a message naming
  // them.
  static std::expected<base::json::Value, std::string> load_script(std::string_view text);

  LoopbackServer& server() { return server_; }

 private:
  struct Route {
    std::vector<ScriptedReply> replies;
    std::size_t next = 0;
    Handler handler;
  };

  ScriptedReply answer(const RecordedRequest& request);
  ScriptedReply pick(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mutex_
  std::function<void(const RecordedRequest&, int)> observer_;    // guarded by mutex_
  Fallback fallback_;                                            // guarded by mutex_
  bool echo_hosted_ = false;                                     // guarded by mutex_
  Scheme scheme_;
  LoopbackServer server_;
};

}  // namespace fixtures
