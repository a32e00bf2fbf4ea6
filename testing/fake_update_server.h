// A fake update host over loopback HTTPS: the manifest at /downloads/updates/latest.json and
// packages under /downloads/updates/, each package served honestly or with one attack, reached
// through a connect-to mapping of the real host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "testing/loopback_server.h"

namespace fixtures {

class FakeUpdateServer {
 public:
  static constexpr std::string_view kManifestPath = "/downloads/updates/latest.json";

  // How a package is served.
  enum class Attack {
    kNone,              // the package as it is
    kArbitraryPayload,  // other bytes of the same length
    kEndlessBody,       // the right length announced, then a body that never ends
    kSlowBody,          // the right length, half the body, then a byte every 50 ms
    kWrongLength,       // a length one byte more than the package, and that many bytes
    kNoLength,          // no length at all (chunked)
    kPartial,           // status 206 with the package
    kShortBody,         // the right length, half the body, then the connection closes
  };

  // A server whose certificate names `host`, reached as https://<host>/ with routing().
  explicit FakeUpdateServer(std::string host);

  // Routes host:443 to this server and trusts its test CA.
  base::HttpRouting routing() const;

  // The manifest reply: `body` as given with `status` (204 sends no body).
  void manifest(std::string body, int status = 200);
  // The package at `path` (the path of its address), served with `attack`.
  void package(const std::string& path, std::string bytes, Attack attack = Attack::kNone);

  // Requests that reached `path`, in order.
  std::vector<RecordedRequest> requests(std::string_view path) const;

  LoopbackServer& server() { return server_; }

 private:
  std::string host_;
  LoopbackServer server_;
};

}  // namespace fixtures
