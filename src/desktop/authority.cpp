// The authority lease: its creation checks, currency rule and single open ticket.
#include "src/desktop/authority.h"

#include <limits>

#include "src/desktop/wire.h"

namespace veldro::desktop {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool origin_ok(std::string_view origin) {
  if (origin.size() < 8 || origin.size() > 2048 || !origin.starts_with("https://")) return false;
  for (char c : origin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

namespace authority {

bool identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 && ascii_alnum(text.front()) && wire::token_text(text);
}

}  // namespace authority

Lease::Lease(Scope scope, std::string label, authority::Mode mode, std::uint64_t start,
             std::uint64_t end, bool permitted)
    : scope_(std::move(scope)),
      label_(std::move(label)),
      start_(start),
      end_(end),
      mode_(mode),
      permitted_(permitted) {}

std::expected<Lease, Refused> Lease::create(Scope scope, std::string label, authority::Mode mode,
                                            std::uint64_t start, std::uint64_t end,
                                            bool permitted) {
  using authority::identifier;
  const bool ok = wire::company_ok(scope.company) && identifier(label) && end > start &&
                  end - start <= kMaxSpanMs && origin_ok(scope.origin) &&
                  identifier(scope.worker) && identifier(scope.device) &&
                  identifier(scope.session) && identifier(scope.task) && identifier(scope.runtime);
  if (!ok) return std::unexpected(Refused{});
  return Lease(std::move(scope), std::move(label), mode, start, end, permitted);
}

bool Lease::current(const Authority& authority, std::uint64_t clock) const {
  return start_ <= clock && clock < end_ && permitted_ && !revoked_ && authority.scope == scope_ &&
         authority.permitted && authority.task_running && authority.device_online &&
         authority.checked_at_ms <= clock && clock < authority.valid_until_ms &&
         authority.valid_until_ms - authority.checked_at_ms <= kMaxAuthorityWindowMs;
}

std::expected<Ticket, Refused> Lease::begin(std::string_view request_id, const Authority& authority,
                                            std::uint64_t clock) {
  if (!authority::identifier(request_id)) return std::unexpected(Refused{});
  if (used_.contains(std::string(request_id)) || used_.size() >= kMaxRequests) {
    return std::unexpected(Refused{});
  }
  if (open_ || !current(authority, clock)) return std::unexpected(Refused{});
  used_.emplace(request_id);
  open_ = Ticket{label_, std::string(request_id), serial_};
  return *open_;
}

int Lease::finish(const Ticket& ticket, const Authority& authority, std::uint64_t clock) {
  if (!open_ || *open_ != ticket) return 2;
  open_.reset();
  if (ticket.serial != serial_) return 0;
  return current(authority, clock) ? 1 : 0;
}

std::optional<std::uint64_t> Lease::seconds_left(std::uint64_t clock) const {
  if (clock > end_ || end_ - clock < 1'000) return std::nullopt;
  return (end_ - clock) / 1'000;
}

void Lease::revoke() {
  revoked_ = true;
  if (serial_ < std::numeric_limits<std::uint64_t>::max()) ++serial_;
}

}  // namespace veldro::desktop
