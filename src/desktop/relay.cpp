// Relay origin rule and HTTPS transport.
#include "src/desktop/relay.h"

#include <array>
#include <exception>
#include <utility>

#include "base/url.h"

namespace veldro::relay {
namespace {

using namespace std::chrono_literals;

struct RelayPath {
  std::string_view path;
  std::chrono::milliseconds limit;
};

constexpr std::array<RelayPath, 10> kPaths{{
    {"pair", 10s},
    {"poll", 30s},
    {"stop", 10s},
    {"consent", 10s},
    {"started", 10s},
    {"authority", 2s},
    {"completed", 10s},
    {"files/pair", 10s},
    {"files/poll", 30s},
    {"files/completed", 10s},
}};

// Whether a refusal's body is the relay's own word that the device is unknown: a JSON object whose
// "error" is "unknown_device". A gateway's page, an empty body or another code is not.
bool names_unknown_device(const std::expected<base::json::Value, base::json::ParseError>& body) {
  if (!body || !body->is_object()) return false;
  const auto error = body->find("error");
  return error != body->end() && error->is_string() && error->get<std::string>() == kUnknownDevice;
}

}  // namespace

std::optional<std::string> origin(std::string_view address) {
  const auto url = base::Url::parse(address);
  if (!url) return std::nullopt;
  const bool path_ok = url->pathname().empty() || url->pathname() == "/";
  if (url->scheme() != "https" || !url->has_host() || !url->username().empty() ||
      !url->password().empty() || !path_ok || url->query().has_value() ||
      url->fragment().has_value() || address.size() > kMaxAddressBytes ||
      url->port_or_default() != std::optional<std::uint16_t>(443)) {
    return std::nullopt;
  }
  return url->origin();
}

std::optional<std::chrono::milliseconds> path_time_limit(std::string_view path) {
  for (const auto& entry : kPaths) {
    if (entry.path == path) return entry.limit;
  }
  return std::nullopt;
}

Https::Https(std::string origin, std::unique_ptr<base::HttpClient> client)
    : origin_(std::move(origin)), client_(std::move(client)) {}

Https::~Https() = default;

std::optional<Https> Https::create(std::string_view address, base::HttpRouting routing) {
  auto relay_origin = relay::origin(address);
  if (!relay_origin) return std::nullopt;
  base::initialize_tls();
  base::HttpPolicy policy;
  policy.schemes = {"https"};
  policy.connect_timeout_ms = kConnectTimeLimit.count();
  policy.total_timeout_ms = kDefaultTimeLimit.count();
  policy.routing = std::move(routing);
  try {
    return Https(std::move(*relay_origin), std::make_unique<base::HttpClient>(std::move(policy)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Sent Https::exchange(std::string_view path, const base::json::Value& body,
                     std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                     std::stop_token cancel) const {
  const auto failed = std::unexpected(Failure::kFailed);
  const auto limit = path_time_limit(path);
  if (!limit) return failed;
  auto text = base::json::write_checked(body);
  if (!text || text->size() > kMaxRequestBytes) return failed;

  base::HttpRequest request;
  request.method = "POST";
  request.url = origin_ + "/hosted/desktop/" + std::string(path);
  request.headers = {{"Origin", origin_}, {"Content-Type", "application/json"}};
  if (bearer) request.bearer = std::string(*bearer);
  request.body = std::move(*text);
  request.total_timeout_ms = limit->count();
  request.reply_cap = reply_cap;

  const auto start = std::chrono::steady_clock::now();
  auto response = client_->send(request, std::move(cancel));
  if (!response) return failed;
  auto value = base::json::parse(response->body, {.max_bytes = response->body.size(),
                                                  .duplicates = base::json::Duplicates::kKeepLast});
  // Only a token sent can be refused; without one a 401 says nothing about a pairing.
  if (bearer && (response->status == 401 || response->status == 403)) {
    return std::unexpected(names_unknown_device(value) ? Failure::kUnknownDevice
                                                       : Failure::kRefused);
  }
  if (response->status < 200 || response->status > 299) return failed;
  if (!value) return failed;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return Reply{std::move(*value), static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace veldro::relay
