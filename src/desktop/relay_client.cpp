// Relay requests: bodies, bearers, caps, reply records and the checks each one calls for.
#include "src/desktop/relay_client.h"

#include <algorithm>

#include "base/crypto.h"

namespace veldro::relay {
namespace {

using base::json::Value;

constexpr std::size_t kMinPairingCode = 32;
constexpr std::size_t kMaxPairingCode = 128;
constexpr std::uint64_t kMaxCustomSeconds = 28'800;

std::optional<Value> read_pair_reply(const Transport& transport, const Value& body,
                                     const std::stop_token& cancel) {
  auto reply = transport.post("pair", body, std::nullopt, kSmallReplyCap, cancel);
  if (!reply) return std::nullopt;
  return std::move(reply->value);
}

// The pairing reply read and checked against the origin this Mac paired with.
std::optional<wire::Pair> checked_pair(const Value& value, std::string_view origin) {
  auto pair = wire::Pair::read(value);
  if (!pair || !pair->validate(origin)) return std::nullopt;
  return std::move(*pair);
}

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

// Whether the "completed" body can be written within the transport's body limit. Escaping can
// grow a text at most sixfold ("\u0001"), so short results skip the trial serialisation.
bool completed_body_sendable(const Value& body, std::string_view result,
                             std::string_view request_id) {
  if (!base::json::is_valid_utf8(result) || !base::json::is_valid_utf8(request_id)) return false;
  constexpr std::size_t kEnvelope = 64;  // member names, quotes, braces and "false"
  if ((result.size() + request_id.size()) * 6 + kEnvelope <= kMaxRequestBytes) return true;
  const auto text = base::json::write_checked(body);
  return text && text->size() <= kMaxRequestBytes;
}

}  // namespace

std::int64_t backoff_ms(std::uint32_t failures, std::uint64_t random) {
  const std::uint32_t k = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 6);
  const std::uint64_t step = std::min<std::uint64_t>(500ull << k, 30'000);
  const std::uint64_t half = step / 2;
  return static_cast<std::int64_t>(half + random % (half | 1));
}

std::uint64_t backoff_random() {
  const auto bytes = base::uuid_v4_bytes();
  std::uint64_t r = 0;
  for (std::size_t i = 8; i < 16; ++i) r = (r << 8) | bytes[i];
  return r;
}

bool consent_allowed(std::string_view duration, std::uint64_t duration_seconds) {
  if (duration == "hour") return duration_seconds == 3'600;
  if (duration == "day" || duration == "never") return duration_seconds == 86'400;
  if (duration == "custom") return duration_seconds >= 1 && duration_seconds <= kMaxCustomSeconds;
  return false;
}

bool issued_in_time(const wire::Consent& consent, std::int64_t now_ms) {
  if (now_ms < 0) return false;
  std::uint64_t latest = 0;
  if (add_overflows(static_cast<std::uint64_t>(now_ms), kMaxClockSkewMs, latest)) return true;
  return consent.issued_at_ms <= latest;
}

bool install_id_valid(std::string_view text) { return wire::id(text, "di-"); }

bool pairing_code_valid(std::string_view code) {
  return code.size() >= kMinPairingCode && code.size() <= kMaxPairingCode && wire::token_text(code);
}

Client::Client(std::shared_ptr<const Transport> transport, wire::Pair pair,
               std::optional<wire::Consent> standing)
    : transport_(std::move(transport)), pair_(std::move(pair)), standing_(std::move(standing)) {}

std::optional<Client> Client::pair_install(std::shared_ptr<const Transport> transport,
                                           std::string_view address, std::string_view pairing_code,
                                           std::optional<std::string_view> install_id,
                                           std::stop_token cancel) {
  const auto relay_origin = origin(address);
  if (!relay_origin || !transport || !pairing_code_valid(pairing_code)) return std::nullopt;

  Value body = {{"pairing_code", pairing_code}};
  std::optional<Value> reply;
  if (install_id && install_id_valid(*install_id)) {
    Value with_install = body;
    with_install["install_id"] = *install_id;
    reply = read_pair_reply(*transport, with_install, cancel);
  }
  // A relay that does not know install identities refuses them; pair without one.
  if (!reply && !cancel.stop_requested()) reply = read_pair_reply(*transport, body, cancel);
  if (!reply) return std::nullopt;

  auto pair = checked_pair(*reply, *relay_origin);
  if (!pair) return std::nullopt;
  std::optional<wire::Consent> standing = std::move(pair->standing);
  pair->standing.reset();
  if (standing && (!standing->standing || !standing->validate(*pair, standing->session))) {
    return std::nullopt;
  }
  return Client(std::move(transport), std::move(*pair), std::move(standing));
}

std::optional<Client> Client::pair_files(std::shared_ptr<const Transport> transport,
                                         std::string_view address, std::string_view pairing_code,
                                         std::stop_token cancel) {
  const auto relay_origin = origin(address);
  if (!relay_origin || !transport || !pairing_code_valid(pairing_code)) return std::nullopt;
  auto reply = transport->post("files/pair", Value{{"pairing_code", pairing_code}}, std::nullopt,
                               kSmallReplyCap, std::move(cancel));
  if (!reply) return std::nullopt;
  auto pair = checked_pair(reply->value, *relay_origin);
  if (!pair) return std::nullopt;
  return Client(std::move(transport), std::move(*pair), std::nullopt);
}

std::optional<Client> Client::resume(std::shared_ptr<const Transport> transport,
                                     std::string_view address, wire::Pair pair) {
  const auto relay_origin = origin(address);
  if (!relay_origin || !transport || !pair.validate(*relay_origin)) return std::nullopt;
  return Client(std::move(transport), std::move(pair), std::nullopt);
}

Sent Client::post_with_token(std::string_view path, const Value& body,
                             std::stop_token cancel) const {
  const std::uint64_t cap = path == "poll" ? kPollReplyCap : kSmallReplyCap;
  return transport_->post(path, body, pair_.device_token, cap, std::move(cancel));
}

std::optional<wire::Consent> Client::consent(std::string_view session_id, bool unrestricted,
                                             std::string_view duration,
                                             std::uint64_t duration_seconds,
                                             std::stop_token cancel) const {
  if (!consent_allowed(duration, duration_seconds)) return std::nullopt;
  const Value body = {
      {"approved", true},
      {"duration", duration},
      {"duration_seconds", duration_seconds},
      {"mode", unrestricted ? "unrestricted" : "standard"},
      {"platform", "macos"},
      {"session_id", session_id},
  };
  auto reply = post<wire::Consent>("consent", body, std::move(cancel));
  if (!reply) return std::nullopt;
  wire::Consent& consent = reply->first;
  if (!consent.validate(pair_, session_id)) return std::nullopt;
  // The relay may not stretch the consent past what the employee chose.
  if (consent.expires_at_ms - consent.issued_at_ms > duration_seconds * 1'000) {
    return std::nullopt;
  }
  return std::move(consent);
}

std::optional<wire::Poll> Client::poll(std::stop_token cancel) const {
  auto reply = post<wire::Poll>("poll", Value{{"wait_ms", kPollWaitMs}}, std::move(cancel));
  if (!reply) return std::nullopt;
  return std::move(reply->first);
}

std::optional<std::pair<desktop::Authority, std::uint64_t>> Client::fresh(
    std::string_view request_id, const wire::Consent& consent, std::stop_token cancel) const {
  auto reply = post<wire::Fresh>("authority", Value{{"request_id", request_id}}, std::move(cancel));
  if (!reply || !reply->first.allowed) return std::nullopt;
  auto authority = reply->first.authority.checked(consent);
  if (!authority) return std::nullopt;
  std::uint64_t lease_clock_ms = 0;
  if (add_overflows(reply->first.now_ms, reply->second, lease_clock_ms)) return std::nullopt;
  return std::pair{std::move(*authority), lease_clock_ms};
}

std::expected<bool, CompletedFailure> Client::completed(std::string_view request_id,
                                                        std::optional<std::string_view> result,
                                                        std::stop_token cancel) const {
  if (result && result->size() > kMaxResultBytes) {
    return std::unexpected(CompletedFailure::kResultUnsendable);
  }
  const Value body = {
      {"raw_json", result.value_or("")},
      {"request_id", request_id},
      {"success", result.has_value()},
  };
  if (!completed_body_sendable(body, result.value_or(""), request_id)) {
    return std::unexpected(CompletedFailure::kResultUnsendable);
  }
  auto reply = post<wire::Completed>("completed", body, std::move(cancel));
  if (!reply) return std::unexpected(CompletedFailure::kFailed);
  return reply->first.accepted;
}

bool Client::stop(std::string_view session_id, std::stop_token cancel) const {
  auto reply = post<wire::Stopped>("stop", Value{{"session_id", session_id}}, std::move(cancel));
  return reply && reply->first.stopped;
}

std::expected<Value, Failure> Client::files(std::string_view path, const Value& body,
                                            std::uint64_t reply_cap, std::stop_token cancel) const {
  if (path != "files/poll" && path != "files/completed") {
    return std::unexpected(Failure::kFailed);
  }
  auto reply = transport_->post(path, body, pair_.device_token, reply_cap, std::move(cancel));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->value);
}

}  // namespace veldro::relay
