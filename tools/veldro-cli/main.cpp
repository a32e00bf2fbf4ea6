// veldro-cli: runs one of the system's pure rules on the command line and prints the result.
#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

// The function-local static is built on first use, so a `Registration` constructed during static
// initialization of another file can already push into it, whichever file is initialized first.
std::vector<Subcommand>& table() {
  static std::vector<Subcommand> entries;
  return entries;
}

int usage(std::ostream& err) {
  err << "usage: veldro-cli SUBCOMMAND ARGS...\n";
  auto entries = subcommands();
  // Registration order across files is not fixed, so the list is sorted by name, on a copy because
  // `subcommands()` exposes the entries as const.
  std::vector<Subcommand> sorted(entries.begin(), entries.end());
  std::ranges::sort(sorted, {}, &Subcommand::name);
  for (const auto& entry : sorted) err << "  veldro-cli " << entry.usage << '\n';
  return 2;
}

}  // namespace

Registration::Registration(Subcommand subcommand) { table().push_back(subcommand); }

std::span<const Subcommand> subcommands() { return table(); }

}  // namespace veldro_cli

int main(int argc, char** argv) {
  using namespace veldro_cli;
  if (argc < 2) return usage(std::cerr);
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    usage(std::cout);
    return 0;
  }
  // `argc` is at least 2 here; when it is exactly 2 both pointers are equal and the handler gets
  // an empty list.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const auto& entry : subcommands()) {
    if (entry.name == name) return entry.run(args, std::cout, std::cerr);
  }
  std::cerr << "veldro-cli: unknown subcommand \"" << name << "\"\n";
  return usage(std::cerr);
}
