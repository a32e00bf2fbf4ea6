// veldro-cli notch-command: which notch command a navigation of the notch page asks for.
#include <ostream>
#include <string>

#include "base/json.h"
#include "base/url.h"
#include "src/notch/command.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

// CONSOLE and URL are parsed separately so that a refusal names the argument at fault. Both
// failures, and a well-formed URL that is no command, return 1.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "usage: veldro-cli notch-command CONSOLE URL\n";
    return 2;
  }
  auto console = base::Url::parse(args[0]);
  if (!console) {
    err << "notch-command: console address: " << console.error().message << '\n';
    return 1;
  }
  auto url = base::Url::parse(args[1]);
  if (!url) {
    err << "notch-command: URL: " << url.error().message << '\n';
    return 1;
  }
  // The console address decides whether the URL counts at all: a route that would work under the
  // console is refused on another host.
  auto command = veldro::notch::control(*console, *url);
  if (!command) {
    err << "notch-command: not a notch command\n";
    return 1;
  }
  base::json::Value json = base::json::Value::object();
  json["command"] = std::string(veldro::notch::command_kind_name(command->kind));
  // Only a layout command carries a size and an animation flag. `fit-560-instant` prints animate
  // false and a requested 656 by 560, while `open-chat` prints the command name alone.
  if (command->kind == veldro::notch::NotchCommand::Kind::kLayout) {
    json["layout"] = veldro::notch::layout_name(command->layout);
    json["animate"] = command->animate;
    const auto size = veldro::notch::requested_size(command->layout);
    json["requested"] = {{"width", size.width}, {"height", size.height}};
  }
  out << base::json::write(json) << '\n';
  return 0;
}

const Registration registration({"notch-command", "notch-command CONSOLE URL", run});

}  // namespace
}  // namespace veldro_cli
