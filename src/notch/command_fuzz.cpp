// Fuzz target: the notch command recogniser must never crash on a page's navigation, and any
// command it finds must be a route on the console's origin without query or fragment whose fit
// height lies within 168..560.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "src/notch/command.h"

namespace {

const base::Url& parsed(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) std::abort();
  return *new base::Url(*url);  // lives for the whole run
}

void check(const base::Url& console, std::string_view input) {
  auto url = base::Url::parse(input, &console);
  if (!url) return;
  auto command = veldro::notch::control(console, *url);
  if (!command) return;
  if (url->origin() != console.origin() || url->query() || url->fragment()) std::abort();
  if (url->pathname().find("__veldro-window__/") == std::string::npos) std::abort();
  const auto& layout = command->layout;
  if (layout.kind == veldro::notch::LayoutKind::kFit &&
      (layout.fit_height < veldro::notch::kFitMinHeight ||
       layout.fit_height > veldro::notch::kFitMaxHeight)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::Url& root = parsed("https://acme.example/");
  static const base::Url& nested = parsed("https://acme.example:8443/team/app#/wimble-notch");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(root, input);
  check(nested, input);
  return 0;
}
