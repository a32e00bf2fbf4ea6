// Host parsing for base/url.h: IPv4 (all its historic forms), IPv6, opaque hosts and domain to
// ASCII through ICU's UTS #46 implementation; plus the encoding helpers the parser shares.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "base/url_internal.h"

namespace base::url_internal {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::unexpected<UrlError> host_error(std::string message) {
  return std::unexpected(UrlError{"invalid host: " + std::move(message)});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex_digit(s[i + 1]) &&
        is_ascii_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  auto fail = [](std::string_view why) {
    return std::unexpected(UrlError{"invalid IPv6 address: " + std::string(why)});
  };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("starts with a single ':'");
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return fail("too many pieces");
    if (at(p) == ':') {
      if (compress != -1) return fail("more than one '::'");
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<char>(at(p)))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("embedded IPv4 address starts with '.'");
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail("no room for an embedded IPv4 address");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("malformed embedded IPv4 address");
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) {
          return fail("malformed embedded IPv4 address");
        }
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail("leading zero in embedded IPv4 address");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("embedded IPv4 part above 255");
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail("embedded IPv4 address too short");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail("ends with a single ':'");
    } else if (at(p) != -1) {
      return fail("unexpected code point " + describe_code_point(input.substr(p)));
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail("too few pieces");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// Parses one dotted part: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 saturate,
// since any of them makes the address invalid anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kCap) value = kCap;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Whether the last label is numeric, in which case the host must be a valid IPv4 address.
bool ends_in_a_number(std::string_view input) {
  std::string_view last;
  std::size_t dot = input.rfind('.');
  if (dot != std::string_view::npos && dot + 1 == input.size()) {
    input.remove_suffix(1);
    dot = input.rfind('.');
  }
  last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4)
    return std::unexpected(UrlError{"invalid IPv4 address: more than four parts"});
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number)
      return std::unexpected(UrlError{"invalid IPv4 address: part is not a valid number"});
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError{"invalid IPv4 address: part above 255"});
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit)
    return std::unexpected(UrlError{"invalid IPv4 address: out of range"});
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IDNA ----

class Uts46 {
 public:
  explicit Uts46(bool strict) {
    UErrorCode status = U_ZERO_ERROR;
    std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    if (strict) options |= UIDNA_USE_STD3_RULES;
    idna_ = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Uts46() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;
  const UIDNA* get() const { return idna_; }

 private:
  UIDNA* idna_ = nullptr;
};

std::string describe_idna_errors(std::uint32_t errors) {
  struct Name {
    std::uint32_t bit;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {UIDNA_ERROR_EMPTY_LABEL, "empty label"},
      {UIDNA_ERROR_LABEL_TOO_LONG, "label too long"},
      {UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "name too long"},
      {UIDNA_ERROR_DISALLOWED, "disallowed code point"},
      {UIDNA_ERROR_PUNYCODE, "invalid Punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label contains a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid xn-- label"},
      {UIDNA_ERROR_BIDI, "mixed text directions"},
      {UIDNA_ERROR_CONTEXTJ, "misplaced joiner"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
  };
  std::string out;
  for (const Name& name : kNames) {
    if ((errors & name.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name.text;
  }
  return out.empty() ? "rejected" : out;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTS #46 mapping changes of Unicode 15.1 that the system's ICU predates: capital sharp s
// maps to "ß" (no longer "ss"), some capitals and compatibility ideographs that were disallowed
// map to their lower-case or canonical forms, and a few deprecated format controls are ignored.
// Returns the replacement code point, 0 for "remove", or nullopt for "leave to ICU".
std::optional<std::uint32_t> unicode_15_1_mapping(std::uint32_t cp) {
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp - 0x10A0 + 0x2D00;  // Georgian capitals
  if (cp >= 0x206A && cp <= 0x206F) return 0;
  switch (cp) {
    case 0x04C0:
      return 0x04CF;
    case 0x180E:
      return 0;
    case 0x1E9E:
      return 0x00DF;
    case 0x2183:
      return 0x2184;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    default:
      return std::nullopt;
  }
}

// Applies unicode_15_1_mapping to well-formed UTF-8; copies when nothing changes are needed.
std::string apply_unicode_15_1_mappings(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t i = 0;
  while (i < domain.size()) {
    const auto b = static_cast<unsigned char>(domain[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n == 1 || i + n > domain.size()) {
      out += domain.substr(i, n);
      i += n;
      continue;
    }
    std::uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(domain[i + k]) & 0x3F);
    if (auto mapped = unicode_15_1_mapping(cp)) {
      if (*mapped != 0) append_utf8(*mapped, out);
    } else {
      out += domain.substr(i, n);
    }
    i += n;
  }
  return out;
}

std::expected<std::string, UrlError> idna_to_ascii(std::string_view domain, bool be_strict) {
  static const Uts46 kLenient(false);
  static const Uts46 kStrict(true);
  const UIDNA* idna = be_strict ? kStrict.get() : kLenient.get();
  if (idna == nullptr) return host_error("IDNA is unavailable");
  if (domain.size() > 1'000'000) return host_error("domain name too long");
  const std::string updated = apply_unicode_15_1_mappings(domain);
  domain = updated;
  const auto length = static_cast<std::int32_t>(domain.size());
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t written =
      uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                             static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                     static_cast<std::int32_t>(out.size()), &info, &status);
  }
  if (status == U_INPUT_TOO_LONG_ERROR) return host_error("domain label too long to encode");
  if (U_FAILURE(status)) return host_error(std::string("IDNA failed: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(written));
  // CheckHyphens is false; VerifyDnsLength is false unless strict.
  std::uint32_t ignored =
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (!be_strict) {
    ignored |=
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  }
  const std::uint32_t errors = info.errors & ~ignored;
  if (errors != 0)
    return host_error("not a valid domain name (" + describe_idna_errors(errors) + ")");
  return out;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] {
    return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return query();
    case EncodeSet::kSpecialQuery:
      return query() || c == '\'';
    case EncodeSet::kPath:
      return path();
    case EncodeSet::kUserinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode_byte(char c, EncodeSet set, std::string& out) {
  const auto b = static_cast<unsigned char>(c);
  if (!in_encode_set(b, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

namespace {

struct Utf8Step {
  std::size_t length;  // bytes taken
  bool valid;          // false: those bytes stand for one U+FFFD
};

// One step of the Encoding Standard's UTF-8 decoder: a bad lead byte or a truncated sequence
// becomes one U+FFFD, and the byte that broke a sequence starts the next step.
Utf8Step utf8_step(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, true};
  std::size_t need;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {i, false};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < lower || c > upper) return {i, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {need + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Step step = utf8_step(s);
    if (!step.valid) return false;
    s.remove_prefix(step.length);
  }
  return true;
}

void append_valid_utf8(std::string_view s, std::string& out) {
  while (!s.empty()) {
    const Utf8Step step = utf8_step(s);
    if (step.valid) {
      out += s.substr(0, step.length);
    } else {
      out += kReplacementCharacter;
    }
    s.remove_prefix(step.length);
  }
}

std::string describe_code_point(std::string_view s) {
  if (s.empty()) return "end of input";
  const auto b = static_cast<unsigned char>(s[0]);
  if (b > 0x20 && b < 0x7F) return std::string("'") + s[0] + "'";
  if (b == ' ') return "' '";
  std::uint32_t cp = 0xFFFD;
  const Utf8Step step = utf8_step(s);
  if (step.valid && step.length == 1) {
    cp = b;
  } else if (step.valid) {
    const std::size_t n = step.length;
    cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
  return text;
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) {
      return std::unexpected(UrlError{"invalid IPv6 address: missing ']'"});
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(input[i]))) {
        return host_error("forbidden code point " + describe_code_point(input.substr(i)));
      }
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) percent_encode_byte(c, EncodeSet::kC0Control, out);
    return out;
  }
  std::string decoded = percent_decode(input);
  std::string domain;
  if (is_valid_utf8(decoded)) {
    domain = std::move(decoded);
  } else {
    append_valid_utf8(decoded, domain);
  }
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace base::url_internal

namespace base {

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict) {
  using url_internal::describe_code_point;
  try {
    if (!url_internal::is_valid_utf8(domain)) {
      return std::unexpected(UrlError{"invalid host: domain name is not valid UTF-8"});
    }
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string result;
    if (ascii && !be_strict) {
      // An ASCII name only needs lower-casing: UTS #46 maps no other ASCII code point when
      // UseSTD3ASCIIRules is off, and existing "xn--" labels are taken as they are.
      result.assign(domain);
      for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
    } else {
      auto mapped = url_internal::idna_to_ascii(domain, be_strict);
      if (!mapped) return mapped;
      result = std::move(*mapped);
    }
    if (result.empty()) return std::unexpected(UrlError{"invalid host: empty after IDNA mapping"});
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (url_internal::is_forbidden_domain_code_point(static_cast<unsigned char>(result[i]))) {
        return std::unexpected(UrlError{"invalid host: forbidden code point " +
                                        describe_code_point(std::string_view(result).substr(i))});
      }
    }
    return result;
  } catch (const std::exception&) {
    return std::unexpected(UrlError{"invalid host: domain name could not be processed"});
  }
}

}  // namespace base
