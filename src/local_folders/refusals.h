// When the relay's refusals of a folder-sharing pairing's token turn the pairing away: the rule
// the file-request loop applies to the pairing in force and the add-folder flow to a pairing it
// held aside, so that a pairing is given up on the same word whoever uses it.
#pragma once

#include <cstdint>

#include "src/desktop/relay.h"

namespace veldro::local_folders {

// A refusal of the pairing's token (401 or 403) that repeats this long, over this many polls in
// all with none answered between them, drops the pairing; the relay's word that the device is
// unknown drops it at once.
inline constexpr std::int64_t kRefusedForMs = 30'000;
inline constexpr std::uint32_t kRefusedPolls = 3;

// Whether refused polls have turned the pairing away: at once when the relay says it does not
// know the device; otherwise when refusals with no poll answered between them go on for
// kRefusedForMs and kRefusedPolls polls, so that a gateway's or a rate limiter's passing 401 or
// 403 leaves the pairing as it is.
class RefusedPolls {
 public:
  bool turned_away(relay::Failure failure, std::int64_t now_ms) {
    if (failure == relay::Failure::kUnknownDevice) return true;
    if (failure != relay::Failure::kRefused) return false;
    if (count_ == 0) first_ms_ = now_ms;
    if (count_ < kRefusedPolls) ++count_;
    return count_ >= kRefusedPolls && now_ms - first_ms_ >= kRefusedForMs;
  }
  // A poll was answered: the token is still taken.
  void clear() { count_ = 0; }

 private:
  std::uint32_t count_ = 0;  // refused polls in a row, up to kRefusedPolls
  std::int64_t first_ms_ = 0;
};

}  // namespace veldro::local_folders
