// Fuzz target: the URL parser must never crash, leak or hang, what it serialises must parse back
// to the same serialisation (with and without a base URL), and curl, which the HTTP client hands
// that serialisation, must find the same host, port and path in it (or refuse it).
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

void same_for_curl(const base::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return;
  std::string target = url.href();
  if (url.fragment()) target.resize(target.size() - url.fragment()->size() - 1);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return;
  if (curl_url_set(parsed, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    curl_url_get(parsed, CURLUPART_PATH, &path, 0);
    const bool same = host != nullptr && port != nullptr && path != nullptr &&
                      url.hostname() == host && std::to_string(*url.port_or_default()) == port &&
                      url.pathname() == path;
    curl_free(host);
    curl_free(port);
    curl_free(path);
    if (!same) std::abort();
  }
  curl_url_cleanup(parsed);
}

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
  same_for_curl(*url);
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
