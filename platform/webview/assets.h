// Serving the embedded front end: the path resolution of a request, Brotli decompression and
// the content security policy that goes with each page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/context.h"
#include "platform/webview/error.h"

namespace platform::webview {

struct AssetResponse {
  std::string key;        // the table key that answered, "/index.html"
  std::string mime_type;  // "text/html", "text/javascript", ...
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // pages only: the policy with the script hashes added
};

// The table key that answers a request path (the path part of the URL, no query or fragment):
// one trailing "/" dropped, percent-decoded, one leading "/" dropped, empty meaning
// "index.html"; then "/"+p, "/"+p+".html", "/"+p+"/index.html", "/index.html" in that order.
// nullopt when none is in the table.
std::optional<std::string> resolve_asset_key(const Assets& assets, std::string_view path);

// Compresses `bytes` into one Brotli stream at `quality` (0 to 11): how the build embeds the
// front end, and how tests make assets of their own.
std::expected<std::vector<std::uint8_t>, Error> brotli_compress(std::string_view bytes,
                                                                int quality = 11);

// Decompresses one Brotli stream; an error for corrupt or truncated data.
std::expected<std::vector<std::uint8_t>, Error> brotli_decompress(
    std::span<const std::uint8_t> compressed);

// The policy served with `page_key`: `csp` with the global script hashes and the page's own
// hashes added to script-src (a script-src directive is added when there is none).
std::string page_policy(std::span<const CspDirective> csp, const Assets& assets,
                        std::string_view page_key);

// Answers one request for `url` (either embedded form, or a bare path). kNotFound when no key
// answers it; kFailed when the stored bytes do not decompress.
std::expected<AssetResponse, Error> serve_asset(const AppContext& context, std::string_view url);

// The content type given to a key, by its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace platform::webview
