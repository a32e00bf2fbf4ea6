// The relay protocol as the desktop bridge and local folders see it: one operation per relay
// request, each building its body, posting it, reading the reply and running its checks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "src/desktop/authority.h"
#include "src/desktop/relay.h"
#include "src/desktop/wire.h"

namespace veldro::relay {

inline constexpr std::uint64_t kSmallReplyCap = 65'536;
inline constexpr std::uint64_t kPollReplyCap = 1'114'112;  // room for an offer of 1 MiB
inline constexpr std::uint64_t kFilesPollReplyCap = 1'048'576;
inline constexpr std::uint64_t kPollWaitMs = 20'000;
inline constexpr std::size_t kMaxResultBytes = 16'777'216;

// True for the pairs ("hour", 3600), ("day", 86400), ("never", 86400), ("custom", 1..28800).
bool consent_allowed(std::string_view duration, std::uint64_t duration_seconds);

// How far the relay's clock may run ahead of ours. A consent issued later than that would place
// its window in the future, where the relay's own times could stretch it past the employee's
// choice: it is refused.
inline constexpr std::uint64_t kMaxClockSkewMs = 300'000;

// True when `consent` was issued no later than our wall clock `now_ms` plus the skew.
bool issued_in_time(const wire::Consent& consent, std::int64_t now_ms);

// True for "di-" and exactly 32 lowercase hex digits.
bool install_id_valid(std::string_view text);

// True for 32 to 128 characters of ASCII letters, digits, "-" and "_".
bool pairing_code_valid(std::string_view code);

// The wait after the `failures`-th failed exchange in a row (from 1): the step
// 500 * 2^(failures - 1) ms, at most 30 s; its first half fixed, the second drawn from `random`,
// the upper end included.
std::int64_t backoff_ms(std::uint32_t failures, std::uint64_t random);
// A fresh draw for `backoff_ms`: bytes 8 to 15 of a new version-4 UUID, big-endian.
std::uint64_t backoff_random();

// Why `completed` did not report the outcome of an action.
enum class CompletedFailure {
  // The result cannot be sent (over 16 MiB, past the body limit once escaped, or not valid
  // UTF-8). Nothing was sent: post the action as failed instead.
  kResultUnsendable,
  kFailed,  // the exchange or its reply failed
};

// Immutable once built; its operations may run on several threads at once. Every operation that
// talks to the relay takes a `cancel` token: a stop requested on it abandons the exchange under
// way at once (see Transport), and the operation gives nothing.
class Client {
 public:
  // Pairs this Mac for desktop actions. A valid `install_id` is sent with the code; when that
  // exchange fails, the code is posted once more without it.
  static std::optional<Client> pair_install(std::shared_ptr<const Transport> transport,
                                            std::string_view address, std::string_view pairing_code,
                                            std::optional<std::string_view> install_id,
                                            std::stop_token cancel = {});
  // Pairs for folder sharing; a standing consent in the reply is ignored.
  static std::optional<Client> pair_files(std::shared_ptr<const Transport> transport,
                                          std::string_view address, std::string_view pairing_code,
                                          std::stop_token cancel = {});
  // Rebuilds a client from a stored pairing without any exchange.
  static std::optional<Client> resume(std::shared_ptr<const Transport> transport,
                                      std::string_view address, wire::Pair pair);

  const wire::Pair& pair() const { return pair_; }
  // The standing consent that came with a desktop pairing, already checked.
  const std::optional<wire::Consent>& standing() const { return standing_; }

  // Asks the relay to record the employee's consent for `session_id`. Besides its own checks,
  // the reply may not span longer than the duration the employee chose.
  std::optional<wire::Consent> consent(std::string_view session_id, bool unrestricted,
                                       std::string_view duration, std::uint64_t duration_seconds,
                                       std::stop_token cancel = {}) const;

  // Long-polls for an offered action; the reply is unchecked.
  std::optional<wire::Poll> poll(std::stop_token cancel = {}) const;

  // Posts `body` to `path` with the device token and reads the reply as `Record`; gives the
  // record and the elapsed milliseconds. The desktop bridge uses it for "started".
  template <class Record>
  std::optional<std::pair<Record, std::uint64_t>> post(std::string_view path,
                                                       const base::json::Value& body,
                                                       std::stop_token cancel = {}) const {
    auto reply = post_with_token(path, body, std::move(cancel));
    if (!reply) return std::nullopt;
    auto record = Record::read(reply->value);
    if (!record) return std::nullopt;
    return std::pair<Record, std::uint64_t>{std::move(*record), reply->elapsed_ms};
  }

  // Refreshes the running action's authority: the checked authority and the lease clock (the
  // relay's `now_ms` plus the round trip).
  std::optional<std::pair<desktop::Authority, std::uint64_t>> fresh(
      std::string_view request_id, const wire::Consent& consent, std::stop_token cancel = {}) const;

  // Reports an action's outcome: `result` is its JSON text, or none when it failed. Gives the
  // relay's `accepted`.
  std::expected<bool, CompletedFailure> completed(std::string_view request_id,
                                                  std::optional<std::string_view> result,
                                                  std::stop_token cancel = {}) const;

  // Ends the desktop session on the relay; true only when the relay says it stopped.
  bool stop(std::string_view session_id, std::stop_token cancel = {}) const;

  // The folder requests ("files/poll", "files/completed"); the reply's value, unread, or why
  // there is none (kRefused: the relay no longer takes this pairing's token).
  std::expected<base::json::Value, Failure> files(std::string_view path,
                                                  const base::json::Value& body,
                                                  std::uint64_t reply_cap,
                                                  std::stop_token cancel = {}) const;

 private:
  Client(std::shared_ptr<const Transport> transport, wire::Pair pair,
         std::optional<wire::Consent> standing);

  Sent post_with_token(std::string_view path, const base::json::Value& body,
                       std::stop_token cancel) const;

  std::shared_ptr<const Transport> transport_;
  wire::Pair pair_;
  std::optional<wire::Consent> standing_;
};

}  // namespace veldro::relay
