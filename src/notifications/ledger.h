// The memory of one connection's notices: the rate limit between offers, the task ids already
// offered and the notices posted and not yet clicked. Pure bookkeeping; the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldro {

// The finished task a notice is about. Reading fixes only the shape; whether the ids have their
// "wk-", "ss-" and "tk-" forms is checked by notifications::valid_reference.
struct DeliveryRef {
  std::string worker_id;
  std::string session_id;
  std::string task_id;
  friend bool operator==(const DeliveryRef&, const DeliveryRef&) = default;
};

namespace notifications {

// `text` is `prefix` followed by exactly 32 of 0-9 and a-f.
bool identifier(std::string_view text, std::string_view prefix);
// All three ids have their typed forms.
bool valid_reference(const DeliveryRef& reference);

}  // namespace notifications

class NoticeLedger {
 public:
  static constexpr std::uint64_t kGapMs = 10'000;
  static constexpr std::size_t kSeenLimit = 2048;
  static constexpr std::size_t kNoticeLimit = 32;

  // One reservation at `now_ms` (milliseconds since the record started): refused for a bad
  // reference, a task already reserved, or less than kGapMs since the last reservation. The task
  // id is spent here, whatever becomes of its notice.
  bool reserve(const DeliveryRef& reference, std::uint64_t now_ms);
  // Remembers a posted notice; the identifier of the oldest one when it had to make room.
  std::optional<std::string> track(std::string identifier, DeliveryRef reference);
  // Forgets the notice and gives its reference; nothing when it is not tracked.
  std::optional<DeliveryRef> take(std::string_view identifier);
  bool tracks(std::string_view identifier) const;
  // Every tracked notice, oldest first.
  std::vector<std::string> identifiers() const;

 private:
  std::optional<std::uint64_t> last_;
  std::deque<std::string> seen_;
  std::deque<std::pair<std::string, DeliveryRef>> notices_;
};

}  // namespace veldro
