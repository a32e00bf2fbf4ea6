// Which update signing key the updater can trust.
#pragma once

#include <string_view>

namespace veldro::updater::policy {

// True when `key` is standard base64 of UTF-8 text that reads as a minisign public key: an
// "untrusted comment: " line, then a line of base64 holding "Ed", an 8-byte key id and a 32-byte
// Ed25519 key. Never fails.
bool trusted_key(std::string_view key);

}  // namespace veldro::updater::policy
