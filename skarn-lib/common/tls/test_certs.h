#pragma once

#include <string>
#include <vector>

#include <cstdint>

// Certificates made on the fly for the TLS tests.
namespace skarn::tls::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::vector<uint8_t> der;
};

enum class KeyKind { P256, Rsa2048, Ed25519 };

// A P-256 certificate for `dns_name`, valid from now+not_before_s to
// now+not_after_s. Self-signed when `issuer` is null. A name written as an
// IP literal becomes an IP address entry.
TestCert make_cert(const std::string& dns_name, const TestCert* issuer, long not_before_s,
                   long not_after_s, bool is_ca);
// The same with a key of `kind` (an RSA key signs its TLS 1.3 handshakes
// with RSA-PSS).
TestCert make_cert(const std::string& dns_name, const TestCert* issuer, long not_before_s,
                   long not_after_s, bool is_ca, KeyKind kind);

}  // namespace skarn::tls::testing
