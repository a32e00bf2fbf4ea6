// veldro-cli manifest-check FILE: loads a capability manifest and prints its digest, or the
// exact text it is refused with.
#include <ostream>
#include <string>

#include "driver/core/policy/manifest.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: veldro-cli manifest-check FILE\n";
    return 2;
  }
  const auto manifest = qor::core::session_manifest::load_manifest(args[0]);
  if (!manifest) {
    err << "manifest-check: " << manifest.error() << '\n';
    return 1;
  }
  out << (*manifest)->digest << '\n';
  return 0;
}

const Registration kRegistration({"manifest-check", "manifest-check FILE", &run});

}  // namespace
}  // namespace veldro_cli
