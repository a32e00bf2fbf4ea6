// Outside-link rules: credential key names and parse_resource_url.
#include "src/access/resource_url.h"

#include <array>
#include <optional>

#include "src/access/text_rules.h"

namespace veldro::resource_url {
namespace {

constexpr std::array<std::string_view, 11> kCredentialNames = {
    "bearer",       "apikey",       "secret",        "api_key",       "id_token",      "password",
    "access_token", "bearer_token", "refresh_token", "authorization", "session_token",
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A name of application/x-www-form-urlencoded text: "+" read as a space, then percent-decoded
// (a "%" not followed by two hex digits stays as it is).
std::string decode_form_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) &&
               hex_value(name[i + 2])) {
      out += static_cast<char>(*hex_value(name[i + 1]) * 16 + *hex_value(name[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether any key of the form-encoded `text` is a credential name; values are not looked at.
bool has_credential_key(std::string_view text) {
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty() && credential_field(decode_form_name(pair.substr(0, pair.find('='))))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    text.remove_prefix(amp + 1);
  }
}

// The fragment read as the query of a placeholder address: the URL standard's query setter drops
// one leading "?", so "#?access_token=t" names the key access_token.
std::string_view fragment_as_query(std::string_view fragment) {
  if (fragment.starts_with('?')) fragment.remove_prefix(1);
  return fragment;
}

bool has_encoded_line_break_or_nul(std::string_view link) {
  for (std::size_t i = 0; i + 2 < link.size(); ++i) {
    if (link[i] != '%' || link[i + 1] != '0') continue;
    const char last = ascii_lower(link[i + 2]);
    if (last == '0' || last == 'a' || last == 'd') return true;
  }
  return false;
}

}  // namespace

bool credential_field(std::string_view key) {
  std::string normal;
  normal.reserve(key.size());
  for (const char c : key) normal += c == '-' ? '_' : ascii_lower(c);
  for (const auto name : kCredentialNames) {
    if (normal == name) return true;
  }
  return false;
}

std::expected<base::Url, std::string> parse_resource_url(std::string_view link) {
  if (link.size() > kMaxLinkBytes) return std::unexpected(kInvalidLink);
  if (!text_rules::utf8_without_white_space_or_controls(link)) {
    return std::unexpected(kInvalidLink);
  }
  if (has_encoded_line_break_or_nul(link)) return std::unexpected(kInvalidLink);
  auto url = base::Url::parse(link);
  if (!url) return std::unexpected(kInvalidLink);
  if (url->scheme() != "https" || !url->has_host() || url->has_credentials() ||
      (url->query() && has_credential_key(*url->query())) ||
      (url->fragment() && has_credential_key(fragment_as_query(*url->fragment())))) {
    return std::unexpected(kUnsafeLink);
  }
  return *std::move(url);
}

}  // namespace veldro::resource_url
