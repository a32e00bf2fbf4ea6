// The updater's trust rules: which signing key is usable, signature checks, the signed manifest,
// the package entry and the downloaded package, version order, and the update control route.
// Pure functions; each check passes or names one failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "src/updater/state.h"

namespace veldro::updater::policy {

using state::Artifact;
using state::Failure;

// The update host: the manifest lives there, and packages are accepted from it only.
inline constexpr std::string_view kUpdateHost = "updates.veldro.example";
inline constexpr std::string_view kManifestPath = "/downloads/updates/latest.json";
// This build's platform entry in the manifest.
inline constexpr std::string_view kTarget = "linux-x86_64-appimage";

inline constexpr std::size_t kMaxNotesBytes = 1000;
inline constexpr std::size_t kMaxPubDateBytes = 40;
inline constexpr std::size_t kMaxSignatureBytes = 2048;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 28;  // 256 MiB
inline constexpr std::size_t kMaxFileNameBytes = 160;
inline constexpr std::size_t kMaxSignedManifestBytes = 16'384;

// "https://" + kUpdateHost + kManifestPath.
std::string manifest_address();

// The package file ending a target requires: ".exe", ".app.tar.gz" or ".AppImage".
std::string_view package_ending(std::string_view target);

// True when `key` is standard base64 of UTF-8 text that reads as a minisign public key. Never
// fails.
bool trusted_key(std::string_view key);

// Checks `bytes` against `signature` (base64 of a minisign signature text) with `key` (base64 of
// a minisign public key text): an unusable key is kTrustUnconfigured; a signature that does not
// decode or does not hold is kSignature.
std::expected<void, Failure> verify(std::string_view bytes, std::string_view signature,
                                    std::string_view key);

// The text a manifest's signature covers: the manifest without "manifest_signature", compact,
// members of every object in ascending byte order of their keys. kInvalidRelease when the
// manifest is not an object, has no string "manifest_signature", or the text would be longer
// than 16,384 bytes.
std::expected<std::string, Failure> signed_text(const base::json::Value& manifest);

// The manifest's own signature, over signed_text, with `key`.
std::expected<void, Failure> manifest(const base::json::Value& manifest, std::string_view key);

// The entry of `target` in the manifest, checked with every member rule against what the
// manifest request offered (`version`, `url`, `signature`). Any broken rule is kInvalidRelease.
std::expected<Artifact, Failure> artifact(const base::json::Value& manifest,
                                          std::string_view target, std::string_view version,
                                          const base::Url& url, std::string_view signature);

// The downloaded package: its exact length, then its SHA-256, then its signature.
std::expected<void, Failure> payload(std::string_view bytes, const Artifact& artifact,
                                     std::string_view signature, std::string_view key);

// Whether `offered` is a newer semantic version than `current`; never when either is not one.
bool newer(std::string_view current, std::string_view offered);

// Whether `version` is a release as the notch shows one: three dot-separated numbers of 1 to 8
// digits, without pre-release or build parts. Only such a version is offered, so every status the
// updater publishes is one the page shows.
bool shown_release(std::string_view version);

// The update action ("check", "download", "install", "idle", "busy", "signed-out") that a
// navigation to `url` asks for: the route "__veldro-window__/update/<nonce>/<action>" resolved
// against the console address, on the console's origin, without query or fragment, for a nonce
// of 32 lowercase hex digits.
std::optional<std::string> control(const base::Url& console, const base::Url& url,
                                   std::string_view nonce);

}  // namespace veldro::updater::policy
