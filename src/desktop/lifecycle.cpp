// The lifecycle runtime: the lease checks around each host start and call.
#include "src/desktop/lifecycle.h"

namespace veldro::desktop::lifecycle {

Runtime::Runtime(std::shared_ptr<DriverHost> host, Lease lease)
    : host_(std::move(host)), state_{.lease = std::move(lease)} {}

template <class Step>
auto Runtime::locked(Step&& step) -> std::optional<decltype(step(std::declval<State&>()))> {
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  try {
    return step(state_);
  } catch (...) {
    broken_ = true;
    return std::nullopt;
  }
}

bool Runtime::start(const Authority& authority, std::uint64_t clock, const Refresh& refresh) {
  const auto mode = locked([&](State& s) -> std::optional<authority::Mode> {
    if (!s.lease.current(authority, clock) || s.starting || s.started) return std::nullopt;
    s.starting = true;
    return s.lease.mode();
  });
  if (!mode || !*mode) return false;

  auto started = host_->start(**mode);
  const Refreshed fresh = refresh();
  const auto kept = locked([&](State& s) {
    s.starting = false;
    if (!started || !s.lease.current(fresh.authority, fresh.clock)) return false;
    s.started = std::move(*started);
    return true;
  });
  // A broken lock fails without stopping the host; a host that started while the lease stopped
  // holding is stopped again.
  if (!kept) return false;
  if (!*kept) {
    (void)host_->stop();
    return false;
  }
  return true;
}

std::optional<std::string> Runtime::execute(std::string_view request_id, Action action,
                                            std::string_view arguments, const Authority& authority,
                                            std::uint64_t clock, const Refresh& refresh) {
  if (arguments.size() > kMaxArgumentsBytes) return std::nullopt;
  const auto ticket = locked([&](State& s) -> std::optional<Ticket> {
    if (!s.started) return std::nullopt;
    auto opened = s.lease.begin(request_id, authority, clock);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  });
  if (!ticket || !*ticket) return std::nullopt;

  const Refreshed before = refresh();
  const auto allowed =
      locked([&](State& s) { return s.lease.current(before.authority, before.clock); });
  if (!allowed) return std::nullopt;
  std::optional<std::string> text;
  if (*allowed) {
    if (auto result = host_->call(action, arguments)) text = std::move(*result);
  }

  const Refreshed after = refresh();
  const auto finished =
      locked([&](State& s) { return s.lease.finish(**ticket, after.authority, after.clock); });
  if (!finished || *finished != 1 || !text || text->size() > kMaxResultBytes) return std::nullopt;
  return text;
}

bool Runtime::revoke() {
  return locked([](State& s) {
           s.lease.revoke();
           s.started.reset();
           return true;
         })
      .has_value();
}

void Runtime::invalidate() { revoke(); }

bool Runtime::host_gone() {
  const auto started = locked([](State& s) { return s.started.has_value(); });
  return started && *started && host_->gone();
}

bool Runtime::stop() {
  // A broken lock fails without touching the host.
  if (!revoke()) return false;
  return host_->stop().has_value();
}

}  // namespace veldro::desktop::lifecycle
