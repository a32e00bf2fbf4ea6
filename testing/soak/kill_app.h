// The soak's second mode: the real program started as a child on a private display, killed with
// SIGKILL at a seeded moment of a flow and started again. What it keeps must read back whole, and
// the restarted program must start and connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace soak::kill_app {

struct Plan {
  std::uint64_t seed = 0;
  // The flow: a connection from the setup panel with the saved access (the program's own start),
  // or the same with a console whose replies come slowly, so the kill finds requests in flight.
  bool slow_console = false;
  // The moment: while the console's `exchange`-th request is in flight, or `after_ms` after the
  // program was started.
  std::optional<int> exchange;
  int after_ms = 0;
};

Plan plan(std::uint64_t seed);
// "<flow> / killed at <moment>".
std::string describe(const Plan& plan);

// Outside the private session: runs this program again inside one and gives its exit status.
// Inside it: starts the session's keyring and gives nothing.
std::optional<int> enter_session(int argc, char** argv);

// The line of one seed.
std::string run_seed(std::uint64_t seed);

}  // namespace soak::kill_app
