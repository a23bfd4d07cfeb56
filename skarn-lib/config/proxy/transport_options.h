#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/config/proxy/transport_records.h"
#include "skarn-lib/proxy/transport/options.h"

// The shared steps that turn an entry's TLS keys and nested transport
// records into transport options.
namespace skarn::config::proxy {

// The verifier of one entry: its skip flag and pinned fingerprint, no CA
// option (stream kinds take none). Never fails; unusable settings are kept
// and fail every handshake.
std::shared_ptr<const tls::DefaultTlsVerifier> tls_client_params(
    std::string_view name, bool skip_cert_verify, const std::optional<std::string>& fingerprint);

// The Tls options; a client-certificate fault is the loader's Io error.
Result<skarn::proxy::transport::TlsOptions> tls_transport_options(
    std::shared_ptr<const tls::DefaultTlsVerifier> verifier, std::string server_name,
    std::optional<std::vector<std::string>> alpn, const std::optional<std::string>& tls_cert,
    const std::optional<std::string>& tls_key);

skarn::proxy::transport::WsOptions ws_transport_options(const WsOpt& opt,
                                                        const std::string& server, uint16_t port);

// None when the path is not a valid URI path; the caller says which.
std::optional<skarn::proxy::transport::H2Options> h2_transport_options(const H2Opt& opt,
                                                                       const std::string& server);
std::optional<skarn::proxy::transport::GrpcOptions> grpc_transport_options(
    const GrpcOpt& opt, const std::optional<std::string>& server_name, const std::string& server);

// REALITY of a vless entry; the faults are InvalidConfig errors.
Result<skarn::proxy::transport::RealityOptions> reality_transport_options(
    const RealityOpt& opt, std::string server_name);

// The path-and-query part of an HTTP URI: printable ASCII without blanks
// and without the characters a URI never carries unescaped.
bool is_valid_uri_path(std::string_view path);

// "skipping TLS cert verification for <server>" at warning level.
void warn_skip_cert_verify(std::string_view target, std::string_view server);

}  // namespace skarn::config::proxy
