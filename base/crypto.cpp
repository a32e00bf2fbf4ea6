// Hashes, MACs, HKDF, Ed25519 checks and typed identifiers over OpenSSL 3's EVP interfaces (no
// deprecated low-level calls); randomness from the kernel.
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/encoding.h"

namespace base {
namespace {

// Puts OpenSSL 3's EVP objects behind plain functions, holding each object in a unique_ptr with
// one of these deleters so that early returns free it. One-shot digests share a single template,
// while the streaming hash keeps one context alive from its constructor through its update calls
// to finish. HMAC and HKDF fetch an algorithm, make a context from it and describe the inputs in
// an OSSL_PARAM array. Library failures abort through fatal, but an over-long HKDF request gives
// nullopt and a signature that does not verify gives false. UUIDs and typed identifiers start from
// fill_random and are formatted from its hex.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
// HKDF numbers its output blocks with a single octet starting at 1, so it can give at most 255
// blocks of 32 bytes, 8160 in all.
constexpr std::size_t kHkdfMaxLength = 255 * 32;
constexpr std::size_t kIdPrefixSize = 2;

// The digests and MACs below only fail on allocation failure or a broken OpenSSL install; a
// wrong hash would be worse than stopping, so those cases abort like random_bytes does.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// N must match the algorithm (32 for SHA-256, 64 for BLAKE2b-512): OpenSSL writes the whole digest
// into `out` before `size` can be compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (md == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N) {
    fatal("digest");
  }
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return digest<32>(EVP_sha256(), bytes); }

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_base64(std::string_view bytes) { return base64_encode(sha256(bytes)); }

// Defined here so that the header needs no OpenSSL types.
struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
};

// A null context is caught before it is initialised, so update and finish can use `md` without
// testing it again.
Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
    fatal("digest");
  }
}

// Defaulted here and not in the header, because unique_ptr can delete a Context only where the
// type is complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) fatal("digest");
}

// EVP_DigestFinal_ex closes the context, and nothing here initialises it again, so each stream
// gives one digest.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), out.data(), &size) != 1 || size != out.size()) {
    fatal("digest");
  }
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) fatal("HMAC fetch");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) fatal("HMAC context");
  // A writable array because the OSSL_PARAM constructor takes a char*. The parameter stores only
  // the pointer, so the array must live until EVP_MAC_init has read it; the length 0 makes OpenSSL
  // measure the string itself.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  Sha256Digest out{};
  std::size_t size = 0;
  // The calls are chained so that a failure stops the ones after it. `out.size()` is the room
  // offered to the final step, and `size` must come back equal to it.
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != out.size()) {
    fatal("HMAC");
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length) {
  if (length > kHkdfMaxLength) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  // A request for no bytes succeeds with an empty vector, distinct from the nullopt of a refused
  // length, and never reaches OpenSSL.
  if (length == 0) return out;

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) fatal("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal("HKDF context");

  // OSSL_PARAM takes non-const pointers but only reads them for these inputs.
  char digest_name[] = "SHA256";
  // An empty input is passed by a non-null pointer, which OpenSSL needs to see it as given.
  static std::uint8_t empty = 0;
  // Only the pointer and length are stored, so the caller's buffers must stay valid until the
  // derivation below has run.
  auto octets = [](const char* key, std::span<const std::uint8_t> bytes) {
    std::uint8_t* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
    return OSSL_PARAM_construct_octet_string(key, data, bytes.size());
  };
  // Room for digest, key, salt, info and the end marker. `n` closes the gaps: with neither salt
  // nor info the end marker lands at index 2, with both at index 4.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // Without a salt parameter OpenSSL uses HashLen zero bytes, which is what RFC 5869 says an
  // absent salt means.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  // HKDF treats a missing info as the empty string, so leaving it out does not change the result.
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fatal("HKDF");
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("verify context");
  // The digest argument is null because Ed25519 fixes its own hash; for the same reason the
  // message goes in whole, in one EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  // Only 1 means a valid signature. Errors may be reported as negative numbers, which a plain
  // truth test would take for success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> bytes) {
  return digest<64>(EVP_blake2b512(), bytes);
}

// Straight from the kernel's generator: the process's first random bytes (the page bridge's token,
// before any window) then start no library generator, whose start costs megabytes.
void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // The kernel may return fewer bytes than asked, so the loop goes on with what is left: 10
    // bytes got out of 16 leave a span of 6.
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since it would leave the span unchanged and the loop running
    // for ever.
    if (got <= 0) {
      std::fprintf(stderr, "fatal: the system random generator failed\n");
      std::abort();
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> out{};
  fill_random(out);
  // The masks keep the low bits random and fix the rest: 0xab becomes 0x4b here, and 0xff becomes
  // 0xbf below. Six bits are fixed, leaving 122 random ones.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return out;
}

std::string uuid_v4() {
  const auto bytes = uuid_v4_bytes();
  const std::string hex = hex_encode(bytes);
  std::string out;
  out.reserve(36);
  // 32 digits cut 8-4-4-4-12 plus four dashes make 36 characters. Byte 6 starts at digit 12, so
  // the version digit opens the third group, and byte 8 opens the fourth.
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

std::string random_hex32() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  return hex_encode(bytes);
}

// The prefix is not checked here; is_id accepts the result only if the prefix is two lowercase
// letters.
std::string make_id(std::string_view prefix) {
  std::string out(prefix);
  out += '-';
  out += random_hex32();
  return out;
}

bool is_id(std::string_view text, std::string_view prefix) {
  if (prefix.size() != kIdPrefixSize) return false;
  for (char c : prefix) {
    if (c < 'a' || c > 'z') return false;
  }
  // 2 + 1 + 32 = 35 characters. Checking this first keeps the separator index and the substr below
  // inside the text.
  if (text.size() != kIdPrefixSize + 1 + 32) return false;
  if (!text.starts_with(prefix) || text[kIdPrefixSize] != '-') return false;
  return is_lower_hex(text.substr(kIdPrefixSize + 1), 32);
}

}  // namespace base
