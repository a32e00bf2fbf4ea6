// URL parsing by the WHATWG URL Standard (the rules browsers use), with host parsing (IPv4 in
// all its forms, IPv6, percent-decoding, IDNA by UTS #46), relative resolution and origins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlError {
  std::string message;  // e.g. "invalid host: forbidden code point ' '"
};

class Url {
 public:
  // Parses `input` (leading and trailing C0 controls and spaces stripped, tabs and newlines
  // removed, as the standard says) against an optional base URL.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }      // the serialisation
  std::string protocol() const;                          // "https:"
  const std::string& scheme() const { return scheme_; }  // "https"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  bool has_host() const { return host_.has_value(); }
  std::string host() const;      // hostname plus ":port" when a port is written
  std::string hostname() const;  // serialised host ("" when null); IPv6 in brackets
  std::optional<std::uint16_t> port() const { return port_; }  // absent when default or none
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_; }
  std::string search() const;  // "?query", or "" when the query is null or empty
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  std::string hash() const;  // "#fragment", or "" when the fragment is null or empty
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  bool is_special() const;
  // The ASCII serialisation of the origin: "https://host[:port]", or "null" for opaque origins.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<std::uint16_t> port_;
  std::string path_;  // serialised path (opaque or "/"-joined segments)
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Host to ASCII by UTS #46 with the URL Standard's flags (CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, Transitional false, VerifyDnsLength false).
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain,
                                                     bool be_strict = false);

}  // namespace base
