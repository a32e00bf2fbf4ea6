// A driver host for the desktop bridge's tests: scripted start, call and stop outcomes, with
// every mode, call and stop recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/desktop/lifecycle.h"

namespace veldro::desktop {

// Calls and starts are recorded first, then run their hook if one is set, and only then read the
// scripted outcome, so a hook can still change the result of the very call it interrupts. Nothing
// here is locked: a test that uses the host from several threads must order its own reads of the
// records.
class FakeHost final : public DriverHost {
 public:
  std::expected<StartedHelper, Refused> start(authority::Mode mode) override {
    modes.push_back(mode);
    if (during_start) during_start();
    if (!start_ok) return std::unexpected(Refused{});
    return StartedHelper{"instance-1", 4242};
  }
  std::expected<std::string, Refused> call(Action action, std::string_view arguments) override {
    calls.emplace_back(std::string(tool_name(action)), std::string(arguments));
    if (during_call) during_call();
    if (!result) return std::unexpected(Refused{});
    return *result;
  }
  std::expected<void, Refused> stop() override {
    ++stops;
    if (!stop_ok) return std::unexpected(Refused{});
    return {};
  }

  bool start_ok = true;
  bool stop_ok = true;
  // Empty makes `call` refuse; otherwise every call returns a copy, so one value serves repeated
  // calls.
  std::optional<std::string> result = std::string(R"({"content":[],"isError":false})");
  std::function<void()> during_start;
  std::function<void()> during_call;
  std::vector<authority::Mode> modes;
  std::vector<std::pair<std::string, std::string>> calls;
  int stops = 0;
};

}  // namespace veldro::desktop
