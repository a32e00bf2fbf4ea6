// The desktop bridge's view of a relay authority: whom an action may run for, and the relay's
// flags and times that its authority lease judges.
#pragma once

#include <cstdint>
#include <string>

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
  std::uint64_t valid_until_ms = 0;
  bool permitted = false;
  bool task_running = false;
  bool device_online = false;

  friend bool operator==(const Authority&, const Authority&) = default;
};

}  // namespace veldro::desktop
