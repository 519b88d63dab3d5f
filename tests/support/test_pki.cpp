// In-process throwaway CA (EC P-256 keys, SHA-256 signatures).
#include "support/test_pki.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velto::test {
namespace {

// Makes certificates in memory for test servers and gets this process to trust the CA behind them.
// The TestPki constructor creates two self-signed CAs and passes only the first to
// add_trusted_ca_pem; issue and issue_untrusted sign server certificates with one or the other and
// share a cache behind one mutex. add_trusted_ca_pem also serves CAs from elsewhere: it keeps a
// single growing bundle for the process and points SSL_CERT_FILE at the newest copy.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string("test pki: ") + what); }

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) die("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because some values are computed from them: "hash" from
  // the subject's public key, "keyid" from the issuer's key identifier. The public key must
  // therefore be set before the extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("bad extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

bool is_ip(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  // A name that is no IP literal leaves an error on this thread's OpenSSL queue, where a later TLS
  // call could mistake it for its own.
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// A null `issuer` makes a self-signed certificate, and `issuer_key` must then be the same key as
// `key`. `names` is used only when `ca` is false.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const std::vector<std::string>& names) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared the serial stays below 2^127 and fits 16 bytes without a leading zero
  // byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a day in the past tolerates clocks that differ a little; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The name is copied, so the CN must already be in place when the certificate is its own issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, san);
  }
  // The signature covers all that was set above, so it has to come last.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) die("signing failed");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void add_trusted_ca_pem(const std::string& pem) {
  static std::mutex mutex;
  static std::string folder;
  static std::string bundle;
  std::lock_guard lock(mutex);
  if (folder.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "velto-trust-XXXXXX").string();
    if (!mkdtemp(templ.data())) die("cannot make a temporary folder");
    folder = templ;
    if (const char* previous = std::getenv("SSL_CERT_FILE"); previous && *previous) bundle = read_file(previous);
    // Registered after `folder` was constructed, so at exit it runs before that string is
    // destroyed.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
  }
  // The comparison is on the exact text, so adding the same CA again changes nothing and writes no
  // new file.
  if (bundle.find(pem) != std::string::npos) return;
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += pem;
  // A new file each time: a connection may be loading the previous one right now.
  static int generation = 0;
  std::string path = fmt::format("{}/bundle-{}.pem", folder, ++generation);
  // The temporary stream closes at the end of this statement, so the bundle is fully written
  // before SSL_CERT_FILE names it.
  std::ofstream(path, std::ios::binary) << bundle;
  setenv("SSL_CERT_FILE", path.c_str(), 1);
}

struct TestPki::State {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr other_ca_key;
  CertPtr other_ca_cert;
  std::mutex mutex;
  // The key is true for the trusted CA and false for the other one, plus the names in the order
  // given: {"a","b"} and {"b","a"} are separate entries.
  std::map<std::pair<bool, std::vector<std::string>>, CertAndKey> issued;
};

TestPki::TestPki() : state_(new State) {
  state_->ca_key = make_key();
  state_->ca_cert = make_cert(state_->ca_key.get(), "velto test CA", nullptr, state_->ca_key.get(), true, {});
  state_->other_ca_key = make_key();
  state_->other_ca_cert =
      make_cert(state_->other_ca_key.get(), "velto untrusted CA", nullptr, state_->other_ca_key.get(), true, {});
  ca_pem_ = cert_pem(state_->ca_cert.get());

  add_trusted_ca_pem(ca_pem_);
}

const TestPki& TestPki::instance() {
  static const TestPki* pki = new TestPki();  // deliberately never destroyed: peers may still run at exit
  return *pki;
}

CertAndKey TestPki::issue(const std::vector<std::string>& names) const {
  // Held while the key is generated, so two threads asking for the same names get the same
  // certificate.
  std::lock_guard lock(state_->mutex);
  auto key = std::make_pair(true, names);
  if (auto it = state_->issued.find(key); it != state_->issued.end()) return it->second;
  KeyPtr leaf_key = make_key();
  CertPtr leaf = make_cert(leaf_key.get(), names.empty() ? "nobody" : names.front(), state_->ca_cert.get(),
                           state_->ca_key.get(), false, names);
  CertAndKey out{cert_pem(leaf.get()), key_pem(leaf_key.get())};
  state_->issued.emplace(key, out);
  return out;
}

CertAndKey TestPki::issue_untrusted(const std::vector<std::string>& names) const {
  std::lock_guard lock(state_->mutex);
  // The false keeps these apart from issue() results for the same names.
  auto key = std::make_pair(false, names);
  if (auto it = state_->issued.find(key); it != state_->issued.end()) return it->second;
  KeyPtr leaf_key = make_key();
  CertPtr leaf = make_cert(leaf_key.get(), names.empty() ? "nobody" : names.front(), state_->other_ca_cert.get(),
                           state_->other_ca_key.get(), false, names);
  CertAndKey out{cert_pem(leaf.get()), key_pem(leaf_key.get())};
  state_->issued.emplace(key, out);
  return out;
}

}  // namespace velto::test
