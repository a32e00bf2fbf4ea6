// The notice ledger and the typed id check.
#include "src/notifications/ledger.h"

#include <algorithm>

namespace veldro {
namespace notifications {

bool identifier(std::string_view text, std::string_view prefix) {
  // With "wk-" the text must be 35 characters long; the prefix test comes first, so the iterator
  // offset below stays within the text. Upper-case hex is refused.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 32) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_reference(const DeliveryRef& reference) {
  return identifier(reference.worker_id, "wk-") && identifier(reference.session_id, "ss-") &&
         identifier(reference.task_id, "tk-");
}

}  // namespace notifications

bool NoticeLedger::reserve(const DeliveryRef& reference, std::uint64_t now_ms) {
  if (!notifications::valid_reference(reference)) return false;
  if (std::find(seen_.begin(), seen_.end(), reference.task_id) != seen_.end()) return false;
  if (last_) {
    // A clock reading earlier than the last one counts as a gap of 0 and is refused; plain
    // unsigned subtraction would wrap to a huge gap and pass. After 12'000, a call at 21'999 is
    // refused and one at 22'000 passes.
    const std::uint64_t gap = now_ms >= *last_ ? now_ms - *last_ : 0;
    if (gap < kGapMs) return false;
  }
  // Reached only once every check has passed, so a refused call neither restarts the gap nor
  // spends the task id.
  last_ = now_ms;
  seen_.push_back(reference.task_id);
  // The 2049th id pushes out the oldest, which could then be reserved again.
  if (seen_.size() > kSeenLimit) seen_.pop_front();
  return true;
}

std::optional<std::string> NoticeLedger::track(std::string identifier, DeliveryRef reference) {
  // Identifiers are not checked for duplicates; take() would remove the older entry first.
  notices_.emplace_back(std::move(identifier), std::move(reference));
  if (notices_.size() <= kNoticeLimit) return std::nullopt;
  // Moved out before pop_front() destroys the entry.
  std::string evicted = std::move(notices_.front().first);
  notices_.pop_front();
  return evicted;
}

std::optional<DeliveryRef> NoticeLedger::take(std::string_view identifier) {
  auto it = std::find_if(notices_.begin(), notices_.end(),
                         [&](const auto& entry) { return entry.first == identifier; });
  if (it == notices_.end()) return std::nullopt;
  // erase() invalidates the iterator, so the reference is moved out first.
  DeliveryRef reference = std::move(it->second);
  notices_.erase(it);
  return reference;
}

bool NoticeLedger::tracks(std::string_view identifier) const {
  return std::any_of(notices_.begin(), notices_.end(),
                     [&](const auto& entry) { return entry.first == identifier; });
}

std::vector<std::string> NoticeLedger::identifiers() const {
  std::vector<std::string> out;
  out.reserve(notices_.size());
  for (const auto& entry : notices_) out.push_back(entry.first);
  return out;
}

}  // namespace veldro
