/*
 * Produces a TLS identity, DER certificates with one DER private key, from PEM input or by
 * generating a self-signed P-256 certificate for localhost. inbound_tls_identity picks between the
 * two by whether a certificate and key are given. PEM input may be the text itself or a file path;
 * it is split into sections, from which certificates and the first recognised key are taken.
 * Failures come back as errors, with key text kept out of them.
 */
#include "skarn-lib/common/tls/identity.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/pem.h"

namespace skarn::tls {
namespace {

constexpr std::string_view kTarget = "skarn::common::tls";

SkarnError invalid_input(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// Takes the earliest queued error and empties the queue, so the next report does not pick up an
// old cause.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// What an error may say about a private-key "path" that could not be read:
// a key pasted without its PEM lines is taken for a path, and its text must
// not end up in an error.
std::string shown_key_path(std::string_view text) {
  // Line breaks, '+' and '=' point to base64, as does a long text starting with "MI", the usual
  // first letters of a DER key in base64. "certs/server.key" is shown; a bare word without '.' or
  // '/' is hidden as well.
  bool plausible = !text.empty() && text.size() <= 4096 &&
                   text.find_first_of(" \t\r\n+=") == std::string_view::npos &&
                   text.find_first_of("./") != std::string_view::npos &&
                   !(text.starts_with("MI") && text.size() > 40);
  return plausible ? std::string(text) : std::string("(not shown: not a file path)");
}

// Text that looks like PEM is used as it is, anything else is read as a file path. `secret`
// affects only the error message, which keeps the error code of the failed read.
Result<std::string> source_text(std::string_view text, std::string_view what, bool secret) {
  if (looks_like_pem(text)) return std::string(text);
  auto content = read_text_file(std::string(text));
  if (!content.ok()) {
    return SkarnError::io(content.error().io_code(),
                          fmt::format("failed to read {} '{}': {}", what,
                                      secret ? shown_key_path(text) : std::string(text),
                                      content.error().display()));
  }
  return std::move(content).value();
}

bool parses_as_certificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  // d2i_X509 moves `p` past what it parsed, so bytes left over after the certificate make the
  // entry invalid.
  bool ok = cert != nullptr && p == der.data() + der.size();
  X509_free(cert);
  // The caller needs just yes or no; an error left in the queue could be reported later as the
  // cause of something else.
  ERR_clear_error();
  return ok;
}

}  // namespace

// Certificates are read leniently, the key strictly: a bad certificate entry is logged and skipped
// while others remain usable, but a section that cannot be decoded ahead of the key ends the call
// with an error.
Result<TlsIdentity> tls_identity_from_pem(std::string_view certificate, std::string_view key) {
  SKARN_TRY(std::string cert_source, source_text(certificate, "certificate", false));
  SKARN_TRY(std::string key_source, source_text(key, "private key", true));

  TlsIdentity identity;
  for (auto& section : pem_sections(cert_source)) {
    // Other sections are passed over, so one file holding both certificates and key can be given
    // for both arguments.
    if (section.label != "CERTIFICATE") continue;
    if (!section.der.ok()) {
      log::warn(kTarget, "failed to parse certificate entry: {}", section.der.error().display());
      continue;
    }
    if (!parses_as_certificate(*section.der)) {
      log::warn(kTarget, "failed to parse certificate entry: {}", "invalid DER certificate");
      continue;
    }
    // Keeps the order of the PEM; use_identity treats the first entry as the leaf and the rest as
    // its chain.
    identity.certificates.push_back(std::move(section.der).value());
  }
  if (identity.certificates.empty()) return invalid_input("no valid certificates found in PEM");

  bool found = false;
  for (auto& section : pem_sections(key_source)) {
    if (!section.der.ok()) {
      // The key's bytes are never echoed: the decoder's message names only
      // the section kind and the fault.
      return invalid_input(fmt::format("failed to parse private key: {}",
                                       section.der.error().display()));
    }
    // The label decides how the bytes are parsed later. Sections with other labels, such as "EC
    // PARAMETERS" or "ENCRYPTED PRIVATE KEY", leave this empty and are skipped.
    std::optional<PrivateKeyKind> kind;
    if (section.label == "RSA PRIVATE KEY") kind = PrivateKeyKind::Pkcs1Rsa;
    if (section.label == "PRIVATE KEY") kind = PrivateKeyKind::Pkcs8;
    if (section.label == "EC PRIVATE KEY") kind = PrivateKeyKind::Sec1Ec;
    if (!kind) continue;
    // The bytes are neither parsed as a key nor matched with the certificate here; for a client,
    // use_identity does both.
    identity.key = {*kind, std::move(section.der).value()};
    found = true;
    break;
  }
  if (!found) return invalid_input("no private key found in PEM");
  return identity;
}

// Makes a new key and certificate on every call; `protocol` appears only in error texts. The smart
// pointers release the OpenSSL objects on each early return.
Result<TlsIdentity> self_signed_p256_identity(std::string_view protocol) {
  auto fail = [&](std::string_view cause) {
    return invalid_input(fmt::format("failed to generate ephemeral {} certificate: {}", protocol,
                                     cause));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!pkey) return fail(openssl_error());
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return fail(openssl_error());

  uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail(openssl_error());
  serial_bytes[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), BN_free);
  // The steps are chained so that the first failure stops the rest and is reported once, after
  // signing. Versions count from zero, so 2 means X.509 v3, which extensions require. Validity
  // runs from an hour ago, which tolerates a peer whose clock is slightly behind, to 365 days
  // ahead.
  bool ok = serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), pkey.get()) == 1;
  // Points into the certificate, so it is not freed here. Using the same name as subject and
  // issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("localhost"), -1,
                                        -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1;
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    ok = san != nullptr && X509_add_ext(cert.get(), san, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(san);
  }
  // Signing comes last because the signature covers all the fields set above. It returns the
  // signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_error());

  TlsIdentity identity;
  // Called with null, i2d_X509 just returns the length. The second call writes the bytes and
  // advances its pointer, so it gets the copy `p` and not the vector's own.
  int cert_len = i2d_X509(cert.get(), nullptr);
  if (cert_len <= 0) return fail(openssl_error());
  std::vector<uint8_t> cert_der(static_cast<size_t>(cert_len));
  unsigned char* p = cert_der.data();
  i2d_X509(cert.get(), &p);
  identity.certificates.push_back(std::move(cert_der));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(pkey.get()), PKCS8_PRIV_KEY_INFO_free);
  // A failed conversion gives -1, so the one test below covers both a missing structure and a
  // failed encoding.
  int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
  if (key_len <= 0) {
    return invalid_input(
        fmt::format("failed to serialize ephemeral {} key: {}", protocol, openssl_error()));
  }
  // Has to match the encoding written below, since readers of the identity choose their parser by
  // it.
  identity.key.kind = PrivateKeyKind::Pkcs8;
  identity.key.der.resize(size_t(key_len));
  p = identity.key.der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return identity;
}

// Both values load the PEM, one alone is an error, and neither generates an identity, so a
// forgotten key is reported and not hidden behind a generated certificate.
Result<TlsIdentity> inbound_tls_identity(const std::optional<std::string>& certificate,
                                         const std::optional<std::string>& key,
                                         std::string_view protocol) {
  if (certificate && key) return tls_identity_from_pem(*certificate, *key);
  if (certificate || key) {
    return invalid_input(fmt::format(
        "{} inbound: certificate and private-key must both be set, or both omitted", protocol));
  }
  return self_signed_p256_identity(protocol);
}

}  // namespace skarn::tls
