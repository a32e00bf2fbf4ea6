// Serving embedded files: request path to table key, Brotli decompression, and the policy that
// goes with each page.
#include "platform/webview/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include "platform/webview/origin.h"

namespace platform::webview {
namespace {

// The decompressed files are ours, but a corrupt table must not take all memory.
constexpr std::size_t kMaxDecompressed = 256u * 1024 * 1024;

// Gives 0 to 15 for a hex digit of either case and -1 for any other character; percent_decode
// needs the -1 to tell a real escape from a stray "%". For 'D' the result is 68 - 65 + 10 = 13.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" in one of the last two places is copied as it
    // is: in "a%2" i is 1, and 1 + 2 < 3 fails.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, and the loop's own step skips the "%". The decoded character is
        // not read again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

// The path part of a request: either embedded form, or a bare path. nullopt for another origin.
std::optional<std::string_view> request_path(std::string_view url) {
  // Remembers that one of the two prefixes matched. After that the text is known to belong to the
  // embedded origin, and a later "://" no longer counts against it.
  bool embedded = false;
  for (const std::string& prefix :
       {std::string(kAssetScheme) + "://" + std::string(kAssetSchemeHost),
        "http://" + std::string(kAssetHttpHost)}) {
    if (url.starts_with(prefix)) {
      std::string_view rest = url.substr(prefix.size());
      if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
        return std::nullopt;
      }
      url = rest;
      embedded = true;
      break;
    }
  }
  // Cutting the query and fragment first keeps a "://" inside them from making a bare path look
  // like another origin. With neither present, find_first_of gives npos and substr keeps the whole
  // text. The result is a view into the caller's url, so it is valid only as long as that text.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  // Only a bare address can name another origin; on ours, "://" is just text of the request.
  if (!embedded && path.find("://") != std::string_view::npos) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> resolve_asset_key(const Assets& assets, std::string_view path) {
  // This runs before decoding, so only a literal slash is dropped. "/docs/" becomes "/docs", while
  // "/docs%2F" decodes to "docs/" and matches none of the first three candidates for "docs".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";

  // The first hit wins, so an exact file comes before a page of the same name. The last entry
  // makes an unknown path answer with the index page, which leaves routing to the front end;
  // nullopt therefore means that the table has no "/index.html" either.
  const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html",
                                    "/" + decoded + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    if (assets.find(key) != nullptr) return key;
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, Error> brotli_compress(std::string_view bytes,
                                                                int quality) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // Goes in as the room in the buffer and comes back as the number of bytes written, which is what
  // the resize below cuts the buffer to.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             out.data())) {
    return std::unexpected(Error("brotli: compression failed"));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> brotli_decompress(
    std::span<const std::uint8_t> compressed) {
  // The deleter frees the decoder on every return path, and the error text further down is still
  // read while the decoder is alive.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected(Error("brotli: out of memory"));

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // These two live outside the loop because the decoder advances them, and each round carries on
  // where the last one stopped. The output pair is reset in each round, as the chunk has been
  // emptied into out by then.
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder has moved next_out past the last byte it wrote, so this appends just the filled
    // part of the chunk, which may be nothing.
    out.insert(out.end(), chunk.data(), next_out);
    // Checked after each chunk, so out can pass the limit by at most one chunk of 64 KiB before
    // the call gives up.
    if (out.size() > kMaxDecompressed) {
      return std::unexpected(Error("brotli: decompressed data too large"));
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The input must be exactly one stream; a single byte left over makes the whole call fail.
        if (available_in != 0) return std::unexpected(Error("brotli: data after the stream"));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was handed over at the start, so a wish for more can only mean that the stream
      // was cut short. Empty input ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(Error("brotli: truncated data"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(
            Error(std::string("brotli: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

std::string page_policy(std::span<const CspDirective> csp, const Assets& assets,
                        std::string_view page_key) {
  // Works on a copy, so the hashes of one page never leak into the shared policy or into the next
  // page served.
  std::vector<CspDirective> directives(csp.begin(), csp.end());
  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const CspDirective& d) { return d.name == "script-src"; });
  if (script == directives.end()) {
    directives.push_back({"script-src", {}});
    // push_back may move the elements and invalidate the old iterator, so it is taken again from
    // the new last element.
    script = std::prev(directives.end());
  }
  for (const std::string& hash : assets.global_script_hashes) script->sources.push_back(hash);
  // A page without an entry is no error: it gets the global hashes alone, the same as a page whose
  // list is empty.
  if (auto page = assets.page_hashes.find(page_key); page != assets.page_hashes.end()) {
    for (const std::string& hash : page->second) script->sources.push_back(hash);
  }
  return csp_text(directives);
}

std::expected<AssetResponse, Error> serve_asset(const AppContext& context, std::string_view url) {
  const std::optional<std::string_view> path = request_path(url);
  if (!path) return std::unexpected(Error(ErrorKind::kNotFound, "not on the embedded origin"));
  std::optional<std::string> key = resolve_asset_key(context.assets, *path);
  if (!key)
    return std::unexpected(Error(ErrorKind::kNotFound, "no embedded file answers this path"));

  // No null check is needed: resolve_asset_key returns only keys that find has just answered.
  const Asset* asset = context.assets.find(*key);
  auto body = brotli_decompress(asset->brotli);
  if (!body) return std::unexpected(body.error());

  AssetResponse response;
  // Type and policy follow the key that answered, not the URL. A request for a missing "/old.js"
  // that falls back to "/index.html" is served as text/html with the index page's policy.
  response.mime_type = std::string(mime_type_for(*key));
  response.body = std::move(*body);
  if (ends_with_html(*key)) response.csp = page_policy(context.csp, context.assets, *key);
  // The key is moved from here, so this must stay after the lines that read it.
  response.key = std::move(*key);
  return response;
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},     {".json", "application/json"}, {".txt", "text/plain"},
      {".map", "application/json"},
  };
  // The match is by suffix and is case-sensitive: "app.js.map" gets the type of ".map", and
  // "LOGO.PNG" falls through to the default. No extension here is a suffix of another, so the
  // order of the table does not matter.
  for (const Entry& entry : kTypes) {
    if (key.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace platform::webview
