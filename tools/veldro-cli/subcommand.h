// The subcommand table of veldro-cli. A subcommand's file defines a handler and registers it
// with a static `Registration`, so adding one never touches another's file.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace veldro_cli {

// Runs with the arguments after the subcommand's name; returns the process exit status
// (0 success, 1 a refusal of the input, 2 a usage error).
using Handler = int (*)(std::span<const std::string_view> args, std::ostream& out,
                        std::ostream& err);

struct Subcommand {
  std::string_view name;
  std::string_view usage;  // e.g. "console-url ADDRESS"
  Handler run;
};

struct Registration {
  explicit Registration(Subcommand subcommand);
};

std::span<const Subcommand> subcommands();

}  // namespace veldro_cli
