// Hashes and MACs over OpenSSL, and X.509 certificates, requests and private keys read into the
// JSON shape Go's crypto/x509 structures take (which is what Rego hands a policy): byte strings as
// base64, big integers as numbers, names with their attributes, extensions read as Go reads them.
// OpenSSL checks each structure; the DER is then walked here for the raw parts Go keeps.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/go_text.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace crypto_builtins {
namespace {

// Hashing costs about what decoding a code point does, per byte.
void pay_hashing(BuiltinContext& ctx, std::size_t bytes) { TextMeter(ctx).decoded(bytes); }

// Writes two lowercase digits a byte, high half first: 0x0A gives "0a", and a 32-byte digest gives
// 64 characters.
std::string hex_of(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// The shared body of the plain hash functions, which differ only in the algorithm passed as md.
// The text's bytes are hashed as they stand, and the cost is paid first, so a text too long for
// the step bound is never hashed.
Datum digest(BuiltinContext& ctx, const Datum& arg, const EVP_MD* md) {
  const std::string& s = want_string(arg, 1);
  pay_hashing(ctx, s.size());
  // The buffer fits the largest digest OpenSSL makes; size then receives the real length, 16 for
  // MD5 and 32 for SHA-256, and only that much is written out.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(s.data(), s.size(), out, &size, md, nullptr) != 1) {
    throw_builtin_error("digest failed");
  }
  return Datum::string(hex_of(out, size));
}

Datum md5(BuiltinContext& ctx, Args a) { return digest(ctx, a[0], EVP_md5()); }
Datum sha1(BuiltinContext& ctx, Args a) { return digest(ctx, a[0], EVP_sha1()); }
Datum sha256(BuiltinContext& ctx, Args a) { return digest(ctx, a[0], EVP_sha256()); }

// The message is the first operand and the key the second, whereas HMAC takes the key first. Both
// lengths are paid for, added with price::sum so the total saturates instead of wrapping.
Datum hmac(BuiltinContext& ctx, Args a, const EVP_MD* md) {
  const std::string& message = want_string(a[0], 1);
  const std::string& key = want_string(a[1], 2);
  pay_hashing(ctx, price::sum(message.size(), key.size()));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &size) == nullptr) {
    throw_builtin_error("hmac failed");
  }
  return Datum::string(hex_of(out, size));
}

Datum hmac_md5(BuiltinContext& ctx, Args a) { return hmac(ctx, a, EVP_md5()); }
Datum hmac_sha1(BuiltinContext& ctx, Args a) { return hmac(ctx, a, EVP_sha1()); }
Datum hmac_sha256(BuiltinContext& ctx, Args a) { return hmac(ctx, a, EVP_sha256()); }
Datum hmac_sha512(BuiltinContext& ctx, Args a) { return hmac(ctx, a, EVP_sha512()); }

// Whether two MACs are equal, in time that does not depend on where they differ.
Datum hmac_equal(BuiltinContext& ctx, Args a) {
  const std::string& x = want_string(a[0], 1);
  const std::string& y = want_string(a[1], 2);
  TextMeter(ctx).walked(std::min(x.size(), y.size()));
  // The length test comes first, so CRYPTO_memcmp never reads past the shorter text.
  return Datum::boolean(x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0);
}

// --- DER

struct Tlv {
  // The identifier byte with its class and constructed bits still in it, so callers compare it
  // with whole values such as 0x30 or 0xA0. body is the contents alone, and whole adds the tag and
  // length bytes. Both are views into the buffer that was read, which must outlive every copy of a
  // Tlv.
  unsigned char tag = 0;
  std::string_view body;
  std::string_view whole;
};

// One tag-length-value at `pos`, advancing it; false when the bytes are no such thing.
bool read_tlv(std::string_view in, std::size_t& pos, Tlv& out) {
  const std::size_t start = pos;
  if (pos + 2 > in.size()) return false;
  out.tag = static_cast<unsigned char>(in[pos++]);
  if ((out.tag & 0x1F) == 0x1F) return false;  // tag numbers past 30 appear nowhere we read
  std::size_t length = static_cast<unsigned char>(in[pos++]);
  // With the high bit set, the low seven bits tell how many length bytes follow: 82 01 00 gives a
  // length of 256, while a plain 05 is 5 itself. A count of zero is BER's indefinite form, which
  // DER does not have. More than 4 length bytes are refused, so the shifts cannot overflow.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || pos + bytes > in.size()) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      length = (length << 8) | static_cast<unsigned char>(in[pos++]);
    }
  }
  // Compared with what is left by subtraction, since pos + length could wrap where size_t has 32
  // bits; pos is never past the end here.
  if (length > in.size() - pos) return false;
  out.body = in.substr(pos, length);
  pos += length;
  out.whole = in.substr(start, pos - start);
  return true;
}

// The elements of a constructed value, in order.
std::optional<std::vector<Tlv>> children(std::string_view body) {
  std::vector<Tlv> out;
  // Only one level is split; nested values are opened by calling children again on their body. An
  // empty body gives an empty list, and one bad element, such as a length running past the end,
  // makes the whole result nullopt.
  for (std::size_t pos = 0; pos < body.size();) {
    Tlv t;
    if (!read_tlv(body, pos, t)) return std::nullopt;
    out.push_back(t);
  }
  return out;
}

constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;

// Never returns, so callers may use a value right after the test that guards it. The text becomes
// a BuiltinError such as "x509: malformed OID".
[[noreturn]] void malformed(std::string_view what) {
  throw_builtin_error("x509: malformed " + std::string(what));
}

// Checks the tag and splits the contents, throwing with what as the subject. The number of
// elements is not checked, so callers must test it before indexing.
std::vector<Tlv> sequence(const Tlv& t, std::string_view what) {
  if (t.tag != kSequence) malformed(what);
  auto out = children(t.body);
  if (!out) malformed(what);
  return std::move(*out);
}

// Arcs are written in base 128, high group first, with the top bit set on every byte but an arc's
// last. The bytes 2A 86 48 read as 42 and (6 << 7) | 72 = 840, giving 1.2.840. An empty body has
// no arcs and is refused at the end.
std::vector<std::uint64_t> oid_arcs(std::string_view body) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    // Tested before the shift: a larger v would lose its top bits, and a different OID could then
    // come out equal to a known one.
    if (v > (UINT64_MAX >> 7)) malformed("OID");
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (arcs.empty()) {
        // The first value packs two arcs as 40 * first + second: 42 gives 1 and 2, and 85 gives 2
        // and 5. Under 2 the second arc may pass 39, so everything from 80 up belongs to 2.
        const std::uint64_t first = v < 80 ? v / 40 : 2;
        arcs.push_back(first);
        arcs.push_back(v - first * 40);
      } else {
        arcs.push_back(v);
      }
      v = 0;
    } else if (i + 1 == body.size()) {
      // The last byte still promises another, so the arc is cut short.
      malformed("OID");
    }
  }
  if (arcs.empty()) malformed("OID");
  return arcs;
}

std::string oid_text(const std::vector<std::uint64_t>& arcs) {
  std::string out;
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(arcs[i]);
  }
  return out;
}

std::string oid_of(const Tlv& t) {
  if (t.tag != kOid) malformed("OID");
  return oid_text(oid_arcs(t.body));
}

// Go's asn1.ObjectIdentifier: an array of its arcs.
Datum oid_datum(const Tlv& t) {
  if (t.tag != kOid) malformed("OID");
  std::vector<Datum> items;
  for (std::uint64_t arc : oid_arcs(t.body)) {
    // Datum::integer takes a signed 64-bit value, so an arc above INT64_MAX goes through its
    // decimal text instead of turning negative.
    items.push_back(arc <= static_cast<std::uint64_t>(INT64_MAX)
                        ? Datum::integer(static_cast<std::int64_t>(arc))
                        : Datum::number(*Number::parse(std::to_string(arc))));
  }
  return Datum::array(std::move(items));
}

// --- Go's JSON of its values

Datum go_name(const char* name) { return Datum::string(name); }

// []byte: base64, or null when Go holds none.
Datum bytes_datum(std::optional<std::string_view> bytes) {
  if (!bytes) return Datum::null();
  return Datum::string(base::base64_encode(*bytes));
}

Datum strings_datum(const std::vector<std::string>& values) {
  // A Go slice that was never filled is nil and marshals as null, not as an empty array.
  if (values.empty()) return Datum::null();
  std::vector<Datum> items;
  for (const std::string& v : values) items.push_back(Datum::string(v));
  return Datum::array(std::move(items));
}

// A decimal integer of any length: a big.Int as JSON writes it, every digit kept.
Datum decimal_datum(const std::string& decimal) {
  if (auto n = Number::parse(decimal)) return Datum::number(*n);
  // Past the digits arithmetic holds (a key's modulus): compared and written exactly.
  auto big = std::make_shared<BigNumber>();
  std::string_view digits = decimal;
  if (!digits.empty() && digits[0] == '-') {
    big->negative = true;
    digits.remove_prefix(1);
  }
  // Trailing zeros move into the exponent: "-1200" has digits "1200" after the sign, last is 1, so
  // "12" is kept with exponent 4 - 1 - 1 = 2.
  const std::size_t last = digits.find_last_not_of('0');
  big->digits = std::string(digits.substr(0, last + 1));
  big->exponent = static_cast<std::int32_t>(digits.size() - last - 1);
  return Datum::number(Number(0, std::move(big)), false, decimal);
}

Datum bignum_datum(const BIGNUM* bn) {
  char* text = BN_bn2dec(bn);
  if (text == nullptr) throw_builtin_error("x509: cannot write a number");
  // Copied so that OpenSSL's buffer can be released with its own OPENSSL_free before the
  // conversion, which may throw. bn stays with the caller.
  std::string decimal(text);
  OPENSSL_free(text);
  return decimal_datum(decimal);
}

// Reads an INTEGER of any length, such as a serial number, through OpenSSL's big numbers;
// small_integer is for fields that fit 64 bits. d2i_ASN1_INTEGER parses the tag and length itself,
// so it is given whole and not body.
Datum integer_datum(const Tlv& t) {
  if (t.tag != kInteger || t.body.empty()) malformed("integer");
  const auto* p = reinterpret_cast<const unsigned char*>(t.whole.data());
  ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(t.whole.size()));
  if (i == nullptr) malformed("integer");
  BIGNUM* bn = ASN1_INTEGER_to_BN(i, nullptr);
  ASN1_INTEGER_free(i);
  if (bn == nullptr) malformed("integer");
  Datum out;
  // bignum_datum can throw and bn is a plain pointer, so it is freed on both ways out.
  try {
    out = bignum_datum(bn);
  } catch (...) {
    BN_free(bn);
    throw;
  }
  BN_free(bn);
  return out;
}

std::int64_t small_integer(const Tlv& t) {
  if (t.tag != kInteger || t.body.empty() || t.body.size() > 8) malformed("integer");
  // The first byte is taken as signed, which carries the sign through the whole value: FF gives
  // -1, 00 80 gives 128 and 01 00 gives 256. The shift goes through an unsigned copy, so a
  // negative value is shifted as plain bits. Eight bytes are the most that fit.
  std::int64_t v = static_cast<signed char>(t.body[0]);
  for (std::size_t i = 1; i < t.body.size(); ++i) {
    v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8) |
        static_cast<unsigned char>(t.body[i]);
  }
  return v;
}

std::string_view bit_string_bytes(const Tlv& t) {
  if (t.tag != kBitString || t.body.empty()) malformed("bit string");
  // The first content byte counts the unused bits at the end and is no part of the data. The
  // unused bits themselves stay in the last byte.
  return t.body.substr(1);
}

// A directory string as Go reads it: UTF-8, printable, IA5, numeric, T.61 (as Latin-1) or BMP
// (UTF-16) text; nullopt for another type.
std::optional<std::string> directory_string(const Tlv& t) {
  switch (t.tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x12:  // NumericString
      return std::string(t.body);
    case 0x14: {  // T61String
      std::string out;
      for (char c : t.body) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
          out.push_back(c);
        } else {
          // Latin-1 bytes from 0x80 up equal their code points and need two UTF-8 bytes: 0xE9
          // gives C3 A9.
          out.push_back(static_cast<char>(0xC0 | (b >> 6)));
          out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
      }
      return out;
    }
    case 0x1E: {  // BMPString
      if (t.body.size() % 2 != 0) malformed("BMPString");
      std::string out;
      for (std::size_t i = 0; i + 1 < t.body.size(); i += 2) {
        char32_t u =
            static_cast<unsigned char>(t.body[i]) << 8 | static_cast<unsigned char>(t.body[i + 1]);
        // Two units that form a surrogate pair make one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the second unit.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < t.body.size()) {
          const char32_t low = static_cast<unsigned char>(t.body[i + 2]) << 8 |
                               static_cast<unsigned char>(t.body[i + 3]);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
          }
        }
        // A surrogate left here has no partner and UTF-8 cannot carry it, so the replacement
        // character is written. A joined pair is above 0xFFFF and passes untouched.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        utf8::append(out, u);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// pkix.Name: each attribute under Names, the well-known ones under their own members too.
Datum name_datum(const Tlv& name) {
  // Attributes that may repeat are gathered in lists, in the order of the DER; serial and common
  // hold one text each, so the last one met wins.
  std::vector<std::string> country, organization, unit, locality, province, street, postal;
  std::string serial, common;
  std::vector<Datum> names;
  for (const Tlv& rdn : sequence(name, "name")) {
    // A name is a sequence of sets, and a set may hold several attributes, so both levels are
    // walked.
    if (rdn.tag != kSet) malformed("RDN");
    auto attributes = children(rdn.body);
    if (!attributes) malformed("RDN");
    for (const Tlv& atv : *attributes) {
      const std::vector<Tlv> parts = sequence(atv, "attribute");
      if (parts.size() != 2) malformed("attribute");
      const Datum type = oid_datum(parts[0]);
      // The text is converted to UTF-8 here. A value of a type directory_string does not know
      // fails the parse, even for an attribute that has no member of its own.
      const std::optional<std::string> value = directory_string(parts[1]);
      if (!value) malformed("attribute value");
      names.push_back(
          Datum::object({{go_name("Type"), type}, {go_name("Value"), Datum::string(*value)}}));
      const std::string oid = oid_of(parts[0]);
      if (oid == "2.5.4.3") common = *value;
      if (oid == "2.5.4.5") serial = *value;
      if (oid == "2.5.4.6") country.push_back(*value);
      if (oid == "2.5.4.7") locality.push_back(*value);
      if (oid == "2.5.4.8") province.push_back(*value);
      if (oid == "2.5.4.9") street.push_back(*value);
      if (oid == "2.5.4.10") organization.push_back(*value);
      if (oid == "2.5.4.11") unit.push_back(*value);
      if (oid == "2.5.4.17") postal.push_back(*value);
    }
  }
  return Datum::object({
      {go_name("Country"), strings_datum(country)},
      {go_name("Organization"), strings_datum(organization)},
      {go_name("OrganizationalUnit"), strings_datum(unit)},
      {go_name("Locality"), strings_datum(locality)},
      {go_name("Province"), strings_datum(province)},
      {go_name("StreetAddress"), strings_datum(street)},
      {go_name("PostalCode"), strings_datum(postal)},
      {go_name("SerialNumber"), Datum::string(serial)},
      {go_name("CommonName"), Datum::string(common)},
      {go_name("Names"), names.empty() ? Datum::null() : Datum::array(std::move(names))},
      {go_name("ExtraNames"), Datum::null()},
  });
}

// A UTCTime or GeneralizedTime as Go writes a time.Time: RFC 3339 in UTC.
Datum time_datum(const Tlv& t) {
  std::string_view s = t.body;
  std::string year;
  if (t.tag == 0x17) {
    // The shortest form, YYMMDDHHMMZ, has 11 characters; with the year's two gone at least 9
    // remain, so the fixed cuts below stay in range. GeneralizedTime has a four-digit year and so
    // needs 13.
    if (s.size() < 11) malformed("UTCTime");
    // Two-digit years split at 50: "49" is 2049 and "50" is 1950. Comparing as text works because
    // both sides have two characters.
    year = (s.substr(0, 2) < "50" ? "20" : "19") + std::string(s.substr(0, 2));
    s.remove_prefix(2);
  } else if (t.tag == 0x18) {
    if (s.size() < 13) malformed("GeneralizedTime");
    year = std::string(s.substr(0, 4));
    s.remove_prefix(4);
  } else {
    malformed("time");
  }
  // MMDDHHMM, then seconds, a fraction and Z.
  std::string out = year + "-" + std::string(s.substr(0, 2)) + "-" + std::string(s.substr(2, 2)) +
                    "T" + std::string(s.substr(4, 2)) + ":" + std::string(s.substr(6, 2)) + ":";
  s.remove_prefix(8);
  // Seconds may be left out of the DER but not of RFC 3339, so 00 is written for them.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    if (s.size() < 2) malformed("time");
    out += s.substr(0, 2);
    s.remove_prefix(2);
  } else {
    out += "00";
  }
  if (!s.empty() && s[0] == '.') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    std::string fraction(s.substr(0, n));
    // Go drops the trailing zeros of a fraction: ".500" becomes ".5", while ".000" loses its point
    // as well and vanishes.
    while (!fraction.empty() && (fraction.back() == '0' || fraction.back() == '.')) {
      fraction.pop_back();
    }
    out += fraction;
    s.remove_prefix(n);
  }
  // What is left must be exactly Z, so a time with an offset such as +0100 is refused, not
  // converted.
  if (s != "Z") malformed("time");
  // The pieces were cut by position without looking at them; characters that the finished text has
  // no use for are caught here.
  for (char c : out) {
    if (c != '-' && c != 'T' && c != ':' && c != '.' && (c < '0' || c > '9')) malformed("time");
  }
  return Datum::string(out + "Z");
}

// --- algorithms, as Go numbers them

int signature_algorithm(const Tlv& algorithm) {
  const std::vector<Tlv> parts = sequence(algorithm, "algorithm identifier");
  if (parts.empty()) malformed("algorithm identifier");
  const std::string oid = oid_of(parts[0]);
  static const std::pair<const char*, int> kKnown[] = {
      {"1.2.840.113549.1.1.2", 1},  {"1.2.840.113549.1.1.4", 2},  {"1.2.840.113549.1.1.5", 3},
      {"1.3.14.3.2.29", 3},         {"1.2.840.113549.1.1.11", 4}, {"1.2.840.113549.1.1.12", 5},
      {"1.2.840.113549.1.1.13", 6}, {"1.2.840.10040.4.3", 7},     {"2.16.840.1.101.3.4.3.2", 8},
      {"1.2.840.10045.4.1", 9},     {"1.2.840.10045.4.3.2", 10},  {"1.2.840.10045.4.3.3", 11},
      {"1.2.840.10045.4.3.4", 12},  {"1.3.101.112", 16},
  };
  // The listed algorithms are told by their OID alone. An unlisted one falls through to the end
  // and gives 0 rather than an error, so a certificate with an unfamiliar signature can still be
  // read.
  for (const auto& [known, number] : kKnown) {
    if (oid == known) return number;
  }
  if (oid == "1.2.840.113549.1.1.10" && parts.size() > 1) {
    // RSASSA-PSS names its hash in its parameters: [0] hashAlgorithm.
    const auto params = children(parts[1].body);
    // The hash lies three levels down: the first parameter must be [0], holding one algorithm
    // identifier whose first element is the hash's OID. If one of these is missing, or the hash is
    // none of the three below, the result is 0.
    if (params && !params->empty() && (*params)[0].tag == 0xA0) {
      const auto hash = children((*params)[0].body);
      if (hash && hash->size() == 1) {
        const auto id = children((*hash)[0].body);
        if (id && !id->empty() && (*id)[0].tag == kOid) {
          const std::string h = oid_of((*id)[0]);
          if (h == "2.16.840.1.101.3.4.2.1") return 13;
          if (h == "2.16.840.1.101.3.4.2.2") return 14;
          if (h == "2.16.840.1.101.3.4.2.3") return 15;
        }
      }
    }
  }
  return 0;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A number OpenSSL does not hold for this key gives null. bn must start as nullptr so that OpenSSL
// allocates it; it is then owned here and freed on both ways out, and wiped first because it may
// be part of a private key.
Datum bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) return Datum::null();
  Datum out;
  try {
    out = bignum_datum(bn);
  } catch (...) {
    BN_clear_free(bn);
    throw;
  }
  BN_clear_free(bn);
  return out;
}

// Asks twice: first with no buffer to learn the size, then to fill one. A failure gives an empty
// string, not an exception. The last resize trims to what was really written.
std::string raw_key(const EVP_PKEY* pkey, bool private_part) {
  std::size_t size = 0;
  const auto get = private_part ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
  if (get(pkey, nullptr, &size) != 1) return {};
  std::string out(size, '\0');
  if (get(pkey, reinterpret_cast<unsigned char*>(out.data()), &size) != 1) return {};
  out.resize(size);
  return out;
}

// Go's PublicKeyAlgorithm and public key value.
struct PublicKey {
  int algorithm = 0;
  Datum value = Datum::null();
};

// Takes the whole SubjectPublicKeyInfo, tag and length included, as d2i_PUBKEY parses it from the
// start. Bytes OpenSSL cannot read throw, while a key it reads but that has no case below leaves
// algorithm 0, Go's unknown, and a null value.
PublicKey public_key(std::string_view spki) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  if (!pkey) malformed("public key");
  PublicKey out;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      out.algorithm = 1;
      out.value = Datum::object({{go_name("N"), bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N)},
                                 {go_name("E"), bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E)}});
      break;
    case EVP_PKEY_DSA:
      out.algorithm = 2;
      out.value = Datum::object(
          {{go_name("Parameters"),
            Datum::object({{go_name("P"), bn_param(pkey.get(), OSSL_PKEY_PARAM_FFC_P)},
                           {go_name("Q"), bn_param(pkey.get(), OSSL_PKEY_PARAM_FFC_Q)},
                           {go_name("G"), bn_param(pkey.get(), OSSL_PKEY_PARAM_FFC_G)}})},
           {go_name("Y"), bn_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY)}});
      break;
    case EVP_PKEY_EC:
      out.algorithm = 3;
      // The curve is an interface whose value has no exported fields: {}.
      out.value = Datum::object({{go_name("Curve"), Datum::object({})},
                                 {go_name("X"), bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X)},
                                 {go_name("Y"), bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y)}});
      break;
    case EVP_PKEY_ED25519:
      out.algorithm = 4;
      // Go holds an Ed25519 key as a byte slice, so it is marshalled as base64 and not as an
      // object.
      out.value = bytes_datum(raw_key(pkey.get(), false));
      break;
    default:
      break;
  }
  return out;
}

// --- extensions

std::string ip_text(std::string_view bytes) {
  char buffer[INET6_ADDRSTRLEN];
  // Ten zero bytes and then ff ff mark an IPv4 address carried in IPv6 form. Go writes it dotted,
  // so the 12 bytes are dropped and the 4-byte case takes over. The literal's length is spelled
  // out because a plain conversion would stop at its first zero byte.
  if (bytes.size() == 16 &&
      bytes.substr(0, 12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) {
    bytes.remove_prefix(12);
  }
  if (bytes.size() == 4) return inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
  if (bytes.size() == 16) return inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  // Go writes an address of another length as "?" and its bytes in hex.
  std::string out = "?";
  for (char c : bytes) {
    out.push_back("0123456789abcdef"[static_cast<unsigned char>(c) >> 4]);
    out.push_back("0123456789abcdef"[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A URL as Go's url.URL marshals: its parts, split as url.Parse splits them.
Datum url_datum(std::string_view text) {
  std::string scheme, opaque, host, path, query, fragment;
  std::string_view rest = text;
  // The fragment is cut off first, since it may itself hold a ':' or '?' that must not be taken
  // for a delimiter.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A scheme needs at least one character before its colon and no slash among them, so "/a:b" has
  // none and stays a path.
  if (const auto colon = rest.find(':');
      colon != std::string_view::npos && colon > 0 &&
      rest.substr(0, colon).find('/') == std::string_view::npos) {
    scheme = rest.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(colon + 1);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Without a slash after the scheme there is no host or path: "urn:x:y?z" gives scheme "urn",
  // opaque "x:y" and query "z". After "//" the host runs to the next slash, or to the end when
  // there is none, and the slash stays with the path.
  if (!scheme.empty() && !rest.starts_with('/')) {
    opaque = rest;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  } else {
    path = rest;
  }
  return Datum::object({
      {go_name("Scheme"), Datum::string(scheme)},
      {go_name("Opaque"), Datum::string(opaque)},
      {go_name("User"), Datum::null()},
      {go_name("Host"), Datum::string(host)},
      {go_name("Path"), Datum::string(path)},
      {go_name("RawPath"), Datum::string("")},
      {go_name("OmitHost"), Datum::boolean(false)},
      {go_name("ForceQuery"), Datum::boolean(false)},
      {go_name("RawQuery"), Datum::string(query)},
      {go_name("Fragment"), Datum::string(fragment)},
      {go_name("RawFragment"), Datum::string("")},
  });
}

// Filled by read_general_names, for certificates and requests alike. DNS and email entries stay
// plain text until strings_datum; addresses and URIs already have the form policies see.
struct SubjectNames {
  std::vector<std::string> dns, email;
  std::vector<Datum> ips, uris;
};

void read_general_names(std::string_view body, SubjectNames& out) {
  auto names = children(body);
  if (!names) malformed("SAN extension");
  for (const Tlv& n : *names) {
    // The tags are context-specific and implicit, so the contents follow with no inner tag: 0x81
    // is email, 0x82 DNS, 0x86 a URI and 0x87 an IP address. Other kinds, such as directory names,
    // are passed over without an error.
    switch (n.tag) {
      case 0x81:
        out.email.emplace_back(n.body);
        break;
      case 0x82:
        out.dns.emplace_back(n.body);
        break;
      case 0x86:
        out.uris.push_back(url_datum(n.body));
        break;
      case 0x87:
        if (n.body.size() != 4 && n.body.size() != 16) malformed("IP address in SAN");
        out.ips.push_back(Datum::string(ip_text(n.body)));
        break;
      default:
        break;
    }
  }
}

// What a list of extensions adds up to, filled in one pass by read_extensions. The defaults are
// what a structure without the extension reports. The two key identifiers are views into the DER,
// so an Extensions must not outlive the bytes it was read from.
struct Extensions {
  std::vector<Datum> all;
  std::vector<Datum> unhandled_critical;
  std::optional<std::int64_t> key_usage;
  std::vector<Datum> ext_key_usage, unknown_ext_key_usage;
  // basic_valid tells that basic constraints were present. It separates a path length of 0 that
  // was given from the default 0 below; with the extension but no length, max_path_len is -1.
  bool basic_valid = false, is_ca = false;
  std::int64_t max_path_len = 0;
  std::optional<std::string_view> subject_key_id, authority_key_id;
  std::vector<std::string> ocsp, issuing;
  SubjectNames names;
  bool permitted_critical = false;
  std::vector<std::string> permitted_dns, excluded_dns, permitted_email, excluded_email,
      permitted_uri, excluded_uri;
  std::vector<Datum> permitted_ip, excluded_ip;
  std::vector<std::string> crl;
  std::vector<Datum> policy_ids, policies;
};

int ext_key_usage_number(const std::string& oid) {
  static const std::pair<const char*, int> kKnown[] = {
      {"2.5.29.37.0", 0},
      {"1.3.6.1.5.5.7.3.1", 1},
      {"1.3.6.1.5.5.7.3.2", 2},
      {"1.3.6.1.5.5.7.3.3", 3},
      {"1.3.6.1.5.5.7.3.4", 4},
      {"1.3.6.1.5.5.7.3.5", 5},
      {"1.3.6.1.5.5.7.3.6", 6},
      {"1.3.6.1.5.5.7.3.7", 7},
      {"1.3.6.1.5.5.7.3.8", 8},
      {"1.3.6.1.5.5.7.3.9", 9},
      {"1.3.6.1.4.1.311.10.3.3", 10},
      {"2.16.840.1.113730.4.1", 11},
      {"1.3.6.1.4.1.311.2.1.22", 12},
      {"1.3.6.1.4.1.311.61.1.1", 13},
  };
  for (const auto& [known, number] : kKnown) {
    if (oid == known) return number;
  }
  // Not 0, because 0 is a real number in the table. The caller then keeps the OID itself as an
  // unknown usage.
  return -1;
}

void read_name_constraints(std::string_view body, bool critical, Extensions& x) {
  x.permitted_critical = critical;
  // body has already lost its tag and length, so it is wrapped as a sequence again to let the
  // shared helper split it and report errors.
  const std::vector<Tlv> parts = sequence(Tlv{kSequence, body, body}, "name constraints");
  for (const Tlv& part : parts) {
    // 0xA0 opens the permitted subtrees and 0xA1 the excluded ones. Each subtree is a sequence
    // whose first field is the name; fields after it are not read.
    const bool permitted = part.tag == 0xA0;
    if (!permitted && part.tag != 0xA1) malformed("name constraints");
    auto subtrees = children(part.body);
    if (!subtrees) malformed("name constraints");
    for (const Tlv& subtree : *subtrees) {
      const std::vector<Tlv> fields = sequence(subtree, "name constraint");
      if (fields.empty()) malformed("name constraint");
      const Tlv& base = fields[0];
      const std::string text(base.body);
      switch (base.tag) {
        case 0x82:
          (permitted ? x.permitted_dns : x.excluded_dns).push_back(text);
          break;
        case 0x81:
          (permitted ? x.permitted_email : x.excluded_email).push_back(text);
          break;
        case 0x86:
          (permitted ? x.permitted_uri : x.excluded_uri).push_back(text);
          break;
        case 0x87: {
          // The contents are an address and then its mask, 4 bytes each for IPv4 and 16 each for
          // IPv6. The address becomes text and the mask base64, as Go marshals a net.IP and a
          // net.IPMask.
          const std::size_t half = base.body.size() / 2;
          if (half != 4 && half != 16) malformed("IP constraint");
          (permitted ? x.permitted_ip : x.excluded_ip)
              .push_back(
                  Datum::object({{go_name("IP"), Datum::string(ip_text(base.body.substr(0, half)))},
                                 {go_name("Mask"), bytes_datum(base.body.substr(half))}}));
          break;
        }
        default:
          break;
      }
    }
  }
}

// Each extension is first recorded as it stands, in the order of the DER, then read further if its
// OID is known. A known extension that is malformed fails the whole structure; an empty list gives
// the defaults.
Extensions read_extensions(const std::vector<Tlv>& list) {
  Extensions x;
  for (const Tlv& ext : list) {
    const std::vector<Tlv> parts = sequence(ext, "extension");
    if (parts.size() < 2) malformed("extension");
    bool critical = false;
    std::size_t at = 1;
    // The critical flag is optional and DER leaves it out when false, so the value is the second
    // or the third part. The test that follows also catches a flag with nothing behind it.
    if (parts[1].tag == kBoolean) {
      critical = !parts[1].body.empty() && parts[1].body[0] != 0;
      at = 2;
    }
    if (at >= parts.size() || parts[at].tag != kOctetString) malformed("extension");
    const std::string_view value = parts[at].body;
    x.all.push_back(Datum::object({{go_name("Id"), oid_datum(parts[0])},
                                   {go_name("Critical"), Datum::boolean(critical)},
                                   {go_name("Value"), bytes_datum(value)}}));
    const std::string oid = oid_of(parts[0]);
    bool handled = true;
    std::size_t pos = 0;
    Tlv inner;
    // The extensions read below each hold exactly one DER value that fills the octet string;
    // trailing bytes make single false. For an unknown OID that does not matter, as its contents
    // are not read.
    const bool single = read_tlv(value, pos, inner) && pos == value.size();
    if (oid == "2.5.29.15" && single) {
      const std::string_view bits = bit_string_bytes(inner);
      std::int64_t usage = 0;
      for (int i = 0; i < 9; ++i) {
        const std::size_t byte = static_cast<std::size_t>(i / 8);
        // DER numbers the bits from the top of the first byte, while the result counts from its
        // lowest bit. A first byte of 0x06 has bits 5 and 6 set, so usage is 32 + 64 = 96. Bit 8
        // is the top bit of a second byte, which may be missing.
        if (byte < bits.size() && (static_cast<unsigned char>(bits[byte]) >> (7 - i % 8)) & 1) {
          usage |= std::int64_t{1} << i;
        }
      }
      x.key_usage = usage;
    } else if (oid == "2.5.29.37" && single) {
      for (const Tlv& purpose : sequence(inner, "extended key usage")) {
        const int number = ext_key_usage_number(oid_of(purpose));
        if (number >= 0) {
          x.ext_key_usage.push_back(Datum::integer(number));
        } else {
          x.unknown_ext_key_usage.push_back(oid_datum(purpose));
        }
      }
    } else if (oid == "2.5.29.19" && single) {
      const std::vector<Tlv> fields = sequence(inner, "basic constraints");
      x.basic_valid = true;
      // Go's mark for a path length that was not given. A length of 0 in the extension replaces
      // it, and certificate_datum then sets MaxPathLenZero.
      x.max_path_len = -1;
      for (const Tlv& f : fields) {
        // DER leaves out a false flag, so with no boolean here is_ca keeps its default.
        if (f.tag == kBoolean) x.is_ca = !f.body.empty() && f.body[0] != 0;
        if (f.tag == kInteger) x.max_path_len = small_integer(f);
      }
    } else if (oid == "2.5.29.14" && single) {
      if (inner.tag != kOctetString) malformed("subject key identifier");
      x.subject_key_id = inner.body;
    } else if (oid == "2.5.29.35" && single) {
      for (const Tlv& f : sequence(inner, "authority key identifier")) {
        // Only the key identifier, [0], is kept; an issuer and serial number beside it are passed
        // over.
        if (f.tag == 0x80) x.authority_key_id = f.body;
      }
    } else if (oid == "2.5.29.17" && single) {
      if (inner.tag != kSequence) malformed("SAN extension");
      read_general_names(inner.body, x.names);
    } else if (oid == "2.5.29.30" && single) {
      if (inner.tag != kSequence) malformed("name constraints");
      read_name_constraints(inner.body, critical, x);
    } else if (oid == "2.5.29.31" && single) {
      for (const Tlv& point : sequence(inner, "CRL distribution points")) {
        for (const Tlv& field : sequence(point, "CRL distribution point")) {
          // Three tags lie around each location: the point's [0], the full name's [0] inside it,
          // and 0x86 for a URI. Points named in another way, and names that are no URI, add
          // nothing.
          if (field.tag != 0xA0) continue;
          auto names = children(field.body);
          if (!names) malformed("CRL distribution point");
          for (const Tlv& n : *names) {
            if (n.tag != 0xA0) continue;
            auto full = children(n.body);
            if (!full) malformed("CRL distribution point");
            for (const Tlv& g : *full) {
              if (g.tag == 0x86) x.crl.emplace_back(g.body);
            }
          }
        }
      }
    } else if (oid == "2.5.29.32" && single) {
      for (const Tlv& policy : sequence(inner, "certificate policies")) {
        const std::vector<Tlv> fields = sequence(policy, "certificate policy");
        if (fields.empty()) malformed("certificate policy");
        // The same OID is given twice, as an array of arcs and as dotted text; policy qualifiers
        // are not read.
        x.policy_ids.push_back(oid_datum(fields[0]));
        x.policies.push_back(Datum::string(oid_of(fields[0])));
      }
    } else if (oid == "1.3.6.1.5.5.7.1.1" && single) {
      for (const Tlv& access : sequence(inner, "authority info access")) {
        const std::vector<Tlv> fields = sequence(access, "access description");
        if (fields.size() != 2) malformed("access description");
        // Only locations given as a URI count. The method then tells an OCSP responder, ending in
        // 48.1, from the issuer's certificate, ending in 48.2.
        if (fields[1].tag != 0x86) continue;
        const std::string method = oid_of(fields[0]);
        if (method == "1.3.6.1.5.5.7.48.1") x.ocsp.emplace_back(fields[1].body);
        if (method == "1.3.6.1.5.5.7.48.2") x.issuing.emplace_back(fields[1].body);
      }
    } else if (oid == "2.5.29.15" || oid == "2.5.29.37" || oid == "2.5.29.19" ||
               oid == "2.5.29.14" || oid == "2.5.29.35" || oid == "2.5.29.17" ||
               oid == "2.5.29.30" || oid == "2.5.29.31" || oid == "2.5.29.32") {
      // Reached by a known extension whose value was not a single DER element: it fails the parse
      // instead of passing as unknown.
      malformed("extension");
    } else {
      handled = false;
    }
    // A critical extension that was not understood is listed for the policy to judge; nothing is
    // thrown.
    if (critical && !handled) x.unhandled_critical.push_back(oid_datum(parts[0]));
  }
  return x;
}

Datum list_or_null(std::vector<Datum> items) {
  return items.empty() ? Datum::null() : Datum::array(std::move(items));
}

// --- certificates

Datum certificate_datum(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Run only to have OpenSSL judge the structure. Its result is freed at once, and the members are
  // taken from the same bytes below.
  X509* checked = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (checked == nullptr) malformed("certificate");
  X509_free(checked);
  std::size_t pos = 0;
  Tlv outer;
  if (!read_tlv(der, pos, outer)) malformed("certificate");
  const std::vector<Tlv> top = sequence(outer, "certificate");
  if (top.size() != 3) malformed("certificate");
  std::vector<Tlv> tbs = sequence(top[0], "tbs certificate");
  // i steps over the optional version, so the rest sits at fixed distances from it: serial at i,
  // an algorithm at i + 1 that is not read here, then issuer, validity, subject and key up to i +
  // 5. The test for i + 6 elements covers them all.
  std::size_t i = 0;
  std::int64_t version = 1;
  if (i < tbs.size() && tbs[i].tag == 0xA0) {
    const auto v = children(tbs[i].body);
    if (!v || v->size() != 1) malformed("version");
    // The encoded version counts from 0, so version 3 is stored as 2. Version 1 is the default and
    // DER leaves it out, hence the starting value.
    version = small_integer((*v)[0]) + 1;
    ++i;
  }
  if (tbs.size() < i + 6) malformed("tbs certificate");
  const Tlv& serial = tbs[i];
  const Tlv& issuer = tbs[i + 2];
  const std::vector<Tlv> validity = sequence(tbs[i + 3], "validity");
  if (validity.size() != 2) malformed("validity");
  const Tlv& subject = tbs[i + 4];
  const Tlv& spki = tbs[i + 5];
  std::vector<Tlv> extension_list;
  for (std::size_t j = i + 6; j < tbs.size(); ++j) {
    // Two unique identifiers, [1] and [2], may follow the key and are passed over. Extensions are
    // [3], and the tag is explicit, so the sequence sits one level further in.
    if (tbs[j].tag == 0xA3) {
      const auto wrapped = children(tbs[j].body);
      if (!wrapped || wrapped->size() != 1) malformed("extensions");
      extension_list = sequence((*wrapped)[0], "extensions");
    }
  }
  const Extensions x = read_extensions(extension_list);
  const PublicKey key_info = public_key(spki.whole);
  // The Tlvs and x are only views into der, so every member is turned into a value of its own
  // here. The Raw members take whole elements, tag and length included, so a policy sees the exact
  // encoding.
  return Datum::object({
      {go_name("Raw"), bytes_datum(outer.whole)},
      {go_name("RawTBSCertificate"), bytes_datum(top[0].whole)},
      {go_name("RawSubjectPublicKeyInfo"), bytes_datum(spki.whole)},
      {go_name("RawSubject"), bytes_datum(subject.whole)},
      {go_name("RawIssuer"), bytes_datum(issuer.whole)},
      {go_name("Signature"), bytes_datum(bit_string_bytes(top[2]))},
      {go_name("SignatureAlgorithm"), Datum::integer(signature_algorithm(top[1]))},
      {go_name("PublicKeyAlgorithm"), Datum::integer(key_info.algorithm)},
      {go_name("PublicKey"), key_info.value},
      {go_name("Version"), Datum::integer(version)},
      {go_name("SerialNumber"), integer_datum(serial)},
      {go_name("Issuer"), name_datum(issuer)},
      {go_name("Subject"), name_datum(subject)},
      {go_name("NotBefore"), time_datum(validity[0])},
      {go_name("NotAfter"), time_datum(validity[1])},
      {go_name("KeyUsage"), Datum::integer(x.key_usage.value_or(0))},
      {go_name("Extensions"), list_or_null(x.all)},
      {go_name("ExtraExtensions"), Datum::null()},
      {go_name("UnhandledCriticalExtensions"), list_or_null(x.unhandled_critical)},
      {go_name("ExtKeyUsage"), list_or_null(x.ext_key_usage)},
      {go_name("UnknownExtKeyUsage"), list_or_null(x.unknown_ext_key_usage)},
      {go_name("BasicConstraintsValid"), Datum::boolean(x.basic_valid)},
      {go_name("IsCA"), Datum::boolean(x.is_ca)},
      {go_name("MaxPathLen"), Datum::integer(x.max_path_len)},
      {go_name("MaxPathLenZero"), Datum::boolean(x.basic_valid && x.max_path_len == 0)},
      {go_name("SubjectKeyId"), bytes_datum(x.subject_key_id)},
      {go_name("AuthorityKeyId"), bytes_datum(x.authority_key_id)},
      {go_name("OCSPServer"), strings_datum(x.ocsp)},
      {go_name("IssuingCertificateURL"), strings_datum(x.issuing)},
      {go_name("DNSNames"), strings_datum(x.names.dns)},
      {go_name("EmailAddresses"), strings_datum(x.names.email)},
      {go_name("IPAddresses"), list_or_null(x.names.ips)},
      {go_name("URIs"), list_or_null(x.names.uris)},
      {go_name("PermittedDNSDomainsCritical"), Datum::boolean(x.permitted_critical)},
      {go_name("PermittedDNSDomains"), strings_datum(x.permitted_dns)},
      {go_name("ExcludedDNSDomains"), strings_datum(x.excluded_dns)},
      {go_name("PermittedIPRanges"), list_or_null(x.permitted_ip)},
      {go_name("ExcludedIPRanges"), list_or_null(x.excluded_ip)},
      {go_name("PermittedEmailAddresses"), strings_datum(x.permitted_email)},
      {go_name("ExcludedEmailAddresses"), strings_datum(x.excluded_email)},
      {go_name("PermittedURIDomains"), strings_datum(x.permitted_uri)},
      {go_name("ExcludedURIDomains"), strings_datum(x.excluded_uri)},
      {go_name("CRLDistributionPoints"), strings_datum(x.crl)},
      {go_name("PolicyIdentifiers"), list_or_null(x.policy_ids)},
      {go_name("Policies"), list_or_null(x.policies)},
  });
}

// Consecutive DER certificates, as x509.ParseCertificates reads them.
std::vector<Datum> certificates_datum(std::string_view der) {
  std::vector<Datum> out;
  // Each certificate is cut out by its own length and parsed from just those bytes. An empty input
  // gives an empty list; trailing bytes that are no DER value fail the whole call.
  for (std::size_t pos = 0; pos < der.size();) {
    const std::size_t start = pos;
    Tlv one;
    if (!read_tlv(der, pos, one)) malformed("certificate");
    out.push_back(certificate_datum(der.substr(start, pos - start)));
  }
  return out;
}

// --- PEM, as Go's encoding/pem reads it

struct PemBlock {
  std::string type;
  std::string bytes;
};

// Gives the first line, without its line end and the blanks before that, and what follows it. The
// text "abc \r\ndef" gives "abc" and "def". Without a newline the line is all of data and the rest
// is empty.
std::pair<std::string_view, std::string_view> pem_line(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t j = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

// The next block and what follows it, or nullopt when none is left. What each search reads is
// paid for: text with many false starts costs what it makes the search read.
std::optional<PemBlock> pem_decode(std::string_view& data, TextMeter& meter) {
  // The search works on rest, and data moves only when a block is returned, so nullopt leaves the
  // caller's view as it was.
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with("-----BEGIN ")) {
      rest.remove_prefix(11);
    } else {
      // Past the very start, BEGIN counts only at the beginning of a line. The searched text has
      // 12 characters with its newline and 11 without.
      const auto at = rest.find("\n-----BEGIN ");
      meter.searched(at == std::string_view::npos ? rest.size() : at);
      if (at == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(at + 12);
    }
    auto [type_line, after] = pem_line(rest);
    rest = after;
    // Each continue drops this candidate and searches on from where rest now stands, behind its
    // BEGIN line, so a good block after a broken one can still be found.
    if (!type_line.ends_with("-----")) continue;
    type_line.remove_suffix(5);
    bool headers = false;
    bool ended = false;
    while (true) {
      if (rest.empty()) {
        ended = true;
        break;
      }
      const auto [line, next] = pem_line(rest);
      // A line with a colon is a header, since base64 has none. Headers are skipped, and the first
      // line without a colon starts the body.
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    if (ended) return std::nullopt;
    std::size_t end_index = 0;
    std::size_t trailer_index = 0;
    // With an empty body the END line follows at once, with no newline ahead of it to search for.
    // Its start has 9 characters, and end_index stays 0, so the body below is empty.
    if (!headers && rest.starts_with("-----END ")) {
      trailer_index = 9;
    } else {
      end_index = rest.find("\n-----END ");
      meter.searched(end_index == std::string_view::npos ? rest.size() : end_index);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + 10;
    }
    std::string_view trailer = rest.substr(trailer_index);
    // The END line must repeat the label, close it with five dashes and hold nothing else:
    // CERTIFICATE needs 11 + 5 = 16 characters.
    const std::size_t trailer_size = type_line.size() + 5;
    if (trailer.size() < trailer_size) continue;
    const std::string_view end_of_line = trailer.substr(trailer_size);
    trailer = trailer.substr(0, trailer_size);
    if (!trailer.starts_with(type_line) || !trailer.ends_with("-----")) continue;
    if (!pem_line(end_of_line).first.empty()) continue;
    std::string base64;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') base64.push_back(c);
    }
    go_text::Base64Decoded decoded = go_text::decode_base64(base64, false, true);
    if (decoded.bad) continue;
    // end_index + 9 lands on the END line in both cases, on the blank after END or just behind it,
    // so what pem_line leaves over starts on the next line.
    data = pem_line(rest.substr(end_index + 10 - 1)).second;
    return PemBlock{std::string(type_line), std::move(decoded.bytes)};
  }
}

// Reading DER and making Go's structures costs some 32 units a byte of it.
void pay_parsing(BuiltinContext& ctx, std::size_t bytes) { ctx.pay(price::product(bytes, 32)); }

// The text as given, or its base64 decoding when it does not start as PEM does.
std::string pem_or_base64(const std::string& text) {
  if (text.starts_with("-----BEGIN")) return text;
  go_text::Base64Decoded d = go_text::decode_base64(text, false, true);
  if (d.bad) throw_builtin_error("illegal base64 data at input byte " + std::to_string(*d.bad));
  return std::move(d.bytes);
}

std::vector<Datum> certificates_from(BuiltinContext& ctx, const std::string& input) {
  pay_parsing(ctx, input.size());
  const std::string text = pem_or_base64(input);
  // Tested on the decoded text, as the input may be base64 of PEM as well as of DER.
  if (!text.starts_with("-----BEGIN")) return certificates_datum(text);
  std::string der;
  std::string_view rest = text;
  TextMeter meter(ctx);
  while (!rest.empty()) {
    auto block = pem_decode(rest, meter);
    // Text after the last block is ignored. With no block at all der stays empty and so does the
    // list, which parse_certificates gives as null.
    if (!block) break;
    if (block->type != "CERTIFICATE") {
      throw_builtin_error("PEM block type is '" + block->type + "', expected CERTIFICATE");
    }
    // The blocks are joined back to back, the same form a plain DER input has, so
    // certificates_datum reads both.
    der += block->bytes;
  }
  return certificates_datum(der);
}

Datum parse_certificates(BuiltinContext& ctx, Args a) {
  std::vector<Datum> certs = certificates_from(ctx, want_string(a[0], 1));
  return certs.empty() ? Datum::null() : Datum::array(std::move(certs));
}

// --- certificate requests

Datum certificate_request_datum(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* checked = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (checked == nullptr) malformed("certificate request");
  X509_REQ_free(checked);
  std::size_t pos = 0;
  Tlv outer;
  if (!read_tlv(der, pos, outer)) malformed("certificate request");
  const std::vector<Tlv> top = sequence(outer, "certificate request");
  if (top.size() != 3) malformed("certificate request");
  const std::vector<Tlv> info = sequence(top[0], "certificate request info");
  // Version, subject and key are required, and attributes tagged [0] may follow. Nothing optional
  // comes before them, so plain indices do, unlike in a certificate.
  if (info.size() < 3) malformed("certificate request info");
  const Tlv& subject = info[1];
  const Tlv& spki = info[2];
  // Attributes: the extension request's extensions are the request's.
  std::vector<Tlv> extension_list;
  std::vector<Datum> attributes;
  if (info.size() > 3 && info[3].tag == 0xA0) {
    auto list = children(info[3].body);
    if (!list) malformed("attributes");
    for (const Tlv& attribute : *list) {
      const std::vector<Tlv> parts = sequence(attribute, "attribute");
      if (parts.size() != 2 || parts[1].tag != kSet) malformed("attribute");
      auto values = children(parts[1].body);
      if (!values) malformed("attribute");
      // This OID marks the extension request. Its first value is a sequence shaped like a
      // certificate's extensions, so read_extensions can take it. Other attributes are checked for
      // shape and left out of the result.
      if (oid_of(parts[0]) == "1.2.840.113549.1.9.14" && !values->empty()) {
        extension_list = sequence((*values)[0], "extensions");
        // Go lists it under Attributes too, as types and values, unless an extension carries a
        // critical flag, which such a pair has no room for.
        std::vector<Datum> pairs;
        bool pairs_only = true;
        for (const Tlv& ext : extension_list) {
          const std::vector<Tlv> fields = sequence(ext, "extension");
          if (fields.size() < 2) malformed("extension");
          // Stays true only while every extension has just an OID and a value. One extension with
          // a flag drops the whole attribute from Attributes, though Extensions still lists them
          // all.
          pairs_only = pairs_only && fields.size() == 2;
          const Tlv& value = fields.back();
          pairs.push_back(Datum::object({{go_name("Type"), oid_datum(fields[0])},
                                         {go_name("Value"), bytes_datum(value.body)}}));
        }
        if (pairs_only) {
          attributes.push_back(Datum::object(
              {{go_name("Type"), oid_datum(parts[0])},
               {go_name("Value"),
                Datum::array({pairs.empty() ? Datum::null() : Datum::array(pairs)})}}));
        }
      }
    }
  }
  const Extensions x = read_extensions(extension_list);
  const PublicKey key_info = public_key(spki.whole);
  return Datum::object({
      {go_name("Raw"), bytes_datum(outer.whole)},
      {go_name("RawTBSCertificateRequest"), bytes_datum(top[0].whole)},
      {go_name("RawSubjectPublicKeyInfo"), bytes_datum(spki.whole)},
      {go_name("RawSubject"), bytes_datum(subject.whole)},
      {go_name("Version"), Datum::integer(small_integer(info[0]))},
      {go_name("Signature"), bytes_datum(bit_string_bytes(top[2]))},
      {go_name("SignatureAlgorithm"), Datum::integer(signature_algorithm(top[1]))},
      {go_name("PublicKeyAlgorithm"), Datum::integer(key_info.algorithm)},
      {go_name("PublicKey"), key_info.value},
      {go_name("Subject"), name_datum(subject)},
      {go_name("Attributes"), list_or_null(attributes)},
      {go_name("Extensions"), list_or_null(x.all)},
      {go_name("ExtraExtensions"), Datum::null()},
      {go_name("DNSNames"), strings_datum(x.names.dns)},
      {go_name("EmailAddresses"), strings_datum(x.names.email)},
      {go_name("IPAddresses"), list_or_null(x.names.ips)},
      {go_name("URIs"), list_or_null(x.names.uris)},
  });
}

// A PEM request, or base64 of PEM or DER: only a text that starts as a request's PEM is read as
// it stands.
Datum parse_certificate_request(BuiltinContext& ctx, Args a) {
  const std::string& input = want_string(a[0], 1);
  pay_parsing(ctx, input.size());
  std::string bytes = input;
  if (!input.starts_with("-----BEGIN CERTIFICATE REQUEST-----")) {
    go_text::Base64Decoded d = go_text::decode_base64(input, false, true);
    if (d.bad) throw_builtin_error("illegal base64 data at input byte " + std::to_string(*d.bad));
    bytes = std::move(d.bytes);
  }
  std::string_view rest = bytes;
  TextMeter meter(ctx);
  // The bytes are PEM, given directly or found under the base64, or else DER. Bytes without a PEM
  // block are read as DER, so text that is neither fails as a malformed request.
  if (auto block = pem_decode(rest, meter)) {
    if (block->type != "CERTIFICATE REQUEST") {
      throw_builtin_error("invalid PEM-encoded certificate signing request");
    }
    return certificate_request_datum(block->bytes);
  }
  return certificate_request_datum(bytes);
}

// --- private keys

PkeyPtr private_key(const PemBlock& block) {
  // The label picks the format: the two older labels name their key type, and any other is tried
  // as PKCS #8 first. Bytes that cannot be read give a null pointer, which callers must test; the
  // error text is theirs.
  const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  const long size = static_cast<long>(block.bytes.size());
  EVP_PKEY* key = nullptr;
  if (block.type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size);
  } else if (block.type == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size);
  } else {
    // PKCS #8, then the older forms Go also tries.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
    if (info != nullptr) {
      // EVP_PKCS82PKEY makes a key of its own, so info is freed whether or not that worked.
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
      if (key != nullptr) break;
      // The d2i functions may move p, so each try starts again from the first byte. The loop ends
      // as soon as there is a key.
      p = reinterpret_cast<const unsigned char*>(block.bytes.data());
      key = d2i_PrivateKey(type, nullptr, &p, size);
    }
  }
  return PkeyPtr(key, EVP_PKEY_free);
}

// Go's private key value: an RSA key's numbers with its precomputed CRT values, an ECDSA key's
// point and scalar, an Ed25519 key's 64 bytes.
Datum private_key_datum(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      // A number OpenSSL cannot give comes out as null through bn_param. Primes lists two factors;
      // CRTValues is Go's place for the values of further primes and is left empty.
      return Datum::object({
          {go_name("N"), bn_param(key, OSSL_PKEY_PARAM_RSA_N)},
          {Datum::string("E"), bn_param(key, OSSL_PKEY_PARAM_RSA_E)},
          {Datum::string("D"), bn_param(key, OSSL_PKEY_PARAM_RSA_D)},
          {Datum::string("Primes"), Datum::array({bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                                                  bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2)})},
          {Datum::string("Precomputed"),
           Datum::object({{Datum::string("Dp"), bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                          {Datum::string("Dq"), bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                          {Datum::string("Qinv"), bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
                          {Datum::string("CRTValues"), Datum::array({})}})},
      });
    case EVP_PKEY_EC:
      return Datum::object({{Datum::string("Curve"), Datum::object({})},
                            {Datum::string("X"), bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X)},
                            {Datum::string("Y"), bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y)},
                            {Datum::string("D"), bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY)}});
    case EVP_PKEY_ED25519:
      // Go keeps the 32-byte seed followed by the 32-byte public key, while OpenSSL hands them out
      // apart.
      return bytes_datum(raw_key(key, true) + raw_key(key, false));
    default:
      throw_builtin_error("x509: unsupported private key type");
  }
}

// Reads PEM, given as it stands or inside base64, and keeps the keys in the order met. Other
// blocks, such as a certificate beside its key, are skipped, but a key block that cannot be read
// fails the call. No key block at all gives an empty list, which the callers turn into null.
std::vector<PkeyPtr> private_keys_from(BuiltinContext& ctx, const std::string& input) {
  pay_parsing(ctx, input.size());
  const std::string text = pem_or_base64(input);
  std::vector<PkeyPtr> out;
  std::string_view rest = text;
  TextMeter meter(ctx);
  while (auto block = pem_decode(rest, meter)) {
    if (!block->type.ends_with("PRIVATE KEY")) continue;
    PkeyPtr key = private_key(*block);
    if (!key) throw_builtin_error("x509: failed to parse private key");
    out.push_back(std::move(key));
  }
  return out;
}

Datum parse_private_keys(BuiltinContext& ctx, Args a) {
  const std::string& input = want_string(a[0], 1);
  // An empty text is answered before anything is decoded or paid for.
  if (input.empty()) return Datum::null();
  std::vector<Datum> keys;
  for (const PkeyPtr& key : private_keys_from(ctx, input))
    keys.push_back(private_key_datum(key.get()));
  return keys.empty() ? Datum::null() : Datum::array(std::move(keys));
}

// A JSON Web Key wants big-endian bytes in unpadded URL-safe base64: the exponent 65537 is 01 00
// 01 and becomes "AQAB". BN_num_bytes counts no leading zeros. A number the key lacks gives an
// empty string, where bn_param gives null.
Datum jwk_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) return Datum::string("");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_clear_free(bn);
  return Datum::string(
      base::base64_encode(bytes, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded));
}

// The first RSA key of the text as a JSON Web Key.
Datum parse_rsa_private_key(BuiltinContext& ctx, Args a) {
  const std::vector<PkeyPtr> keys = private_keys_from(ctx, want_string(a[0], 1));
  if (keys.empty()) return Datum::null();
  // Borrowed from keys, which lives to the end of the call. Only the first key is looked at: an EC
  // key ahead of an RSA key is an error.
  const EVP_PKEY* key = keys[0].get();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    throw_builtin_error("x509: not an RSA private key");
  return Datum::object({
      {Datum::string("kty"), Datum::string("RSA")},
      {Datum::string("n"), jwk_number(key, OSSL_PKEY_PARAM_RSA_N)},
      {Datum::string("e"), jwk_number(key, OSSL_PKEY_PARAM_RSA_E)},
      {Datum::string("d"), jwk_number(key, OSSL_PKEY_PARAM_RSA_D)},
      {Datum::string("p"), jwk_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1)},
      {Datum::string("q"), jwk_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2)},
      {Datum::string("dp"), jwk_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
      {Datum::string("dq"), jwk_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
      {Datum::string("qi"), jwk_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
  });
}

// --- key pairs

// A certificate chain and its private key, as Go's tls.X509KeyPair gives them: the chain's DER,
// the key, and the first certificate read as a whole. The key must be the certificate's.
Datum parse_keypair(BuiltinContext& ctx, Args a) {
  const std::string& cert_input = want_string(a[0], 1);
  const std::string& key_input = want_string(a[1], 2);
  pay_parsing(ctx, price::sum(cert_input.size(), key_input.size()));
  const std::string cert_text = pem_or_base64(cert_input);
  const std::string key_text = pem_or_base64(key_input);
  TextMeter meter(ctx);
  std::vector<std::string> chain;
  if (cert_text.starts_with("-----BEGIN")) {
    std::string_view rest = cert_text;
    while (auto block = pem_decode(rest, meter)) {
      // Blocks of other kinds are skipped here, whereas parse_certificates refuses them, so a text
      // holding both chain and key can serve as this operand.
      if (block->type == "CERTIFICATE") chain.push_back(std::move(block->bytes));
    }
    if (chain.empty()) throw_builtin_error("tls: failed to find any PEM data in certificate input");
  } else {
    // Anything that is not PEM is taken as the DER of a certificate, giving a chain of one.
    chain.push_back(cert_text);
  }
  PkeyPtr key(nullptr, EVP_PKEY_free);
  if (key_text.starts_with("-----BEGIN")) {
    std::string_view rest = key_text;
    while (auto block = pem_decode(rest, meter)) {
      // The first key block decides, and later ones are not read. The blank in the second test
      // makes PRIVATE KEY match as whole words, as in EC PRIVATE KEY.
      if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
        key = private_key(*block);
        break;
      }
    }
    if (!key) throw_builtin_error("tls: failed to find any PEM data in key input");
  } else {
    // Plain DER has no label; this one sends private_key through PKCS #8 and then the RSA and EC
    // forms.
    key = private_key(PemBlock{"PRIVATE KEY", key_text});
  }
  if (!key) throw_builtin_error("tls: failed to parse private key");
  // The key's certificate must come first in the chain. The others are passed through as bytes and
  // not parsed.
  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())), X509_free);
  if (!leaf) malformed("certificate");
  // X509_get0_pubkey lends a key that leaf owns, so it is not freed. EVP_PKEY_eq gives 1 for equal
  // keys and 0 or a negative number otherwise, for instance for keys of different types, hence the
  // test against 1.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) != 1) {
    throw_builtin_error("tls: private key does not match public key");
  }
  std::vector<Datum> der;
  for (const std::string& c : chain) der.push_back(bytes_datum(c));
  return Datum::object({
      {go_name("Certificate"), Datum::array(std::move(der))},
      {go_name("PrivateKey"), private_key_datum(key.get())},
      {go_name("SupportedSignatureAlgorithms"), Datum::null()},
      {go_name("OCSPStaple"), Datum::null()},
      {go_name("SignedCertificateTimestamps"), Datum::null()},
      {go_name("Leaf"), certificate_datum(chain[0])},
  });
}

}  // namespace

void add(std::vector<Builtin>& t) {
  // Each row gives the name, the number of operands and the function. The functions read operands
  // up to that number without checking that they are there, so the two must agree.
  t.insert(t.end(), {
                        {"crypto.md5", 1, md5},
                        {"crypto.sha1", 1, sha1},
                        {"crypto.sha256", 1, sha256},
                        {"crypto.hmac.md5", 2, hmac_md5},
                        {"crypto.hmac.sha1", 2, hmac_sha1},
                        {"crypto.hmac.sha256", 2, hmac_sha256},
                        {"crypto.hmac.sha512", 2, hmac_sha512},
                        {"crypto.hmac.equal", 2, hmac_equal},
                        {"crypto.x509.parse_certificates", 1, parse_certificates},
                        {"crypto.x509.parse_certificate_request", 1, parse_certificate_request},
                        {"crypto.x509.parse_keypair", 2, parse_keypair},
                        {"crypto.x509.parse_rsa_private_key", 1, parse_rsa_private_key},
                        {"crypto.parse_private_keys", 1, parse_private_keys},
                    });
}

}  // namespace crypto_builtins

// Forwards from the name builtins.h declares, so short names such as add and md5 stay inside
// crypto_builtins.
void add_crypto_builtins(std::vector<Builtin>& t) { crypto_builtins::add(t); }

}  // namespace qor::core::rego
