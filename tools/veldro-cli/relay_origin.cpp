// veldro-cli relay-origin ADDRESS: the one origin the company relay may live on for an address.
#include <ostream>

#include "src/desktop/relay.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: veldro-cli relay-origin ADDRESS\n";
    return 2;
  }
  const auto origin = veldro::relay::origin(args[0]);
  if (!origin) {
    err << "relay-origin: the address is not acceptable for the relay\n";
    return 1;
  }
  out << *origin << '\n';
  return 0;
}

const Registration kRegistration({"relay-origin", "relay-origin ADDRESS", &run});

}  // namespace
}  // namespace veldro_cli
