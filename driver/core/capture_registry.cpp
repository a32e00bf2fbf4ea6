// Capture identifiers, the registry's expiry and binding checks, and the dispatch's prediction.
#include "driver/core/capture_registry.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text.h"
#include "driver/core/call_args.h"

namespace qor::core {
namespace {

constexpr std::string_view kCapturePrefix = "capture_";

// True for empty text as well, so `from_str` settles the lengths before calling it.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The parse outcome is not reported: the digits must already be known as hex and fit `Number`, two
// for a byte and sixteen for 64 bits. Otherwise the result may stay 0.
template <class Number>
Number hex_number(std::string_view digits) {
  Number number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
  return number;
}

}  // namespace

std::optional<CaptureId> CaptureId::from_str(std::string_view text) {
  // 57 is the 8-character prefix, 32 hex digits, an underscore and 16 hex digits. With the
  // underscore fixed at position 32 of the rest, `low` has exactly 16 digits.
  if (text.size() != 57 || !text.starts_with(kCapturePrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kCapturePrefix.size());
  if (rest.find('_') != 32) return std::nullopt;
  const std::string_view high = rest.substr(0, 32);
  const std::string_view low = rest.substr(33);
  if (!all_hex(high) || !all_hex(low)) return std::nullopt;
  CaptureId id;
  // Each byte takes two digits, first pair first: "0aff..." gives high[0] = 0x0a and high[1] =
  // 0xff. Upper and lower case digits give the same identifier.
  for (std::size_t i = 0; i < id.high.size(); ++i) {
    id.high[i] = hex_number<std::uint8_t>(high.substr(2 * i, 2));
  }
  id.low = hex_number<std::uint64_t>(low);
  return id;
}

std::string_view refusal_code(CaptureRegistryError error) {
  switch (error) {
    case CaptureRegistryError::kNotFound:
      return "capture_not_found";
    case CaptureRegistryError::kExpired:
      return "capture_expired";
    case CaptureRegistryError::kGenerationMismatch:
      return "capture_generation_mismatch";
    case CaptureRegistryError::kTargetMismatch:
      return "capture_target_mismatch";
  }
  // Reached only for a value outside the enumerators.
  return "capture_not_found";
}

CaptureRegistry::CaptureRegistry(std::shared_ptr<const MonotonicClock> clock,
                                 std::uint64_t expired_memory)
    : clock_(std::move(clock)), expired_memory_(expired_memory) {}

void CaptureRegistry::store(const CaptureId& id, StoredCapture capture) {
  std::lock_guard lock(mutex_);
  // Dropping an earlier capture with this id first keeps the totals right and the id queued once:
  // replacing 100 bytes with 40 takes its share from 100 to 0 to 40.
  remove_capture(inner_, id);
  inner_.total_bytes += capture.size_bytes;
  inner_.capture_order.push_back(id);
  inner_.captures.insert_or_assign(id, std::move(capture));
}

// Expiry is noticed only here, on reading, so a capture past its time still counts in
// `total_bytes` and `stored_count` until someone asks for it. The checks run in order: presence,
// expiry, binding. Success returns a copy made under the lock.
std::expected<StoredCapture, CaptureRegistryError> CaptureRegistry::read_for_perception_bound(
    const CaptureId& id, const CaptureBinding& binding) {
  const MonotonicInstant now = clock_->now();
  std::lock_guard lock(mutex_);
  const auto it = inner_.captures.find(id);
  if (it == inner_.captures.end()) {
    // An id that expired earlier is told apart from an unknown one only while the bounded memory
    // of expired ids still holds it.
    return std::unexpected(inner_.expired.contains(id) ? CaptureRegistryError::kExpired
                                                       : CaptureRegistryError::kNotFound);
  }
  // The expiry instant itself already counts as expired. Removal invalidates `it`, so nothing
  // below may use it on this path.
  if (now >= it->second.expires_at) {
    remove_capture(inner_, id);
    remember_expired(inner_, id);
    return std::unexpected(CaptureRegistryError::kExpired);
  }
  // A mismatch leaves the capture stored, so a reader with the right binding can still get it.
  if (it->second.binding != binding) {
    return std::unexpected(CaptureRegistryError::kGenerationMismatch);
  }
  return it->second;
}

std::size_t CaptureRegistry::retire_runtime(std::uint64_t runtime_id) {
  std::lock_guard lock(mutex_);
  // The ids are collected first because `remove_capture` erases from `capture_order`, which would
  // break the loop over it. Retired ids are not remembered as expired.
  std::vector<CaptureId> retired;
  for (const CaptureId& id : inner_.capture_order) {
    const auto it = inner_.captures.find(id);
    if (it != inner_.captures.end() && it->second.binding.runtime_id == runtime_id) {
      retired.push_back(id);
    }
  }
  for (const CaptureId& id : retired) remove_capture(inner_, id);
  return retired.size();
}

std::uint64_t CaptureRegistry::total_bytes() const {
  std::lock_guard lock(mutex_);
  return inner_.total_bytes;
}

std::size_t CaptureRegistry::stored_count() const {
  std::lock_guard lock(mutex_);
  return inner_.captures.size();
}

// Returns the bytes freed, or 0 when the id is not stored. The callers already hold `mutex_`, so
// it must not lock again.
std::uint64_t CaptureRegistry::remove_capture(capture_registry::RegistryInner& inner,
                                              const CaptureId& id) {
  std::uint64_t removed = 0;
  if (const auto it = inner.captures.find(id); it != inner.captures.end()) {
    removed = it->second.size_bytes;
    // The minimum keeps the unsigned total from wrapping below zero.
    inner.total_bytes -= std::min(removed, inner.total_bytes);
    inner.captures.erase(it);
  }
  const auto queued = std::find(inner.capture_order.begin(), inner.capture_order.end(), id);
  if (queued != inner.capture_order.end()) inner.capture_order.erase(queued);
  return removed;
}

void CaptureRegistry::remember_expired(capture_registry::RegistryInner& inner,
                                       const CaptureId& id) const {
  // An id is queued only when newly added to the set, so both hold the same ids. With a memory of
  // 2, expiring A, B and C forgets A, and a memory of 0 forgets each id at once.
  if (inner.expired.insert(id).second) inner.expired_order.push_back(id);
  while (inner.expired_order.size() > expired_memory_) {
    inner.expired.erase(inner.expired_order.front());
    inner.expired_order.pop_front();
  }
}

CaptureService::CaptureService(std::shared_ptr<CaptureRegistry> registry, std::uint64_t runtime_id)
    : registry_(std::move(registry)), runtime_id_(runtime_id) {}

std::optional<CaptureBinding> CaptureService::current_binding(std::string_view session) {
  if (base::text::trim(session).empty()) return std::nullopt;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(generations_mutex_);
    // A session seen for the first time gets generation 1; later calls read the stored number. The
    // key is the untrimmed text, since trimming above serves only the blank check.
    generation = generations_.try_emplace(std::string(session), 1).first->second;
  }
  if (runtime_id_ == 0 || generation == 0) return std::nullopt;
  return CaptureBinding{std::string(session), runtime_id_, generation};
}

// Nothing means that no refusal is foreseen, which includes arguments without a textual
// `capture_id`. The codes are string literals, so the returned view outlives the call.
std::optional<std::string_view> CaptureService::predict_action_refusal(
    const base::json::Value& arguments) {
  const std::string* quoted = call_args::text(call_args::member(arguments, "capture_id"));
  if (quoted == nullptr) return std::nullopt;
  const auto id = CaptureId::from_str(*quoted);
  if (!id) return "capture_id_invalid";
  const std::string* session = call_args::text(call_args::member(arguments, "_session_id"));
  if (session == nullptr || base::text::trim(*session).empty()) return "capture_binding_failed";
  const auto binding = current_binding(*session);
  if (!binding) return "capture_binding_failed";
  // This is a real read, not a mere look: it removes a capture found expired and records its id,
  // so asking again still gives "capture_expired" while that id is remembered.
  const auto capture = registry_->read_for_perception_bound(*id, *binding);
  if (!capture) return refusal_code(capture.error());
  return std::nullopt;
}

}  // namespace qor::core
