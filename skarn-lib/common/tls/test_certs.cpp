#include "skarn-lib/common/tls/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace skarn::tls::testing {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(len));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert make_cert(const std::string& dns_name, const TestCert* issuer, long not_before_s,
                   long not_after_s, bool is_ca) {
  return make_cert(dns_name, issuer, not_before_s, not_after_s, is_ca, KeyKind::P256);
}

TestCert make_cert(const std::string& dns_name, const TestCert* issuer, long not_before_s,
                   long not_after_s, bool is_ca, KeyKind kind) {
  static long serial = 1000;
  EVP_PKEY* key = kind == KeyKind::Rsa2048   ? EVP_RSA_gen(2048)
                  : kind == KeyKind::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1, 0);

  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    BIO* cb = BIO_new_mem_buf(issuer->cert_pem.data(), int(issuer->cert_pem.size()));
    issuer_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key_pem.data(), int(issuer->key_pem.size()));
    issuer_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  add_ext(cert, issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!is_ca) {
    const bool ip = dns_name.find_first_not_of("0123456789.:abcdef") == std::string::npos &&
                    dns_name.find_first_of(".:") != std::string::npos && dns_name.back() != '.';
    add_ext(cert, issuer_cert, NID_subject_alt_name, ((ip ? "IP:" : "DNS:") + dns_name).c_str());
  }
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  // Ed25519 signs without a separate digest.
  X509_sign(cert, issuer_key, EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());

  TestCert out;
  BIO* cbio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cbio, cert);
  out.cert_pem = bio_text(cbio);
  BIO_free(cbio);
  BIO* kbio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(kbio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kbio);
  BIO_free(kbio);
  int len = i2d_X509(cert, nullptr);
  out.der.resize(size_t(len));
  unsigned char* p = out.der.data();
  i2d_X509(cert, &p);

  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace skarn::tls::testing
