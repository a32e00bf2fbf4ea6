// Fuzz target: the URL parser must never crash, leak or hang, and what it serialises must parse
// back to the same serialisation (with and without a base URL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check(std::string_view input, const base::Url* base_url) {
  auto url = base::Url::parse(input, base_url);
  if (!url) {
    if (url.error().message.empty()) std::abort();
    return;
  }
  auto again = base::Url::parse(url->href());
  if (!again || again->href() != url->href()) std::abort();
  // The accessors must agree with the serialisation they came from.
  if (again->origin() != url->origin() || again->host() != url->host() ||
      again->pathname() != url->pathname() || again->search() != url->search() ||
      again->hash() != url->hash()) {
    std::abort();
  }
}

const base::Url& parsed(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) std::abort();
  return *new base::Url(*url);  // lives for the whole run
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::Url& special = parsed("https://user:pw@example.com:8443/a/b/c?q=1#frag");
  static const base::Url& file = parsed("file:///C:/dir/file.txt");
  static const base::Url& non_special = parsed("app://host/dir/page?x");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, nullptr);
  check(input, &special);
  check(input, &file);
  check(input, &non_special);
  if (!input.empty()) base::domain_to_ascii(input, (data[0] & 1) != 0);
  return 0;
}
