// The remote transport: a driver that runs elsewhere, reached through a carrier the host supplies.
// One exchange sends a request envelope and reads its response; a request whose exchange ends
// without a response is cancelled at the carrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "driver/sdk/errors.h"

namespace qor::sdk {

inline constexpr std::uint32_t kEnvelopeVersion = 1;
inline constexpr std::uint64_t kRemoteDeadlineMs = 120'000;

struct CarrierTerms {
  std::uint32_t min_envelope_version = 0;
  std::uint32_t max_envelope_version = 0;
  bool supports_cancellation = false;
};

struct DriverRequestEnvelope {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string request_id;
  std::string operation;
  std::optional<std::string> name = std::nullopt;
  std::optional<base::json::Value> arguments = std::nullopt;
  std::uint64_t deadline_unix_ms = 0;
};

struct DriverResponseEnvelope {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string request_id;
  bool completed = false;
  bool ok = false;
  std::optional<base::json::Value> result = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_code = std::nullopt;
};

// The carrier, implemented by the host. Each operation blocks until the carrier has its outcome;
// the error is the carrier's own text. A pending `send` returns early once `stop` is requested.
class DriverEnvelopeChannel {
 public:
  virtual ~DriverEnvelopeChannel() = default;
  virtual std::expected<CarrierTerms, std::string> negotiate() = 0;
  virtual std::expected<DriverResponseEnvelope, std::string> send(DriverRequestEnvelope envelope,
                                                                  std::stop_token stop) = 0;
  virtual std::expected<void, std::string> close() = 0;
  virtual std::expected<void, std::string> cancel(const std::string& request_id) = 0;
};

// While armed, its release cancels the request at the carrier, on a thread of its own.
class RemoteCancellationGuard {
 public:
  RemoteCancellationGuard(std::string request_id, std::shared_ptr<DriverEnvelopeChannel> carrier);
  ~RemoteCancellationGuard();
  RemoteCancellationGuard(const RemoteCancellationGuard&) = delete;
  RemoteCancellationGuard& operator=(const RemoteCancellationGuard&) = delete;
  void disarm() { request_id_.reset(); }

 private:
  std::optional<std::string> request_id_;
  std::shared_ptr<DriverEnvelopeChannel> carrier_;
};

// Milliseconds since the Unix epoch by the system clock; 0 before it.
std::uint64_t now_unix_ms();

// One request and its response. `stop` gives the exchange up (its request is then cancelled).
std::expected<base::json::Value, DriverError> exchange(
    const std::shared_ptr<DriverEnvelopeChannel>& carrier, const std::string& operation,
    std::optional<std::string> name = std::nullopt,
    std::optional<base::json::Value> arguments = std::nullopt, std::stop_token stop = {});

struct RemoteDriverClient {
  std::shared_ptr<DriverEnvelopeChannel> carrier;
};

// A session bound on a carrier by the host.
class RemoteBoundSession {
 public:
  explicit RemoteBoundSession(std::shared_ptr<DriverEnvelopeChannel> carrier);
  // A call of `tool`; Closed once the session is closed.
  std::expected<base::json::Value, DriverError> invoke(const std::string& tool,
                                                       base::json::Value arguments,
                                                       std::stop_token stop = {});
  // Closes the session at the carrier, once, on a thread of its own; returns at once.
  void close();

 private:
  std::shared_ptr<DriverEnvelopeChannel> carrier_;
  std::atomic<bool> closed_{false};
};

}  // namespace qor::sdk
