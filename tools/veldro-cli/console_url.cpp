// veldro-cli console-url: the console address as the application keeps it, or the sentence the
// employee would see for a refused one (exit status 1).
#include "src/access/console_url.h"

#include <ostream>

#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: veldro-cli console-url ADDRESS\n";
    return 2;
  }
  const auto console = veldro::console_url::parse_console_url(args[0]);
  if (!console) {
    out << console.error() << '\n';
    return 1;
  }
  out << console->href() << '\n';
  return 0;
}

const Registration registration({"console-url", "console-url ADDRESS", run});

}  // namespace
}  // namespace veldro_cli
