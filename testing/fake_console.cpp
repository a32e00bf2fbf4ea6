// The fake console: a route table in front of the loopback server, and its script format.
#include "testing/fake_console.h"

#include <algorithm>

#include "testing/fake_drafts.h"

namespace fixtures {
namespace {

using base::json::Value;

// Answers each request the loopback server receives by its method and path: a scripted reply or
// handler first, then the fallback, then the echo, and a 404 when none applies. Requests are
// answered while a test may be changing the routes, so the shared settings are read under mutex_,
// and handlers, fallback and observer are called after it is released. A script has to pass
// load_script, which reports bad input as a message, before apply_script, which reads its members
// without checks.
ScriptedReply not_found() { return FakeConsole::json({{"error", "not_found"}}, 404); }

// Used twice on each scripted reply: load_script wants only the error, apply_script the value. The
// messages do not name the route, since load_script puts that in front.
std::expected<ScriptedReply, std::string> read_reply(const Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("a reply must be an object"));
  if (auto known = base::json::only_members(
          value, {"status", "json", "body", "headers", "delay_ms", "declared_length",
                  "delay_mid_body_ms", "close_mid_body"});
      !known) {
    return std::unexpected(known.error());
  }
  ScriptedReply reply;
  auto status = base::json::get_optional_u32(value, "status");
  // Two layers: the outer one fails on a wrong type, the inner one is empty when the member is
  // absent. A missing status thus becomes 200, while one written as a string is refused.
  if (!status) return std::unexpected(status.error());
  if (status->value_or(200) < 100 || status->value_or(200) > 599) {
    return std::unexpected(std::string("member \"status\": expected 100 to 599"));
  }
  reply.status = static_cast<int>(status->value_or(200));
  // Tested by presence, not by value, because null is a valid reply: {"json": null} sends the text
  // "null".
  const bool has_json = value.contains("json");
  auto body = base::json::get_optional_string(value, "body");
  if (!body) return std::unexpected(body.error());
  // `*body` asks whether the member is there, so even an empty "body" next to "json" is refused.
  if (has_json && *body) {
    return std::unexpected(std::string("a reply has \"json\" or \"body\", not both"));
  }
  if (has_json) {
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = base::json::write(value.at("json"));
  } else if (*body) {
    reply.body = std::move(**body);
  }
  if (value.contains("headers")) {
    const Value& headers = value.at("headers");
    if (!headers.is_object()) {
      return std::unexpected(std::string("member \"headers\": expected an object of strings"));
    }
    for (const auto& [name, header] : headers.items()) {
      if (!header.is_string()) {
        return std::unexpected("member \"headers\": \"" + name + "\" is not a string");
      }
      // Appended in addition to what is already there, after the Content-Type that "json" sets.
      reply.headers.emplace_back(name, header.get<std::string>());
    }
  }
  auto delay = base::json::get_optional_u32(value, "delay_ms");
  if (!delay) return std::unexpected(delay.error());
  reply.delay_before_head = std::chrono::milliseconds(delay->value_or(0));
  auto declared = base::json::get_optional_u64(value, "declared_length");
  if (!declared) return std::unexpected(declared.error());
  // No default is filled in, unlike for the delays: an absent length stays absent and so differs
  // from a declared 0.
  reply.declared_length = *declared;
  auto mid = base::json::get_optional_u32(value, "delay_mid_body_ms");
  if (!mid) return std::unexpected(mid.error());
  reply.delay_mid_body = std::chrono::milliseconds(mid->value_or(0));
  auto cut = base::json::get_optional_bool(value, "close_mid_body");
  if (!cut) return std::unexpected(cut.error());
  reply.close_mid_body = cut->value_or(false);
  return reply;
}

}  // namespace

FakeConsole::FakeConsole(std::uint16_t port, Scheme scheme)
    : scheme_(scheme),
      server_(scheme == Scheme::kHttps ? LoopbackServer::Tls::kOn : LoopbackServer::Tls::kOff,
              {"localhost"}, LoopbackServer::Cert::kIssuedByCa, port) {
  // The handler keeps `this`. server_ is the last member, so it is built after the mutex and
  // routes that answer uses and destroyed before them.
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeConsole::address() const {
  // 443 is the default port of https, which a normalized URL leaves out; any other port stays in
  // the address.
  if (scheme_ == Scheme::kHttps && server_.port() == 443) return "https://127.0.0.1/";
  return server_.base_url() + "/";
}

std::uint16_t FakeConsole::port() const { return server_.port(); }

std::string FakeConsole::ca_file() const { return server_.ca_file(); }

void FakeConsole::route(std::string method, std::string path, ScriptedReply reply) {
  route_sequence(std::move(method), std::move(path), {std::move(reply)});
}

void FakeConsole::route_json(std::string method, std::string path, const base::json::Value& value,
                             int status) {
  route(std::move(method), std::move(path), json(value, status));
}

void FakeConsole::route_sequence(std::string method, std::string path,
                                 std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  // The whole Route is replaced, so a sequence set again starts from its first reply and an
  // earlier handler is gone.
  routes_[{std::move(method), std::move(path)}] = Route{std::move(replies), 0, nullptr};
}

void FakeConsole::route_handler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // An empty handler leaves a route without replies, which pick answers with the 404.
  routes_[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void FakeConsole::fallback(Fallback fallback) {
  std::lock_guard lock(mutex_);
  // An empty function takes the fallback away again, since pick tests it before the call.
  fallback_ = std::move(fallback);
}

void FakeConsole::echo_hosted(bool on) {
  std::lock_guard lock(mutex_);
  echo_hosted_ = on;
}

ScriptedReply FakeConsole::echo(const RecordedRequest& request) {
  Value headers = Value::array();
  // Pairs in an array rather than an object, so that a repeated header name keeps all its values
  // and the order stays.
  for (const auto& [name, value] : request.headers) headers.push_back(Value::array({name, value}));
  Value bearer = nullptr;
  if (auto authorization = request.header("authorization");
      authorization && authorization->starts_with("Bearer ")) {
    // 7 is the length of "Bearer ": "Bearer abc" gives "abc". Another scheme, or another spelling
    // of the word, leaves null.
    bearer = authorization->substr(7);
  }
  // Looked up in the raw target, because an empty query text alone cannot tell "/hosted/me?" from
  // "/hosted/me"; only the second echoes null.
  const bool has_query = request.target.find('?') != std::string::npos;
  return json({{"method", request.method},
               {"path", request.path},
               {"query", has_query ? Value(request.query) : Value(nullptr)},
               {"bearer", bearer},
               {"headers", headers},
               {"body_length", request.body.size()}});
}

// `script` must come from load_script: the replies are dereferenced and the members read without a
// check. Routes the script does not list stay as they were, and so does the echo mode when the
// script leaves it out.
void FakeConsole::apply_script(const base::json::Value& script) {
  if (script.contains("echo_hosted")) echo_hosted(script.at("echo_hosted").get<bool>());
  for (const Value& entry : script.at("routes")) {
    std::vector<ScriptedReply> replies;
    for (const Value& reply : entry.at("replies")) replies.push_back(*read_reply(reply));
    route_sequence(entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                   std::move(replies));
  }
  check_draft_updates(*this, script);
}

std::vector<RecordedRequest> FakeConsole::requests() const { return server_.requests(); }

// Includes requests that got a 404, since the server's record does not depend on the routes.
// `path` is compared without the query.
std::vector<RecordedRequest> FakeConsole::requests(std::string_view method,
                                                   std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : server_.requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

ScriptedReply FakeConsole::json(const base::json::Value& value, int status) {
  return json_reply(value, status);
}

void FakeConsole::on_request(std::function<void(const RecordedRequest&, int status)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

ScriptedReply FakeConsole::answer(const RecordedRequest& request) {
  ScriptedReply reply = pick(request);
  std::function<void(const RecordedRequest&, int)> observer;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it can be called without the lock; an observer may then set routes or replace
    // itself. It runs before the reply goes back to the server.
    observer = observer_;
  }
  if (observer) observer(request, reply.status);
  return reply;
}

// Settles everything that depends on shared state in one locked block, and calls into the test's
// own functions only after it.
ScriptedReply FakeConsole::pick(const RecordedRequest& request) {
  Handler handler;
  Fallback fallback;
  bool echo_hosted = false;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it == routes_.end()) {
      fallback = fallback_;
      echo_hosted = echo_hosted_;
    } else if (it->second.handler) {
      // A copy, so a handler that replaces its own route does not destroy the function that is
      // running.
      handler = it->second.handler;
    } else {
      Route& route = it->second;
      // Also keeps size() - 1 below from wrapping around on an empty list.
      if (route.replies.empty()) return not_found();
      // With two replies, `next` goes 0, 1, 2 and stays there, while the index goes 0, 1, 1: the
      // last reply repeats.
      ScriptedReply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
      if (route.next < route.replies.size()) ++route.next;
      return reply;
    }
  }
  // Outside the lock: a handler may script further routes.
  if (handler) return handler(request);
  if (fallback) {
    // An empty answer falls through to the echo mode.
    if (auto reply = fallback(request)) return std::move(*reply);
  }
  // The prefix includes the closing slash, so "/hosted" alone gets the 404 even in echo mode.
  return echo_hosted && request.path.starts_with("/hosted/") ? echo(request) : not_found();
}

// Checks the whole script and changes no console, so a mistake in the last route is reported
// before any route is set. The caller passes the returned value to apply_script.
std::expected<base::json::Value, std::string> FakeConsole::load_script(std::string_view text) {
  auto script = base::json::parse(text);
  if (!script) return std::unexpected("not JSON: " + script.error().text());
  if (!script->is_object()) return std::unexpected(std::string("a script must be an object"));
  if (auto known = base::json::only_members(*script, {"routes", "echo_hosted"}); !known) {
    return std::unexpected(known.error());
  }
  // Only the type is checked here; apply_script reads the value.
  if (auto echo = base::json::get_optional_bool(*script, "echo_hosted"); !echo) {
    return std::unexpected(echo.error());
  }
  if (!script->contains("routes") || !script->at("routes").is_array()) {
    return std::unexpected(std::string("member \"routes\": expected an array"));
  }
  for (const Value& entry : script->at("routes")) {
    if (!entry.is_object()) return std::unexpected(std::string("a route must be an object"));
    if (auto known = base::json::only_members(entry, {"method", "path", "replies"}); !known) {
      return std::unexpected(known.error());
    }
    auto method = base::json::get_string(entry, "method");
    if (!method) return std::unexpected(method.error());
    auto path = base::json::get_string(entry, "path");
    if (!path) return std::unexpected(path.error());
    // Routes are compared with the request's path as a whole, so one without the leading slash
    // would not match an ordinary request.
    if (!path->starts_with('/')) {
      return std::unexpected("route \"" + *path + "\": a path begins with \"/\"");
    }
    // An empty list is refused because pick would answer such a route with a 404, as if it had not
    // been scripted.
    if (!entry.contains("replies") || !entry.at("replies").is_array() ||
        entry.at("replies").empty()) {
      return std::unexpected("route \"" + *path + "\": \"replies\" must be a non-empty array");
    }
    for (const Value& reply : entry.at("replies")) {
      // The reply read here is dropped. An error comes out as, for example, route "/hosted/me":
      // member "status": expected 100 to 599.
      if (auto read = read_reply(reply); !read) {
        return std::unexpected("route \"" + *path + "\": " + read.error());
      }
    }
  }
  return std::move(*script);
}

}  // namespace fixtures
