// Test CA and leaf certificates generated at test time with OpenSSL, and the temporary folder
// that holds their files.
#include "testing/test_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fixtures {
namespace {

// A failure here is a broken test environment, not a result to handle: stop the test binary.
[[noreturn]] void cert_setup_failed(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// OpenSSL objects are released by their own free functions, so each type needs its deleter; with
// it, every return path frees the object.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) cert_setup_failed("EC key generation");
  return key;
}

// Both overloads write to a memory BIO and copy the text out. BIO_get_mem_data hands back a
// pointer into the BIO's own buffer, so the string must be built before `bio` is destroyed on
// return.
std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) cert_setup_failed("certificate PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and null password arguments write the private key unencrypted, so a program
  // under test can load it without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    cert_setup_failed("key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The context tells the extension builder whose keys to use: "hash" is computed from the public
// key of `cert`, and "keyid" is taken from the subject key identifier of `issuer`. The
// certificate's key must therefore be set first, and a CA must already carry that extension before
// it issues a leaf.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) cert_setup_failed("certificate extension");
  // X509_add_ext appends a copy (-1 means at the end), so the local extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `subject_key`, issued by `issuer` (nullptr: by itself).
Cert make_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) cert_setup_failed("X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) cert_setup_failed("random serial");
  // Clearing the top bit also keeps the DER form within 16 bytes, for example 0xff becomes 0x7f; a
  // set top bit would need an extra leading zero byte.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Validity starts an hour in the past, so a small clock difference does not make a new
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // The certificate takes its own reference to the key; the caller still owns and frees the one it
  // passed.
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-issued certificate copies its own subject here, so the common name has to be added
  // before this line.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// X509_sign returns the signature's size, or 0 on failure. The signature covers the validity,
// names and extensions, so signing comes after the last change to them.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) cert_setup_failed("signing");
}

std::string san_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results; only whether parsing
    // succeeded is used.
    unsigned char buf[16];
    bool ip =
        inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
    if (!out.empty()) out += ",";
    out += (ip ? "IP:" : "DNS:") + name;
  }
  return out;
}

// `issuer` and `issuer_key` are given together or both left null; when null, the leaf names itself
// as issuer and signs with its own new key. The first name also becomes the common name.
CertAndKey make_leaf(const std::vector<std::string>& names, X509* issuer, EVP_PKEY* issuer_key,
                     bool expired = false) {
  if (names.empty()) cert_setup_failed("a leaf needs at least one name");
  Pkey key = make_key();
  Cert cert = make_cert(key.get(), names.front(), issuer);
  if (expired) {  // valid for one day, ended a day ago
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -24 * 3600);
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  add_extension(cert.get(), signer, NID_subject_alt_name, san_list(names));
  sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get());
  return {to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace

// Keeps the key and certificate for signing later leaves, and the finished PEM so that cert_pem()
// can return a reference to it.
struct TestCa::Impl {
  Pkey key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa(std::string_view common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), std::string(common_name), nullptr);
  X509* c = impl_->cert.get();
  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(c, c, NID_subject_key_identifier, "hash");
  // Signing with its own key makes this a self-signed root; the PEM is taken afterwards so that it
  // includes the signature.
  sign(c, impl_->key.get());
  impl_->pem = to_pem(c);
}

// Defined here because deleting through the unique_ptr needs the complete Impl type.
TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

CertAndKey TestCa::issue_leaf(const std::vector<std::string>& names) const {
  return make_leaf(names, impl_->cert.get(), impl_->key.get());
}

CertAndKey TestCa::issue_expired_leaf(const std::vector<std::string>& names) const {
  return make_leaf(names, impl_->cert.get(), impl_->key.get(), true);
}

CertAndKey make_self_signed_leaf(const std::vector<std::string>& names) {
  return make_leaf(names, nullptr, nullptr);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldro-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name once
  // it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) cert_setup_failed("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view text) const {
  std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the stream, so the check below also catches errors that appear only when the
  // last bytes reach the file.
  out.close();
  if (!out) cert_setup_failed("writing a file in the temporary folder");
  return file;
}

}  // namespace fixtures
