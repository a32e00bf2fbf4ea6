// The fake update host and its package attacks.
#include "testing/fake_update_server.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace fixtures {

// Answers for an update host on a loopback HTTPS server: a manifest reply, and package replies
// whose bytes, framing or status depend on the chosen attack. Each call builds one reply and
// scripts it under its path, and recorded requests are later filtered by that exact path. The host
// name feeds the certificate names as well as the routing, so host_ must stay declared before
// server_, whose construction reads it.
FakeUpdateServer::FakeUpdateServer(std::string host)
    : host_(std::move(host)), server_(LoopbackServer::Tls::kOn, {host_}) {}

base::HttpRouting FakeUpdateServer::routing() const { return server_.routing(host_, 443); }

void FakeUpdateServer::manifest(std::string body, int status) {
  ScriptedReply reply;
  reply.status = status;
  if (status != 204) {
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
  }
  server_.script(std::string(kManifestPath), std::move(reply));
}

void FakeUpdateServer::package(const std::string& path, std::string bytes, Attack attack) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  // Taken before the switch because several cases move `bytes` away.
  const std::string length = std::to_string(bytes.size());
  switch (attack) {
    case Attack::kNone:
      reply.body = std::move(bytes);
      break;
    case Attack::kArbitraryPayload:
      reply.body = std::string(bytes.size(), '\x5a');
      break;
    case Attack::kEndlessBody:
      // A length that matches, on a chunked body: the framing, not the length, ends it.
      reply.headers.emplace_back("Content-Length", length);
      reply.chunked = true;
      reply.body = std::move(bytes);
      // This callback has no nullopt result, the value with which the slow body ends, so there is
      // another 4,096-byte block at every call.
      reply.more = [] { return std::optional<std::string>(std::string(4096, '\x7e')); };
      break;
    case Attack::kSlowBody: {
      const std::size_t half = bytes.size() / 2;
      reply.declared_length = bytes.size();
      reply.body = bytes.substr(0, half);
      // The remainder and the position are behind shared pointers, so copies of the callback
      // continue from one position. A package of 5 bytes sends 2 at once and then 3 singly.
      auto rest = std::make_shared<std::string>(bytes.substr(half));
      auto sent = std::make_shared<std::size_t>(0);
      reply.more = [rest, sent]() -> std::optional<std::string> {
        if (*sent == rest->size()) return std::nullopt;
        return std::string(1, (*rest)[(*sent)++]);
      };
      reply.more_every = std::chrono::milliseconds(50);
      break;
    }
    case Attack::kWrongLength:
      reply.body = bytes + "!";
      break;
    case Attack::kNoLength:
      reply.chunked = true;
      reply.body = std::move(bytes);
      break;
    case Attack::kPartial:
      reply.status = 206;
      // The range covers the whole package: 100 bytes give "bytes 0-99/100".
      reply.headers.emplace_back("Content-Range",
                                 "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + length);
      reply.body = std::move(bytes);
      break;
    case Attack::kShortBody:
      reply.body = std::move(bytes);
      reply.close_mid_body = true;
      break;
  }
  server_.script(path, std::move(reply));
}

std::vector<RecordedRequest> FakeUpdateServer::requests(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : server_.requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace fixtures
