// The company relay's origin rule and its HTTPS transport: ten paths under /hosted/desktop/,
// per-path time limits, size limits, and nothing of the messages' meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"

namespace veldro::relay {

inline constexpr std::size_t kMaxAddressBytes = 2048;
// Request body after serialisation, inclusive: 16 MiB of result plus room for its envelope.
inline constexpr std::size_t kMaxRequestBytes = 16'781'312;
inline constexpr std::chrono::milliseconds kConnectTimeLimit{5'000};
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

// The one origin the relay may live on for a company address: "https://" and the host, when the
// address is an https URL on port 443 with no credentials, path, query or fragment.
std::optional<std::string> origin(std::string_view address);

// The whole-exchange time limit of a relay path; nullopt for anything but the ten paths.
std::optional<std::chrono::milliseconds> path_time_limit(std::string_view path);

struct Reply {
  base::json::Value value;
  std::uint64_t elapsed_ms = 0;  // from just before sending until the reply was parsed
};

// Why an exchange gave no reply. A 401 or 403 to a bearer token is a refusal: kUnknownDevice when
// the relay's body says it no longer knows the device ({"error": "unknown_device"}), so the
// pairing that holds the token is gone; kRefused otherwise, which gateways, rate limiters and an
// auth service restarting answer too, and which may pass. Anything else (network, other statuses,
// a bad reply, a stop) is kFailed, which a later attempt may get past.
enum class Failure { kFailed, kRefused, kUnknownDevice };
// The relay's error code for a device it does not know.
inline constexpr std::string_view kUnknownDevice = "unknown_device";
using Sent = std::expected<Reply, Failure>;

// How the relay client reaches the relay. `post` blocks until the exchange ends; callers run it
// on their own worker threads, and one transport serves several threads at once.
//
// Abandoning an exchange: a stop requested on `cancel` (a worker's own stop token, or a
// std::stop_source that a new generation or a detach trips) ends `post` at once with nothing,
// from any thread, whatever the exchange was doing (connecting, sending, or waiting on a poll the
// relay holds); the connection it used is closed, and no thread is left behind.
class Transport {
 public:
  virtual ~Transport() = default;
  Sent post(std::string_view path, const base::json::Value& body,
            std::optional<std::string_view> bearer, std::uint64_t reply_cap,
            std::stop_token cancel = {}) const {
    return exchange(path, body, bearer, reply_cap, std::move(cancel));
  }

 protected:
  virtual Sent exchange(std::string_view path, const base::json::Value& body,
                        std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                        std::stop_token cancel) const = 0;
};

// The real transport: one company origin and one HTTP client restricted to HTTPS, without proxy
// or redirects.
class Https final : public Transport {
 public:
  // nullopt when the address is refused by `origin`. `routing` is for tests only (loopback
  // mapping and a test CA in addition to the system store); production passes none.
  static std::optional<Https> create(std::string_view address, base::HttpRouting routing = {});

  Https(Https&&) noexcept = default;
  Https& operator=(Https&&) noexcept = default;
  ~Https() override;

  const std::string& origin() const { return origin_; }

 protected:
  Sent exchange(std::string_view path, const base::json::Value& body,
                std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                std::stop_token cancel) const override;

 private:
  Https(std::string origin, std::unique_ptr<base::HttpClient> client);

  std::string origin_;
  std::unique_ptr<base::HttpClient> client_;
};

}  // namespace veldro::relay
