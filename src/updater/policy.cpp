// The updater's trust rules.
#include "src/updater/policy.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/crypto.h"
#include "base/encoding.h"
#include "src/access/console_url.h"
#include "src/updater/minisign.h"
#include "src/updater/version.h"

namespace veldro::updater::policy {
namespace {

using base::json::Value;

constexpr std::string_view kPackagePrefix = "/downloads/updates/";
constexpr std::array<std::string_view, 4> kPlatforms = {
    "darwin-aarch64", "darwin-x86_64", "windows-x86_64-nsis", "linux-x86_64-appimage"};
constexpr std::array<std::string_view, 6> kActions = {"check", "download", "install",
                                                      "idle",  "busy",     "signed-out"};

// Standard base64 of UTF-8 text: the text, or nothing.
std::optional<std::string> base64_text(std::string_view encoded) {
  const auto decoded = base::base64_decode(encoded);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  // Bytes that are not UTF-8 end like bad base64, so callers have one outcome to handle.
  if (!base::json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Two layers of base64: the outer one wraps the whole key text, and read_public_key decodes the
// second line inside it. The bare key text fails at the outer layer.
std::optional<minisign::PublicKey> decode_key(std::string_view key) {
  const auto text = base64_text(key);
  if (!text) return std::nullopt;
  return minisign::read_public_key(*text);
}

// A view without a copy, valid as long as the memory behind `text`.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A string member, or nothing when absent or of another type.
const std::string* string_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer leads into `object` itself, so it is good only while that object lives unchanged.
  return it->get_ptr<const std::string*>();
}

// A JSON integer that is not negative (a fraction, a negative number or a text is none).
std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // An integer may be held as signed although it is not negative. Testing the sign first keeps the
  // cast from turning -7 into a huge length.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Takes null so that the result of string_member can be passed straight in.
bool lower_hex(const std::string* text, std::size_t length) {
  return text != nullptr && base::is_lower_hex(*text, length);
}

bool bounded_string(const Value& object, std::string_view key, std::size_t max_bytes) {
  const std::string* text = string_member(object, key);
  return text != nullptr && text->size() <= max_bytes;
}

// Neither '/' nor '%' is in the set, so a name can hold no subfolder and no percent escape.
bool file_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_platform(std::string_view key) {
  return std::find(kPlatforms.begin(), kPlatforms.end(), key) != kPlatforms.end();
}

// The package address rules: under the prefix for `version` and `target` on the update host,
// https on port 443, without credentials, query or fragment, and a plain file name with the
// target's ending.
bool package_address(const base::Url& url, std::string_view version, std::string_view target) {
  // For version 0.1.22 and this build's target the prefix is
  // "/downloads/updates/0.1.22/linux-x86_64-appimage/".
  const std::string prefix =
      std::string(kPackagePrefix) + std::string(version) + "/" + std::string(target) + "/";
  const std::string path = url.pathname();
  // This comes before the substr below, which needs a path at least as long as the prefix.
  if (!path.starts_with(prefix)) return false;
  // The default port counts as 443, so an address with ":443" and one without a port are treated
  // alike. A bare "?" already counts as a query.
  if (url.scheme() != "https" || url.hostname() != kUpdateHost || url.port_or_default() != 443 ||
      url.has_credentials() || url.query()) {
    return false;
  }
  const std::string_view file = std::string_view(path).substr(prefix.size());
  if (file.empty() || file.size() > kMaxFileNameBytes || url.fragment() ||
      !file.ends_with(package_ending(target))) {
    return false;
  }
  return std::all_of(file.begin(), file.end(), file_name_byte);
}

}  // namespace

std::string manifest_address() {
  return "https://" + std::string(kUpdateHost) + std::string(kManifestPath);
}

std::string_view package_ending(std::string_view target) {
  if (target == "windows-x86_64-nsis") return ".exe";
  if (target.starts_with("darwin-")) return ".app.tar.gz";
  // The fallback for any other target. In artifact() the target has by then been found among the
  // known platforms, so there it stands for the AppImage one.
  return ".AppImage";
}

bool trusted_key(std::string_view key) { return decode_key(key).has_value(); }

std::expected<void, Failure> verify(std::string_view bytes, std::string_view signature,
                                    std::string_view key) {
  // The key is decoded first, so when key and signature are both unusable the caller hears about
  // the key.
  const auto public_key = decode_key(key);
  if (!public_key) return std::unexpected(Failure::kTrustUnconfigured);
  const auto text = base64_text(signature);
  if (!text) return std::unexpected(Failure::kSignature);
  const auto decoded = minisign::read_signature(*text);
  if (!decoded || !minisign::verify(as_bytes(bytes), *decoded, *public_key)) {
    return std::unexpected(Failure::kSignature);
  }
  return {};
}

std::expected<std::string, Failure> signed_text(const Value& manifest) {
  if (!manifest.is_object() || string_member(manifest, "manifest_signature") == nullptr) {
    return std::unexpected(Failure::kInvalidRelease);
  }
  // The work is done on a copy because the caller still needs the signature member: manifest()
  // reads it after this returns.
  Value copy = manifest;
  copy.erase("manifest_signature");
  // The writer sorts members by their UTF-8 bytes and escapes only what JSON requires.
  auto text = base::json::write_checked(copy);
  if (!text || text->size() > kMaxSignedManifestBytes) {
    return std::unexpected(Failure::kInvalidRelease);
  }
  return std::move(*text);
}

std::expected<void, Failure> manifest(const Value& manifest, std::string_view key) {
  const auto text = signed_text(manifest);
  if (!text) return std::unexpected(text.error());
  // The dereference relies on signed_text having passed, which proves that "manifest_signature" is
  // present and a string.
  return verify(*text, *string_member(manifest, "manifest_signature"), key);
}

std::expected<Artifact, Failure> artifact(const Value& manifest, std::string_view target,
                                          std::string_view version, const base::Url& url,
                                          std::string_view signature) {
  const auto invalid = std::unexpected(Failure::kInvalidRelease);
  // Seven is the number of members looked up below: format, version, source_revision, notes,
  // pub_date, manifest_signature and platforms. As each of them must be present, the count rules
  // out extra ones. A new manifest member needs this number changed too.
  if (!manifest.is_object() || manifest.size() != 7) return invalid;
  // A missing or unfit member yields an empty optional, which also differs from 1.
  if (unsigned_member(manifest, "format") != 1u) return invalid;
  const std::string* manifest_version = string_member(manifest, "version");
  if (manifest_version == nullptr || *manifest_version != version) return invalid;
  if (!lower_hex(string_member(manifest, "source_revision"), 40)) return invalid;
  if (!bounded_string(manifest, "notes", kMaxNotesBytes) ||
      !bounded_string(manifest, "pub_date", kMaxPubDateBytes) ||
      !bounded_string(manifest, "manifest_signature", kMaxSignatureBytes)) {
    return invalid;
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || platforms->empty() ||
      platforms->size() > kPlatforms.size()) {
    return invalid;
  }
  // Each key is checked, although only the target's entry is read further. The contents of the
  // other entries do not matter here.
  for (const auto& [key, value] : platforms->items()) {
    if (!is_platform(key)) return invalid;
  }
  const auto entry = platforms->find(target);
  // The same counting rule for the entry: url, signature, length and sha256.
  if (entry == platforms->end() || !entry->is_object() || entry->size() != 4) return invalid;
  const std::string* entry_url = string_member(*entry, "url");
  // The comparison is text against text, so the manifest must carry the address in the normalised
  // form that href() returns.
  if (entry_url == nullptr || *entry_url != url.href() || signature.size() > kMaxSignatureBytes) {
    return invalid;
  }
  const std::string* entry_signature = string_member(*entry, "signature");
  if (entry_signature == nullptr || *entry_signature != signature) return invalid;
  const auto bytes = unsigned_member(*entry, "length");
  if (!bytes || *bytes < 1 || *bytes > kMaxPackageBytes) return invalid;
  const std::string* sha256 = string_member(*entry, "sha256");
  if (!lower_hex(sha256, 64)) return invalid;
  // By now `version` equals the manifest's version and `url` the entry's address, so the address
  // rules bind the file's folder to both the release and the target.
  if (!package_address(url, version, target)) return invalid;
  return Artifact{*sha256, *bytes};
}

std::expected<void, Failure> payload(std::string_view bytes, const Artifact& artifact,
                                     std::string_view signature, std::string_view key) {
  // The length is compared before any hashing, so a cut or overlong download is refused without
  // reading its content. Length and digest share one failure; kSignature is kept for bytes that
  // match the record but not the signature.
  if (bytes.size() != artifact.length) return std::unexpected(Failure::kInvalidRelease);
  if (base::sha256_hex(bytes) != artifact.sha256) return std::unexpected(Failure::kInvalidRelease);
  return verify(bytes, signature, key);
}

bool newer(std::string_view current, std::string_view offered) {
  const auto a = version::parse(current);
  const auto b = version::parse(offered);
  // The order matters: a text that does not parse stops the chain before either optional is
  // dereferenced.
  return a && b && version::compare(*b, *a) > 0;
}

bool shown_release(std::string_view version) {
  // "0.1.22" gives "0", leaving "1.22", then "1", leaving "22", and the last round takes all that
  // remains. A fourth number stays in that last piece, and its dot fails the digit test. Leading
  // zeros are not looked at here.
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? version.find('.') : version.size();
    if (end == std::string_view::npos) return false;
    const std::string_view digits = version.substr(0, end);
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    version.remove_prefix(part < 2 ? end + 1 : end);
  }
  return true;
}

std::optional<std::string> control(const base::Url& console, const base::Url& url,
                                   std::string_view nonce) {
  // Checked before the nonce goes into a path: 32 hex digits cannot hold a slash or dots that
  // would change the route.
  if (!base::is_lower_hex(nonce, 32)) return std::nullopt;
  if (!console_url::same_origin(console, url) || url.query() || url.fragment()) {
    return std::nullopt;
  }
  const std::string path = url.pathname();
  // The expected address is built for each action and compared as a whole path, so an extra
  // segment or a different case does not match. The reference is relative: a console path ending
  // in "/app/" keeps "app", while one ending in "/app" loses it.
  for (std::string_view action : kActions) {
    const std::string reference =
        "__veldro-window__/update/" + std::string(nonce) + "/" + std::string(action);
    const auto route = base::Url::parse(reference, &console);
    if (route && route->pathname() == path) return std::string(action);
  }
  return std::nullopt;
}

}  // namespace veldro::updater::policy
