// veldro-cli url: a URL parsed by the WHATWG rules, printed as {"href":...,"origin":...}; exit
// status 1 when it (or its base) does not parse.
#include "base/url.h"

#include <optional>
#include <ostream>

#include "base/json.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args.size() > 2) {
    err << "usage: veldro-cli url INPUT [BASE]\n";
    return 2;
  }
  std::optional<base::Url> base_url;
  if (args.size() == 2) {
    auto parsed = base::Url::parse(args[1]);
    if (!parsed) {
      err << "veldro-cli url: the base does not parse: " << parsed.error().message << '\n';
      return 1;
    }
    base_url = *std::move(parsed);
  }
  const auto url = base::Url::parse(args[0], base_url ? &*base_url : nullptr);
  if (!url) {
    err << "veldro-cli url: " << url.error().message << '\n';
    return 1;
  }
  out << base::json::write({{"href", url->href()}, {"origin", url->origin()}}) << '\n';
  return 0;
}

const Registration registration({"url", "url INPUT [BASE]", run});

}  // namespace
}  // namespace veldro_cli
