// The desktop routes of the notch page and the pairing request's segments.
#include "src/desktop/intent.h"

#include <vector>

#include "base/encoding.h"
#include "src/desktop/wire.h"

namespace veldro::desktop::intent {
namespace {

// Conditions both matchers share, in this order: origin, scheme, credentials, query, fragment,
// nonce. An opaque origin matches nothing (an https URL never has one).
bool shared_conditions(const base::Url& url, const base::Url& console, std::string_view nonce) {
  const std::string origin = url.origin();
  // Two opaque origins would both read "null" and compare equal, so that text is ruled out before
  // the comparison.
  if (origin == "null" || origin != console.origin()) return false;
  if (url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (url.query() || url.fragment()) return false;
  // This is the caller's expected nonce, not the one in the URL. Its fixed form keeps an empty one
  // from matching an empty segment.
  return hex32(nonce);
}

bool code_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Empty pieces are kept: "/a/" gives "", "a" and "". The pieces point into `path`, whose text must
// outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto slash = path.find('/', from);
    // With no slash left the count is huge, and substr cuts it to the rest of the path.
    pieces.push_back(path.substr(from, slash - from));
    if (slash == std::string_view::npos) return pieces;
    from = slash + 1;
  }
}

// The company segment: unpadded URL-safe Base64 that re-encodes to itself, of a company label.
std::optional<std::string> company(std::string_view segment) {
  auto bytes =
      base::base64_decode(segment, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
  if (!bytes || bytes->size() > kMaxCompanyBytes) return std::nullopt;
  // Allows one spelling per label: "QR" carries stray low bits, and if decoded to "A" it would
  // re-encode as "QQ" and be refused.
  if (base::base64_encode(*bytes, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded) !=
      segment) {
    return std::nullopt;
  }
  std::string text(bytes->begin(), bytes->end());
  if (!wire::company_ok(text)) return std::nullopt;
  return text;
}

}  // namespace

bool hex32(std::string_view text) { return base::is_lower_hex(text, 32); }

bool id(std::string_view text, std::string_view prefix) { return wire::id(text, prefix); }

bool is_control(const base::Url& url, const base::Url& console, std::string_view nonce,
                std::string_view name) {
  if (!shared_conditions(url, console, nonce)) return false;
  // Compares the whole path, so a trailing slash or an extra segment does not match.
  return url.pathname() == "/__veldro-window__/" + std::string(name) + "/" + std::string(nonce);
}

std::optional<PairIntent> parse(const base::Url& url, const base::Url& console,
                                std::string_view nonce) {
  if (!shared_conditions(url, console, nonce)) return std::nullopt;
  // Held in a local because `pieces` and `code` are views into it.
  const std::string path = url.pathname();
  const auto pieces = split(path);
  // The leading slash makes an empty first piece, so eight pieces mean seven segments: window,
  // route, nonce, code, company, worker, session.
  if (pieces.size() != 8 || !pieces[0].empty() || pieces[1] != "__veldro-window__" ||
      pieces[2] != "desktop-pair" || pieces[3] != nonce) {
    return std::nullopt;
  }
  const std::string_view code = pieces[4];
  if (code.size() != kPairingCodeBytes) return std::nullopt;
  for (char c : code) {
    if (!code_byte(c)) return std::nullopt;
  }
  if (!id(pieces[6], "wk-") || !id(pieces[7], "ss-")) return std::nullopt;
  auto label = company(pieces[5]);
  if (!label) return std::nullopt;
  return PairIntent{.origin = console.origin(),
                    .code = std::string(code),
                    .company = std::move(*label),
                    .worker = std::string(pieces[6]),
                    .session = std::string(pieces[7])};
}

}  // namespace veldro::desktop::intent
