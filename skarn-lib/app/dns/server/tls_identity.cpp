/*
 * Supplies the certificate chain and private key of an encrypted DNS listener, from files or from
 * a generated self-signed identity. listener_identity resolves the paths, generates an identity
 * when either file is not configured, then overwrites the parts that have one. Both loaders read
 * the whole file first and choose DER or PEM by its name. An error from a loader goes straight
 * back to the caller; a generated part does not stand in for a file that fails to load.
 */
#include "skarn-lib/app/dns/server/tls_identity.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/pem.h"

namespace skarn::dns::server {

namespace {

constexpr std::string_view kTlsIdentityLog = "skarn::app::dns";

Result<std::string> read_file(const std::filesystem::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once because later calls may change it, and it is needed for both the code
    // and the message.
    int err = errno;
    return SkarnError::io(std::error_code(err, std::generic_category()),
                          fmt::format("failed to read {} file {}: {}", what, path.string(),
                                      std::error_code(err, std::generic_category()).message()));
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SkarnError invalid_input(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// Only the name decides, not the content, and case matters: "key.DER" is read as PEM text.
bool is_der(const std::filesystem::path& path) { return path.extension() == ".der"; }

}  // namespace

Result<tls::PrivateKeyDer> load_key_file(const std::filesystem::path& path) {
  SKARN_TRY(std::string content, read_file(path, "private key"));
  // Bare DER has no label that tells the kind of key, so PKCS#8 is taken as given and the bytes
  // are passed on unparsed.
  if (is_der(path)) return tls::PrivateKeyDer{tls::PrivateKeyKind::Pkcs8, {content.begin(), content.end()}};
  for (auto& section : tls::pem_sections(content)) {
    std::optional<tls::PrivateKeyKind> kind;
    if (section.label == "RSA PRIVATE KEY") kind = tls::PrivateKeyKind::Pkcs1Rsa;
    if (section.label == "PRIVATE KEY") kind = tls::PrivateKeyKind::Pkcs8;
    if (section.label == "EC PRIVATE KEY") kind = tls::PrivateKeyKind::Sec1Ec;
    // Other blocks, such as a certificate ahead of the key, are skipped before their decoding
    // result is looked at, so a broken one does not fail the load.
    if (!kind) continue;
    // The decoder's message names only the block and the fault, never the
    // key's bytes.
    if (!section.der) return invalid_input(section.der.error().display());
    return tls::PrivateKeyDer{*kind, std::move(section.der).value()};
  }
  return invalid_input("no private key found");
}

Result<std::vector<std::vector<std::uint8_t>>> load_cert_file(const std::filesystem::path& path) {
  SKARN_TRY(std::string content, read_file(path, "certificate"));
  std::vector<std::vector<std::uint8_t>> chain;
  if (is_der(path)) {
    chain.emplace_back(content.begin(), content.end());
    return chain;
  }
  for (auto& section : tls::pem_sections(content)) {
    if (section.label != "CERTIFICATE") continue;
    // One certificate that does not decode fails the whole file instead of leaving a gap in the
    // chain.
    if (!section.der) return invalid_input(section.der.error().display());
    chain.push_back(std::move(section.der).value());
  }
  return chain;
}

Result<tls::TlsIdentity> listener_identity(const std::optional<std::string>& certificate,
                                           const std::optional<std::string>& key,
                                           const std::filesystem::path& working_dir, std::string_view transport) {
  // With an absolute right-hand side, operator/ drops working_dir, so an absolute path is used as
  // it stands.
  const auto key_path = key ? std::optional(working_dir / *key) : std::nullopt;
  const auto cert_path = certificate ? std::optional(working_dir / *certificate) : std::nullopt;
  if (key_path && cert_path) {
    log::debug(kTlsIdentityLog, "using custom key and cert for {}: {}/{}", transport, key_path->string(),
               cert_path->string());
  }
  tls::TlsIdentity identity;
  // With both files configured this is skipped and no key is generated. With one, the generated
  // identity fills the other part.
  if (!key_path || !cert_path) {
    SKARN_TRY(identity, tls::self_signed_p256_identity(fmt::format("DNS {}", transport)));
  }
  if (key_path) {
    SKARN_TRY(identity.key, load_key_file(*key_path));
  }
  if (cert_path) {
    SKARN_TRY(identity.certificates, load_cert_file(*cert_path));
  }
  return identity;
}

}  // namespace skarn::dns::server
