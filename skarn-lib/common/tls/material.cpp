#include "skarn-lib/common/tls/material.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/pem.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::tls {
namespace {

constexpr std::string_view kTlsMaterialLog = "skarn::common::tls";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<std::shared_ptr<const CaRoots>> load_roots(std::string_view pem) {
  auto roots = std::make_shared<CaRoots>(X509_STORE_new());
  size_t count = 0;
  for (auto& section : pem_sections(pem)) {
    if (!section.der.ok()) {
      return SkarnError::other(
          fmt::format("invalid CA certificate PEM: {}", section.der.error().display()));
    }
    if (section.label != "CERTIFICATE") continue;
    const unsigned char* p = section.der->data();
    X509* cert = d2i_X509(nullptr, &p, long(section.der->size()));
    if (cert == nullptr || p != section.der->data() + section.der->size()) {
      X509_free(cert);
      ERR_clear_error();
      return SkarnError::other("unusable CA certificate: invalid DER certificate");
    }
    int added = X509_STORE_add_cert(roots->store(), cert);
    X509_free(cert);
    if (added != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      // The same anchor twice is harmless.
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return SkarnError::other(fmt::format("unusable CA certificate: {}",
                                             ERR_reason_error_string(code)
                                                 ? ERR_reason_error_string(code)
                                                 : "rejected by the certificate store"));
      }
    }
    ++count;
  }
  if (count == 0) return SkarnError::other("the CA option contains no certificate");
  return std::shared_ptr<const CaRoots>(std::move(roots));
}

}  // namespace

CaRoots::~CaRoots() { X509_STORE_free(store_); }

size_t CaRoots::size() const {
  return size_t(sk_X509_OBJECT_num(X509_STORE_get0_objects(store_)));
}

Result<Sha256Fingerprint> parse_fingerprint(std::string_view text) {
  std::string_view trimmed = trim(text);
  std::string digits;
  for (char c : trimmed) {
    if (c != ':') digits += c;
  }
  auto bytes = digits.size() == 64 ? utils::decode_hex(digits) : std::nullopt;
  if (!bytes) {
    return SkarnError::other(fmt::format(
        "certificate fingerprint must be a SHA-256 of 64 hex digits, got '{}'", trimmed));
  }
  Sha256Fingerprint out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TlsMaterial load_tls_material(std::string_view name, bool skip_verification,
                              const std::optional<std::string>& fingerprint,
                              const std::optional<std::string>& ca,
                              const std::optional<std::string>& ca_str) {
  auto load = [&]() -> Result<TlsMaterial> {
    TlsMaterial material;
    if (fingerprint) {
      SKARN_TRY(material.pinned_fingerprint, parse_fingerprint(*fingerprint));
    }
    std::optional<std::string> pem;
    if (ca_str && !trim(*ca_str).empty()) {
      pem = *ca_str;
    } else if (ca && !trim(*ca).empty()) {
      std::string_view value = trim(*ca);
      if (value.starts_with("-----BEGIN")) {
        pem = *ca;
      } else {
        auto content = read_text_file(std::string(value));
        if (!content.ok()) {
          return SkarnError::other(fmt::format("failed to read CA certificate '{}': {}", value,
                                               content.error().display()));
        }
        pem = std::move(content).value();
      }
    }
    if (pem) {
      SKARN_TRY(material.ca_roots, load_roots(*pem));
    }
    material.skip_verification = skip_verification;
    return material;
  };
  auto material = load();
  if (material.ok()) return std::move(material).value();
  std::string reason = material.error().display();
  log::warn(kTlsMaterialLog, "{}: unusable certificate settings: {}", name, reason);
  TlsMaterial failed;
  failed.load_error = std::move(reason);
  return failed;
}

}  // namespace skarn::tls
