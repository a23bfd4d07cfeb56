#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/transport/handler_common_options.h"

namespace skarn::proxy::wireguard {

// The keys stay as written; the device decodes them.
struct WireguardOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string ip;                   // the tunnel's IPv4 address
  std::optional<std::string> ipv6;  // the tunnel's IPv6 address
  std::string private_key;
  std::string public_key;
  std::optional<std::string> preshared_key;
  std::optional<uint16_t> mtu;
  bool udp = false;
  bool remote_dns_resolve = false;
  std::optional<std::vector<std::string>> dns;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::vector<uint8_t>> reserved_bits;
};

}  // namespace skarn::proxy::wireguard
