/*
 * Turns the parsed transport records and TLS keys of a proxy entry into the option structs its
 * handler takes. tls_client_params builds the verifier that tls_transport_options then joins with
 * a client certificate, while REALITY options are built from their own record. The h2 and gRPC
 * builders run their path through is_valid_uri_path and return nothing when it fails. The
 * functions share no state, so a caller may combine them per entry.
 */
#include "skarn-lib/config/proxy/transport_options.h"

#include <fmt/format.h>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/encoding/hex_described.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"

namespace skarn::config::proxy {

namespace transport = skarn::proxy::transport;

std::shared_ptr<const tls::DefaultTlsVerifier> tls_client_params(
    std::string_view name, bool skip_cert_verify, const std::optional<std::string>& fingerprint) {
  // No client certificate is involved yet; tls_transport_options adds it to the verifier made
  // here.
  return tls::load_ca_roots(
      tls::load_tls_material(name, skip_cert_verify, fingerprint, std::nullopt, std::nullopt));
}

Result<transport::TlsOptions> tls_transport_options(
    std::shared_ptr<const tls::DefaultTlsVerifier> verifier, std::string server_name,
    std::optional<std::vector<std::string>> alpn, const std::optional<std::string>& tls_cert,
    const std::optional<std::string>& tls_key) {
  SKARN_TRY(auto config, tls::load_client_certificate(std::move(verifier), tls_cert, tls_key));
  transport::TlsOptions out;
  out.server_name = std::move(server_name);
  // An absent list and an empty one both end up empty, so a caller that wants a default must pass
  // it in.
  out.alpn = alpn.value_or(std::vector<std::string>{});
  out.client_config = std::move(config);
  return out;
}

transport::WsOptions ws_transport_options(const WsOpt& opt, const std::string& server,
                                          uint16_t port) {
  transport::WsOptions out;
  out.host = server;
  out.port = port;
  out.path = opt.path.value_or("");
  if (opt.headers) out.headers.assign(opt.headers->begin(), opt.headers->end());
  out.max_early_data = opt.max_early_data.value_or(0);
  out.early_data_header_name = opt.early_data_header_name.value_or("");
  return out;
}

std::optional<transport::H2Options> h2_transport_options(const H2Opt& opt,
                                                         const std::string& server) {
  transport::H2Options out;
  // The server stands in just for an absent host list; a list that is present but empty is kept.
  out.hosts = opt.host.value_or(std::vector<std::string>{server});
  out.path = opt.path.value_or("");
  if (!is_valid_uri_path(out.path)) return std::nullopt;
  return out;
}

std::optional<transport::GrpcOptions> grpc_transport_options(
    const GrpcOpt& opt, const std::optional<std::string>& server_name, const std::string& server) {
  transport::GrpcOptions out;
  out.host = server_name.value_or(server);
  // The slash is added here, so svc becomes "/svc" and a missing name becomes "/".
  out.path = "/" + opt.grpc_service_name.value_or("");
  if (!is_valid_uri_path(out.path)) return std::nullopt;
  return out;
}

Result<transport::RealityOptions> reality_transport_options(const RealityOpt& opt,
                                                            std::string server_name) {
  auto key = encoding::decode_base64(opt.public_key, encoding::Base64Alphabet::UrlSafeNoPad);
  if (!key.ok()) {
    return SkarnError::invalid_config(
        fmt::format("reality public-key base64: {}", key.error().display()));
  }
  // The copy below writes as many bytes as were decoded, so the length must be settled first.
  if (key->size() != 32) {
    return SkarnError::invalid_config("reality public-key must decode to 32 bytes");
  }
  auto short_id = encoding::decode_hex_described(opt.short_id);
  if (!short_id.ok()) {
    return SkarnError::invalid_config(
        fmt::format("reality short-id hex: {}", short_id.error().display()));
  }
  transport::RealityOptions out;
  std::copy(key->begin(), key->end(), out.public_key.begin());
  out.short_id = std::move(short_id).value();
  out.server_name = std::move(server_name);
  return out;
}

bool is_valid_uri_path(std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // The cast makes bytes from 0x80 up compare as large values whether or not char is signed. An
    // empty path skips the loop and is valid.
    if (u <= 0x20 || u >= 0x7f) return false;
    switch (c) {
      // '#' would start a fragment; '?' is let through because a query may follow the path.
      case '<': case '>': case '\\': case '^': case '`': case '|': case '#': return false;
      default: break;
    }
  }
  return true;
}

void warn_skip_cert_verify(std::string_view target, std::string_view server) {
  log::warn(target, "skipping TLS cert verification for {}", server);
}

}  // namespace skarn::config::proxy
