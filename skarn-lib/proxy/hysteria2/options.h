#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/proxy/hysteria2/port_hopping.h"

namespace skarn::tls {
class TlsClientConfig;
}

namespace skarn::proxy::hysteria2 {

// The published Salamander datagram obfuscation, keyed by its password.
struct SalamanderOptions {
  std::string password;
};

struct QuicTransportOptions {
  uint64_t idle_timeout_ms = 300000;
  uint64_t keep_alive_interval_ms = 10000;
  bool mtu_discovery = true;
};

// Options of the Hysteria2 outbound.
struct HystOption {
  std::string name;
  std::string server;  // host name or IP literal as written
  uint16_t port = 0;
  bool server_is_ip = false;
  std::optional<std::string> sni;  // none: no server name is sent
  std::vector<std::string> alpn;
  std::shared_ptr<const tls::TlsClientConfig> tls;
  std::string password;
  std::optional<SalamanderOptions> obfs;
  std::optional<std::pair<uint64_t, uint64_t>> up_down_mbps;  // only when both are set
  std::optional<uint64_t> cwnd;
  std::optional<uint32_t> udp_mtu;
  bool disable_mtu_discovery = false;
  std::optional<PortHopping> ports;
  // How long one server port is used before hopping to another.
  uint64_t hop_interval_s = 30;
  QuicTransportOptions quic;
};

}  // namespace skarn::proxy::hysteria2
