// A fake company relay over HTTPS on loopback: scripted replies per relay path, exact request
// bodies and headers recorded, reached as "https://relay.test" through a connect-to mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "testing/loopback_server.h"

namespace fixtures {

class FakeRelay {
 public:
  static constexpr std::string_view kHost = "relay.test";
  static constexpr std::string_view kAddress = "https://relay.test";

  // A leaf for `host_names` (by default the relay's host), issued by the test CA or self-signed.
  explicit FakeRelay(LoopbackServer::Cert cert = LoopbackServer::Cert::kIssuedByCa,
                     std::vector<std::string> host_names = {std::string(kHost)});

  // Routes kHost:443 to this server and trusts its test CA.
  base::HttpRouting routing() const;

  // Replies for one relay path ("poll", "files/pair", ...); unscripted paths answer 404.
  void reply(std::string_view relay_path, ScriptedReply reply);
  void reply_json(std::string_view relay_path, const base::json::Value& value, int status = 200);
  void reply_sequence(std::string_view relay_path, std::vector<ScriptedReply> replies);

  // A 200 reply holding `value` as compact JSON.
  static ScriptedReply json(const base::json::Value& value, int status = 200);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view relay_path) const;  // in arrival order

  LoopbackServer& server() { return server_; }

 private:
  LoopbackServer server_;
};

// A consistent set of relay identities, and the reply records built from them.
struct RelayIdentity {
  std::string origin{FakeRelay::kAddress};
  std::string company = "acme";
  std::string device = "dc-" + std::string(32, 'd');
  std::string device_token = "dt-" + std::string(24, 'A') + std::string(24, '_');
  std::string worker = "wk-" + std::string(32, 'e');
  std::string session = "ss-" + std::string(32, '5');
  std::string consent_id = "dl-" + std::string(32, 'c');
  std::string task = "tk-" + std::string(32, '7');
  std::string runtime = "rt-" + std::string(32, '8');

  base::json::Value pair(std::optional<base::json::Value> standing = std::nullopt) const;
  base::json::Value consent(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms,
                            bool standing = false) const;
  // A scope for `session` (by default this identity's session) and this task and runtime.
  base::json::Value authority(std::uint64_t checked_at_ms, std::uint64_t valid_until_ms,
                              std::optional<std::string> session = std::nullopt) const;
  base::json::Value offer(std::string_view id, std::string_view action, std::string_view arguments,
                          std::uint64_t now_ms) const;
  // The replies to "started" and "authority" at the relay's `now_ms`: allowed, with an authority
  // valid for five seconds from then.
  base::json::Value started(std::uint64_t now_ms) const;
  base::json::Value fresh(std::uint64_t now_ms) const;
};

}  // namespace fixtures
