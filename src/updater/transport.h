// The updater's two requests to the update host: the manifest, and the package it offers.
// Both use the program's HTTP client (https only, no redirects, no proxy, no extra headers);
// their total time limits are also kept on the updater's clock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "src/updater/state.h"

namespace veldro::updater::transport {

using state::Failure;

inline constexpr std::int64_t kConnectTimeoutMs = 8'000;
inline constexpr std::int64_t kManifestTimeoutMs = 30'000;
inline constexpr std::int64_t kDownloadTimeoutMs = 180'000;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

// Where the requests go and whose time they keep.
struct Link {
  const base::Clock* clock = &base::real_clock();
  base::HttpRouting routing;  // empty in production; tests reach a loopback update host
};

// Asks the update host for its manifest. No offer for a 204; for a 200 the offer of the entry for
// `target` (its version, the manifest's notes, the package address parsed, its signature, and
// the whole manifest) against `current_version`. Any other status, an unreadable or oversized
// body, a manifest without that entry, a time-out or a stop is kNetwork.
std::expected<std::optional<state::Offer>, Failure> fetch_offer(const Link& link,
                                                                std::string_view target,
                                                                std::string_view current_version,
                                                                std::stop_token stop = {});

// Downloads the offered package and checks it (policy::payload with `key`). The reply must be a
// 200 announcing exactly the promised length, and its body may not exceed it (kInvalidRelease,
// judged before reading on); a failed exchange, a time-out or a stop is kNetwork. `on_percent`
// hears received * 100 / length each time that whole number changes.
std::expected<std::string, Failure> download(const Link& link, const state::Offer& offer,
                                             const state::Artifact& artifact, std::string_view key,
                                             const std::function<void(std::uint8_t)>& on_percent,
                                             std::stop_token stop = {});

}  // namespace veldro::updater::transport
