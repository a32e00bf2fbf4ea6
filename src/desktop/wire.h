// The relay's reply records, their strict readers, and the checks a record passes before
// anything acts on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "src/desktop/action.h"
#include "src/desktop/authority.h"

namespace veldro::wire {

// A read failure; the text is for tools and tests only, never shown to the employee.
template <class T>
using Read = std::expected<T, std::string>;

// Limits of an offered action's arguments text and the names it may not use at its top level.
inline constexpr std::size_t kMaxArgumentsBytes = 1'048'576;

// True when `value` is `prefix` (three bytes, e.g. "dc-") and 32 lowercase hex digits.
bool id(std::string_view value, std::string_view prefix);

// True for a non-empty text of ASCII letters, digits, "-" and "_" only.
bool token_text(std::string_view text);

// A company name: 1 to 512 bytes of UTF-8, at most 120 characters, no control or bidi control
// character (one could make the name read as another where it is shown).
bool company_ok(std::string_view company);

struct Pair;

// Every record reads from a JSON object (unknown members refused) or from an array of its
// members in declaration order.
struct Consent {
  std::string consent_id;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string origin;
  std::string company;
  std::string worker;
  std::string device;
  std::string session;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  bool standing = false;

  static Read<Consent> read(const base::json::Value& value);
  // Bound to this pairing and to `session`, with a span of more than zero and at most 24 hours.
  bool validate(const Pair& pair, std::string_view session) const;

  friend bool operator==(const Consent&, const Consent&) = default;
};

struct Pair {
  std::string device_id;
  std::string device_token;  // the bearer of later calls: a secret
  std::string origin;
  std::string company_id;
  std::string worker_id;
  std::optional<Consent> standing;

  static Read<Pair> read(const base::json::Value& value);
  // `origin` is the origin this Mac paired with; `standing` is not looked at.
  bool validate(std::string_view origin) const;

  friend bool operator==(const Pair&, const Pair&) = default;
};

struct WireScope {
  std::string origin;
  std::string company;
  std::string worker;
  std::string device;
  std::string session;
  std::string task;
  std::string runtime;

  static Read<WireScope> read(const base::json::Value& value);
  friend bool operator==(const WireScope&, const WireScope&) = default;
};

struct WireAuthority {
  WireScope scope;
  bool permitted = false;
  bool task_running = false;
  bool device_online = false;
  std::uint64_t checked_at_ms = 0;
  std::uint64_t valid_until_ms = 0;

  static Read<WireAuthority> read(const base::json::Value& value);
  // The authority, when its scope belongs to `consent`; flags and times are copied unjudged.
  std::optional<desktop::Authority> checked(const Consent& consent) const;

  friend bool operator==(const WireAuthority&, const WireAuthority&) = default;
};

struct CheckedOffer {
  desktop::Action action;
  desktop::Authority authority;
};

struct Offer {
  std::string id;
  std::string action;
  std::string arguments;  // JSON text of an object
  WireAuthority authority;
  std::uint64_t now_ms = 0;

  static Read<Offer> read(const base::json::Value& value);
  std::optional<CheckedOffer> checked(const Consent& consent) const;

  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Poll {
  std::optional<Offer> request;
  bool stopped = false;

  static Read<Poll> read(const base::json::Value& value);
  friend bool operator==(const Poll&, const Poll&) = default;
};

struct Started {
  WireAuthority authority;
  std::uint64_t now_ms = 0;
  bool allow_start = false;

  static Read<Started> read(const base::json::Value& value);
  friend bool operator==(const Started&, const Started&) = default;
};

struct Fresh {
  WireAuthority authority;
  std::uint64_t now_ms = 0;
  bool allowed = false;

  static Read<Fresh> read(const base::json::Value& value);
  friend bool operator==(const Fresh&, const Fresh&) = default;
};

struct Completed {
  bool accepted = false;

  static Read<Completed> read(const base::json::Value& value);
  friend bool operator==(const Completed&, const Completed&) = default;
};

struct Stopped {
  bool stopped = false;

  static Read<Stopped> read(const base::json::Value& value);
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

}  // namespace veldro::wire
