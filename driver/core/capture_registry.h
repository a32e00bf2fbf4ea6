// Capture identifiers ("capture_" + 32 hexadecimal digits + "_" + 16 hexadecimal digits) and the
// registry that tells whether a quoted capture may still be used by the calling session: it
// must be stored, unexpired and bound to the same session, runtime and session generation.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/monotonic_clock.h"

namespace qor::core {

struct CaptureId {
  std::array<std::uint8_t, 16> high{};  // the 32 digits, two to a byte, in order
  std::uint64_t low = 0;                // the last 16 digits

  // Upper- or lower-case digits; nothing for any other text.
  static std::optional<CaptureId> from_str(std::string_view text);
  auto operator<=>(const CaptureId&) const = default;
};

// The session, runtime and session generation a capture belongs to.
struct CaptureBinding {
  std::string session;
  std::uint64_t runtime_id = 0;
  std::uint64_t generation = 0;
  bool operator==(const CaptureBinding&) const = default;
};

// One stored screenshot. A copy shares the image bytes.
struct StoredCapture {
  MonotonicInstant expires_at{};
  CaptureBinding binding{};
  std::uint64_t size_bytes = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> image{};
};

enum class CaptureRegistryError : std::uint8_t {
  kNotFound,
  kExpired,
  kGenerationMismatch,
  kTargetMismatch,
};
// "capture_not_found", "capture_expired", "capture_generation_mismatch",
// "capture_target_mismatch".
std::string_view refusal_code(CaptureRegistryError error);

namespace capture_registry {
struct RegistryInner {
  std::deque<CaptureId> capture_order;  // oldest first
  std::deque<CaptureId> expired_order;  // oldest first
  std::map<CaptureId, StoredCapture> captures;
  std::set<CaptureId> expired;
  std::uint64_t total_bytes = 0;
};
}  // namespace capture_registry

class CaptureRegistry {
 public:
  // `expired_memory` is how many expired identifiers are remembered, so that a late quote says
  // "expired" rather than "not found" for a while.
  CaptureRegistry(std::shared_ptr<const MonotonicClock> clock, std::uint64_t expired_memory);

  // Adds a capture (replacing one of the same identifier): the storing side's entry point.
  void store(const CaptureId& id, StoredCapture capture);

  // A copy of the capture when it is unexpired and bound to `binding`. A capture found expired
  // is removed and remembered.
  std::expected<StoredCapture, CaptureRegistryError> read_for_perception_bound(
      const CaptureId& id, const CaptureBinding& binding);

  // Removes every capture of the runtime (not remembered as expired); how many there were.
  std::size_t retire_runtime(std::uint64_t runtime_id);

  std::uint64_t total_bytes() const;
  std::size_t stored_count() const;

 private:
  // Both work on the contents with the lock held.
  static std::uint64_t remove_capture(capture_registry::RegistryInner& inner, const CaptureId& id);
  void remember_expired(capture_registry::RegistryInner& inner, const CaptureId& id) const;

  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t expired_memory_;
  mutable std::mutex mutex_;
  capture_registry::RegistryInner inner_;
};

// The captures of one driver runtime, as the dispatch asks about them.
class CaptureService {
 public:
  // A runtime id of 0 means there is no runtime: no binding can be made.
  CaptureService(std::shared_ptr<CaptureRegistry> registry, std::uint64_t runtime_id);

  // The session's binding (its generation starts at 1 on first use); nothing for a blank
  // session or without a runtime.
  std::optional<CaptureBinding> current_binding(std::string_view session);

  // For a call that quotes a "capture_id": "capture_id_invalid", "capture_binding_failed" or the
  // registry's refusal code when the capture cannot be used; nothing otherwise.
  std::optional<std::string_view> predict_action_refusal(const base::json::Value& arguments);

  CaptureRegistry& registry() { return *registry_; }

 private:
  std::shared_ptr<CaptureRegistry> registry_;
  std::uint64_t runtime_id_;
  std::mutex generations_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

}  // namespace qor::core
