// Device linking as the connection flow sees it for now: the attempt counter that a cancel
// raises, so that a device link in progress ends. Linking itself comes with its own part.
#pragma once

#include <atomic>
#include <cstdint>

namespace veldro::device_link {

// Raised by every cancel_connection; a device link compares it with the value it started under.
inline std::atomic<std::uint64_t>& attempt() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace veldro::device_link
