// Fake relay over loopback HTTPS, and consistent reply records for scripting it.
#include "testing/fake_relay.h"

#include <utility>

namespace fixtures {
namespace {

// Scripts a loopback HTTPS server as a relay and builds the JSON records its replies carry. Short
// relay paths such as "poll" gain the "/hosted/desktop/" prefix both when a reply is scripted and
// when recorded requests are filtered, so a test uses the same name on both sides. The record
// builders draw on one set of identity fields, so ids agree between a pairing, a consent and an
// offer as long as the fields are not changed in between.
std::string route(std::string_view relay_path) {
  return "/hosted/desktop/" + std::string(relay_path);
}

}  // namespace

FakeRelay::FakeRelay(LoopbackServer::Cert cert, std::vector<std::string> host_names)
    : server_(LoopbackServer::Tls::kOn, std::move(host_names), cert) {}

base::HttpRouting FakeRelay::routing() const { return server_.routing(kHost, 443); }

void FakeRelay::reply(std::string_view relay_path, ScriptedReply reply) {
  server_.script(route(relay_path), std::move(reply));
}

void FakeRelay::reply_json(std::string_view relay_path, const base::json::Value& value,
                           int status) {
  reply(relay_path, json(value, status));
}

void FakeRelay::reply_sequence(std::string_view relay_path, std::vector<ScriptedReply> replies) {
  server_.script_sequence(route(relay_path), std::move(replies));
}

ScriptedReply FakeRelay::json(const base::json::Value& value, int status) {
  return json_reply(value, status);
}

std::vector<RecordedRequest> FakeRelay::requests() const { return server_.requests(); }

std::vector<RecordedRequest> FakeRelay::requests(std::string_view relay_path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : server_.requests()) {
    // The whole path must match, so asking for "pair" does not pick up requests to "files/pair".
    if (request.path == route(relay_path)) matching.push_back(std::move(request));
  }
  return matching;
}

base::json::Value RelayIdentity::pair(std::optional<base::json::Value> standing) const {
  base::json::Value value = {
      {"device_id", device},   {"device_token", device_token}, {"origin", origin},
      {"company_id", company}, {"worker_id", worker},
  };
  // The key is left out entirely when no standing record is given, which a reader can tell apart
  // from a null one.
  if (standing) value["standing"] = std::move(*standing);
  return value;
}

base::json::Value RelayIdentity::consent(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms,
                                         bool standing) const {
  return {
      {"consent_id", consent_id},
      {"session_id", session},
      {"generation", 1},
      {"origin", origin},
      {"company", company},
      {"worker", worker},
      {"device", device},
      {"session", session},
      {"issued_at_ms", issued_at_ms},
      {"expires_at_ms", expires_at_ms},
      {"standing", standing},
  };
}

base::json::Value RelayIdentity::authority(std::uint64_t checked_at_ms,
                                           std::uint64_t valid_until_ms,
                                           std::optional<std::string> scope_session) const {
  // `scope_session` replaces just the session, so a test can make an authority that disagrees with
  // the identity in that one field.
  return {
      {"scope",
       {{"origin", origin},
        {"company", company},
        {"worker", worker},
        {"device", device},
        {"session", scope_session.value_or(session)},
        {"task", task},
        {"runtime", runtime}}},
      {"permitted", true},
      {"task_running", true},
      {"device_online", true},
      {"checked_at_ms", checked_at_ms},
      {"valid_until_ms", valid_until_ms},
  };
}

base::json::Value RelayIdentity::offer(std::string_view id, std::string_view action,
                                       std::string_view arguments, std::uint64_t now_ms) const {
  // `arguments` travels as a JSON string, not as a nested object. The authority is checked at
  // `now_ms` and ends 5,000 ms later: 1,000 gives 6,000.
  return {
      {"id", id},
      {"action", action},
      {"arguments", arguments},
      {"authority", authority(now_ms, now_ms + 5'000)},
      {"now_ms", now_ms},
  };
}

base::json::Value RelayIdentity::started(std::uint64_t now_ms) const {
  return {
      {"authority", authority(now_ms, now_ms + 5'000)}, {"now_ms", now_ms}, {"allow_start", true}};
}

base::json::Value RelayIdentity::fresh(std::uint64_t now_ms) const {
  // The same authority as started(), but the verdict is under "allowed" instead of "allow_start".
  return {{"authority", authority(now_ms, now_ms + 5'000)}, {"now_ms", now_ms}, {"allowed", true}};
}

}  // namespace fixtures
