// The manifest request and the package download.
#include "src/updater/transport.h"

#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "src/updater/policy.h"

namespace veldro::updater::transport {
namespace {

using base::json::Value;

base::HttpPolicy policy_for(const Link& link, std::int64_t total_ms, std::uint64_t cap) {
  base::HttpPolicy policy;
  policy.schemes = {"https"};
  policy.connect_timeout_ms = kConnectTimeoutMs;
  policy.total_timeout_ms = total_ms;
  policy.reply_cap = cap;
  policy.routing = link.routing;
  return policy;
}

// Goes on while nobody stops the work and the time limit on the updater's clock holds.
std::function<bool()> keep_going(const Link& link, std::int64_t total_ms, std::stop_token stop) {
  const std::int64_t deadline = link.clock->monotonic_ms() + total_ms;
  return [clock = link.clock, deadline, stop] {
    return !stop.stop_requested() && clock->monotonic_ms() < deadline;
  };
}

// The offer a manifest makes for `target`: what the manifest request itself must find in it.
std::optional<state::Offer> read_offer(const Value& manifest, std::string_view target,
                                       std::string_view current_version) {
  if (!manifest.is_object()) return std::nullopt;
  const auto version = base::json::get_string(manifest, "version");
  const auto notes = base::json::get_optional_string(manifest, "notes");
  if (!version || !notes) return std::nullopt;
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return std::nullopt;
  const auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  const auto url = base::json::get_string(*entry, "url");
  const auto signature = base::json::get_string(*entry, "signature");
  if (!url || !signature) return std::nullopt;
  auto parsed = base::Url::parse(*url);
  if (!parsed) return std::nullopt;
  return state::Offer{
      *version, std::string(current_version), *notes, std::move(*parsed), *signature, manifest};
}

// The one Content-Length of a reply head, when it is a plain decimal number.
std::optional<std::uint64_t> content_length(const base::HttpHeaders& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    if (length) return std::nullopt;
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return std::nullopt;
    }
    length = parsed;
  }
  return length;
}

}  // namespace

std::expected<std::optional<state::Offer>, Failure> fetch_offer(const Link& link,
                                                                std::string_view target,
                                                                std::string_view current_version,
                                                                std::stop_token stop) {
  const base::HttpClient client(policy_for(link, kManifestTimeoutMs, kMaxManifestBytes));
  base::HttpRequest request;
  request.url = policy::manifest_address();
  std::string body;
  base::HttpReceiver receiver;
  receiver.on_body = [&body](std::string_view piece) {
    body += piece;
    return true;
  };
  receiver.keep_going = keep_going(link, kManifestTimeoutMs, stop);
  const auto response = client.send(request, receiver);
  if (!response) return std::unexpected(Failure::kNetwork);
  if (response->status == 204) return std::nullopt;
  if (response->status != 200) return std::unexpected(Failure::kNetwork);
  base::json::ParseOptions options;
  options.max_bytes = kMaxManifestBytes;
  const auto manifest = base::json::parse(body, options);
  if (!manifest) return std::unexpected(Failure::kNetwork);
  auto offer = read_offer(*manifest, target, current_version);
  if (!offer) return std::unexpected(Failure::kNetwork);
  return offer;
}

std::expected<std::string, Failure> download(const Link& link, const state::Offer& offer,
                                             const state::Artifact& artifact, std::string_view key,
                                             const std::function<void(std::uint8_t)>& on_percent,
                                             std::stop_token stop) {
  // The cap is the promised length: a longer announcement or body ends the exchange at once.
  const base::HttpClient client(policy_for(link, kDownloadTimeoutMs, artifact.length));
  base::HttpRequest request;
  request.url = offer.url.href();
  std::string package;
  std::optional<Failure> refused;
  std::uint8_t last_percent = 0;
  base::HttpReceiver receiver;
  receiver.on_head = [&](long status, const base::HttpHeaders& headers) {
    if (status != 200 || content_length(headers) != artifact.length) {
      refused = Failure::kInvalidRelease;
      return false;
    }
    package.reserve(artifact.length);
    return true;
  };
  receiver.on_body = [&](std::string_view piece) {
    package += piece;
    const auto percent = static_cast<std::uint8_t>(package.size() * 100 / artifact.length);
    if (percent != last_percent) {
      last_percent = percent;
      if (on_percent) on_percent(percent);
    }
    return true;
  };
  receiver.keep_going = keep_going(link, kDownloadTimeoutMs, stop);
  const auto response = client.send(request, receiver);
  if (refused) return std::unexpected(*refused);
  if (!response) {
    return std::unexpected(response.error().failure == base::HttpFailure::kOverCap
                               ? Failure::kInvalidRelease
                               : Failure::kNetwork);
  }
  if (auto checked = policy::payload(package, artifact, offer.signature, key); !checked) {
    return std::unexpected(checked.error());
  }
  return package;
}

}  // namespace veldro::updater::transport
