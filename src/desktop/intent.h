// The notch page's desktop routes: whether a navigation is the status or stop route of this
// connection, and the pairing request a desktop-pair navigation carries. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace veldro::desktop {

inline constexpr std::string_view kPairRoutePrefix = "/__veldro-window__/desktop-pair/";
inline constexpr std::size_t kPairingCodeBytes = 48;
inline constexpr std::size_t kMaxCompanyBytes = 512;
inline constexpr std::size_t kMaxCompanyCharacters = 120;

// A pairing request of the notch page.
struct PairIntent {
  std::string origin;   // the console's origin, ASCII serialisation
  std::string code;     // 48 characters of [A-Za-z0-9_-]
  std::string company;  // decoded company label
  std::string worker;   // "wk-" + 32 hex
  std::string session;  // "ss-" + 32 hex

  friend bool operator==(const PairIntent&, const PairIntent&) = default;
};

namespace intent {

// Exactly 32 lowercase hexadecimal digits.
bool hex32(std::string_view text);
// `prefix` (3 bytes) followed by exactly 32 lowercase hexadecimal digits.
bool id(std::string_view text, std::string_view prefix);

// Exactly "/__veldro-window__/<name>/<nonce>" over https on the console's origin, without
// credentials, query or fragment.
bool is_control(const base::Url& url, const base::Url& console, std::string_view nonce,
                std::string_view name);

// The pairing request of a desktop-pair route of this connection; nothing for anything else.
std::optional<PairIntent> parse(const base::Url& url, const base::Url& console,
                                std::string_view nonce);

}  // namespace intent
}  // namespace veldro::desktop
