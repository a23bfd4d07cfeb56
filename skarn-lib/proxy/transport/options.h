#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace skarn::tls {
class TlsClientConfig;
}

// The stream transports an outbound's options can name, as plain values.
// The transports that carry them out are built from these by the stream
// protocols.
namespace skarn::proxy::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TlsOptions {
  std::string server_name;        // a DNS name or an IP literal
  std::vector<std::string> alpn;  // offered in this order; empty offers none
  // Roots, verifier and client certificate; shared by all connections.
  std::shared_ptr<const tls::TlsClientConfig> client_config;
  // When set, the protocol the handshake must select.
  std::optional<std::string> expected_alpn;
  // TLS 1.3 early data; the profile never turns it on.
  bool early_data = false;
};

struct RealityOptions {
  std::array<uint8_t, 32> public_key{};  // the server's X25519 key
  std::vector<uint8_t> short_id;
  std::string server_name;
};

struct GrpcOptions {
  std::string host;
  std::string path;  // "/" followed by the service name
};

struct H2Options {
  std::vector<std::string> hosts;
  std::string path;
};

struct WsOptions {
  std::string host;
  uint16_t port = 0;
  std::string path;
  Headers headers;
  int32_t max_early_data = 0;
  std::string early_data_header_name;
};

struct ShadowTlsOptions {
  std::string host;
  std::string password;
  bool strict = true;
};

struct SimpleObfsHttpOptions {
  std::string host;
  uint16_t port = 0;
};

struct SimpleObfsTlsOptions {
  std::string host;
  uint16_t port = 0;
};

struct V2rayPluginOptions {
  std::string host;
  uint16_t port = 0;
  std::string path;
  Headers headers;
  std::optional<TlsOptions> tls;
  bool mux = false;  // multiplexing is not supported; always off
};

// In the order of kinds: Tls, Reality, Grpc, H2, Ws, ShadowTls,
// SimpleObfsHttp, SimpleObfsTls, V2rayPlugin.
using Transport = std::variant<TlsOptions, RealityOptions, GrpcOptions, H2Options, WsOptions,
                               ShadowTlsOptions, SimpleObfsHttpOptions, SimpleObfsTlsOptions,
                               V2rayPluginOptions>;

}  // namespace skarn::proxy::transport
