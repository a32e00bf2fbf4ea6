// The desktop bridge's view of a relay authority (whom an action may run for, and the relay's
// flags and times), and the lease that lets requests run only while a fresh authority holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace veldro::desktop {

// Seven texts, in this order: origin, company, worker, device, session, task, runtime.
struct Scope {
  std::string origin;
  std::string company;
  std::string worker;
  std::string device;
  std::string session;
  std::string task;
  std::string runtime;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// An authority that passed its scope checks; the times are the relay's clock, in milliseconds.
struct Authority {
  Scope scope;
  std::uint64_t checked_at_ms = 0;
  std::uint64_t valid_until_ms = 0;  // exclusive
  bool permitted = false;
  bool task_running = false;
  bool device_online = false;

  friend bool operator==(const Authority&, const Authority&) = default;
};

namespace authority {

// The control mode chosen with the consent.
enum class Mode { kStandard, kUnrestricted };

}  // namespace authority

// The one refusal of the authority checks, the helper check and every driver host operation; it
// deliberately says nothing about the cause.
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};

// One request running under a lease.
struct Ticket {
  std::string label;
  std::string request_id;
  std::uint64_t serial = 0;

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// Lets a scope's requests run one at a time, each only while the latest authority is fresh and
// valid, the consent's window [start, end) holds the clock, and the lease was not revoked. Has no
// lock: its owner keeps it under its own.
class Lease {
 public:
  static constexpr std::uint64_t kMaxSpanMs = 86'400'000;
  static constexpr std::uint64_t kMaxAuthorityWindowMs = 5'000;
  static constexpr std::size_t kMaxRequests = 4'096;

  // Refuses a scope or label that breaks the text rules, or a window outside 1 ms to 24 h.
  static std::expected<Lease, Refused> create(Scope scope, std::string label, authority::Mode mode,
                                              std::uint64_t start, std::uint64_t end,
                                              bool permitted);

  bool current(const Authority& authority, std::uint64_t clock) const;
  // Opens the ticket of a request id never used before, while no ticket is open and the lease is
  // current.
  std::expected<Ticket, Refused> begin(std::string_view request_id, const Authority& authority,
                                       std::uint64_t clock);
  // Closes `ticket`: 2 when it is not the open ticket (nothing changes), 0 when the lease was
  // revoked meanwhile or is no longer current, 1 when the request's result may be used.
  int finish(const Ticket& ticket, const Authority& authority, std::uint64_t clock);
  // For good: the lease is never current again, and a ticket open now finishes with 0.
  void revoke();
  // The consent's whole seconds left at `clock`, the fraction dropped, for the driver session's
  // lifetime; nothing when less than one second is left.
  std::optional<std::uint64_t> seconds_left(std::uint64_t clock) const;

  const Scope& scope() const { return scope_; }
  authority::Mode mode() const { return mode_; }

 private:
  Lease(Scope scope, std::string label, authority::Mode mode, std::uint64_t start,
        std::uint64_t end, bool permitted);

  Scope scope_;
  std::string label_;
  std::optional<Ticket> open_;
  std::unordered_set<std::string> used_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t serial_ = 0;
  authority::Mode mode_;
  bool permitted_;
  bool revoked_ = false;
};

namespace authority {

// 1 to 128 bytes of ASCII letters, digits, "-" and "_", starting with a letter or digit.
bool identifier(std::string_view text);

}  // namespace authority
}  // namespace veldro::desktop
